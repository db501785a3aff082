// Redirects, end to end: the built binary against scripted relays. Each case
// checks what the run prints, its exit status and every request byte the
// relays recorded, connection by connection. Addresses: 127.77.10.1-49 and
// 127.77.12.x-127.77.14.x.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "encoded_bodies.hpp"
#include "loopback_server.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using trvx::e2e::answers;
using trvx::e2e::normalized;
using trvx::e2e::ProcessResult;
using trvx::testbodies::chunked;
using trvx::testnet::httpReply;
using trvx::testnet::LoopbackServer;
using trvx::testnet::Script;
using trvx::testnet::Step;
using Requests = std::vector<std::string>;

const std::vector<std::string>& kArgs = trvx::e2e::kUserOneArgs;
const std::string& kBody = trvx::e2e::kUserOneBody;

// The fields a request carries beyond the ones every request has.
struct Extra {
  std::string authorization;  // the value; empty: no field
  std::string referer;        // empty: no field
};

// A request exactly as it must go on the wire. With a body, it is the POST
// body of the run.
std::string request(std::string_view method, std::string_view hostPort, std::string_view target,
                    bool withBody, const Extra& extra) {
  return trvx::e2e::wireBytes(
      {.method = std::string(method),
       .target = std::string(target),
       .host = std::string(hostPort),
       .authorization = extra.authorization,
       .referer = extra.referer,
       .body = withBody ? std::optional<std::string>(kBody) : std::nullopt});
}

std::string post(std::string_view hostPort, std::string_view target = "/message",
                 const Extra& extra = {}) {
  return request("POST", hostPort, target, true, extra);
}

std::string get(std::string_view hostPort, std::string_view target, const Extra& extra) {
  return request("GET", hostPort, target, false, extra);
}

Extra referer(std::string url) { return Extra{"", std::move(url)}; }

std::string redirect(std::string_view statusText, std::string_view location,
                     std::vector<std::string> extraFields = {}) {
  extraFields.insert(extraFields.begin(), "Location: " + std::string(location));
  return httpReply(statusText, "", extraFields);
}

const std::string kFinal = httpReply("200 OK", "final");
const std::string kFinalOut = "Response status: 200 OK\nfinal\n";

// For connections a case does not expect: a reply that fails the run.
const Script kUnexpectedConnection =
    trvx::testnet::answerWith(httpReply("599 Unexpected Connection", "unexpected"));

ProcessResult run(const std::string& address, std::vector<std::string> env = {}) {
  return trvx::e2e::runAt(address, kArgs, std::move(env));
}

std::string url(std::string_view address, std::string_view path) {
  return "http://" + std::string(address) + ":8083" + std::string(path);
}

std::string hostPort(std::string_view address) { return std::string(address) + ":8083"; }

// ---------------------------------------------------------------------------
// Followed redirects: one relay on one kept-alive connection answers every
// request; the reply to the last request is the one reported.

