#include "tls_fixtures.hpp"

#include <net/if.h>
#include <openssl/pem.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace trvx::e2e {

namespace {

// Reads one named counter of a /proc/net statistics file, in either of its
// two layouts: "Ip: names..." over "Ip: values..." (snmp), or "name value"
// lines (snmp6). 0 when absent.
uint64_t procNetCounter(const char* path, const std::string& prefix, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == name) {
      uint64_t value = 0;
      words >> value;
      return value;
    }
    if (first != prefix + ":") continue;
    std::vector<std::string> items;
    for (std::string w; words >> w;) items.push_back(w);
    if (names.empty()) {
      names = items;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < items.size(); ++i) {
      if (names[i] == name) return std::stoull(items[i]);
    }
    names.clear();
  }
  return 0;
}

}  // namespace

// ---- a network of our own ----

namespace {

// True when the calling thread's namespace has loopback, up, and nothing else.
bool inLoopbackOnlyNetwork() {
  if (networkInterfaces() != std::vector<std::string>{"lo"}) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", sizeof request.ifr_name - 1);
  const bool up =
      fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
  if (fd >= 0) ::close(fd);
  return up;
}

}  // namespace

Status enterLoopbackOnlyNetwork() {
  static bool entered = false;
  // The test launcher may have done it already (tests/e2e/isolated-net).
  if (entered || inLoopbackOnlyNetwork()) return Ok{};
  if (::unshare(CLONE_NEWNET) != 0) {
    return Error{std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno)};
  }
  entered = true;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", sizeof request.ifr_name - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!up) return Error{std::string("bringing up lo: ") + std::strerror(saved)};
  return Ok{};
}

std::vector<std::string> networkInterfaces() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (const struct if_nameindex* i = list; i->if_index != 0; ++i) {
      names.emplace_back(i->if_name);
    }
    ::if_freenameindex(list);
  }
  return names;
}

uint64_t unroutedPacketCount() {
  // /proc/self is the thread group leader, the thread that entered the namespace.
  return procNetCounter("/proc/self/net/snmp", "Ip", "OutNoRoutes") +
         procNetCounter("/proc/self/net/snmp6", "Ip6", "Ip6OutNoRoutes");
}

// ---- CaFile ----

CaFile::CaFile(const testcerts::Identity& ca) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trvx-other-ca-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  dir_ = pattern;
  file_ = dir_ + "/ca.pem";
  FILE* f = std::fopen(file_.c_str(), "w");
  const bool written = f != nullptr && ca.ok() && PEM_write_X509(f, ca.cert.get()) == 1;
  if (f != nullptr) std::fclose(f);
  if (!written) ADD_FAILURE() << "cannot write " << file_;
}

CaFile::~CaFile() {
  if (!file_.empty()) ::unlink(file_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

}  // namespace trvx::e2e
