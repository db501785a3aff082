#include "tls/openssl_loader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using trvx::tls::loadOpenSsl;
using trvx::tls::OpenSslApi;

// Every entry is resolved: a name missing from the list in the header would
// fail to build, one that dlsym did not find would be null here.
TEST(OpenSslLoaderTest, ResolvesEveryEntry) {
  trvx::Result<const OpenSslApi*> api = loadOpenSsl();
  ASSERT_TRUE(api) << api.error().message;
#define TRVX_CHECK_ENTRY(name) EXPECT_NE(api.value()->name, nullptr) << #name;
  TRVX_LIBSSL_FUNCTIONS(TRVX_CHECK_ENTRY)
  TRVX_LIBCRYPTO_FUNCTIONS(TRVX_CHECK_ENTRY)
#undef TRVX_CHECK_ENTRY
}

// The entries point at the functions of their names, not at neighbours.
TEST(OpenSslLoaderTest, EntriesAreTheNamedFunctions) {
  trvx::Result<const OpenSslApi*> api = loadOpenSsl();
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_EQ(std::string(api.value()->SSL_alert_desc_string_long(SSL_AD_HANDSHAKE_FAILURE)),
            "handshake failure");
  EXPECT_EQ(std::string(api.value()->X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED)),
            "certificate has expired");
  EXPECT_EQ(api.value()->ERR_peek_error(), 0UL);
}

// The libraries are loaded once: later calls give the same table.
TEST(OpenSslLoaderTest, LoadsOnce) {
  trvx::Result<const OpenSslApi*> first = loadOpenSsl();
  trvx::Result<const OpenSslApi*> second = loadOpenSsl();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first.value(), second.value());
}

}  // namespace
