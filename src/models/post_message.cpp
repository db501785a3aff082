/*
 * Encodes a notification as one JSON object in a single buffer, member by member in a fixed order.
 * Two overloads choose string or integer encoding from the field's type, and an allocation failure
 * during the build is caught and reported as an Error.
 */
#include "models/post_message.hpp"

#include <new>
#include <string_view>

#include "json/writer.hpp"

namespace trvx::models {

using namespace std::string_view_literals;
namespace {

// The key goes out unescaped and must bring its own punctuation: brace or comma, quotes and colon.
void member(std::string& out, std::string_view key, std::string_view text) {
  out += key;
  json::appendString(out, text);
}

void member(std::string& out, std::string_view key, int64_t value) {
  out += key;
  json::appendInt(out, value);
}

}  // namespace

Result<std::string> marshal(const PostMessage& msg) {
  try {
    std::string out;
    // Fixed part of the body plus the texts; escapes may still grow it.
    out.reserve(200 + msg.Type.size() + msg.HostUuid.size() + msg.ServiceUuid.size() +
                msg.NotificationType.size() + msg.Output.size() + msg.AckAuthor.size() +
                msg.AckComment.size());
    member(out, "{\"timestamp\":"sv, msg.Timestamp);
    member(out, ",\"userId\":"sv, msg.UserId);
    member(out, ",\"type\":"sv, msg.Type);
    member(out, ",\"hostUuid\":"sv, msg.HostUuid);
    member(out, ",\"serviceUuid\":"sv, msg.ServiceUuid);
    // An empty text still gets its member, here "icon":"".
    member(out, ",\"icon\":"sv, msg.Icon);
    member(out, ",\"state\":"sv, msg.State);
    member(out, ",\"notificationtype\":"sv, msg.NotificationType);
    member(out, ",\"output\":"sv, msg.Output);
    member(out, ",\"ackauthor\":"sv, msg.AckAuthor);
    member(out, ",\"ackcomment\":"sv, msg.AckComment);
    out += '}';
    return out;
  } catch (const std::bad_alloc&) {
    return Error{"out of memory while encoding the message"};
  }
}

}  // namespace trvx::models
