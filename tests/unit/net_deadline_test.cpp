/*
 * Checks deadline arithmetic in two ways: a table of time differences seen from one fixed instant,
 * where the rounding can be compared exactly, and a few deadlines made from the running clock,
 * where bounds are asserted. Together they hold that the remaining time is rounded up to whole
 * milliseconds, is not negative once the deadline has passed, and is capped at the largest int.
 */
#include "net/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace {

using trvx::net::Deadline;
using Clock = Deadline::Clock;
using namespace std::chrono_literals;

struct RemainingCase {
  const char* name;
  Clock::duration left;  // deadline minus "now"
  // Also decides the expected state: 0 means the deadline counts as passed. That is why 1ns ahead
  // must give 1 and not 0.
  int expectedMs;
};

void PrintTo(const RemainingCase& c, std::ostream* os) { *os << c.name; }

class RemainingTest : public testing::TestWithParam<RemainingCase> {};

// Seen from a fixed "now", so the rounding is exact and no clock is involved.
TEST_P(RemainingTest, RoundsUpNeverNegative) {
  const Clock::time_point now = Clock::now();
  const Deadline d = Deadline::at(now + GetParam().left);
  EXPECT_EQ(d.remainingMsAt(now), GetParam().expectedMs);
  EXPECT_EQ(d.passedAt(now), GetParam().expectedMs == 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RemainingTest,
                         testing::Values(RemainingCase{"exactly_now_is_passed", 0ns, 0},
                                         RemainingCase{"past_is_zero_not_negative", -1500ms, 0},
                                         RemainingCase{"one_nanosecond_is_one_ms", 1ns, 1},
                                         RemainingCase{"just_below_a_ms", 999us, 1},
                                         RemainingCase{"exact_ms", 7ms, 7},
                                         RemainingCase{"just_above_a_ms", 7ms + 1ns, 8},
                                         RemainingCase{"ten_seconds", 10s, 10000},
                                         RemainingCase{"far_future_capped_for_poll",
                                                       std::chrono::hours(24 * 365 * 100),
                                                       std::numeric_limits<int>::max()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Deadline, AfterZeroOrNegativeHasPassed) {
  EXPECT_TRUE(Deadline::after(0ms).passed());
  EXPECT_EQ(Deadline::after(0ms).remainingMs(), 0);
  EXPECT_TRUE(Deadline::after(-5ms).passed());
  EXPECT_EQ(Deadline::after(-5ms).remainingMs(), 0);
}

TEST(Deadline, TenSecondsAheadIsFixedOnce) {
  // The deadline's own clock reading falls between these two, so when() must lie from before + 10s
  // to after + 10s; an exact comparison would fail as soon as the clock ticked.
  const Clock::time_point before = Clock::now();
  const Deadline d = Deadline::after(10s);
  const Clock::time_point after = Clock::now();
  EXPECT_GE(d.when(), before + 10s);
  EXPECT_LE(d.when(), after + 10s);
  EXPECT_FALSE(d.passed());
  // Whatever time has gone by, never more than the limit itself is left.
  EXPECT_LE(d.remainingMs(), 10000);
  EXPECT_GT(d.remainingMs(), 0);
  // The point does not move when asked again.
  EXPECT_EQ(d.when(), Deadline(d).when());
}

}  // namespace
