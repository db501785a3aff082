// A trust store on disk for one test, laid out as a system's: a bundle file of
// PEM certificates and hashed directories as `openssl rehash` makes them (each
// certificate in a file named by its subject's hash, .0, .1 ...). Everything
// lives in a temporary directory removed with the Layout. Also the PEM and DER
// forms of certificates and names, as OpenSSL writes them.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "openssl_reference.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace trvx::testtrust {

using trvx::testopenssl::pemOf;

// The DER of a certificate or a name, as i2d writes it.
inline std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(out);
  return bytes;
}
inline std::string derOf(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(name, &out);
  std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(out);
  return bytes;
}

class Layout {
 public:
  Layout() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trvx-trust-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~Layout() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  // A bundle file of certs, in order; its path.
  std::string file(const std::string& name, const std::vector<X509*>& certs) {
    const std::string path = root_ + "/" + name;
    write(path, pemOf(certs));
    return path;
  }

  // A file of the given text; its path.
  std::string text(const std::string& name, const std::string& text) {
    const std::string path = root_ + "/" + name;
    write(path, text);
    return path;
  }

  // A hashed directory of certs, numbered in the order given; its path.
  std::string dir(const std::string& name, const std::vector<X509*>& certs) {
    std::vector<std::vector<X509*>> files;
    for (X509* x : certs) files.push_back({x});
    return dirOfFiles(name, files);
  }

  // A hashed directory laid out by hand: each list of certificates one file,
  // named by the hash of its first certificate's subject (.0, .1 ...); its
  // path.
  std::string dirOfFiles(const std::string& name, const std::vector<std::vector<X509*>>& files) {
    const std::string path = root_ + "/" + name;
    std::filesystem::create_directory(path);
    std::map<unsigned long, int> next;
    for (const std::vector<X509*>& certs : files) {
      const unsigned long hash =
          X509_NAME_hash_ex(X509_get_subject_name(certs.front()), nullptr, nullptr, nullptr);
      char file[32];
      std::snprintf(file, sizeof file, "%08lx.%d", hash, next[hash]++);
      write(path + "/" + file, pemOf(certs));
    }
    return path;
  }

  // A path in the layout that names nothing.
  std::string missing() const { return root_ + "/missing"; }

 private:
  static void write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
      ADD_FAILURE() << "cannot write " << path;
    }
    if (f != nullptr) std::fclose(f);
  }

  std::string root_;
};

}  // namespace trvx::testtrust
