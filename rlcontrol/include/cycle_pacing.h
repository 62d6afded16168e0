#pragma once
// Pacing of the control loop: the deadlines lie on a grid of whole periods, so the lateness of a
// wake-up does not stretch the next period and the mean rate is the configured one.

#include <chrono>

namespace legged {

using CycleClock = std::chrono::steady_clock;

// Deadline of the cycle after the one whose deadline was `deadline`, judged at `now` (the end of
// that cycle's work): one period later on the grid; or, when that instant has already passed
// (the cycle overran), `now` itself, so the next cycle starts at once and the grid restarts from
// there instead of running a burst of cycles to catch up.
constexpr CycleClock::time_point nextCycleDeadline(CycleClock::time_point deadline,
                                                   CycleClock::duration period,
                                                   CycleClock::time_point now) {
  const CycleClock::time_point onGrid = deadline + period;
  return onGrid < now ? now : onGrid;
}

// Timing of one control cycle, for measurement tools (see AcController::setCycleObserver).
struct CycleTiming {
  CycleClock::time_point deadline;  // when the cycle was due to start
  CycleClock::time_point start;     // when it woke up and started
  CycleClock::time_point workDone;  // when its bus exchange (the end of the write) returned
};

}  // namespace legged
