/*
 * Tests how a host string becomes a list of addresses with the port set: IP literals are read in
 * place, names go through a lookup function, and failures get a fixed wording. Most cases hand
 * resolveWith a lookup of their own, so that it can fail, hang, answer by host or report an error
 * for being called at all; a few call resolve, which takes no such function. A lookup may outlast
 * the call that started it, so what it captures has to be owned by the lookup itself.
 */
#include "net/resolver.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using trvx::net::Address;
using trvx::net::Deadline;
using trvx::net::LookupOutcome;
using namespace std::chrono_literals;

constexpr uint16_t kRelayPort = 8083;

struct LiteralCase {
  const char* name;
  std::string host;
  int family;        // 0: not a literal
  std::string text;  // Address::text() with port 8083
};

void PrintTo(const LiteralCase& c, std::ostream* os) { *os << c.name; }

class LiteralTest : public testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralTest, ReadsExactly) {
  const LiteralCase& c = GetParam();
  const std::optional<Address> a = trvx::net::parseIpLiteral(c.host, kRelayPort);
  if (c.family == 0) {
    // The message is evaluated only when the expectation fails, which is exactly when a holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(a.has_value()) << a->text();
    return;
  }
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->family(), c.family);
  EXPECT_EQ(a->port(), kRelayPort);
  EXPECT_EQ(a->text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LiteralTest,
    testing::Values(
        LiteralCase{"ipv4_default_relay", "127.0.0.1", AF_INET, "127.0.0.1:8083"},
        LiteralCase{"ipv4_other", "127.77.0.1", AF_INET, "127.77.0.1:8083"},
        LiteralCase{"ipv6_loopback", "::1", AF_INET6, "[::1]:8083"},
        LiteralCase{"ipv6_full", "2001:db8:0:0:0:0:0:1", AF_INET6, "[2001:db8::1]:8083"},
        LiteralCase{"ipv4_mapped", "::ffff:127.0.0.1", AF_INET6, "[::ffff:127.0.0.1]:8083"},
        LiteralCase{"name", "localhost", 0, ""}, LiteralCase{"empty", "", 0, ""},
        LiteralCase{"short_ipv4_is_a_name", "127.1", 0, ""},
        LiteralCase{"five_parts", "1.2.3.4.5", 0, ""},
        LiteralCase{"octet_too_big", "1.2.3.256", 0, ""},
        LiteralCase{"brackets_are_not_part_of_a_literal", "[::1]", 0, ""},
        LiteralCase{"host_and_port", "relayhost:9000", 0, ""},
        LiteralCase{"double_gap", "1::2::3", 0, ""}, LiteralCase{"empty_zone", "fe80::1%", 0, ""},
        LiteralCase{"unknown_interface_zone", "fe80::1%nosuchif0", 0, ""},
        LiteralCase{"zone_on_ipv4", "127.0.0.1%1", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The zone's rendering depends on the interface table, so it gets its own check.
TEST(Literal, ZoneByIndexAndByName) {
  // The numeric zone comes first because it can be checked whether or not this machine has an
  // interface with index 1; the rendering and the lookup by name below need a real one.
  const std::optional<Address> byIndex = trvx::net::parseIpLiteral("fe80::1%1", kRelayPort);
  ASSERT_TRUE(byIndex.has_value());
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&byIndex->storage)->sin6_scope_id, 1u);
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(1, name) == nullptr) GTEST_SKIP() << "no interface with index 1";
  EXPECT_EQ(byIndex->text(), "[fe80::1%" + std::string(name) + "]:8083");
  const std::optional<Address> byName =
      trvx::net::parseIpLiteral("fe80::1%" + std::string(name), kRelayPort);
  ASSERT_TRUE(byName.has_value());
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&byName->storage)->sin6_scope_id, 1u);
}

// A lookup that must not run: literals and hopeless names never reach it.
LookupOutcome mustNotRun(const std::string& host) {
  ADD_FAILURE() << "lookup ran for " << host;
  // ADD_FAILURE records the failure but does not leave the function, so a result is still needed;
  // EAI_FAIL makes the resolve call fail as well.
  return LookupOutcome{EAI_FAIL, 0, {}};
}

