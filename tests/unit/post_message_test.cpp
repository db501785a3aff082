#include "models/post_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace {

using trvx::models::marshal;
using trvx::models::PostMessage;

std::string body(const PostMessage& msg) {
  auto r = marshal(msg);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::string();
}

// A message and its exact body.
struct MarshalCase {
  const char* name;
  PostMessage msg;
  std::string expected;
  std::optional<size_t> size;  // of the body, where a figure is known by heart
};

void PrintTo(const MarshalCase& c, std::ostream* os) { *os << c.name; }

class PostMessageJsonTest : public testing::TestWithParam<MarshalCase> {};

TEST_P(PostMessageJsonTest, ExactBody) {
  const MarshalCase& c = GetParam();
  EXPECT_EQ(body(c.msg), c.expected);
  if (c.size) {
    EXPECT_EQ(c.expected.size(), *c.size);
  }
}

PostMessage message(int64_t timestamp, int64_t userId, std::string type = "",
                    std::string hostUuid = "", std::string serviceUuid = "", int64_t state = 0,
                    std::string notificationType = "", std::string output = "",
                    std::string ackAuthor = "", std::string ackComment = "") {
  PostMessage msg;
  msg.Timestamp = timestamp;
  msg.UserId = userId;
  msg.Type = std::move(type);
  msg.HostUuid = std::move(hostUuid);
  msg.ServiceUuid = std::move(serviceUuid);
  msg.State = state;
  msg.NotificationType = std::move(notificationType);
  msg.Output = std::move(output);
  msg.AckAuthor = std::move(ackAuthor);
  msg.AckComment = std::move(ackComment);
  return msg;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PostMessageJsonTest,
    testing::Values(
        MarshalCase{
            "worked_example",
            message(1700000000, 7, "host", "2c9a4f1e-7b3d-4e8a-9f60-1d5c8b7a3e21", "", 1, "PROBLEM",
                    "CRITICAL - host unreachable"),
            R"({"timestamp":1700000000,"userId":7,"type":"host","hostUuid":"2c9a4f1e-7b3d-4e8a-9f60-1d5c8b7a3e21","serviceUuid":"","icon":"","state":1,"notificationtype":"PROBLEM","output":"CRITICAL - host unreachable","ackauthor":"","ackcomment":""})",
            235},
        // Every member, also when only the user id is given.
        MarshalCase{
            "only_user_id", message(1700000000, 1),
            R"({"timestamp":1700000000,"userId":1,"type":"","hostUuid":"","serviceUuid":"","icon":"","state":0,"notificationtype":"","output":"","ackauthor":"","ackcomment":""})",
            161},
        // Each text field lands under its own key, escaped, and the keys keep their case.
        MarshalCase{
            "texts_go_to_their_keys_escaped",
            message(5, 2, "service", "h<1>", "s&2", 0, "ACKNOWLEDGEMENT", "line1\nline2\t\xff",
                    "J\xc3\xb6rg", "\"quoted\" \\ \xe2\x80\xa8"),
            "{\"timestamp\":5,\"userId\":2,\"type\":\"service\",\"hostUuid\":\"h\\u003c1\\u003e\","
            "\"serviceUuid\":\"s\\u00262\",\"icon\":\"\",\"state\":0,"
            "\"notificationtype\":\"ACKNOWLEDGEMENT\",\"output\":\"line1\\nline2\\t\xef\xbf\xbd\","
            "\"ackauthor\":\"J\xc3\xb6rg\",\"ackcomment\":\"\\\"quoted\\\" \\\\ \\u2028\"}",
            std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PostMessageJson, IntegersAtTheEdgesOfTheRange) {
  PostMessage msg;
  msg.Timestamp = -1;
  msg.UserId = std::numeric_limits<int64_t>::max();
  msg.State = std::numeric_limits<int64_t>::min();
  const std::string out = body(msg);
  EXPECT_NE(out.find(R"("timestamp":-1,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("userId":9223372036854775807,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("state":-9223372036854775808,)"), std::string::npos) << out;
}

TEST(PostMessageJson, IconStaysEmptyAndBodyHasNoLayoutWhitespace) {
  PostMessage msg;
  msg.UserId = 3;
  msg.Output = "has spaces inside";
  const std::string out = body(msg);
  EXPECT_NE(out.find(R"(,"icon":"",)"), std::string::npos);
  EXPECT_EQ(out.front(), '{');
  EXPECT_EQ(out.back(), '}');
  // The only spaces are the two inside the output value.
  EXPECT_EQ(std::count(out.begin(), out.end(), ' '), 2);
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

}  // namespace
