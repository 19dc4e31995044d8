// The small shared rules of base/: the calendar of base/clock and the schedule of the
// periodic loops (base/deadline).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "base/deadline.hpp"

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// The tests build instants from a chosen distance to the clock's epoch, so no case depends on the
// real time or has to sleep.
TimePoint at(std::chrono::milliseconds since) { return TimePoint(since); }

TEST(Deadline, FirstDeadlineStillAhead) {
  struct Case {
    const char* what;
    std::chrono::milliseconds deadline, now, expected;
  };
  // Deadlines every 2 s from 10 s on.
  const Case cases[] = {
      {"not yet due", 10000ms, 9000ms, 10000ms},
      {"on time: due now", 10000ms, 10000ms, 12000ms},
      {"just after", 10000ms, 10001ms, 12000ms},
      {"late by less than a period", 10000ms, 11500ms, 12000ms},
      {"late by exactly a period", 10000ms, 12000ms, 14000ms},
      {"late by several periods", 10000ms, 17300ms, 18000ms},
      {"on a boundary several periods on", 10000ms, 16000ms, 18000ms},
      {"just before a boundary", 10000ms, 17999ms, 18000ms},
  };
  for (const auto& c : cases) {
    // The answer lies after now and on the grid of 10 s plus whole periods. For now at 17300 ms,
    // 7300 ms have passed, which holds three periods, so the result is 10000 + 4 × 2000 = 18000. A
    // now that falls on the grid moves on by a full period: 12000 gives 14000.
    EXPECT_EQ(kv::first_deadline_ahead(at(c.deadline), std::chrono::seconds(2), at(c.now)), at(c.expected)) << c.what;
    // The period in the clock's own unit gives the same.
    EXPECT_EQ(kv::first_deadline_ahead(at(c.deadline), std::chrono::steady_clock::duration(2s), at(c.now)),
              at(c.expected))
        << c.what;
  }
}

TEST(Calendar, LeapYearsAndMonthLengths) {
  struct Case {
    int64_t year;
    bool leap;
  };
  // Year 0 and the negative years follow the same rule of 4, 100 and 400: -100 is no leap year,
  // -400 is one.
  const Case years[] = {{2024, true}, {2023, false}, {2000, true}, {1900, false}, {2100, false},
                        {1600, true}, {0, true},     {-4, true},   {-100, false}, {-400, true}};
  for (const auto& c : years) {
    EXPECT_EQ(kv::is_leap_year(c.year), c.leap) << c.year;
    EXPECT_EQ(kv::days_in_month(c.year, 2), c.leap ? 29 : 28) << c.year;
  }
  // 2025 is a common year, so February has 28 days here. Months count from 1 and the array from 0,
  // hence the m - 1 below.
  const int64_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int64_t m = 1; m <= 12; ++m) EXPECT_EQ(kv::days_in_month(2025, m), lengths[m - 1]) << m;
}

TEST(Calendar, DayCountsAndDates) {
  struct Case {
    int64_t days;
    kv::CivilDate date;
  };
  // Day 0 is 1 January 1970. Day 59 is 31 + 28 days later, which is 1 March because 1970 has no 29
  // February. The two rows around -719468 cross the end of February in year 0, a leap year.
  const Case cases[] = {
      {0, {1970, 1, 1}},        {-1, {1969, 12, 31}},  {59, {1970, 3, 1}},      {11016, {2000, 2, 29}},
      {20161, {2025, 3, 14}},   {-25508, {1900, 3, 1}}, {-135081, {1600, 2, 29}}, {-719468, {0, 3, 1}},
      {-719469, {0, 2, 29}},    {2932896, {9999, 12, 31}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv::civil_from_days(c.days), c.date) << c.days;
    EXPECT_EQ(kv::days_from_civil(c.date), c.days) << c.days;
  }
  // Every day of four centuries reads back.
  for (int64_t d = -146097; d <= 146097; ++d) ASSERT_EQ(kv::days_from_civil(kv::civil_from_days(d)), d);
}

TEST(Calendar, Rfc3339Texts) {
  struct Case {
    const char* text;
    std::optional<kv::Rfc3339Time> time;
  };
  // An offset is taken off to reach UTC: 17:30:15+08:00 is 09:30:15Z, hence the same seconds as
  // the row above it. Fraction digits after the ninth are cut, not rounded. Second 60 counts as
  // the first second of the next minute, and leap_second keeps the difference visible.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", kv::Rfc3339Time{0, 0, false}},
      {"2025-03-14T09:30:15.123Z", kv::Rfc3339Time{1741944615, 123000000, false}},
      {"2025-03-14T17:30:15.1234567891+08:00", kv::Rfc3339Time{1741944615, 123456789, false}},
      {"2025-03-14t04:30:15z", kv::Rfc3339Time{1741926615, 0, false}},
      {"2025-03-14 04:30:15-05:00", kv::Rfc3339Time{1741944615, 0, false}},
      {"2016-12-31T23:59:60.5Z", kv::Rfc3339Time{1483228800, 500000000, true}},
      {"2024-02-29T00:00:00Z", kv::Rfc3339Time{1709164800, 0, false}},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-14T24:00:00Z", std::nullopt},
      {"2025-03-14T09:60:00Z", std::nullopt},
      {"2025-03-14T09:30:61Z", std::nullopt},
      {"2025-03-14T09:30:15+24:00", std::nullopt},
      {"2025-03-14T09:30:15+08:60", std::nullopt},
      {"2025-03-14T09:30:15+0800", std::nullopt},
      {"2025-03-14T09:30:15", std::nullopt},
      {"2025-03-14T09:30:15.Z", std::nullopt},
      {"2025-03-14T09:30:15Zx", std::nullopt},
      {"2025-03-14X09:30:15Z", std::nullopt},
      {"2025-3-14T09:30:15Z", std::nullopt},
      {"2025-03-14", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = kv::read_rfc3339(c.text);
    // This must stop the test on a mismatch, since the lines below read both optionals. Once it
    // holds, an empty t means that both sides agree on a refusal.
    ASSERT_EQ(t.has_value(), c.time.has_value()) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->seconds, c.time->seconds) << c.text;
    EXPECT_EQ(t->nanos, c.time->nanos) << c.text;
    EXPECT_EQ(t->leap_second, c.time->leap_second) << c.text;
  }
}

TEST(Calendar, FloorDivision) {
  struct Case {
    int64_t a, b, q;
  };
  // The quotient rounds down, where the built-in division cuts toward zero: -7 / 2 is -4 here, not
  // -3. So -1 second over 86400 falls in day -1, the day before the epoch.
  const Case cases[] = {{7, 2, 3},  {-7, 2, -4}, {7, -2, -4}, {-7, -2, 3},
                        {6, 3, 2},  {-6, 3, -2}, {0, 5, 0},   {-1, 86400, -1}};
  for (const auto& c : cases) EXPECT_EQ(kv::floor_div(c.a, c.b), c.q) << c.a << " / " << c.b;
}

}  // namespace
