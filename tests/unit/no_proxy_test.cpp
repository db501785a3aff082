/*
 * Pins down which destinations a comma-separated exemption list covers, along with the address
 * parser and the host-name conversion that deal with the same kinds of host. Two tables hold the
 * rules as rows: one parses a list and asks it about a host and port, the other reads an IP
 * literal and checks its 16-byte form and whether it is loopback. Each row parses its own text, so
 * rows share no state and can be added in any order. Single tests cover empty lists, repeated
 * queries on one list, blank destinations and the IDNA conversions.
 */
#include "http/no_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "http/idna.hpp"

namespace {

using trvx::http::ExemptionList;

// The destination port in the rows where the port is not the point. Entries in the lists spell it
// out as 8083, so changing it here means changing those strings too.
constexpr uint16_t kRelayPort = 8083;

// ---------------------------------------------------------------------------
// The exemption list, one destination per row.

struct ExemptCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within the table.
  const char* name;
  // The raw text given to parse(). An entry that can't be read is skipped without ending the list:
  // ":8083, relay.example" still exempts relay.example.
  std::string list;
  // An IPv6 entry needs brackets to carry a port. Without them "2001:db8::7:8083" is one whole
  // address, so it does not match the host 2001:db8::7 on port 8083.
  std::string host;  // as Url::host holds it: brackets removed
  // The port being dialed, compared only when the entry names one: "relayhost:8080" does not cover
  // 8083, while "relayhost:" covers any port. The row for "relayhost:65536" asks about port 0
  // because 65536 cut to 16 bits is 0, so a parser that wrapped around would wrongly report a
  // match.
  uint16_t port;
  bool exempt;
};

// googletest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of the struct's bytes.
void PrintTo(const ExemptCase& c, std::ostream* os) { *os << c.name; }

class ExemptionListTest : public testing::TestWithParam<ExemptCase> {};

