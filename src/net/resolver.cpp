#include "net/resolver.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "net/sys_error.hpp"

namespace trvx::net {

namespace {

constexpr std::string_view kNoSuchHost = "no such host";
constexpr std::string_view kTimeout = "i/o timeout";

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A zone names an interface ("eth0") or gives its index ("2").
std::optional<uint32_t> zoneIndex(const std::string& zone) {
  if (zone.empty()) return std::nullopt;
  if (allDigits(zone)) {
    constexpr size_t kMaxIndexDigits = 9;  // stays below 2^32 without overflow checks
    if (zone.size() > kMaxIndexDigits) return std::nullopt;
    uint32_t index = 0;
    for (char c : zone) index = index * 10 + static_cast<uint32_t>(c - '0');
    return index;
  }
  const unsigned index = if_nametoindex(zone.c_str());
  if (index == 0) return std::nullopt;
  return index;
}

// State shared by the caller and the lookup thread; whichever lets go last
// frees it. POSIX threads directly rather than std::mutex and
// std::condition_variable: those bring libstdc++'s system_error machinery,
// with a static initialiser and more symbols for the dynamic linker to bind
// on every run (docs/performance.md).
struct LookupState {
  LookupState() = default;
  LookupState(const LookupState&) = delete;
  LookupState& operator=(const LookupState&) = delete;
  ~LookupState() {
    pthread_cond_destroy(&done);
    pthread_mutex_destroy(&mutex);
  }

  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t done = PTHREAD_COND_INITIALIZER;  // waited on with CLOCK_MONOTONIC
  bool finished = false;                           // guarded by mutex, like outcome
  LookupOutcome outcome;
  std::string host;
  LookupFunction lookup;
};

// Holds a pthread mutex for a scope.
class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~MutexLock() { pthread_mutex_unlock(&m_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  pthread_mutex_t& m_;
};

// The deadline as a point of CLOCK_MONOTONIC, which steady_clock reads.
timespec monotonicTimespec(Deadline::Clock::time_point when) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  constexpr long long kNsPerSecond = 1000000000;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += kNsPerSecond;
    ts.tv_sec -= 1;
  }
  return ts;
}

void* runLookup(void* arg) {
  // The thread's own reference keeps the state alive after a caller that timed out has gone.
  std::unique_ptr<std::shared_ptr<LookupState>> holder(
      static_cast<std::shared_ptr<LookupState>*>(arg));
  const std::shared_ptr<LookupState> state = *holder;
  LookupOutcome outcome = state->lookup(state->host);
  {
    MutexLock lock(state->mutex);
    state->outcome = std::move(outcome);
    state->finished = true;
  }
  pthread_cond_signal(&state->done);
  return nullptr;
}

// Starts the lookup on a detached thread. Returns the pthread error code, 0 on
// success. Detached once made rather than made detached: the same thread, with
// three functions fewer (pthread_attr_*) for the dynamic linker to bind on
// every run.
int startLookupThread(const std::shared_ptr<LookupState>& state) {
  auto* ref = new std::shared_ptr<LookupState>(state);
  pthread_t thread;
  if (const int rc = pthread_create(&thread, nullptr, runLookup, ref); rc != 0) {
    delete ref;
    return rc;
  }
  pthread_detach(thread);  // cannot fail for a thread just made and never joined
  return 0;
}

}  // namespace

std::optional<Address> Address::fromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  Address a;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    a.length = sizeof(sockaddr_in);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    a.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  std::memcpy(&a.storage, sa, a.length);
  return a;
}

uint16_t Address::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

void Address::setPort(uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

std::string Address::ipText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string text = buf;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      text += '%';
      text += if_indextoname(in6->sin6_scope_id, name) != nullptr
                  ? std::string(name)
                  : std::to_string(in6->sin6_scope_id);
    }
    return text;
  }
  return "?";
}

std::string Address::text() const {
  const std::string port = std::to_string(this->port());
  if (family() == AF_INET6) return "[" + ipText() + "]:" + port;
  return ipText() + ":" + port;
}

