#include "http/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "text/quote.hpp"

namespace {

using trvx::http::parseUrl;
using trvx::http::resolveReference;
using trvx::http::Url;
using namespace std::string_literals;

// Every field on one line, so that a mismatch shows which one differs.
std::string dump(const Url& u) {
  std::string out = "scheme=" + u.scheme;
  if (u.hasUserinfo) {
    out += " raw=" + u.rawUserinfo + " user=" + u.username;
    if (u.hasPassword) out += " pass=" + u.password;
  }
  if (u.hasAuthority) out += " hostPort=" + u.hostPort + " host=" + u.host + " port=" + u.port;
  out += " path=" + u.path;
  if (u.hasQuery) out += " query=" + u.query;
  return out;
}

// ---------------------------------------------------------------------------
// Reading: the fields of URLs that read.

struct ReadCase {
  const char* name;
  std::string input;
  std::string fields;  // dump() of the result
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, Fields) {
  const auto result = parseUrl(GetParam().input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(dump(result.value()), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadTest,
    testing::Values(
        ReadCase{"default_relay", "http://127.0.0.1:8083/message",
                 "scheme=http hostPort=127.0.0.1:8083 host=127.0.0.1 port=8083 path=/message"},
        ReadCase{"bare_ipv6_last_colon_is_port", "http://::1:8083/message",
                 "scheme=http hostPort=::1:8083 host=::1 port=8083 path=/message"},
        ReadCase{"bare_ipv6_all_colons", "http://:::8083/message",
                 "scheme=http hostPort=:::8083 host=:: port=8083 path=/message"},
        ReadCase{"bracketed_ipv6", "http://[::1]:8083/message",
                 "scheme=http hostPort=[::1]:8083 host=::1 port=8083 path=/message"},
        ReadCase{"bracketed_without_port", "http://[2001:db8::7]/",
                 "scheme=http hostPort=[2001:db8::7] host=2001:db8::7 port= path=/"},
        ReadCase{"bracketed_empty_port", "http://[::1]:/",
                 "scheme=http hostPort=[::1]: host=::1 port= path=/"},
        ReadCase{"ipv4_mapped_in_brackets", "http://[::ffff:127.0.0.1]:8083/message",
                 "scheme=http hostPort=[::ffff:127.0.0.1]:8083 host=::ffff:127.0.0.1 port=8083 "
                 "path=/message"},
        ReadCase{"zone_decoded", "http://[fe80::1%25eth0]:8083/m",
                 "scheme=http hostPort=[fe80::1%25eth0]:8083 host=fe80::1%eth0 port=8083 path=/m"},
        ReadCase{"address_with_port_keeps_it_in_host", "http://relayhost:9000:8083/message",
                 "scheme=http hostPort=relayhost:9000:8083 host=relayhost:9000 port=8083 "
                 "path=/message"},
        ReadCase{"slash_in_address_ends_host", "http://relayhost/x:8083/message",
                 "scheme=http hostPort=relayhost host=relayhost port= path=/x:8083/message"},
        ReadCase{"question_mark_in_address_starts_query", "http://h?q:8083/message",
                 "scheme=http hostPort=h host=h port= path= query=q:8083/message"},
        ReadCase{"question_mark_before_slash", "http://h?a/b?c",
                 "scheme=http hostPort=h host=h port= path= query=a/b?c"},
        ReadCase{"hash_in_address_cuts_the_rest", "http://a#b:8083/message",
                 "scheme=http hostPort=a host=a port= path="},
        ReadCase{"fragment_may_hold_controls", "http://h/p#\n\x7f",
                 "scheme=http hostPort=h host=h port= path=/p"},
        ReadCase{"userinfo", "http://user:pw@relay:8083/message",
                 "scheme=http raw=user:pw user=user pass=pw hostPort=relay:8083 host=relay "
                 "port=8083 path=/message"},
        ReadCase{"userinfo_decoded", "http://us%40er:p%3Aw%2F@relay/",
                 "scheme=http raw=us%40er:p%3Aw%2F user=us@er pass=p:w/ hostPort=relay host=relay "
                 "port= path=/"},
        ReadCase{"name_without_password", "http://user@h/",
                 "scheme=http raw=user user=user hostPort=h host=h port= path=/"},
        ReadCase{"empty_password", "http://user:@h/",
                 "scheme=http raw=user: user=user pass= hostPort=h host=h port= path=/"},
        ReadCase{"empty_userinfo", "http://@h/",
                 "scheme=http raw= user= hostPort=h host=h port= path=/"},
        ReadCase{"password_with_colon", "http://u:a:b@h/",
                 "scheme=http raw=u:a:b user=u pass=a:b hostPort=h host=h port= path=/"},
        ReadCase{"last_at_starts_host", "http://a@b:c@h:1/",
                 "scheme=http raw=a@b:c user=a@b pass=c hostPort=h:1 host=h port=1 path=/"},
        ReadCase{"scheme_lower_cased_host_kept", "HTTP://Relay.Example/X",
                 "scheme=http hostPort=Relay.Example host=Relay.Example port= path=/X"},
        ReadCase{"scheme_with_digits_and_signs", "svn+ssh.v-2://h",
                 "scheme=svn+ssh.v-2 hostPort=h host=h port= path="},
        ReadCase{"empty_host", "http:///x:8083/message",
                 "scheme=http hostPort= host= port= path=/x:8083/message"},
        ReadCase{"empty_port", "http://h:/p", "scheme=http hostPort=h: host=h port= path=/p"},
        ReadCase{"host_sub_delims_and_unreserved", "http://a!$&'()*+,;=~_-.b/",
                 "scheme=http hostPort=a!$&'()*+,;=~_-.b host=a!$&'()*+,;=~_-.b port= path=/"},
        ReadCase{"non_ascii_host_passes",
                 "http://b\xc3\xbc"
                 "cher.example:8083/message",
                 "scheme=http hostPort=b\xc3\xbc"
                 "cher.example:8083 host=b\xc3\xbc"
                 "cher.example "
                 "port=8083 path=/message"},
        ReadCase{"host_escapes_decoded", "http://b%C3%BCcher.ex%61mple/",
                 "scheme=http hostPort=b%C3%BCcher.ex%61mple host=b\xc3\xbc"
                 "cher.example port= "
                 "path=/"},
        ReadCase{"path_bytes_escaped", "http://h/a b\"<>\\^`{|}[]\xc3\xa9",
                 "scheme=http hostPort=h host=h port= "
                 "path=/a%20b%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D%C3%A9"},
        ReadCase{"path_escapes_kept_as_written", "http://h/a%2fb%2E/;x=1:@!$",
                 "scheme=http hostPort=h host=h port= path=/a%2fb%2E/;x=1:@!$"},
        ReadCase{"query_escaped_and_lone_percent", "http://h/?a b&c=100%&d=%41&e=/?:@",
                 "scheme=http hostPort=h host=h port= path=/ query=a%20b&c=100%25&d=%41&e=/?:@"},
        ReadCase{"empty_query", "http://h/p?",
                 "scheme=http hostPort=h host=h port= path=/p query="},
        ReadCase{"https", "https://h/", "scheme=https hostPort=h host=h port= path=/"},
        ReadCase{"scheme_without_authority", "mailto:x@y", "scheme=mailto path=x@y"},
        ReadCase{"scheme_and_absolute_path", "http:/x", "scheme=http path=/x"},
        ReadCase{"relative_path", "g;x?y", "scheme= path=g;x query=y"},
        ReadCase{"relative_colon_after_slash", "a/b:c", "scheme= path=a/b:c"},
        ReadCase{"absolute_path", "/x/y", "scheme= path=/x/y"},
        ReadCase{"network_path", "//u@h:81/p",
                 "scheme= raw=u user=u hostPort=h:81 host=h port=81 path=/p"},
        ReadCase{"query_only", "?q", "scheme= path= query=q"},
        ReadCase{"digit_first_is_no_scheme", "1/a", "scheme= path=1/a"},
        ReadCase{"empty", "", "scheme= path="}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reading: the exact description of URLs that do not read.

struct FailCase {
  const char* name;
  std::string input;
  std::string message;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailTest : public testing::TestWithParam<FailCase> {};

TEST_P(FailTest, ExactDescription) {
  const auto result = parseUrl(GetParam().input);
  ASSERT_FALSE(result.ok()) << dump(result.value());
  EXPECT_EQ(result.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailTest,
    testing::Values(
        FailCase{"space_in_host", "http://a b:8083/message",
                 R"(parse "http://a b:8083/message": invalid character " " in host name)"},
        FailCase{"line_feed_after_host", "http://relay\n:8083/message",
                 R"(parse "http://relay\n:8083/message": invalid control character in URL)"},
        FailCase{"nul_in_path", "http://h/\0"s,
                 R"(parse "http://h/\x00": invalid control character in URL)"},
        FailCase{"del_in_query", "http://h/?\x7f",
                 R"(parse "http://h/?\x7f": invalid control character in URL)"},
        FailCase{"control_before_bad_host", "http://a b/\t",
                 R"(parse "http://a b/\t": invalid control character in URL)"},
        FailCase{"bracketed_ipv4", "http://[127.0.0.1]:8083/message",
                 R"(parse "http://[127.0.0.1]:8083/message": invalid IP-literal)"},
        FailCase{"bracket_later_in_host", "http://a[::1]:8083/message",
                 R"(parse "http://a[::1]:8083/message": invalid IP-literal)"},
        FailCase{"second_bracket", "http://[::1][:8083/",
                 R"(parse "http://[::1][:8083/": invalid IP-literal)"},
        FailCase{"missing_close_bracket", "http://[::1:8083/message",
                 R"(parse "http://[::1:8083/message": invalid IP-literal)"},
        FailCase{"empty_brackets", "http://[]:80/", R"(parse "http://[]:80/": invalid IP-literal)"},
        FailCase{"not_an_address_in_brackets", "http://[relay]/",
                 R"(parse "http://[relay]/": invalid IP-literal)"},
        FailCase{"empty_zone", "http://[fe80::1%25]/",
                 R"(parse "http://[fe80::1%25]/": invalid IP-literal)"},
        FailCase{"bad_port", "http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
        FailCase{"port_with_letter", "http://relay:80a:8083x/",
                 R"(parse "http://relay:80a:8083x/": invalid port ":8083x" after host)"},
        FailCase{"junk_after_bracket", "http://[::1]x/",
                 R"(parse "http://[::1]x/": invalid port "x" after host)"},
        FailCase{"bad_port_after_bracket", "http://[::1]:8a/",
                 R"(parse "http://[::1]:8a/": invalid port ":8a" after host)"},
        FailCase{"bad_escape_in_host", "http://a%zz/",
                 R"(parse "http://a%zz/": invalid URL escape "%zz")"},
        FailCase{"short_escape_in_host", "http://a%4",
                 R"(parse "http://a%4": invalid URL escape "%4")"},
        FailCase{"escaped_space_in_host", "http://a%20b/",
                 R"(parse "http://a%20b/": invalid character " " in host name)"},
        FailCase{"escaped_line_feed_in_host", "http://a%0Ab/",
                 R"(parse "http://a%0Ab/": invalid character "\n" in host name)"},
        FailCase{"escaped_slash_in_host", "http://a%2fb/",
                 R"(parse "http://a%2fb/": invalid character "/" in host name)"},
        FailCase{"bad_character_in_zone", "http://[fe80::1%25a%20b]/",
                 R"(parse "http://[fe80::1%25a%20b]/": invalid character " " in host name)"},
        FailCase{"bad_escape_in_path", "http://h/%zz",
                 R"(parse "http://h/%zz": invalid URL escape "%zz")"},
        FailCase{"percent_at_end_of_path", "http://h/a%",
                 R"(parse "http://h/a%": invalid URL escape "%")"},
        FailCase{"bad_character_in_userinfo", "http://us er@h/",
                 R"(parse "http://us er@h/": invalid userinfo)"},
        FailCase{"bad_escape_in_name", "http://u%zz@h/",
                 R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
        FailCase{"password_hidden_bad_password", "http://u:p w@h:8083/message",
                 R"(parse "http://u:***@h:8083/message": invalid userinfo)"},
        FailCase{"password_hidden_bad_escape", "http://u:p%zz@h/",
                 R"(parse "http://u:***@h/": invalid URL escape "%zz")"},
        FailCase{"password_hidden_bad_host", "http://user:secret@a b:8083/message",
                 R"(parse "http://user:***@a b:8083/message": invalid character " " in host name)"},
        FailCase{"name_without_password_shown", "http://u@a b:8083/",
                 R"(parse "http://u@a b:8083/": invalid character " " in host name)"},
        FailCase{"password_hidden_control", "http://u:pw@h/\x01",
                 R"(parse "http://u:***@h/\x01": invalid control character in URL)"},
        FailCase{"password_hidden_network_path", "//u:pw@a b/",
                 R"(parse "//u:***@a b/": invalid character " " in host name)"},
        FailCase{"bad_fragment_escape_shows_all", "http://h/p#%zz",
                 R"(parse "http://h/p#%zz": invalid URL escape "%zz")"},
        FailCase{"bad_fragment_escape_password_hidden", "http://u:pw@h/#x%g",
                 R"(parse "http://u:***@h/#x%g": invalid URL escape "%g")"},
        FailCase{"error_before_hash_shows_text_before_it", "http://a b/#%zz",
                 R"(parse "http://a b/": invalid character " " in host name)"},
        FailCase{"leading_colon", ":foo", R"(parse ":foo": missing protocol scheme)"},
        FailCase{"colon_in_first_segment", "1a:b",
                 R"(parse "1a:b": first path segment in URL cannot contain colon)"},
        FailCase{"non_utf8_quoted", "http://h/\x01\xff",
                 R"(parse "http://h/\x01\xff": invalid control character in URL)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every character the host table refuses, with its quoted form in the cause.
TEST(HostCharacters, EachRefusedCharacterNamed) {
  const std::pair<char, std::string_view> refused[] = {
      {' ', R"(" ")"}, {'"', R"("\"")"}, {'<', R"("<")"}, {'>', R"(">")"}, {'\\', R"("\\")"},
      {'^', R"("^")"}, {'`', R"("`")"},  {'{', R"("{")"}, {'|', R"("|")"}, {'}', R"("}")"}};
  for (const auto& [c, quoted] : refused) {
    const std::string url = "http://re"s + c + "lay:8083/message";
    const auto result = parseUrl(url);
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error().message, "parse " + trvx::text::quote(url) + ": invalid character " +
                                          std::string(quoted) + " in host name");
  }
}

// ---------------------------------------------------------------------------
// Renderings.

struct RenderCase {
  const char* name;
  std::string input;
  std::string requestTarget;
  std::string withoutUserinfo;
  std::string absoluteTarget;
  std::string toString;
  std::string redacted;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, AllForms) {
  const auto& c = GetParam();
  const auto result = parseUrl(c.input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  const Url& u = result.value();
  EXPECT_EQ(u.requestTarget(), c.requestTarget);
  EXPECT_EQ(u.withoutUserinfo(), c.withoutUserinfo);
  EXPECT_EQ(u.absoluteTarget(), c.absoluteTarget);
  EXPECT_EQ(u.toString(), c.toString);
  EXPECT_EQ(u.redacted(), c.redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderTest,
    testing::Values(RenderCase{"default_relay", "http://127.0.0.1:8083/message", "/message",
                               "http://127.0.0.1:8083/message", "http://127.0.0.1:8083/message",
                               "http://127.0.0.1:8083/message", "http://127.0.0.1:8083/message"},
                    RenderCase{"user_and_password", "http://us%65r:p%40ss@relay:8083/message#frag",
                               "/message", "http://relay:8083/message", "http://relay:8083/message",
                               "http://us%65r:p%40ss@relay:8083/message",
                               "http://us%65r:***@relay:8083/message"},
                    RenderCase{"name_only", "http://user@relay/", "/", "http://relay/",
                               "http://relay/", "http://user@relay/", "http://user@relay/"},
                    RenderCase{"empty_password", "http://user:@relay/", "/", "http://relay/",
                               "http://relay/", "http://user:@relay/", "http://user:***@relay/"},
                    RenderCase{"query_without_path", "http://h?q:8083/message", "/?q:8083/message",
                               "http://h?q:8083/message", "http://h/?q:8083/message",
                               "http://h?q:8083/message", "http://h?q:8083/message"},
                    RenderCase{"no_path", "HTTP://h", "/", "http://h", "http://h/", "http://h",
                               "http://h"},
                    RenderCase{"bracketed", "http://[::1]:8083/message", "/message",
                               "http://[::1]:8083/message", "http://[::1]:8083/message",
                               "http://[::1]:8083/message", "http://[::1]:8083/message"},
                    RenderCase{"escaped_path_and_query", "http://h/a b?c d", "/a%20b?c%20d",
                               "http://h/a%20b?c%20d", "http://h/a%20b?c%20d",
                               "http://h/a%20b?c%20d", "http://h/a%20b?c%20d"},
                    RenderCase{"empty_query_kept", "http://h/p?", "/p?", "http://h/p?",
                               "http://h/p?", "http://h/p?", "http://h/p?"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Port numbers.

struct PortCase {
  const char* name;
  std::string input;
  uint16_t port;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class PortTest : public testing::TestWithParam<PortCase> {};

TEST_P(PortTest, PortOrDefault) {
  const auto result = parseUrl(GetParam().input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().portOrDefault(), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortTest,
    testing::Values(PortCase{"relay", "http://127.0.0.1:8083/message", 8083},
                    PortCase{"http_default", "http://relayhost/x:8083/message", 80},
                    PortCase{"https_default", "https://h/", 443},
                    PortCase{"empty_port_defaults", "https://h:/", 443},
                    PortCase{"upper_case_scheme_default", "HTTP://h/", 80},
                    PortCase{"leading_zeros", "http://h:0008083/", 8083},
                    PortCase{"largest", "http://h:65535/", 65535},
                    PortCase{"zero_unusable", "http://h:0/", 0},
                    PortCase{"too_large_unusable", "http://h:65536/", 0},
                    PortCase{"huge_unusable", "http://h:184467440737095516170/", 0},
                    PortCase{"no_default_for_scheme", "ftp://h/", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Resolving references: RFC 3986 section 5.4 (fragments are dropped).

struct ResolveCase {
  const char* name;
  std::string ref;
  std::string expected;  // toString() of the result
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class ResolveRfcTest : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveRfcTest, Resolves) {
  const auto base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  const auto result = resolveReference(base.value(), GetParam().ref);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().toString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Normal, ResolveRfcTest,
    testing::Values(ResolveCase{"other_scheme", "g:h", "g:h"},
                    ResolveCase{"segment", "g", "http://a/b/c/g"},
                    ResolveCase{"dot_segment", "./g", "http://a/b/c/g"},
                    ResolveCase{"trailing_slash", "g/", "http://a/b/c/g/"},
                    ResolveCase{"absolute_path", "/g", "http://a/g"},
                    ResolveCase{"network_path", "//g", "http://g"},
                    ResolveCase{"query", "?y", "http://a/b/c/d;p?y"},
                    ResolveCase{"segment_query", "g?y", "http://a/b/c/g?y"},
                    ResolveCase{"fragment", "#s", "http://a/b/c/d;p?q"},
                    ResolveCase{"segment_fragment", "g#s", "http://a/b/c/g"},
                    ResolveCase{"segment_query_fragment", "g?y#s", "http://a/b/c/g?y"},
                    ResolveCase{"params", ";x", "http://a/b/c/;x"},
                    ResolveCase{"segment_params", "g;x", "http://a/b/c/g;x"},
                    ResolveCase{"segment_params_query_fragment", "g;x?y#s", "http://a/b/c/g;x?y"},
                    ResolveCase{"empty", "", "http://a/b/c/d;p?q"},
                    ResolveCase{"dot", ".", "http://a/b/c/"},
                    ResolveCase{"dot_slash", "./", "http://a/b/c/"},
                    ResolveCase{"dot_dot", "..", "http://a/b/"},
                    ResolveCase{"dot_dot_slash", "../", "http://a/b/"},
                    ResolveCase{"dot_dot_segment", "../g", "http://a/b/g"},
                    ResolveCase{"two_up", "../..", "http://a/"},
                    ResolveCase{"two_up_slash", "../../", "http://a/"},
                    ResolveCase{"two_up_segment", "../../g", "http://a/g"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Abnormal, ResolveRfcTest,
    testing::Values(ResolveCase{"three_up", "../../../g", "http://a/g"},
                    ResolveCase{"four_up", "../../../../g", "http://a/g"},
                    ResolveCase{"absolute_dot", "/./g", "http://a/g"},
                    ResolveCase{"absolute_dot_dot", "/../g", "http://a/g"},
                    ResolveCase{"trailing_dot", "g.", "http://a/b/c/g."},
                    ResolveCase{"leading_dot", ".g", "http://a/b/c/.g"},
                    ResolveCase{"trailing_dots", "g..", "http://a/b/c/g.."},
                    ResolveCase{"leading_dots", "..g", "http://a/b/c/..g"},
                    ResolveCase{"dot_then_up", "./../g", "http://a/b/g"},
                    ResolveCase{"ends_with_dot", "./g/.", "http://a/b/c/g/"},
                    ResolveCase{"inner_dot", "g/./h", "http://a/b/c/g/h"},
                    ResolveCase{"inner_up", "g/../h", "http://a/b/c/h"},
                    ResolveCase{"params_inner_dot", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
                    ResolveCase{"params_inner_up", "g;x=1/../y", "http://a/b/c/y"},
                    ResolveCase{"dot_in_query_kept", "g?y/./x", "http://a/b/c/g?y/./x"},
                    ResolveCase{"up_in_query_kept", "g?y/../x", "http://a/b/c/g?y/../x"},
                    ResolveCase{"dot_in_fragment", "g#s/./x", "http://a/b/c/g"},
                    ResolveCase{"up_in_fragment", "g#s/../x", "http://a/b/c/g"},
                    ResolveCase{"same_scheme_strict", "http:g", "http:g"}),
    [](const auto& info) { return std::string(info.param.name); });

// Resolving against other bases: user information, authority, query.
struct ResolveBaseCase {
  const char* name;
  std::string base;
  std::string ref;
  std::string fields;  // dump() of the result
};

void PrintTo(const ResolveBaseCase& c, std::ostream* os) { *os << c.name; }

class ResolveBaseTest : public testing::TestWithParam<ResolveBaseCase> {};

TEST_P(ResolveBaseTest, Resolves) {
  const auto& c = GetParam();
  const auto base = parseUrl(c.base);
  ASSERT_TRUE(base.ok()) << base.error().message;
  const auto result = resolveReference(base.value(), c.ref);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(dump(result.value()), c.fields);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveBaseTest,
    testing::Values(
        ResolveBaseCase{
            "relative_keeps_base_userinfo", "http://u:p@relay:8083/message", "other",
            "scheme=http raw=u:p user=u pass=p hostPort=relay:8083 host=relay port=8083 "
            "path=/other"},
        ResolveBaseCase{"authority_brings_own_userinfo", "http://u:p@a/b", "//v:q@c:81/d/../e",
                        "scheme=http raw=v:q user=v pass=q hostPort=c:81 host=c port=81 path=/e"},
        ResolveBaseCase{"authority_without_userinfo_drops_base_one", "http://u:p@a/b", "//c/d",
                        "scheme=http hostPort=c host=c port= path=/d"},
        ResolveBaseCase{"absolute_url_own_everything", "http://u:p@a/b", "https://[::1]:9/x/./y?z",
                        "scheme=https hostPort=[::1]:9 host=::1 port=9 path=/x/y query=z"},
        ResolveBaseCase{"base_without_path", "http://a", "g",
                        "scheme=http hostPort=a host=a port= path=/g"},
        ResolveBaseCase{"base_query_kept_for_empty_ref", "http://a/b?q", "",
                        "scheme=http hostPort=a host=a port= path=/b query=q"},
        ResolveBaseCase{"empty_query_replaces_base_query", "http://a/b?q", "?",
                        "scheme=http hostPort=a host=a port= path=/b query="},
        ResolveBaseCase{"path_drops_base_query", "http://a/b?q", "c",
                        "scheme=http hostPort=a host=a port= path=/c"},
        ResolveBaseCase{
            "relay_path_redirect", "http://127.0.0.1:8083/message", "/moved?x=1",
            "scheme=http hostPort=127.0.0.1:8083 host=127.0.0.1 port=8083 path=/moved query=x=1"},
        ResolveBaseCase{"escaped_on_the_way", "http://a/b/c", "d e/../f g",
                        "scheme=http hostPort=a host=a port= path=/b/f%20g"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveErrors, DescriptionShowsTheReference) {
  const auto base = parseUrl("http://u:p@a/b");
  ASSERT_TRUE(base.ok());
  const auto spaced = resolveReference(base.value(), "http://x:pw@a b/c");
  ASSERT_FALSE(spaced.ok());
  EXPECT_EQ(spaced.error().message,
            R"(parse "http://x:***@a b/c": invalid character " " in host name)");
  const auto escape = resolveReference(base.value(), "/c%zz#f");
  ASSERT_FALSE(escape.ok());
  EXPECT_EQ(escape.error().message, R"(parse "/c%zz": invalid URL escape "%zz")");
}

// ---------------------------------------------------------------------------
// Properties over random text made of the characters that matter to the reader.

class RandomText : public testing::Test {
 protected:
  std::string next(size_t maxLength) {
    static constexpr std::string_view kPieces[] = {
        "http://", "https://", "//",  ":",   "/",    "?",        "#",    "@",   "[", "]", "%",
        "%2",      "%41",      "%zz", "::1", ".",    "..",       "./",   "../", "a", "B", "0",
        "8083",    " ",        "\"",  "\n",  "\x7f", "\xc3\xa9", "\xff", "!",   "$", "&", "'",
        "(",       "+",        ";",   "=",   "~",    "_",        "-",    "{",   "|", "\\"};
    std::uniform_int_distribution<size_t> count(0, maxLength);
    std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
    std::string out;
    for (size_t n = count(rng_); n > 0; --n) out += kPieces[pick(rng_)];
    return out;
  }

  std::mt19937 rng_{20240501};  // fixed: failures must reproduce
};

constexpr int kRandomRounds = 20000;
constexpr size_t kMaxPieces = 12;

// What a URL renders to reads back to the same URL, and every failure is a whole
// description.
TEST_F(RandomText, RenderingReadsBackTheSame) {
  int readable = 0;
  for (int i = 0; i < kRandomRounds; ++i) {
    const std::string input = next(kMaxPieces);
    const auto first = parseUrl(input);
    if (!first.ok()) {
      EXPECT_EQ(first.error().message.rfind("parse \"", 0), 0u) << first.error().message;
      continue;
    }
    ++readable;
    const std::string rendered = first.value().toString();
    const auto second = parseUrl(rendered);
    ASSERT_TRUE(second.ok()) << trvx::text::quote(input) << " -> " << second.error().message;
    EXPECT_EQ(dump(second.value()), dump(first.value())) << trvx::text::quote(input);
    EXPECT_EQ(second.value().toString(), rendered);
  }
  EXPECT_GT(readable, kRandomRounds / 10);  // the generator must reach the success paths
}

// A resolved path never keeps a "." or ".." segment.
TEST_F(RandomText, ResolvedPathsHaveNoDotSegments) {
  const auto base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  for (int i = 0; i < kRandomRounds; ++i) {
    const std::string ref = next(kMaxPieces);
    const auto result = resolveReference(base.value(), ref);
    if (!result.ok()) continue;
    const std::string& path = result.value().path;
    if (result.value().hasAuthority) {
      EXPECT_TRUE(path.empty() || path[0] == '/') << trvx::text::quote(ref) << " -> " << path;
    }
    size_t start = 0;
    while (start <= path.size()) {
      const size_t end = std::min(path.find('/', start), path.size());
      const std::string_view segment = std::string_view(path).substr(start, end - start);
      EXPECT_TRUE(segment != "." && segment != "..") << trvx::text::quote(ref) << " -> " << path;
      start = end + 1;
    }
  }
}

}  // namespace
