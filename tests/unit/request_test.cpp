#include "http/request.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "http/url.hpp"

namespace {

using trvx::http::BasicCredentials;
using trvx::http::formatRequestHead;
using trvx::http::parseUrl;
using trvx::http::Request;
using trvx::http::Url;

constexpr char kUserAgentField[] = "User-Agent: trvx-notify/" TRVX_VERSION "\r\n";
constexpr char kRelayUrl[] = "http://127.0.0.1:8083/message";
constexpr uint64_t kBodyLength = 235;

Url mustParse(const std::string& text) {
  auto result = parseUrl(text);
  EXPECT_TRUE(result.ok()) << result.error().message;
  return result.ok() ? std::move(result).value() : Url{};
}

struct HeadCase {
  const char* name;
  Request request;
  std::string expected;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(HeadTest, ExactBytes) {
  EXPECT_EQ(formatRequestHead(GetParam().request), GetParam().expected);
}

Request post(const std::string& url) {
  return Request{.method = "POST",
                 .url = mustParse(url),
                 .contentLength = kBodyLength,
                 .contentType = "application/json"};
}

std::string s(const char* text) { return text; }

INSTANTIATE_TEST_SUITE_P(
    Table, HeadTest,
    testing::Values(
        HeadCase{"first_post_to_default_relay", post(kRelayUrl),
                 s("POST /message HTTP/1.1\r\n"
                   "Host: 127.0.0.1:8083\r\n") +
                     kUserAgentField +
                     "Content-Length: 235\r\n"
                     "Content-Type: application/json\r\n"
                     "Accept-Encoding: gzip\r\n"
                     "\r\n"},
        // The password is decoded before it is encoded again in Base64.
        HeadCase{"user_information_authorizes", post("http://user:pa%3Ass@relay:8083/message"),
                 s("POST /message HTTP/1.1\r\n"
                   "Host: relay:8083\r\n") +
                     kUserAgentField +
                     "Content-Length: 235\r\n"
                     "Authorization: Basic dXNlcjpwYTpzcw==\r\n"
                     "Content-Type: application/json\r\n"
                     "Accept-Encoding: gzip\r\n"
                     "\r\n"},
        HeadCase{"name_without_password", post("http://user@relay:8083/message"),
                 s("POST /message HTTP/1.1\r\n"
                   "Host: relay:8083\r\n") +
                     kUserAgentField +
                     "Content-Length: 235\r\n"
                     "Authorization: Basic dXNlcjo=\r\n"
                     "Content-Type: application/json\r\n"
                     "Accept-Encoding: gzip\r\n"
                     "\r\n"},
        HeadCase{"through_proxy_absolute_form",
                 [] {
                   Request r = post("http://relay.example:8083/message?x=1");
                   r.absoluteForm = true;
                   r.proxyCredentials = BasicCredentials{"proxyuser", "proxy pass"};
                   return r;
                 }(),
                 s("POST http://relay.example:8083/message?x=1 HTTP/1.1\r\n"
                   "Host: relay.example:8083\r\n") +
                     kUserAgentField +
                     "Content-Length: 235\r\n"
                     "Content-Type: application/json\r\n"
                     "Accept-Encoding: gzip\r\n"
                     "Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5IHBhc3M=\r\n"
                     "\r\n"},
        // Every optional field at once, to pin the order; user information stays out
        // of the absolute-form target.
        HeadCase{"all_fields_in_order",
                 [] {
                   Request r = post("http://u:p@relay:8083?q");
                   r.absoluteForm = true;
                   r.referer = "http://relay:8083/message";
                   r.proxyCredentials = BasicCredentials{"a", "b"};
                   return r;
                 }(),
                 s("POST http://relay:8083/?q HTTP/1.1\r\n"
                   "Host: relay:8083\r\n") +
                     kUserAgentField +
                     "Content-Length: 235\r\n"
                     "Authorization: Basic dTpw\r\n"
                     "Content-Type: application/json\r\n"
                     "Referer: http://relay:8083/message\r\n"
                     "Accept-Encoding: gzip\r\n"
                     "Proxy-Authorization: Basic YTpi\r\n"
                     "\r\n"},
        HeadCase{"redirected_get_with_referer",
                 Request{.method = "GET",
                         .url = mustParse("http://127.0.0.1:8083/other"),
                         .referer = "http://127.0.0.1:8083/message"},
                 s("GET /other HTTP/1.1\r\n"
                   "Host: 127.0.0.1:8083\r\n") +
                     kUserAgentField +
                     "Referer: http://127.0.0.1:8083/message\r\n"
                     "Accept-Encoding: gzip\r\n"
                     "\r\n"},
        HeadCase{"query_without_path_and_bare_ipv6",
                 Request{.method = "GET", .url = mustParse("http://::1:8083?q:8083/message")},
                 s("GET /?q:8083/message HTTP/1.1\r\n"
                   "Host: ::1:8083\r\n") +
                     kUserAgentField + "Accept-Encoding: gzip\r\n\r\n"},
        HeadCase{"empty_user_information_still_authorizes",
                 Request{.method = "GET", .url = mustParse("http://@[::1]:8083/")},
                 s("GET / HTTP/1.1\r\n"
                   "Host: [::1]:8083\r\n") +
                     kUserAgentField +
                     "Authorization: Basic Og==\r\n"
                     "Accept-Encoding: gzip\r\n"
                     "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BasicAuthorization, NameColonPassword) {
  EXPECT_EQ(trvx::http::basicAuthorization("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(trvx::http::basicAuthorization("", ""), "Basic Og==");
}

}  // namespace
