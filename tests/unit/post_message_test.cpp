#include "models/post_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

namespace {

using trvx::models::marshal;
using trvx::models::PostMessage;

std::string body(const PostMessage& msg) {
  auto r = marshal(msg);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::string();
}

TEST(PostMessageJson, WorkedExampleIs235Bytes) {
  PostMessage msg;
  msg.Timestamp = 1700000000;
  msg.UserId = 7;
  msg.Type = "host";
  msg.HostUuid = "2c9a4f1e-7b3d-4e8a-9f60-1d5c8b7a3e21";
  msg.State = 1;
  msg.NotificationType = "PROBLEM";
  msg.Output = "CRITICAL - host unreachable";
  const std::string expected =
      R"({"timestamp":1700000000,"userId":7,"type":"host","hostUuid":"2c9a4f1e-7b3d-4e8a-9f60-1d5c8b7a3e21","serviceUuid":"","icon":"","state":1,"notificationtype":"PROBLEM","output":"CRITICAL - host unreachable","ackauthor":"","ackcomment":""})";
  EXPECT_EQ(body(msg), expected);
  EXPECT_EQ(expected.size(), 235u);
}

TEST(PostMessageJson, OnlyUserIdIs161BytesWithEveryMember) {
  PostMessage msg;
  msg.Timestamp = 1700000000;
  msg.UserId = 1;
  const std::string expected =
      R"({"timestamp":1700000000,"userId":1,"type":"","hostUuid":"","serviceUuid":"","icon":"","state":0,"notificationtype":"","output":"","ackauthor":"","ackcomment":""})";
  EXPECT_EQ(body(msg), expected);
  EXPECT_EQ(expected.size(), 161u);
}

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

// Each text field lands under its own key, escaped, and the keys keep their case.
TEST(PostMessageJson, TextsGoToTheirKeysEscaped) {
  PostMessage msg;
  msg.Timestamp = 5;
  msg.UserId = 2;
  msg.Type = "service";
  msg.HostUuid = "h<1>";
  msg.ServiceUuid = "s&2";
  msg.NotificationType = "ACKNOWLEDGEMENT";
  msg.Output = "line1\nline2\t\xff";
  msg.AckAuthor = "J\xc3\xb6rg";
  msg.AckComment = "\"quoted\" \\ \xe2\x80\xa8";
  EXPECT_EQ(body(msg),
            "{\"timestamp\":5,\"userId\":2,\"type\":\"service\",\"hostUuid\":\"h\\u003c1\\u003e\","
            "\"serviceUuid\":\"s\\u00262\",\"icon\":\"\",\"state\":0,"
            "\"notificationtype\":\"ACKNOWLEDGEMENT\",\"output\":\"line1\\nline2\\t\xef\xbf\xbd\","
            "\"ackauthor\":\"J\xc3\xb6rg\",\"ackcomment\":\"\\\"quoted\\\" \\\\ \\u2028\"}");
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