// Runs once for each row of the table below. The failure message repeats the list, host and port,
// as the row name alone doesn't show what was asked.
TEST_P(ExemptionListTest, Decides) {
  const ExemptCase& c = GetParam();
  EXPECT_EQ(ExemptionList::parse(c.list).exempts(c.host, c.port), c.exempt)
      << "list \"" << c.list << "\", host \"" << c.host << "\", port " << c.port;
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, ExemptionListTest,
    testing::Values(
        // Nothing listed.
        ExemptCase{"empty_list", "", "relay.example", kRelayPort, false},
        ExemptCase{"only_commas_and_spaces", " , ,, ", "relay.example", kRelayPort, false},

        // "*": everything, wherever it stands; the rest is not read.
        ExemptCase{"star_name", "*", "relay.example", kRelayPort, true},
        ExemptCase{"star_ip", "*", "192.0.2.1", 80, true},
        ExemptCase{"star_ipv6", "*", "2001:db8::1", 80, true},
        ExemptCase{"star_in_middle", "a.example, *, b.example", "relay.example", kRelayPort, true},
        ExemptCase{"star_after_unreadable", "[oops, :8083, *", "relay.example", kRelayPort, true},
        ExemptCase{"star_with_spaces", " \t* ", "relay.example", kRelayPort, true},
        ExemptCase{"star_with_port_is_a_name", "*:8083", "relay.example", kRelayPort, false},
        ExemptCase{"star_prefix_is_no_wildcard", "*example", "relay.example", kRelayPort, false},

        // Address blocks: IP-literal destinations inside, any port.
        ExemptCase{"cidr4_inside", "10.0.0.0/8", "10.1.2.3", kRelayPort, true},
        ExemptCase{"cidr4_inside_other_port", "10.0.0.0/8", "10.255.255.255", 1, true},
        ExemptCase{"cidr4_outside", "10.0.0.0/8", "11.0.0.1", kRelayPort, false},
        ExemptCase{"cidr4_host_bits_ignored", "10.1.2.3/8", "10.200.0.1", kRelayPort, true},
        ExemptCase{"cidr4_odd_prefix_inside", "192.168.0.0/23", "192.168.1.255", 80, true},
        ExemptCase{"cidr4_odd_prefix_outside", "192.168.0.0/23", "192.168.2.0", 80, false},
        ExemptCase{"cidr4_slash32", "192.0.2.7/32", "192.0.2.7", 80, true},
        ExemptCase{"cidr4_slash32_neighbour", "192.0.2.7/32", "192.0.2.6", 80, false},
        ExemptCase{"cidr4_slash0", "0.0.0.0/0", "203.0.113.9", 80, true},
        ExemptCase{"cidr4_does_not_hold_ipv6", "0.0.0.0/0", "2001:db8::1", 80, false},
        ExemptCase{"cidr4_prefix_too_long_skipped", "10.0.0.0/33", "10.0.0.1", 80, false},
        ExemptCase{"cidr_prefix_not_digits_skipped", "10.0.0.0/x", "10.0.0.1", 80, false},
        ExemptCase{"cidr_empty_prefix_skipped", "10.0.0.0/", "10.0.0.1", 80, false},
        ExemptCase{"cidr_of_a_name_skipped", "example.com/8", "example.com", 80, false},
        ExemptCase{"cidr_never_matches_name", "10.0.0.0/8", "10.example", 80, false},
        ExemptCase{"cidr4_holds_mapped_destination", "10.0.0.0/8", "::ffff:10.1.2.3", 80, true},
        ExemptCase{"cidr6_inside", "2001:db8::/32", "2001:db8:1::5", kRelayPort, true},
        ExemptCase{"cidr6_outside", "2001:db8::/32", "2001:db9::5", kRelayPort, false},
        ExemptCase{"cidr6_odd_prefix_inside", "2001:db8:ff00::/40", "2001:db8:ff80::1", 80, true},
        ExemptCase{"cidr6_odd_prefix_outside", "2001:db8:ff00::/40", "2001:db8:fe00::1", 80, false},
        ExemptCase{"cidr6_upper_case_entry", "2001:DB8::/32", "2001:db8::1", 80, true},
        ExemptCase{"cidr6_upper_case_destination", "2001:db8::/32", "2001:DB8::1", 80, true},
        ExemptCase{"cidr6_slash128", "2001:db8::1/128", "2001:db8::1", 80, true},
        ExemptCase{"cidr6_prefix_too_long_skipped", "2001:db8::/129", "2001:db8::1", 80, false},
        ExemptCase{"cidr6_all_ipv6", "::/0", "2001:db8::1", 80, true},
        ExemptCase{"cidr6_all_ipv6_not_ipv4", "::/0", "10.0.0.1", 80, false},
        ExemptCase{"cidr6_mapped_block_holds_ipv4", "::ffff:0:0/96", "10.0.0.1", 80, true},
        ExemptCase{"cidr6_zone_destination", "fe80::/10", "fe80::1%eth0", 80, true},

        // Single addresses, optionally with a port.
        ExemptCase{"ip4_equal", "192.0.2.5", "192.0.2.5", kRelayPort, true},
        ExemptCase{"ip4_equal_any_port", "192.0.2.5", "192.0.2.5", 443, true},
        ExemptCase{"ip4_other", "192.0.2.5", "192.0.2.6", kRelayPort, false},
        ExemptCase{"ip4_port_matches", "192.0.2.5:8083", "192.0.2.5", kRelayPort, true},
        ExemptCase{"ip4_port_differs", "192.0.2.5:8080", "192.0.2.5", kRelayPort, false},
        ExemptCase{"ip4_port_leading_zero", "192.0.2.5:08083", "192.0.2.5", kRelayPort, true},
        ExemptCase{"ip4_matches_mapped_destination", "192.0.2.5", "::ffff:192.0.2.5", 80, true},
        ExemptCase{"mapped_entry_matches_ip4", "::ffff:192.0.2.5", "192.0.2.5", 80, true},
        ExemptCase{"ip4_entry_not_a_name", "192.0.2.5", "host.example", 80, false},
        ExemptCase{"ip6_equal", "2001:db8::7", "2001:db8::7", kRelayPort, true},
        ExemptCase{"ip6_equal_other_spelling", "2001:db8:0:0:0:0:0:7", "2001:DB8::7", 80, true},
        ExemptCase{"ip6_other", "2001:db8::7", "2001:db8::8", kRelayPort, false},
        ExemptCase{"ip6_bracketed_no_port", "[2001:db8::7]", "2001:db8::7", 443, true},
        ExemptCase{"ip6_bracketed_port_matches", "[2001:db8::7]:8083", "2001:db8::7", kRelayPort,
                   true},
        ExemptCase{"ip6_bracketed_port_differs", "[2001:db8::7]:8083", "2001:db8::7", 80, false},
        ExemptCase{"ip6_loopback_port", "[::1]:8083", "::1", kRelayPort, true},
        ExemptCase{"ip6_bare_trailing_group_is_address", "2001:db8::7:8083", "2001:db8::7:8083", 80,
                   true},
        ExemptCase{"ip6_bare_trailing_group_is_no_port", "2001:db8::7:8083", "2001:db8::7",
                   kRelayPort, false},
        ExemptCase{"bracketed_name_skipped", "[relay.example]", "relay.example", 80, false},
        ExemptCase{"bracket_unclosed_skipped", "[2001:db8::7", "2001:db8::7", 80, false},
        ExemptCase{"bracket_trailing_junk_skipped", "[2001:db8::7]x", "2001:db8::7", 80, false},
        ExemptCase{"unbracketed_bad_ipv6_with_port_skipped", "2001:db8::zz:80", "2001:db8::zz", 80,
                   false},

        // Names beginning with "." or "*.": subdomains only.
        ExemptCase{"dot_subdomain", ".example.com", "a.example.com", kRelayPort, true},
        ExemptCase{"dot_deep_subdomain", ".example.com", "a.b.example.com", kRelayPort, true},
        ExemptCase{"dot_not_the_name_itself", ".example.com", "example.com", kRelayPort, false},
        ExemptCase{"dot_not_a_longer_label", ".example.com", "badexample.com", kRelayPort, false},
        ExemptCase{"star_dot_subdomain", "*.example.com", "a.example.com", kRelayPort, true},
        ExemptCase{"star_dot_not_the_name_itself", "*.example.com", "example.com", kRelayPort,
                   false},
        ExemptCase{"dot_port_matches", ".example.com:8083", "a.example.com", kRelayPort, true},
        ExemptCase{"dot_port_differs", ".example.com:8083", "a.example.com", 80, false},
        ExemptCase{"star_dot_port_matches", "*.example.com:8083", "a.example.com", kRelayPort,
                   true},
        ExemptCase{"star_dot_port_differs", "*.example.com:8083", "a.example.com", 8084, false},

        // Any other name: itself and its subdomains.
        ExemptCase{"name_itself", "example.com", "example.com", kRelayPort, true},
        ExemptCase{"name_subdomain", "example.com", "www.example.com", kRelayPort, true},
        ExemptCase{"name_parent_domain", "com", "relay.example.com", kRelayPort, true},
        ExemptCase{"name_not_a_longer_label", "example.com", "notexample.com", kRelayPort, false},
        ExemptCase{"name_not_a_prefix", "example.com", "example.com.evil", kRelayPort, false},
        ExemptCase{"name_not_a_parent", "www.example.com", "example.com", kRelayPort, false},
        ExemptCase{"name_port_matches", "relayhost:8083", "relayhost", kRelayPort, true},
        ExemptCase{"name_port_differs", "relayhost:8080", "relayhost", kRelayPort, false},
        ExemptCase{"name_port_subdomain", "example.com:8083", "a.example.com", kRelayPort, true},
        ExemptCase{"name_port_subdomain_differs", "example.com:8083", "a.example.com", 80, false},
        ExemptCase{"name_empty_port_means_any", "relayhost:", "relayhost", kRelayPort, true},
        ExemptCase{"name_port_not_digits_skipped", "relayhost:http", "relayhost", kRelayPort,
                   false},
        ExemptCase{"name_port_too_big_skipped", "relayhost:65536", "relayhost", 0, false},
        ExemptCase{"name_port_65535", "relayhost:65535", "relayhost", 65535, true},
        ExemptCase{"name_localhost_entry", "localhost", "localhost", kRelayPort, true},

        // Name entries never exempt an IP-literal destination.
        ExemptCase{"name_suffix_never_matches_ip", ".4", "1.2.3.4", 80, false},
        ExemptCase{"name_tail_never_matches_ip", "3.4", "1.2.3.4", 80, false},
        ExemptCase{"partial_ip4_is_a_name", "1.2.3", "1.2.3", 80, true},
        ExemptCase{"name_never_matches_ipv6", "db8::1", "2001:db8::1", 80, false},

        // Entries with an empty host part are skipped.
        ExemptCase{"port_only_skipped", ":8083", "relay.example", kRelayPort, false},
        ExemptCase{"lone_dot_skipped", ".", "relay.example", kRelayPort, false},
        ExemptCase{"lone_star_dot_skipped", "*.", "relay.example", kRelayPort, false},
        ExemptCase{"empty_brackets_skipped", "[]:8083", "relay.example", kRelayPort, false},
        ExemptCase{"skipped_entry_does_not_stop_list", ":8083, relay.example", "relay.example",
                   kRelayPort, true},

        // Spelling of the list: spaces, case, empty entries.
        ExemptCase{"entry_trimmed_and_lowered", "  Example.COM\t", "example.com", kRelayPort, true},
        ExemptCase{"destination_lowered", "example.com", "WWW.Example.COM", kRelayPort, true},
        ExemptCase{"destination_trimmed", "example.com", " example.com ", kRelayPort, true},
        ExemptCase{"empty_entries", ",,a.example,,b.example,,", "b.example", kRelayPort, true},
        ExemptCase{"later_entry_matches", "a.example, 10.0.0.0/8, relayhost:8083", "relayhost",
                   kRelayPort, true},
        ExemptCase{"no_entry_matches", "a.example, 10.0.0.0/8, relayhost:8080", "relayhost",
                   kRelayPort, false},
        ExemptCase{"inner_space_not_trimmed", "relay host", "relayhost", kRelayPort, false},

        // Non-ASCII names are compared in their IDNA ASCII form.
        ExemptCase{"idna_unicode_destination_ascii_entry", "xn--bcher-kva.example",
                   "b\xc3\xbc"
                   "cher.example",
                   kRelayPort, true},
        ExemptCase{"idna_ascii_destination_unicode_entry",
                   "b\xc3\xbc"
                   "cher.example",
                   "xn--bcher-kva.example", kRelayPort, true},
        ExemptCase{"idna_upper_case_unicode_entry",
                   "B\xc3\x9c"
                   "CHER.Example",
                   "b\xc3\xbc"
                   "cher.example",
                   kRelayPort, true},
        ExemptCase{"idna_upper_case_unicode_destination", "xn--bcher-kva.example",
                   "B\xc3\x9c"
                   "CHER.EXAMPLE",
                   kRelayPort, true},
        ExemptCase{"idna_upper_case_ace_entry", "XN--BCHER-KVA.EXAMPLE",
                   "b\xc3\xbc"
                   "cher.example",
                   kRelayPort, true},
        ExemptCase{"idna_subdomain", ".xn--bcher-kva.example",
                   "www.b\xc3\xbc"
                   "cher.example",
                   kRelayPort, true},
        ExemptCase{"idna_star_dot_unicode_entry",
                   "*.b\xc3\xbc"
                   "cher.example",
                   "a.xn--bcher-kva.example", kRelayPort, true},
        ExemptCase{"idna_unicode_entry_with_port",
                   "b\xc3\xbc"
                   "cher.example:8083",
                   "xn--bcher-kva.example", kRelayPort, true},
        ExemptCase{"idna_different_name",
                   "b\xc3\xbc"
                   "cher.example",
                   "bucher.example", kRelayPort, false},
        ExemptCase{"idna_unconvertible_compared_as_written", "\xff.example", "\xff.EXAMPLE",
                   kRelayPort, true},
        ExemptCase{"idna_unconvertible_not_equal", "\xff.example", "\xfe.example", kRelayPort,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExemptionList, DefaultExemptsNothing) {
  const ExemptionList none;
  // A default-constructed list must behave like one parsed from text with no usable entry.
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.exempts("relay.example", kRelayPort));
  EXPECT_FALSE(none.exempts("10.0.0.1", kRelayPort));
}

TEST(ExemptionList, EmptyOnlyWhenNothingWasRead) {
  EXPECT_TRUE(ExemptionList::parse("").empty());
  // Each piece here is skipped: blanks, a port without a host, a lone dot, and brackets around
  // something that is not an address. So empty() tells that no entry was usable, not that the text
  // was blank.
  EXPECT_TRUE(ExemptionList::parse(" ,, :8083, ., [x]").empty());
  EXPECT_FALSE(ExemptionList::parse("*").empty());
  EXPECT_FALSE(ExemptionList::parse("10.0.0.0/8").empty());
  EXPECT_FALSE(ExemptionList::parse("example.com").empty());
}

TEST(ExemptionList, OneParsedListServesManyDestinations) {
  // One entry of each kind, two of them tied to port 8083. The list is const and is asked again
  // and again, so no answer may depend on an earlier question.
  const ExemptionList list =
      ExemptionList::parse("relayhost:8083, .corp.example, 10.0.0.0/8, [2001:db8::7]:8083");
  EXPECT_TRUE(list.exempts("relayhost", kRelayPort));
  // The entry carries port 8083, so the same host on port 80 is not covered.
  EXPECT_FALSE(list.exempts("relayhost", 80));
  // This entry has no port and therefore covers port 80 as well; its leading dot is why
  // corp.example itself is refused next.
  EXPECT_TRUE(list.exempts("a.corp.example", 80));
  EXPECT_FALSE(list.exempts("corp.example", 80));
  EXPECT_TRUE(list.exempts("10.9.8.7", 80));
  EXPECT_TRUE(list.exempts("2001:db8::7", kRelayPort));
  EXPECT_FALSE(list.exempts("2001:db8::7", 443));
  // Matches none of the four entries, and the answer for that is false.
  EXPECT_FALSE(list.exempts("elsewhere.example", kRelayPort));
}

// A destination that is empty or all white space trims to a view with no
// data at all; reading it as an address must not hand that null pointer on
// (the sanitizer build reports it). Found by fuzz/no_proxy_fuzz.
TEST(ExemptionList, BlankDestinationIsNoAddress) {
  // The two /0 blocks between them hold every IPv4 and IPv6 address, so a blank host misread as an
  // address of either family would come out as exempt.
  const ExemptionList list = ExemptionList::parse("0.0.0.0/0, ::/0, example.com");
  // The first view has a null data pointer from the start; the second becomes blank only through
  // trimming, so both ways of getting there are covered.
  for (const std::string_view host : {std::string_view(), std::string_view(" \t")}) {
    EXPECT_FALSE(list.exempts(host, kRelayPort)) << "\"" << host << "\"";
  }
  EXPECT_FALSE(trvx::http::parseIpLiteral(std::string_view()).has_value());
  // "*" asks nothing of the destination, so it covers even a blank one.
  EXPECT_TRUE(ExemptionList::parse("*").exempts(std::string_view(), kRelayPort));
}

// ---------------------------------------------------------------------------
// IP literals and loopback.

std::string render(const std::optional<trvx::http::IpAddress>& ip) {
  if (!ip) return "none";
  // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminating NUL.
  char buf[INET6_ADDRSTRLEN];
  // inet_ntop reads 16 bytes in network order for AF_INET6, so `bytes` must hold exactly that. No
  // row expects "unprintable", so a failure here fails the test.
  if (inet_ntop(AF_INET6, ip->bytes.data(), buf, sizeof buf) == nullptr) return "unprintable";
  return buf;
}

struct IpCase {
  // Also the suffix of the test's name, under the same rules as in ExemptCase.
  const char* name;
  // A std::string so that a row can build its text: 60 zeros followed by "::1" make 63 characters,
  // more than the 45 the longest textual address needs.
  std::string text;
  std::string expected;  // the 16-byte form as inet_ntop writes it, or "none"
  // Must be false in rows that expect "none", since text that is no address can't be loopback.
  bool loopback;
};

// Shows the row's name in test output, like the overload for ExemptCase.
void PrintTo(const IpCase& c, std::ostream* os) { *os << c.name; }

class IpLiteralTest : public testing::TestWithParam<IpCase> {};

TEST_P(IpLiteralTest, Reads) {
  const IpCase& c = GetParam();
  const auto ip = trvx::http::parseIpLiteral(c.text);
  EXPECT_EQ(render(ip), c.expected);
  // The && stops at an empty optional, so isLoopback never gets a missing address and unreadable
  // text counts as not loopback.
  EXPECT_EQ(ip && trvx::http::isLoopback(*ip), c.loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpLiteralTest,
    testing::Values(IpCase{"v4_loopback", "127.0.0.1", "::ffff:127.0.0.1", true},
                    IpCase{"v4_loopback_top", "127.255.255.254", "::ffff:127.255.255.254", true},
                    IpCase{"v4_below_loopback", "126.255.255.255", "::ffff:126.255.255.255", false},
                    IpCase{"v4_above_loopback", "128.0.0.1", "::ffff:128.0.0.1", false},
                    IpCase{"v4_zero", "0.0.0.0", "::ffff:0.0.0.0", false},
                    IpCase{"v4_leading_zero", "0127.0.0.1", "none", false},
                    IpCase{"v4_short_form", "127.1", "none", false},
                    IpCase{"v4_octet_too_big", "1.2.3.256", "none", false},
                    IpCase{"v4_trailing_space", "127.0.0.1 ", "none", false},
                    IpCase{"v4_with_zone", "127.0.0.1%eth0", "none", false},
                    IpCase{"v6_loopback", "::1", "::1", true},
                    IpCase{"v6_loopback_long", "0:0:0:0:0:0:0:1", "::1", true},
                    IpCase{"v6_not_loopback", "::2", "::2", false},
                    IpCase{"v6_mapped_loopback", "::ffff:127.0.0.2", "::ffff:127.0.0.2", true},
                    IpCase{"v6_mapped_loopback_hex", "::FFFF:7F00:1", "::ffff:127.0.0.1", true},
                    IpCase{"v6_compatible_is_not_mapped", "::127.0.0.1", "::127.0.0.1", false},
                    IpCase{"v6_zone_ignored", "fe80::1%eth0", "fe80::1", false},
                    IpCase{"v6_loopback_zone", "::1%lo", "::1", true},
                    IpCase{"v6_empty_zone", "fe80::1%", "none", false},
                    IpCase{"v6_brackets", "[::1]", "none", false},
                    IpCase{"v6_too_many_groups", "1:2:3:4:5:6:7:8:9", "none", false},
                    IpCase{"v6_too_long", std::string(60, '0') + "::1", "none", false},
                    IpCase{"empty", "", "none", false}, IpCase{"name", "localhost", "none", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// IDNA forms.

TEST(Idna, NonAsciiDetection) {
  EXPECT_FALSE(trvx::http::hasNonAscii(""));
  // 0x7f is the highest ASCII byte, so it must not count even though it is a control character.
  EXPECT_FALSE(trvx::http::hasNonAscii("xn--bcher-kva.example\x7f"));
  // The literal is split because a hex escape takes in every hex digit after it: the "c" of "cher"
  // would otherwise become part of \xbc. The other split names in these tests have the same
  // reason.
  EXPECT_TRUE(
      trvx::http::hasNonAscii("b\xc3\xbc"
                              "cher.example"));
  // 0x80 is the lowest byte outside ASCII. Where char is signed it is negative, so a plain
  // "greater than 0x7f" test on char would miss it.
  EXPECT_TRUE(trvx::http::hasNonAscii("example\x80"));
}

TEST(Idna, ToAscii) {
  using trvx::http::idnaToAscii;
  // The bytes C3 BC are one letter, u with diaeresis. Punycode keeps the ASCII letters "bcher" and
  // encodes that letter and its position as "kva" after the last hyphen; the all-ASCII label
  // "example" stays as it is.
  EXPECT_EQ(idnaToAscii("b\xc3\xbc"
                        "cher.example"),
            "xn--bcher-kva.example");
  // C3 9C is the capital of the same letter. Case is folded before encoding, so the label comes
  // out as above, and the ASCII labels are lowered too.
  EXPECT_EQ(idnaToAscii("WWW.B\xc3\x9c"
                        "CHER.example"),
            "www.xn--bcher-kva.example");
  // Non-transitional: sharp s stays a letter of its own.
  EXPECT_EQ(idnaToAscii("fa\xc3\x9f.de"), "xn--fa-hia.de");
  // A zero-width non-joiner between two Latin letters is refused by the
  // non-transitional rules and dropped by the transitional ones.
  EXPECT_EQ(idnaToAscii("a\xe2\x80\x8c"
                        "b.example"),
            "ab.example");
  EXPECT_EQ(idnaToAscii("\xff.example"), std::nullopt);  // not UTF-8
  // These bytes are well-formed UTF-8 for U+0301, a combining acute accent, so the refusal comes
  // from the rules for labels and not from decoding.
  EXPECT_EQ(idnaToAscii("\xcc\x81"
                        "a.example"),
            std::nullopt);  // leading combining mark
  // The "s" suffix keeps the bytes after the NUL by taking the literal's full length. As a plain C
  // string the name would end at the NUL and convert without complaint, to a different host than
  // the one given.
  EXPECT_EQ(idnaToAscii("b\xc3\xbc"
                        "cher\0.evil"s),
            std::nullopt);  // NUL inside
}

// Unlike idnaToAscii, this yields a name to compare in the failing case as well, so hosts that
// can't be converted can still be matched against an entry.
TEST(Idna, ComparableHostName) {
  using trvx::http::comparableHostName;
  // Plain ASCII names are only lowered, which makes the comparison ignore case.
  EXPECT_EQ(comparableHostName("Relay.EXAMPLE"), "relay.example");
  // Gives the same text as the ASCII spelling of the name, so an entry in one form matches a
  // destination in the other.
  EXPECT_EQ(comparableHostName("B\xc3\x9c"
                               "CHER.Example"),
            "xn--bcher-kva.example");
  // 0xff can't be converted, so the name falls back to its own bytes with the ASCII letters
  // lowered. This is why the table expects the entry "\xff.example" to cover "\xff.EXAMPLE" but
  // not "\xfe.example".
  EXPECT_EQ(comparableHostName("\xff.EXAMPLE"), "\xff.example");
  EXPECT_EQ(comparableHostName(""), "");
}

}  // namespace