TEST(Resolve, LiteralNeedsNoLookupNoClock) {
  // Even with the deadline gone, a literal is read in place.
  auto r = trvx::net::resolveWith("127.0.0.1", kRelayPort, Deadline::after(-1s), mustNotRun);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].text(), "127.0.0.1:8083");

  auto v6 = trvx::net::resolve("::1", kRelayPort, Deadline::after(10s));
  ASSERT_TRUE(v6.ok()) << v6.error().message;
  ASSERT_EQ(v6.value().size(), 1u);
  EXPECT_EQ(v6.value()[0].text(), "[::1]:8083");
}

TEST(Resolve, NamesThatCannotBeHostsFailWithoutLookup) {
  auto empty = trvx::net::resolveWith("", kRelayPort, Deadline::after(10s), mustNotRun);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "lookup : no such host");
  using namespace std::string_literals;
  // The s suffix builds a host of 10 bytes with a NUL in the middle. As a plain C string it would
  // end at "local", and a different name would be looked up than the one asked for. The expected
  // message needs the suffix for the same reason.
  auto nul = trvx::net::resolveWith("local\0host"s, kRelayPort, Deadline::after(10s), mustNotRun);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message, "lookup local\0host: no such host"s);
}

TEST(Resolve, PassedDeadlineTimesOutWithoutLookup) {
  auto r = trvx::net::resolveWith("relay.example", kRelayPort, Deadline::after(0ms), mustNotRun);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "lookup relay.example: i/o timeout");
}

// /etc/hosts answers for localhost, so this asks no name server.
TEST(Resolve, LocalhostThroughTheSystemResolver) {
  auto r = trvx::net::resolve("localhost", kRelayPort, Deadline::after(10s));
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_FALSE(r.value().empty());
  for (const Address& a : r.value()) {
    EXPECT_EQ(a.port(), kRelayPort) << a.text();
    if (a.family() == AF_INET) {
      const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr);
      EXPECT_EQ(ip >> 24, 127u) << a.text();
    } else {
      ASSERT_EQ(a.family(), AF_INET6);
      EXPECT_TRUE(
          IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr))
          << a.text();
    }
  }
}

struct LookupErrorCase {
  const char* name;
  std::string host;
  int gaiCode;
  // Nonzero only in the EAI_SYSTEM row, since that code means the real cause is in errno;
  // ECONNREFUSED there has to be worded as "connection refused".
  int sysErrno;
  std::string expected;
};

void PrintTo(const LookupErrorCase& c, std::ostream* os) { *os << c.name; }

class LookupErrorTest : public testing::TestWithParam<LookupErrorCase> {};

// The stand-in resolver fails the way the system one can; the texts are what
// the user reads after "dial tcp: ".
TEST_P(LookupErrorTest, WordsTheFailure) {
  const LookupErrorCase& c = GetParam();
  // The case is captured by value, so the function does not depend on c for as long as a lookup
  // holds on to it.
  auto failing = [c](const std::string&) { return LookupOutcome{c.gaiCode, c.sysErrno, {}}; };
  auto r = trvx::net::resolveWith(c.host, kRelayPort, Deadline::after(10s), failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, c.expected);
  // With code 0 the lookup itself succeeded and merely brought no addresses, so there is no lookup
  // error for lookupErrorText to word; the message is then checked through resolveWith alone.
  if (c.gaiCode != 0) {
    EXPECT_EQ(trvx::net::lookupErrorText(c.host, c.gaiCode, c.sysErrno), c.expected);
  }
}

