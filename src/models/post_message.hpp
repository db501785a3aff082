// The notification message that travels to the relay, and its exact JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace trvx::models {

// One notification, filled once per run and never changed. Texts are carried
// byte for byte from the command line; Icon is never set.
struct PostMessage {
  int64_t Timestamp = 0;  // whole seconds since the Unix epoch
  int64_t UserId = 0;
  std::string Type;
  std::string HostUuid;
  std::string ServiceUuid;
  std::string Icon;
  int64_t State = 0;
  std::string NotificationType;
  std::string Output;
  std::string AckAuthor;
  std::string AckComment;
};

// The compact JSON body: the eleven members in declaration order, no
// whitespace, no trailing newline. Fails only when memory runs out.
Result<std::string> marshal(const PostMessage& msg);

}  // namespace trvx::models
