// The pacing grid of the control loop: deadlines a whole period apart whatever the wake-up's
// lateness, and a restart from the current time after an overrun, never a catch-up burst.
#include "cycle_pacing.h"

#include <gtest/gtest.h>

namespace {

using legged::CycleClock;
using legged::nextCycleDeadline;
using std::chrono::microseconds;

CycleClock::time_point at(long us) { return CycleClock::time_point(microseconds(us)); }

struct PacingCase {
  const char* what;
  long deadlineUs;  // the cycle's own deadline
  long nowUs;       // the end of its work
  long expectedUs;  // the next deadline
};

TEST(CyclePacing, NextDeadlineIsOnePeriodOnTheGridUnlessThatHasPassed) {
  constexpr microseconds kPeriod(1000);
  const PacingCase cases[] = {
      {"on time, short work", 5000, 5100, 6000},
      {"woke late: the period does not stretch", 5000, 5400, 6000},
      {"work ends right at the next deadline", 5000, 6000, 6000},
      {"overran by 1 us: start at once", 5000, 6001, 6001},
      {"overran by several periods: no catch-up cycles", 5000, 9750, 9750},
      {"clock far from zero", 1000000000000, 1000000000020, 1000000001000},
  };
  for (const PacingCase& c : cases) {
    EXPECT_EQ(nextCycleDeadline(at(c.deadlineUs), kPeriod, at(c.nowUs)), at(c.expectedUs)) << c.what;
  }
}

TEST(CyclePacing, LateWakeUpsKeepTheMeanRateAndAnOverrunRestartsTheGrid) {
  constexpr microseconds kPeriod(1000);
  // Every wake-up 300 us late with 200 us of work: 1000 cycles still span 1000 periods.
  CycleClock::time_point deadline = at(0);
  for (int cycle = 0; cycle < 1000; ++cycle) {
    deadline = nextCycleDeadline(deadline, kPeriod, deadline + microseconds(500));
  }
  EXPECT_EQ(deadline, at(1000 * 1000));

  // One cycle ends 3.5 periods late: the next starts at once, the ones after a period apart.
  deadline = nextCycleDeadline(deadline, kPeriod, deadline + microseconds(3500));
  EXPECT_EQ(deadline, at(1000 * 1000 + 3500));
  deadline = nextCycleDeadline(deadline, kPeriod, deadline + microseconds(100));
  EXPECT_EQ(deadline, at(1000 * 1000 + 4500));
}

}  // namespace