// The phrases for EAI_AGAIN and EAI_FAIL are those of glibc's gai_strerror, so another C library
// may word them differently. EAI_NODATA is not defined everywhere, hence the guard around its row.
INSTANTIATE_TEST_SUITE_P(
    Table, LookupErrorTest,
    testing::Values(LookupErrorCase{"noname", "relayhost:9000", EAI_NONAME, 0,
                                    "lookup relayhost:9000: no such host"},
#ifdef EAI_NODATA
                    LookupErrorCase{"nodata", "relay", EAI_NODATA, 0, "lookup relay: no such host"},
#endif
                    LookupErrorCase{"again", "x", EAI_AGAIN, 0,
                                    "lookup x: Temporary failure in name resolution"},
                    LookupErrorCase{"fail", "x", EAI_FAIL, 0,
                                    "lookup x: Non-recoverable failure in name resolution"},
                    LookupErrorCase{"system_errno", "x", EAI_SYSTEM, ECONNREFUSED,
                                    "lookup x: connection refused"},
                    LookupErrorCase{"success_without_addresses", "x", 0, 0,
                                    "lookup x: no such host"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resolve, KeepsOrderAndSetsPort) {
  auto twoAddresses = [](const std::string&) {
    LookupOutcome o;
    // IPv6 goes first and both addresses carry port 0, so a result sorted with IPv4 in front, or
    // one that kept the lookup's port, would fail the checks below.
    o.addresses.push_back(*trvx::net::parseIpLiteral("::1", 0));
    o.addresses.push_back(*trvx::net::parseIpLiteral("127.0.0.1", 0));
    return o;
  };
  auto r = trvx::net::resolveWith("relay", kRelayPort, Deadline::after(10s), twoAddresses);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].text(), "[::1]:8083");
  EXPECT_EQ(r.value()[1].text(), "127.0.0.1:8083");
}

// A gate the stand-in lookup waits at, and a flag set when the lookup's
// captures are destroyed, which happens only when the last owner of the
// shared lookup state lets go.
struct Gate {
  // Guards open and stateFreed; whoever changes one of them holds it and then notifies cv.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  bool stateFreed = false;

  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

struct FreedMarker {
  std::shared_ptr<Gate> gate;
  ~FreedMarker() {
    // The lock is released at the end of this body, before the member gate is destroyed, so the
    // mutex is unlocked by the time the last reference to the gate can go.
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->stateFreed = true;
    gate->cv.notify_all();
  }
};

TEST(Resolve, HungLookupEndsAtTheDeadlineAndIsLeftBehind) {
  // Shared ownership, because the lookup may still lock the gate after resolveWith has returned;
  // it must not depend on this function's stack.
  auto gate = std::make_shared<Gate>();
  auto marker = std::make_shared<FreedMarker>(FreedMarker{gate});
  auto hanging = [gate, marker](const std::string&) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // The predicate covers both orders: if open is already true the wait returns without sleeping,
    // and a spurious wakeup goes back to waiting.
    gate->cv.wait(lock, [&] { return gate->open; });
    return LookupOutcome{0, 0, {*trvx::net::parseIpLiteral("127.0.0.1", 0)}};
  };
  marker.reset();  // from here on only the lookup function owns the marker

  // The lookup cannot finish before release() is called further down, so only the 200ms limit can
  // end this call.
  auto r = trvx::net::resolveWith("slow.relay", kRelayPort, Deadline::after(200ms), hanging);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "lookup slow.relay: i/o timeout");

  // The caller has gone; the thread finishes on its own and frees the state.
  gate->release();
  std::unique_lock<std::mutex> lock(gate->mutex);
  EXPECT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->stateFreed; }))
      << "the lookup thread did not let go of its state";
}

TEST(Resolve, ConcurrentLookupsDoNotMix) {
  auto echo = [](const std::string& host) {
    LookupOutcome o;
    // The answer depends on the host: "a" gives IPv4, "b" gives IPv6. A result delivered to
    // another thread's call would therefore have the wrong text.
    o.addresses.push_back(*trvx::net::parseIpLiteral(host == "a" ? "127.0.0.1" : "::1", 0));
    return o;
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  for (int t = 0; t < kThreads; ++t) {
    // The rest is captured by reference, which holds because the threads are joined before those
    // variables leave scope; t has to be a copy, as the loop goes on changing it.
    threads.emplace_back([&, t] {
      const std::string host = t % 2 == 0 ? "a" : "b";
      const std::string want = t % 2 == 0 ? "127.0.0.1:1" : "[::1]:1";
      for (int i = 0; i < kRounds; ++i) {
        auto r = trvx::net::resolveWith(host, 1, Deadline::after(10s), echo);
        // The order of the checks matters: the value is read only after ok(), and element 0 only
        // once the size is known to be 1. Mismatches are counted over 8 * 50 = 400 lookups and
        // judged once, after the join.
        if (!r.ok() || r.value().size() != 1 || r.value()[0].text() != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
