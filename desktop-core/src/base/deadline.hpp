// The schedule of the periodic loops: deadlines one period apart, where a tick that could
// not run in time is skipped, never made up.
#pragma once

#include <chrono>

namespace kv {

// The first of `deadline`, `deadline + period`, `deadline + 2 * period`, … that is still
// ahead of `now` (later than it): `deadline` itself when it is ahead, else the next one
// after `now` on the same grid. A deadline equal to `now` has passed.
template <class Clock, class Duration, class Rep, class Period>
std::chrono::time_point<Clock, Duration> first_deadline_ahead(std::chrono::time_point<Clock, Duration> deadline,
                                                              std::chrono::duration<Rep, Period> period,
                                                              std::chrono::time_point<Clock, Duration> now) {
  if (deadline > now) return deadline;
  const auto missed = (now - deadline) / period;  // whole periods gone by since `deadline`
  return deadline + (missed + 1) * std::chrono::duration_cast<Duration>(period);
}

}  // namespace kv