std::optional<Address> parseIpLiteral(std::string_view host, uint16_t port) {
  // Longest IPv6 text plus a zone of an interface name; anything longer is no literal.
  constexpr size_t kMaxLiteral = INET6_ADDRSTRLEN + IF_NAMESIZE;
  if (host.empty() || host.size() > kMaxLiteral) return std::nullopt;
  const std::string text(host);
  Address a;
  sockaddr_in in4{};
  if (inet_pton(AF_INET, text.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    std::memcpy(&a.storage, &in4, sizeof in4);
    a.length = sizeof in4;
    return a;
  }
  const size_t percent = text.find('%');
  const std::string ip = text.substr(0, percent);
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
  if (percent != std::string::npos) {
    const std::optional<uint32_t> index = zoneIndex(text.substr(percent + 1));
    if (!index) return std::nullopt;
    in6.sin6_scope_id = *index;
  }
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&a.storage, &in6, sizeof in6);
  a.length = sizeof in6;
  return a;
}

std::string lookupErrorText(std::string_view host, int gaiCode, int sysErrno) {
  std::string text = "lookup ";
  text += host;
  text += ": ";
  switch (gaiCode) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      text += kNoSuchHost;
      break;
    case EAI_SYSTEM:
      text += errnoText(sysErrno);
      break;
    default:
      text += gai_strerror(gaiCode);
      break;
  }
  return text;
}

LookupOutcome systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  LookupOutcome outcome;
  // No service: the port is set afterwards, which spares a services lookup.
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    outcome.gaiCode = rc;
    outcome.sysErrno = errno;
    return outcome;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::optional<Address> a = Address::fromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!a) continue;
    bool seen = false;
    for (const Address& b : outcome.addresses) {
      seen =
          seen || (b.length == a->length && std::memcmp(&b.storage, &a->storage, a->length) == 0);
    }
    if (!seen) outcome.addresses.push_back(*a);
  }
  freeaddrinfo(list);
  if (outcome.addresses.empty()) outcome.gaiCode = EAI_NONAME;
  return outcome;
}

Result<std::vector<Address>> resolve(std::string_view host, uint16_t port,
                                     const Deadline& deadline) {
  return resolveWith(host, port, deadline, systemLookup);
}

Result<std::vector<Address>> resolveWith(std::string_view host, uint16_t port,
                                         const Deadline& deadline, LookupFunction lookup) {
  // The default relay is a literal: no thread, no resolver, no clock.
  if (std::optional<Address> literal = parseIpLiteral(host, port)) {
    return std::vector<Address>{*literal};
  }
  // An empty name or one with a NUL cannot be a host; do not let the C
  // resolver see a truncated or empty string.
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    return Error{lookupErrorText(host, EAI_NONAME, 0)};
  }
  if (deadline.passed()) return Error{"lookup " + std::string(host) + ": " + std::string(kTimeout)};

  auto state = std::make_shared<LookupState>();
  state->host = std::string(host);
  state->lookup = std::move(lookup);
  if (const int rc = startLookupThread(state); rc != 0) {
    return Error{"lookup " + std::string(host) + ": " + errnoText(rc)};
  }
  LookupOutcome outcome;
  {
    const timespec until = monotonicTimespec(deadline.when());
    MutexLock lock(state->mutex);
    while (!state->finished) {
      if (pthread_cond_clockwait(&state->done, &state->mutex, CLOCK_MONOTONIC, &until) ==
              ETIMEDOUT &&
          !state->finished) {
        return Error{"lookup " + std::string(host) + ": " + std::string(kTimeout)};
      }
    }
    outcome = std::move(state->outcome);
  }
  if (outcome.gaiCode != 0 || outcome.addresses.empty()) {
    return Error{lookupErrorText(host, outcome.gaiCode != 0 ? outcome.gaiCode : EAI_NONAME,
                                 outcome.sysErrno)};
  }
  for (Address& a : outcome.addresses) a.setPort(port);
  return std::move(outcome.addresses);
}

}  // namespace trvx::net