struct FollowCase {
  const char* name;
  std::string address;
  std::vector<std::string> replies;
  Requests requests;           // all on connection 0, in order
  std::string relayHost = {};  // TRVX_ADDRESS; empty: the address
  // Makes the replies when the row runs instead: replies of many MiB would
  // otherwise be built each time a test program starts, with every row.
  std::vector<std::string> (*makeReplies)() = nullptr;
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

class FollowTest : public testing::TestWithParam<FollowCase> {};

TEST_P(FollowTest, SendsTheNextRequestAndReportsTheLastReply) {
  const FollowCase& c = GetParam();
  LoopbackServer relay(
      c.address, {answers(c.makeReplies ? c.makeReplies() : c.replies), kUnexpectedConnection});
  const ProcessResult r = run(c.relayHost.empty() ? c.address : c.relayHost);
  EXPECT_EQ(r.out, kFinalOut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(relay.connectionCount(), 1u);
  EXPECT_EQ(normalized(relay.requests(0)), c.requests);
}

FollowCase follow(const char* name, const std::string& address, std::vector<std::string> replies,
                  Requests requests) {
  return FollowCase{name, address, std::move(replies), std::move(requests)};
}

INSTANTIATE_TEST_SUITE_P(
    Table, FollowTest,
    testing::Values(
        // 301, 302 and 303 turn the POST into a GET without a body.
        follow("found_302", "127.77.10.1", {redirect("302 Found", "/next"), kFinal},
               {post("127.77.10.1:8083"),
                get("127.77.10.1:8083", "/next", referer("http://127.77.10.1:8083/message"))}),
        follow("moved_permanently_301", "127.77.10.2",
               {redirect("301 Moved Permanently", "/next"), kFinal},
               {post("127.77.10.2:8083"),
                get("127.77.10.2:8083", "/next", referer("http://127.77.10.2:8083/message"))}),
        follow("see_other_303", "127.77.10.3", {redirect("303 See Other", "/next"), kFinal},
               {post("127.77.10.3:8083"),
                get("127.77.10.3:8083", "/next", referer("http://127.77.10.3:8083/message"))}),
        // 307 and 308 send the POST again, body and all.
        follow("temporary_307", "127.77.10.4",
               {redirect("307 Temporary Redirect", "/next"), kFinal},
               {post("127.77.10.4:8083"),
                post("127.77.10.4:8083", "/next", referer("http://127.77.10.4:8083/message"))}),
        follow("permanent_308", "127.77.10.5",
               {redirect("308 Permanent Redirect", "/next"), kFinal},
               {post("127.77.10.5:8083"),
                post("127.77.10.5:8083", "/next", referer("http://127.77.10.5:8083/message"))}),
        // Once dropped, the body never comes back.
        follow("see_other_then_temporary", "127.77.10.6",
               {redirect("303 See Other", "/a"), redirect("307 Temporary Redirect", "/b"), kFinal},
               {post("127.77.10.6:8083"),
                get("127.77.10.6:8083", "/a", referer("http://127.77.10.6:8083/message")),
                get("127.77.10.6:8083", "/b", referer("http://127.77.10.6:8083/a"))}),
        follow("temporary_then_found_then_permanent", "127.77.10.7",
               {redirect("307 Temporary Redirect", "/a"), redirect("302 Found", "/b"),
                redirect("308 Permanent Redirect", "/c"), kFinal},
               {post("127.77.10.7:8083"),
                post("127.77.10.7:8083", "/a", referer("http://127.77.10.7:8083/message")),
                get("127.77.10.7:8083", "/b", referer("http://127.77.10.7:8083/a")),
                get("127.77.10.7:8083", "/c", referer("http://127.77.10.7:8083/b"))}),
        // How the Location is resolved against the URL that received it.
        follow("relative_path", "127.77.10.8", {redirect("302 Found", "next/step"), kFinal},
               {post("127.77.10.8:8083"),
                get("127.77.10.8:8083", "/next/step", referer("http://127.77.10.8:8083/message"))}),
        follow("dot_segments_and_query", "127.77.10.9",
               {redirect("302 Found", "/a/../b/./c?x=1&y"), kFinal},
               {post("127.77.10.9:8083"),
                get("127.77.10.9:8083", "/b/c?x=1&y", referer("http://127.77.10.9:8083/message"))}),
        follow("query_only", "127.77.10.10",
               {redirect("307 Temporary Redirect", "?retry=2"), kFinal},
               {post("127.77.10.10:8083"), post("127.77.10.10:8083", "/message?retry=2",
                                                referer("http://127.77.10.10:8083/message"))}),
        follow("fragment_dropped", "127.77.10.11", {redirect("302 Found", "/next#part"), kFinal},
               {post("127.77.10.11:8083"),
                get("127.77.10.11:8083", "/next", referer("http://127.77.10.11:8083/message"))}),
        follow("absolute_same_host_upper_case_scheme", "127.77.10.12",
               {redirect("302 Found", "HTTP://127.77.10.12:8083/abs"), kFinal},
               {post("127.77.10.12:8083"),
                get("127.77.10.12:8083", "/abs", referer("http://127.77.10.12:8083/message"))}),
        follow("scheme_relative", "127.77.10.13",
               {redirect("308 Permanent Redirect", "//127.77.10.13:8083/other"), kFinal},
               {post("127.77.10.13:8083"),
                post("127.77.10.13:8083", "/other", referer("http://127.77.10.13:8083/message"))}),
        // The Referer is the previous request's URL, query included.
        follow("referer_keeps_query", "127.77.10.14",
               {redirect("302 Found", "/a?k=v"), redirect("302 Found", "/b"), kFinal},
               {post("127.77.10.14:8083"),
                get("127.77.10.14:8083", "/a?k=v", referer("http://127.77.10.14:8083/message")),
                get("127.77.10.14:8083", "/b", referer("http://127.77.10.14:8083/a?k=v"))}),
        // A folded Location is read unfolded.
        follow("folded_location", "127.77.10.16",
               {"HTTP/1.1 302 Found\r\nLocation:\r\n  /next\r\nContent-Length: 0\r\n\r\n", kFinal},
               {post("127.77.10.16:8083"),
                get("127.77.10.16:8083", "/next", referer("http://127.77.10.16:8083/message"))}),
        // An interim reply before the redirect is skipped.
        follow("interim_before_redirect", "127.77.10.15",
               {"HTTP/1.1 100 Continue\r\n\r\n" + redirect("302 Found", "/next"), kFinal},
               {post("127.77.10.15:8083"),
                get("127.77.10.15:8083", "/next", referer("http://127.77.10.15:8083/message"))}),
        // User information: Authorization comes from each request's own URL,
        // and the Referer never carries it. base64("u:p") is dTpw; a relative
        // Location keeps the base's user information.
        follow("location_with_user_information", "127.77.14.10",
               {redirect("302 Found", "http://u:p@127.77.14.10:8083/x"),
                redirect("302 Found", "/y"), kFinal},
               {post("127.77.14.10:8083"),
                get("127.77.14.10:8083", "/x",
                    Extra{"Basic dTpw", "http://127.77.14.10:8083/message"}),
                get("127.77.14.10:8083", "/y", Extra{"Basic dTpw", "http://127.77.14.10:8083/x"})}),
        // base64("ops:s3cret") is b3BzOnMzY3JldA==.
        FollowCase{"relay_url_with_user_information",
                   "127.77.14.11",
                   {redirect("307 Temporary Redirect", "/again"),
                    redirect("308 Permanent Redirect", "http://127.77.14.11:8083/plain"), kFinal},
                   {post("127.77.14.11:8083", "/message", Extra{"Basic b3BzOnMzY3JldA==", ""}),
                    post("127.77.14.11:8083", "/again",
                         Extra{"Basic b3BzOnMzY3JldA==", "http://127.77.14.11:8083/message"}),
                    post("127.77.14.11:8083", "/plain", referer("http://127.77.14.11:8083/again"))},
                   "ops:s3cret@127.77.14.11"},
        // The reply header limit counts the header sections of one request:
        // two redirect-sized heads of 6 MiB each, on two requests, are fine.
        FollowCase{"header_limit_counted_per_request",
                   "127.77.14.20",
                   {},
                   {post("127.77.14.20:8083"),
                    get("127.77.14.20:8083", "/next", referer("http://127.77.14.20:8083/message"))},
                   {},
                   [] {
                     std::vector<std::string> filler;
                     const std::string field = "X-Filler: " + std::string(1000, 'f');
                     for (size_t total = 0; total < 6 * 1024 * 1024; total += field.size() + 2)
                       filler.push_back(field);
                     std::vector<std::string> redirectFields = filler;
                     redirectFields.push_back("Location: /next");
                     return std::vector<std::string>{httpReply("302 Found", "", redirectFields),
                                                     httpReply("200 OK", "final", filler)};
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Replies that look like redirects but are not followed: reported as the
// final reply, exit status 1, nothing more sent.

struct FinalCase {
  const char* name;
  const char* address;
  std::string reply;
  std::string out;
};

void PrintTo(const FinalCase& c, std::ostream* os) { *os << c.name; }

class NotFollowedTest : public testing::TestWithParam<FinalCase> {};

TEST_P(NotFollowedTest, ReportedAsTheFinalReply) {
  const FinalCase& c = GetParam();
  LoopbackServer relay(c.address, {answers({c.reply, kFinal}), kUnexpectedConnection});
  const ProcessResult r = run(c.address);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(relay.connectionCount(), 1u);
  EXPECT_EQ(normalized(relay.allRequests()), Requests{post(hostPort(c.address))});
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotFollowedTest,
    testing::Values(FinalCase{"found_without_location", "127.77.10.20",
                              httpReply("302 Found", "nowhere"),
                              "Response status: 302 Found\nnowhere\n"},
                    FinalCase{"moved_with_empty_location", "127.77.10.21",
                              httpReply("301 Moved Permanently", "empty", {"Location: "}),
                              "Response status: 301 Moved Permanently\nempty\n"},
                    FinalCase{"temporary_with_blank_location", "127.77.10.22",
                              httpReply("307 Temporary Redirect", "blank", {"Location: \t "}),
                              "Response status: 307 Temporary Redirect\nblank\n"},
                    FinalCase{"multiple_choices_300", "127.77.10.23",
                              httpReply("300 Multiple Choices", "pick one", {"Location: /next"}),
                              "Response status: 300 Multiple Choices\npick one\n"},
                    FinalCase{"not_modified_304", "127.77.10.24",
                              "HTTP/1.1 304 Not Modified\r\nLocation: /next\r\n\r\n",
                              "Response status: 304 Not Modified\n\n"},
                    FinalCase{"use_proxy_305", "127.77.10.25",
                              httpReply("305 Use Proxy", "no", {"Location: /next"}),
                              "Response status: 305 Use Proxy\nno\n"},
                    FinalCase{"unknown_3xx", "127.77.10.26",
                              httpReply("399 Odd Redirect", "odd", {"Location: /next"}),
                              "Response status: 399 Odd Redirect\nodd\n"},
                    FinalCase{"created_with_location", "127.77.10.27",
                              httpReply("201 Created", "made", {"Location: /next"}),
                              "Response status: 201 Created\nmade\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Redirects that end the run on the failure path: nothing on standard output,
// one line on standard error.

struct FailureCase {
  const char* name;
  const char* address;
  std::vector<std::string> replies;  // on one kept-alive connection
  Requests requests;                 // all the relay must have seen, in order
  std::string err;
  // Makes the replies when the row runs instead: replies of many MiB would
  // otherwise be built each time a test program starts, with every row.
  std::vector<std::string> (*makeReplies)() = nullptr;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RedirectFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(RedirectFailureTest, ReportsTheCause) {
  const FailureCase& c = GetParam();
  LoopbackServer relay(
      c.address, {answers(c.makeReplies ? c.makeReplies() : c.replies), kUnexpectedConnection});
  const ProcessResult r = run(c.address);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP request failed: " + c.err + "\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(normalized(relay.allRequests()), c.requests);
}

const std::string kRedirect = redirect("302 Found", "/next");

// Nine redirects, /hop1 to /hop9, then `rest`: the ten requests they draw.
FailureCase afterNineHops(const char* name, const char* address, std::vector<std::string> rest,
                          std::string err) {
  FailureCase c{name, address, {}, {post(hostPort(address))}, std::move(err)};
  std::string previous = url(address, "/message");
  for (int i = 1; i <= 9; ++i) {
    const std::string path = "/hop" + std::to_string(i);
    c.replies.push_back(redirect("302 Found", path));
    c.requests.push_back(get(hostPort(address), path, referer(previous)));
    previous = url(address, path);
  }
  c.replies.insert(c.replies.end(), rest.begin(), rest.end());
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedirectFailureTest,
    testing::Values(
        // The URL shown is the one of the request that received the Location.
        FailureCase{"location_with_space_in_host",
                    "127.77.12.1",
                    {redirect("302 Found", "http://a b/")},
                    {post("127.77.12.1:8083")},
                    R"(Post "http://127.77.12.1:8083/message": failed to parse Location header )"
                    R"("http://a b/": parse "http://a b/": invalid character " " in host name)"},
        FailureCase{"location_missing_bracket",
                    "127.77.12.2",
                    {redirect("301 Moved Permanently", "http://[::1")},
                    {post("127.77.12.2:8083")},
                    R"(Post "http://127.77.12.2:8083/message": failed to parse Location header )"
                    R"("http://[::1": parse "http://[::1": invalid IP-literal)"},
        FailureCase{"location_bracketed_ipv4",
                    "127.77.12.3",
                    {redirect("307 Temporary Redirect", "http://[127.0.0.1]:8083/x")},
                    {post("127.77.12.3:8083")},
                    R"(Post "http://127.77.12.3:8083/message": failed to parse Location header )"
                    R"("http://[127.0.0.1]:8083/x": parse "http://[127.0.0.1]:8083/x": )"
                    R"(invalid IP-literal)"},
        FailureCase{"location_bad_escape",
                    "127.77.12.4",
                    {redirect("302 Found", "/a%zz")},
                    {post("127.77.12.4:8083")},
                    R"(Post "http://127.77.12.4:8083/message": failed to parse Location header )"
                    R"("/a%zz": parse "/a%zz": invalid URL escape "%zz")"},
        FailureCase{
            "unreadable_location_after_a_redirect",
            "127.77.12.5",
            {redirect("307 Temporary Redirect", "/first"), redirect("302 Found", "http://a b/")},
            {post("127.77.12.5:8083"),
             post("127.77.12.5:8083", "/first", referer("http://127.77.12.5:8083/message"))},
            R"(Post "http://127.77.12.5:8083/first": failed to parse Location header )"
            R"("http://a b/": parse "http://a b/": invalid character " " in host name)"},
        // Another scheme: the URL shown is the redirect target.
        FailureCase{"ftp_location",
                    "127.77.12.6",
                    {redirect("302 Found", "ftp://127.77.12.6/file")},
                    {post("127.77.12.6:8083")},
                    R"(Post "ftp://127.77.12.6/file": unsupported protocol scheme "ftp")"},
        FailureCase{"mailto_location",
                    "127.77.12.7",
                    {redirect("308 Permanent Redirect", "mailto:ops@example.com")},
                    {post("127.77.12.7:8083")},
                    R"(Post "mailto:ops@example.com": unsupported protocol scheme "mailto")"},
        // Nothing listens at the target: the failing request is a GET, the
        // operation word stays "Post".
        FailureCase{"target_refuses_connection",
                    "127.77.12.8",
                    {redirect("302 Found", "http://127.77.12.9:8083/gone")},
                    {post("127.77.12.8:8083")},
                    "Post \"http://127.77.12.9:8083/gone\": dial tcp 127.77.12.9:8083: connect: "
                    "connection refused"},
        FailureCase{"target_with_password_refuses_connection",
                    "127.77.12.10",
                    {redirect("307 Temporary Redirect", "http://u:p@127.77.12.11:8083/gone")},
                    {post("127.77.12.10:8083")},
                    "Post \"http://u:***@127.77.12.11:8083/gone\": dial tcp 127.77.12.11:8083: "
                    "connect: connection refused"},
        // A bad reply to a redirected request names that request's URL.
        FailureCase{"redirected_reply_bad_status_code",
                    "127.77.12.12",
                    {redirect("302 Found", "/next"), "HTTP/1.1 20 OK\r\n\r\n"},
                    {post("127.77.12.12:8083"), get("127.77.12.12:8083", "/next",
                                                    referer("http://127.77.12.12:8083/message"))},
                    R"(Post "http://127.77.12.12:8083/next": malformed HTTP status code "20")"},
        FailureCase{"redirected_reply_bad_version",
                    "127.77.12.13",
                    {redirect("307 Temporary Redirect", "/next"), "HTTP/2 200 OK\r\n\r\n"},
                    {post("127.77.12.13:8083"), post("127.77.12.13:8083", "/next",
                                                     referer("http://127.77.12.13:8083/message"))},
                    R"(Post "http://127.77.12.13:8083/next": malformed HTTP version "HTTP/2")"},
        FailureCase{"redirected_reply_without_space",
                    "127.77.12.14",
                    {redirect("303 See Other", "/next"), "HTTP/1.1\r\n\r\n"},
                    {post("127.77.12.14:8083"), get("127.77.12.14:8083", "/next",
                                                    referer("http://127.77.12.14:8083/message"))},
                    R"(Post "http://127.77.12.14:8083/next": malformed HTTP response "HTTP/1.1")"},
        // The reply header limit applies to a redirected request too, and the
        // failure names that request's URL.
        FailureCase{"header_limit_exceeded_on_the_redirected_request",
                    "127.77.14.21",
                    {},
                    {post("127.77.14.21:8083"), get("127.77.14.21:8083", "/next",
                                                    referer("http://127.77.14.21:8083/message"))},
                    "Post \"http://127.77.14.21:8083/next\": reply headers exceeded 10485760 "
                    "bytes; exchange aborted",
                    [] {
                      std::string huge = "HTTP/1.1 200 OK\r\n";
                      const std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
                      while (huge.size() <= 10485760) huge += field;
                      return std::vector<std::string>{kRedirect, huge};
                    }},
        // The limit is checked after the Location is read: an unreadable
        // Location on the tenth redirect reply is reported as such.
        afterNineHops("unreadable_tenth_location_wins", "127.77.10.35",
                      {redirect("302 Found", "http://a b/")},
                      "Post \"http://127.77.10.35:8083/hop9\": failed to parse Location header "
                      "\"http://a b/\": parse \"http://a b/\": invalid character \" \" in host "
                      "name"),
        // The Location in the limit failure is quoted like any URL of a failure line.
        afterNineHops("last_location_quoted_as_received", "127.77.10.36",
                      {redirect("302 Found", "./a\"b\\c"), kFinal},
                      "Post \"./a\\\"b\\\\c\": stopped after 10 redirects")),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The redirect limit: at most ten requests in one run.

struct ChainCase {
  const char* name;
  const char* address;
  const char* statusText;  // of every redirect reply
  bool keepsBody;          // the status keeps the POST and its body
  int redirects;           // redirect replies in a row before the final reply
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class RedirectChainTest : public testing::TestWithParam<ChainCase> {};

TEST_P(RedirectChainTest, TenRequestsAtMost) {
  const ChainCase& c = GetParam();
  const bool keepsBody = c.keepsBody;
  std::vector<std::string> replies;
  Requests expected = {post(hostPort(c.address))};
  std::string previous = url(c.address, "/message");
  for (int i = 1; i <= c.redirects; ++i) {
    const std::string path = "/loop" + std::to_string(i);
    replies.push_back(redirect(c.statusText, path));
    if (i < 10) {
      expected.push_back(request(keepsBody ? "POST" : "GET", hostPort(c.address), path, keepsBody,
                                 referer(previous)));
      previous = url(c.address, path);
    }
  }
  // Answered if an eleventh request were sent.
  replies.push_back(kFinal);

  LoopbackServer relay(c.address, {answers(replies), kUnexpectedConnection});
  const ProcessResult r = run(c.address);
  if (c.redirects < 10) {
    EXPECT_EQ(r.out, kFinalOut);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  } else {
    // The Location of the tenth redirect reply, as received.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "HTTP request failed: Post \"/loop10\": stopped after 10 redirects\n");
    EXPECT_EQ(r.exitStatus, 1);
  }
  EXPECT_EQ(relay.connectionCount(), 1u);
  EXPECT_EQ(normalized(relay.requests(0)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedirectChainTest,
    testing::Values(
        ChainCase{"nine_found_then_ok", "127.77.10.30", "302 Found", false, 9},
        ChainCase{"ten_found_stop", "127.77.10.31", "302 Found", false, 10},
        ChainCase{"nine_permanent_then_ok", "127.77.10.32", "308 Permanent Redirect", true, 9},
        ChainCase{"ten_permanent_stop", "127.77.10.33", "308 Permanent Redirect", true, 10},
        ChainCase{"eleven_offered_stop_at_ten", "127.77.10.34", "302 Found", false, 11}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Which connection the next request takes. Every case ends with the final
// reply; what differs is how the requests spread over connections.

struct ConnectionCase {
  const char* name;
  const char* address;
  std::vector<Script> scripts;     // connection i runs scripts[i]
  std::vector<Requests> requests;  // per connection
};

void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.name; }

class ConnectionTest : public testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionTest, NextRequestOnTheRightConnection) {
  const ConnectionCase& c = GetParam();
  std::vector<Script> scripts = c.scripts;
  scripts.push_back(kUnexpectedConnection);
  LoopbackServer relay(c.address, scripts);
  const ProcessResult r = run(c.address);
  EXPECT_EQ(r.out, kFinalOut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_EQ(relay.connectionCount(), c.requests.size());
  for (size_t i = 0; i < c.requests.size(); ++i) {
    EXPECT_EQ(normalized(relay.requests(i)), c.requests[i]) << "connection " << i;
  }
}

// A 302 to /next whose body is `body` as it goes on the wire, framed by the
// given fields (none: until the connection closes).
std::string redirectWithBody(std::string_view body, const std::vector<std::string>& fields) {
  std::string out = "HTTP/1.1 302 Found\r\nLocation: /next\r\n";
  for (const std::string& f : fields) out += f + "\r\n";
  return out + "\r\n" + std::string(body);
}

ConnectionCase sameConnection(const char* name, const char* address, std::string redirectReply) {
  return ConnectionCase{name,
                        address,
                        {answers({std::move(redirectReply), kFinal})},
                        {{post(hostPort(address)),
                          get(hostPort(address), "/next", referer(url(address, "/message")))}}};
}

ConnectionCase freshConnection(const char* name, const char* address, Script first) {
  return ConnectionCase{name,
                        address,
                        {std::move(first), answers({kFinal})},
                        {{post(hostPort(address))},
                         {get(hostPort(address), "/next", referer(url(address, "/message")))}}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionTest,
    testing::Values(
        sameConnection("kept_alive_reused", "127.77.13.1", kRedirect),
        // The redirect reply's body is read and dropped first.
        sameConnection("short_body_drained", "127.77.13.2",
                       httpReply("302 Found", std::string(100, 'x'), {"Location: /next"})),
        sameConnection("body_of_exactly_the_limit_drained", "127.77.13.3",
                       httpReply("302 Found", std::string(2048, 'x'), {"Location: /next"})),
        sameConnection("chunked_body_drained", "127.77.13.4",
                       redirectWithBody(chunked(std::string(300, 'c'), 64),
                                        {"Transfer-Encoding: chunked"})),
        // Drained bytes are not decoded, so a body that is no gzip is no harm.
        sameConnection("gzip_body_not_decoded", "127.77.13.5",
                       httpReply("302 Found", "not gzip at all",
                                 {"Location: /next", "Content-Encoding: gzip"})),
        sameConnection("connection_keep_alive_field", "127.77.13.6",
                       redirect("302 Found", "/next", {"Connection: keep-alive"})),
        sameConnection("http10_keep_alive", "127.77.13.7",
                       "HTTP/1.0 302 Found\r\nLocation: /next\r\nConnection: Keep-Alive\r\n"
                       "Content-Length: 0\r\n\r\n"),
        // The relay says it closes: a fresh connection, even while the relay
        // still holds the old one open.
        freshConnection("connection_close_then_closed", "127.77.13.10",
                        {Step::readRequest(),
                         Step::send(redirect("302 Found", "/next", {"Connection: close"})),
                         Step::close()}),
        freshConnection("connection_close_held_open", "127.77.13.11",
                        answers({redirect("302 Found", "/next", {"Connection: close"})})),
        freshConnection("connection_close_any_case", "127.77.13.12",
                        answers({redirect("302 Found", "/next", {"Connection: Close"})})),
        freshConnection("connection_close_among_options", "127.77.13.13",
                        answers({redirect("302 Found", "/next", {"Connection: upgrade, close"})})),
        // An HTTP/1.0 reply without keep-alive ends the connection.
        freshConnection("http10_held_open", "127.77.13.20",
                        answers({"HTTP/1.0 302 Found\r\nLocation: /next\r\n"
                                 "Content-Length: 0\r\n\r\n"})),
        freshConnection("close_delimited_body", "127.77.13.14",
                        {Step::readRequest(), Step::send(redirectWithBody("moved", {})),
                         Step::close()}),
        // The relay closes the kept-alive connection right after the reply,
        // or a moment later, when the next request may already be on its way.
        freshConnection("closed_right_after_reply", "127.77.13.15",
                        {Step::readRequest(), Step::send(kRedirect), Step::close()}),
        freshConnection("closed_after_a_pause", "127.77.13.16",
                        {Step::readRequest(), Step::send(kRedirect), Step::sleep(300ms),
                         Step::close()}),
        // Bodies over the limit are not read: the connection is given up.
        freshConnection("declared_body_over_the_limit", "127.77.13.17",
                        answers({httpReply("302 Found", std::string(5000, 'x'),
                                           {"Location: /next"})})),
        freshConnection("declared_body_one_over_the_limit", "127.77.13.18",
                        answers({httpReply("302 Found", std::string(2049, 'x'),
                                           {"Location: /next"})})),
        freshConnection("chunked_body_over_the_limit", "127.77.13.19",
                        answers({redirectWithBody(chunked(std::string(3000, 'c'), 1000),
                                                  {"Transfer-Encoding: chunked"})}))),
    [](const auto& info) { return std::string(info.param.name); });

// A redirect to another host, or to another port of the same host, takes a
// connection of its own, with the Host field of the new URL.
TEST(RedirectTarget, AnotherHost) {
  LoopbackServer first(
      "127.77.14.1",
      {answers({redirect("302 Found", "http://127.77.14.2:8083/there")}), kUnexpectedConnection});
  LoopbackServer second("127.77.14.2", {answers({kFinal}), kUnexpectedConnection});
  const ProcessResult r = run("127.77.14.1");
  EXPECT_EQ(r.out, kFinalOut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(first.connectionCount(), 1u);
  EXPECT_EQ(normalized(first.allRequests()), Requests{post("127.77.14.1:8083")});
  EXPECT_EQ(second.connectionCount(), 1u);
  EXPECT_EQ(second.allRequests(), Requests{get("127.77.14.2:8083", "/there",
                                               referer("http://127.77.14.1:8083/message"))});
}

TEST(RedirectTarget, AnotherPortOfTheSameHost) {
  LoopbackServer second("127.77.14.3", {answers({kFinal}), kUnexpectedConnection}, 0);
  ASSERT_TRUE(second.ok());
  const std::string target = "127.77.14.3:" + std::to_string(second.port());
  LoopbackServer first("127.77.14.3",
                       {answers({redirect("307 Temporary Redirect", "http://" + target + "/p")}),
                        kUnexpectedConnection});
  const ProcessResult r = run("127.77.14.3");
  EXPECT_EQ(r.out, kFinalOut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(normalized(first.allRequests()), Requests{post("127.77.14.3:8083")});
  EXPECT_EQ(normalized(second.allRequests()),
            Requests{post(target, "/p", referer("http://127.77.14.3:8083/message"))});
}

}  // namespace
