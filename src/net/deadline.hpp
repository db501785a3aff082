// The one absolute point in time by which an exchange must be over. It is
// fixed once, when the post starts, and every wait (name lookup, connect,
// poll for read or write) asks it how much time is left, so waits never add up
// to more than the overall limit.
#pragma once

#include <chrono>

namespace trvx::net {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // The deadline `duration` from now on the monotonic clock. Zero or a
  // negative duration gives a deadline that has already passed.
  static Deadline after(std::chrono::milliseconds duration);
  // A deadline at a given point of the monotonic clock.
  static Deadline at(Clock::time_point when) { return Deadline(when); }

  Clock::time_point when() const { return when_; }
  // True once the monotonic clock has reached the deadline.
  bool passed() const { return passedAt(Clock::now()); }
  // What is left, in whole milliseconds rounded up (so a poll never wakes
  // just before the deadline and spins), never negative, capped at the
  // largest int so it fits poll(2)'s timeout argument. 0 means passed.
  int remainingMs() const { return remainingMsAt(Clock::now()); }

  // The same, as seen at the given moment.
  bool passedAt(Clock::time_point now) const { return now >= when_; }
  int remainingMsAt(Clock::time_point now) const;

 private:
  explicit Deadline(Clock::time_point when) : when_(when) {}

  Clock::time_point when_;
};

}  // namespace trvx::net
