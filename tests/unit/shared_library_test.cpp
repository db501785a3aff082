#include "util/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using trvx::LibraryLoad;

// The loaders (OpenSSL, libidn2, zlib) keep the first failure, with what they
// were loading in front of the dynamic linker's reason.
TEST(SharedLibraryTest, MissingLibraryIsNamedInTheFailure) {
  LibraryLoad load{"test: cannot load: "};
  EXPECT_EQ(load.open("libtrvx-no-such-library.so.0"), nullptr);
  const trvx::Status status = load.status();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message.rfind("test: cannot load: libtrvx-no-such-library.so.0: ", 0),
            0u)
      << status.error().message;
}

TEST(SharedLibraryTest, MissingFunctionIsNamedAndTheFirstFailureKept) {
  LibraryLoad load{"test: cannot load: "};
  void* libc = load.open("libc.so.6");
  ASSERT_NE(libc, nullptr);
  int (*missing)() = nullptr;
  EXPECT_FALSE(load.resolve(libc, "trvx_no_such_function", missing));
  EXPECT_EQ(missing, nullptr);
  EXPECT_FALSE(load.resolve(libc, "trvx_another_missing_function", missing));
  const std::string message = load.status().error().message;
  EXPECT_EQ(message.rfind("test: cannot load: ", 0), 0u) << message;
  EXPECT_NE(message.find("trvx_no_such_function"), std::string::npos) << message;
  EXPECT_EQ(message.find("trvx_another_missing_function"), std::string::npos) << message;
}

TEST(SharedLibraryTest, ResolvesTheNamedFunction) {
  LibraryLoad load{"test: cannot load: "};
  void* libc = load.open("libc.so.6");
  ASSERT_NE(libc, nullptr);
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(load.resolve(libc, "strlen", length));
  EXPECT_EQ(length("four"), 4u);
  load.ok = true;  // as a loader sets it once every function is found
  EXPECT_TRUE(load.status().ok());
}

}  // namespace
