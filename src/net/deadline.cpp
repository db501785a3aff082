/*
 * Turns a duration into a fixed end point and reports the time left as a poll timeout.
 */
#include "net/deadline.hpp"

#include <limits>

namespace trvx::net {

Deadline Deadline::after(std::chrono::milliseconds duration) {
  return Deadline(Clock::now() + duration);
}

int Deadline::remainingMsAt(Clock::time_point now) const {
  if (passedAt(now)) return 0;  // compared first: when_ - now cannot overflow below
  const auto left = when_ - now;
  // With 0.2 ms left this gives 1, so 0 is returned only once the deadline has passed.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  constexpr auto kMaxPollMs = std::numeric_limits<int>::max();
  return ms > kMaxPollMs ? kMaxPollMs : static_cast<int>(ms);
}

}  // namespace trvx::net
