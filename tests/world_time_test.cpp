// The world clock as tables of instants: the four daylight-saving rules, local texts,
// day deltas and the sun position; the settings rules and the built-in catalogue.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "storage/records.hpp"
#include "weather/world_time.hpp"

using namespace kv;
using namespace kv::weather;

namespace {

// Milliseconds of a UTC date and time.
int64_t utc_ms(int64_t y, int mo, int d, int h, int mi, int s) {
  // The fields are summed unchecked, so an out-of-range one carries over: hour 24 lands on
  // midnight of the next day. The tables below rely on plain, valid fields.
  return ((days_from_civil(CivilDate{y, mo, d}) * 86400) + h * 3600 + mi * 60 + s) * 1000;
}

std::string text_of(const json::Value& v) { return json::to_string(v); }

// Looks a key up without failing when it is absent. The reference points into v, so v must outlive
// it; a temporary view passed in here lasts until the end of the full expression.
const json::Value& at(const json::Value& v, std::string_view key) {
  // Static, because the function returns a reference: a local fallback would be gone before the
  // caller reads it.
  static const json::Value missing;
  const json::Value* m = v.find(key);
  return m != nullptr ? *m : missing;
}

// Strings come back without their quotes, everything else as JSON text, so a table can hold one
// expected text for mixed fields. The price is that the string "false" and the boolean false look
// alike here; where the JSON type matters, text_of is used instead.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value& m = at(v, key);
  return m.is_string() ? m.as_string() : text_of(m);
}

// Returns a copy, so a test may edit the city without touching the catalogue.
WorldCity catalog_city(std::string_view id) {
  for (const WorldCity& c : world_city_catalog().cities)
    if (c.id == id) return c;
  // ADD_FAILURE is non-fatal: the test is marked failed but runs on with a default city, so
  // further mismatches may follow from this one.
  ADD_FAILURE() << "no catalogue city " << id;
  return {};
}

// The style is left at its default, which the settings check accepts, so a test that gets an error
// from such a config can blame the cities.
WorldTimeConfig config_of(std::vector<WorldCity> cities, bool hour24 = true, bool seconds = true) {
  WorldTimeConfig c;
  c.cities = std::move(cities);
  c.hour24 = hour24;
  c.showSeconds = seconds;
  return c;
}

// The one city entry of a view of that city alone.
json::Value entry(const WorldCity& city, int64_t now_ms, int32_t local = 0, bool hour24 = true, bool seconds = true) {
  // The desktop offset defaults to 0, so dayDelta and diffHours are measured against UTC unless a
  // test passes its own offset.
  json::Value v = world_time_view(config_of({city}, hour24, seconds), now_ms, local);
  // The element is copied into the return value before v is destroyed; returning a reference here
  // would dangle.
  return at(v, "cities").as_array().at(0);
}

// n counts copies, not bytes: repeat("名", 33) is 33 characters but 99 bytes of UTF-8, which lets
// the length limits tell the two apart. Zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// ---- calendar helpers -------------------------------------------------------------------------

TEST(WorldTimeCalendar, SundaysOfAMonth) {
  // 1 March 2026 is itself a Sunday, so the second one is the 8th, the earliest date a second
  // Sunday can have. The November row likewise expects day 1 to count as the first.
  EXPECT_EQ(nth_sunday(2026, 3, 2), (CivilDate{2026, 3, 8}));
  EXPECT_EQ(nth_sunday(2026, 11, 1), (CivilDate{2026, 11, 1}));
  EXPECT_EQ(nth_sunday(2026, 4, 1), (CivilDate{2026, 4, 5}));
  EXPECT_EQ(nth_sunday(2026, 10, 1), (CivilDate{2026, 10, 4}));
  // The expected value is the last Sunday of the month: 31 March 2026 is a Tuesday, so the answer
  // is two days earlier, the 29th.
  EXPECT_EQ(month_boundary_date(2026, 3), (CivilDate{2026, 3, 29}));
  EXPECT_EQ(month_boundary_date(2026, 10), (CivilDate{2026, 10, 25}));
  EXPECT_EQ(month_boundary_date(2026, 9), (CivilDate{2026, 9, 27}));
  EXPECT_EQ(month_boundary_date(2026, 5), (CivilDate{2026, 5, 31}));  // the last day is a Sunday
  // December ends at a year boundary, so a computation that goes through the following month has
  // to carry the year as well.
  EXPECT_EQ(month_boundary_date(2026, 12), (CivilDate{2026, 12, 27}));
  // 1600 is divisible by 400 and therefore a leap year, and the date lies far before 1970, so this
  // round trip also covers negative day numbers.
  EXPECT_EQ(civil_from_days(days_from_civil(CivilDate{1600, 2, 29})), (CivilDate{1600, 2, 29}));
  // Weekdays count from Monday = 0, so the Thursday 1 January 1970 is 3.
  EXPECT_EQ(weekday_of(CivilDate{1970, 1, 1}), 3);
  // Day -4, a Sunday. The remainder has to be floored: (-4 + 3) modulo 7 must give 6, where the %
  // of C++ would give -1.
  EXPECT_EQ(weekday_of(CivilDate{1969, 12, 28}), 6);
}

// ---- daylight saving -----------------------------------------------------------------------------

TEST(WorldTimeRules, SwitchInstants) {
  struct Case {
    const char* city;
    int64_t at_ms;
    // Minutes east of UTC in force at that instant, with the daylight hour included.
    int64_t offset;
    bool dst;
    const char* local;  // time text with seconds, then the date
  };
  // Most rows come in pairs one second apart, on either side of a switch. The US rule switches at
  // 02:00 local time, so New York (-300) changes at 07:00 UTC in March, but at 06:00 UTC in
  // November, when its clock still runs at -240. Berlin and London change at the same UTC instant,
  // 01:00. In Sydney and Auckland the switch falls on the previous UTC date, and daylight time
  // runs across the new year.
  const std::vector<Case> cases = {
      {"new-york", utc_ms(2026, 3, 8, 6, 59, 59), -300, false, "01:59:59 03/08"},
      {"new-york", utc_ms(2026, 3, 8, 7, 0, 0), -240, true, "03:00:00 03/08"},
      {"new-york", utc_ms(2026, 11, 1, 5, 59, 59), -240, true, "01:59:59 11/01"},
      {"new-york", utc_ms(2026, 11, 1, 6, 0, 0), -300, false, "01:00:00 11/01"},
      {"los-angeles", utc_ms(2026, 3, 8, 9, 59, 59), -480, false, "01:59:59 03/08"},
      {"los-angeles", utc_ms(2026, 3, 8, 10, 0, 0), -420, true, "03:00:00 03/08"},
      {"los-angeles", utc_ms(2026, 11, 1, 8, 59, 59), -420, true, "01:59:59 11/01"},
      {"los-angeles", utc_ms(2026, 11, 1, 9, 0, 0), -480, false, "01:00:00 11/01"},
      {"berlin", utc_ms(2026, 3, 29, 0, 59, 59), 60, false, "01:59:59 03/29"},
      {"berlin", utc_ms(2026, 3, 29, 1, 0, 0), 120, true, "03:00:00 03/29"},
      {"berlin", utc_ms(2026, 10, 25, 0, 59, 59), 120, true, "02:59:59 10/25"},
      {"berlin", utc_ms(2026, 10, 25, 1, 0, 0), 60, false, "02:00:00 10/25"},
      {"london", utc_ms(2026, 3, 29, 0, 59, 59), 0, false, "00:59:59 03/29"},
      {"london", utc_ms(2026, 3, 29, 1, 0, 0), 60, true, "02:00:00 03/29"},
      {"london", utc_ms(2026, 10, 25, 0, 59, 59), 60, true, "01:59:59 10/25"},
      {"london", utc_ms(2026, 10, 25, 1, 0, 0), 0, false, "01:00:00 10/25"},
      {"sydney", utc_ms(2026, 4, 4, 15, 59, 59), 660, true, "02:59:59 04/05"},
      {"sydney", utc_ms(2026, 4, 4, 16, 0, 0), 600, false, "02:00:00 04/05"},
      {"sydney", utc_ms(2026, 10, 3, 15, 59, 59), 600, false, "01:59:59 10/04"},
      {"sydney", utc_ms(2026, 10, 3, 16, 0, 0), 660, true, "03:00:00 10/04"},
      {"sydney", utc_ms(2026, 7, 1, 0, 0, 0), 600, false, "10:00:00 07/01"},
      {"auckland", utc_ms(2026, 4, 4, 13, 59, 59), 780, true, "02:59:59 04/05"},
      {"auckland", utc_ms(2026, 4, 4, 14, 0, 0), 720, false, "02:00:00 04/05"},
      {"auckland", utc_ms(2026, 9, 26, 13, 59, 59), 720, false, "01:59:59 09/27"},
      {"auckland", utc_ms(2026, 9, 26, 14, 0, 0), 780, true, "03:00:00 09/27"},
      {"auckland", utc_ms(2026, 12, 31, 23, 30, 0), 780, true, "12:30:00 01/01"},
      {"auckland", utc_ms(2027, 1, 1, 0, 30, 0), 780, true, "13:30:00 01/01"},
      {"tokyo", utc_ms(2026, 7, 1, 0, 0, 0), 540, false, "09:00:00 07/01"},
  };
  for (const Case& c : cases) {
    const json::Value e = entry(catalog_city(c.city), c.at_ms);
    // On a failure this prints the city and its whole entry, since the expectations below show
    // just one field each.
    SCOPED_TRACE(std::string(c.city) + " " + text_of(e));
    // text_of keeps the quotes of strings, so an offset or flag written as a JSON string would
    // fail here.
    EXPECT_EQ(text_of(at(e, "offsetMins")), std::to_string(c.offset));
    EXPECT_EQ(text_of(at(e, "dstActive")), c.dst ? "true" : "false");
    EXPECT_EQ(str(e, "timeText") + " " + str(e, "dateText"), c.local);
  }
}

TEST(WorldTimeRules, FractionsOfASecondDoNotCount) {
  const WorldCity ny = catalog_city("new-york");
  // One millisecond before the March switch. The instant has to be cut down to 06:59:59; rounding
  // to the nearest second would reach 07:00:00 and show 03:00:00 with daylight time on.
  EXPECT_EQ(str(entry(ny, utc_ms(2026, 3, 8, 6, 59, 59) + 999), "dstActive"), "false");
  EXPECT_EQ(str(entry(ny, utc_ms(2026, 3, 8, 6, 59, 59) + 999), "timeText"), "01:59:59");
}

TEST(WorldTimeRules, OnlyTheFourLowerCaseRulesCount) {
  WorldCity c = catalog_city("new-york");
  const int64_t summer = utc_ms(2026, 7, 1, 12, 0, 0);
  // An unknown rule is no error in the view: the city just stays on its standard offset. The
  // upper-case spellings show that matching is case-sensitive, and the empty string must behave
  // like no rule at all.
  for (std::optional<std::string> rule : std::vector<std::optional<std::string>>{"US", "", "u", "usa", "EU", std::nullopt}) {
    c.dstRule = rule;
    const json::Value e = entry(c, summer);
    EXPECT_EQ(str(e, "dstActive"), "false") << rule.value_or("(none)");
    EXPECT_EQ(str(e, "offsetMins"), "-300");
  }
  // dst_in_force takes seconds, hence the division. The second argument is the standard offset;
  // the date decides here, not the place: July is summer for "us" and "eu" even with the same
  // -300, and winter for "au" and "nz".
  EXPECT_TRUE(dst_in_force("us", -300, summer / 1000));
  EXPECT_TRUE(dst_in_force("eu", -300, summer / 1000));
  EXPECT_FALSE(dst_in_force("au", -300, summer / 1000));
  EXPECT_FALSE(dst_in_force("nz", 720, summer / 1000));
}

// ---- the view ----------------------------------------------------------------------------------

TEST(WorldTimeView, DefaultSettingsByteForByte) {
  const json::Value v = world_time_view(default_world_time_config(), utc_ms(2026, 6, 1, 0, 30, 0), 480);
  // Comparing the whole text pins key order and number format too, so adding or moving a field
  // must change this string. Shanghai at 08:30 is 2.5 of 12 daylight hours in, 0.2083, written as
  // 0.208. With showSeconds off, timeText drops the seconds but "ss" is still filled. New York is
  // still on the previous date, hence dayDelta -1.
  EXPECT_EQ(
      text_of(v),
      R"({"style":"cards","hour24":true,"showSeconds":false,"observedAt":1780273800,"localOffsetMins":480,"cities":[)"
      R"({"id":"shanghai","name":"上海","code":"SHA","timezone":"Asia/Shanghai","offsetMins":480,"stdOffsetMins":480,)"
      R"("dstActive":false,"diffHours":0.0,"lonDeg":121.5,"hh":"08","mm":"30","ss":"00","timeText":"08:30","period":"",)"
      R"("dateText":"06/01","dayDelta":0,"isDay":true,"sunProgress":0.208},)"
      R"({"id":"tokyo","name":"东京","code":"TYO","timezone":"Asia/Tokyo","offsetMins":540,"stdOffsetMins":540,)"
      R"("dstActive":false,"diffHours":1.0,"lonDeg":139.7,"hh":"09","mm":"30","ss":"00","timeText":"09:30","period":"",)"
      R"("dateText":"06/01","dayDelta":0,"isDay":true,"sunProgress":0.292},)"
      R"({"id":"london","name":"伦敦","code":"LON","timezone":"Europe/London","offsetMins":60,"stdOffsetMins":0,)"
      R"("dstActive":true,"diffHours":-7.0,"lonDeg":-0.1,"hh":"01","mm":"30","ss":"00","timeText":"01:30","period":"",)"
      R"("dateText":"06/01","dayDelta":0,"isDay":false,"sunProgress":0.0},)"
      R"({"id":"new-york","name":"纽约","code":"NYC","timezone":"America/New_York","offsetMins":-240,"stdOffsetMins":-300,)"
      R"("dstActive":true,"diffHours":-12.0,"lonDeg":-74.0,"hh":"20","mm":"30","ss":"00","timeText":"20:30","period":"",)"
      R"("dateText":"05/31","dayDelta":-1,"isDay":false,"sunProgress":0.0}]})");
}

TEST(WorldTimeView, DayDeltaAndDiffHours) {
  struct Case {
    const char* city;
    int64_t at_ms;
    int32_t local;
    const char* expected;  // dayDelta, diffHours, date
  };
  // diffHours is (city offset - desktop offset) / 60, daylight hour included: Mumbai gives (330 -
  // 480) / 60 = -2.5. dayDelta compares the two local dates: for Tokyo against -720 at 11:59 UTC
  // it is 20:59 on 1 June here and 23:59 on 31 May there, so 1. The 900 and -780 rows repeat the
  // results of 840 and -720 because the desktop offset is clamped first. The last row crosses a
  // year end, where subtracting days of the month would give 30 instead of -1.
  const std::vector<Case> cases = {
      {"mumbai", utc_ms(2026, 6, 1, 0, 30, 0), 480, "0 -2.5 06/01"},
      {"tokyo", utc_ms(2026, 6, 1, 3, 0, 0), -300, "1 14.0 06/01"},
      {"new-york", utc_ms(2026, 6, 1, 3, 0, 0), -300, "0 1.0 05/31"},
      {"chicago", utc_ms(2026, 1, 15, 12, 0, 0), -360, "0 0.0 01/15"},
      {"london", utc_ms(2026, 6, 1, 10, 0, 0), 840, "-1 -13.0 06/01"},
      {"tokyo", utc_ms(2026, 6, 1, 11, 59, 0), -720, "1 21.0 06/01"},
      {"london", utc_ms(2026, 6, 1, 10, 0, 0), 900, "-1 -13.0 06/01"},
      {"tokyo", utc_ms(2026, 6, 1, 11, 59, 0), -780, "1 21.0 06/01"},
      {"auckland", utc_ms(2026, 12, 31, 23, 30, 0), 0, "1 13.0 01/01"},
      {"los-angeles", utc_ms(2026, 1, 1, 5, 0, 0), 330, "-1 -13.5 12/31"},
  };
  for (const Case& c : cases) {
    const json::Value e = entry(catalog_city(c.city), c.at_ms, c.local);
    EXPECT_EQ(str(e, "dayDelta") + " " + str(e, "diffHours") + " " + str(e, "dateText"), c.expected) << c.city;
  }
}

TEST(WorldTimeView, DesktopOffsetIsClampedToItsLimits) {
  const int64_t now = utc_ms(2026, 6, 1, 0, 0, 0);
  // Both limits, values just beyond them and the extremes of int32_t; the view must report the
  // clamped value and not the one passed in.
  const std::vector<std::pair<int32_t, const char*>> cases = {
      {-780, "-720"}, {-720, "-720"}, {840, "840"}, {900, "840"},
      {std::numeric_limits<int32_t>::min(), "-720"}, {std::numeric_limits<int32_t>::max(), "840"}, {0, "0"},
  };
  for (const auto& [offset, reported] : cases)
    EXPECT_EQ(text_of(at(world_time_view(default_world_time_config(), now, offset), "localOffsetMins")), reported);
}

TEST(WorldTimeView, StoredOffsetsBeyondTheClockRangeAreReportedUnclamped) {
  WorldCity far = catalog_city("tokyo");
  // Far above the 840 that the settings check allows, so the view has to cope with a config that
  // was never validated. The reported offset and diffHours keep the full 2000 (2000 / 60 = 33.33),
  // while the clock stops at +900, which is 840 plus a daylight hour.
  far.stdOffsetMins = 2000;
  const json::Value e = entry(far, utc_ms(2026, 6, 1, 0, 0, 0));
  EXPECT_EQ(str(e, "offsetMins"), "2000");
  EXPECT_EQ(str(e, "timeText"), "15:00:00");  // clock at +900
  EXPECT_EQ(str(e, "diffHours"), "33.33");
  far.stdOffsetMins = std::numeric_limits<int32_t>::min();
  // With the EU rule active in June, 60 is added to the smallest int32_t: -2147483648 + 60 =
  // -2147483588. The clock is held at -840, so midnight UTC shows as 10:00 of the day before.
  far.dstRule = "eu";
  const json::Value low = entry(far, utc_ms(2026, 6, 1, 0, 0, 0));
  EXPECT_EQ(str(low, "offsetMins"), "-2147483588");
  EXPECT_EQ(str(low, "timeText"), "10:00:00");  // clock at -840
}

TEST(WorldTimeView, TwelveAndTwentyFourHourTexts) {
  // This city sits at offset 0 in June, so the UTC fields of a row are read back unchanged as
  // local time.
  WorldCity utc = catalog_city("reykjavik");
  struct Case {
    int h, m, s;
    bool hour24, seconds;
    const char* expected;  // hh, period, timeText
  };
  // In 12-hour form, hours 0 and 12 both show as 12 and differ in the period alone. In 24-hour
  // form the period is empty, which leaves the two spaces in expected texts such as "00  00:05".
  const std::vector<Case> cases = {
      {0, 5, 0, false, false, "12 AM 12:05"},   {12, 0, 0, false, false, "12 PM 12:00"},
      {13, 7, 9, false, true, "01 PM 01:07:09"}, {11, 59, 59, false, true, "11 AM 11:59:59"},
      {23, 0, 0, false, false, "11 PM 11:00"},  {0, 5, 0, true, false, "00  00:05"},
      {12, 0, 0, true, false, "12  12:00"},     {13, 7, 9, true, true, "13  13:07:09"},
  };
  for (const Case& c : cases) {
    const json::Value e = entry(utc, utc_ms(2026, 6, 1, c.h, c.m, c.s), 0, c.hour24, c.seconds);
    EXPECT_EQ(str(e, "hh") + " " + str(e, "period") + " " + str(e, "timeText"), c.expected);
    // "ss" is expected in each row, also where seconds is false, because that flag affects
    // timeText alone.
    EXPECT_EQ(str(e, "ss"), (c.s < 10 ? "0" : "") + std::to_string(c.s));
  }
}

TEST(WorldTimeView, SunPosition) {
  WorldCity utc = catalog_city("reykjavik");
  struct Case {
    int h, m, s;
    const char* expected;
  };
  // Day runs from 06:00 inclusive to 18:00 exclusive, and progress is the elapsed share of those
  // 12 hours to three decimals: 15:00 gives 9 / 12 = 0.75 and 07:00 gives 1 / 12 = 0.083. At
  // 17:59:59 the share 43199 / 43200 rounds up to 1.0 though it is still day; one second later it
  // drops to 0.0.
  const std::vector<Case> cases = {
      {5, 59, 59, "false 0.0"}, {6, 0, 0, "true 0.0"},   {12, 0, 0, "true 0.5"}, {15, 0, 0, "true 0.75"},
      {17, 59, 59, "true 1.0"}, {18, 0, 0, "false 0.0"}, {0, 0, 0, "false 0.0"}, {7, 0, 0, "true 0.083"},
  };
  for (const Case& c : cases) {
    const json::Value e = entry(utc, utc_ms(2026, 6, 1, c.h, c.m, c.s));
    EXPECT_EQ(str(e, "isDay") + " " + str(e, "sunProgress"), c.expected) << c.h << ":" << c.m << ":" << c.s;
  }
}

TEST(WorldTimeView, EmptyListAndInstantsBeforeTheEpoch) {
  WorldTimeConfig empty = default_world_time_config();
  // The settings check refuses an empty list, yet the view must still render one as an empty
  // array.
  empty.cities.clear();
  EXPECT_EQ(text_of(at(world_time_view(empty, 0, 0), "cities")), "[]");
  // -1500 ms must be floored to -2 seconds, giving 23:59:58 on 31 December 1969. Division that
  // truncates toward zero would give -1 and 23:59:59. The observedAt check below pins the same
  // rounding.
  const json::Value e = entry(catalog_city("reykjavik"), -1500, 0);
  EXPECT_EQ(str(e, "timeText") + " " + str(e, "dateText"), "23:59:58 12/31");
  EXPECT_EQ(text_of(at(world_time_view(empty, -1500, 0), "observedAt")), "-2");
}

// ---- settings ----------------------------------------------------------------------------------

namespace {

// Folds the result into one text, "ok" or status and message, so a table row can pin both. get_if
// yields null when the variant holds something other than an error.
std::string check(const WorldTimeConfig& c) {
  auto r = validate_world_time(c);
  if (const auto* e = std::get_if<server::ApiError>(&r)) return std::to_string(e->status) + " " + e->message;
  return "ok";
}

// The tested city comes second, after a valid Shanghai, so the duplicate check has an earlier id
// to collide with and the count stays within its limits.
WorldTimeConfig with_city(WorldCity c) { return config_of({catalog_city("shanghai"), std::move(c)}); }

}  // namespace

TEST(WorldTimeSettings, ChecksInOrder) {
  const WorldCity base = catalog_city("tokyo");
  // Each call edits a fresh copy of base, so no row of the table sees the change of another.
  auto changed = [&](auto edit) {
    WorldCity c = base;
    edit(c);
    return with_city(c);
  };
  struct Case {
    WorldTimeConfig config;
    std::string expected;
  };
  WorldTimeConfig none = default_world_time_config();
  none.cities.clear();
  WorldTimeConfig seven = default_world_time_config();
  WorldTimeConfig six = default_world_time_config();
  // Two cities on top of the four defaults reach the upper limit of six exactly; one more makes
  // the refused seven.
  for (const char* id : {"a", "b"}) six.cities.push_back(make_world_city(id, "甲", "A", "Z", 0, std::nullopt, 0));
  seven = six;
  seven.cities.push_back(make_world_city("c", "乙", "B", "Z", 0, std::nullopt, 0));
  WorldTimeConfig cards = default_world_time_config();
  cards.style = "Cards";
  // Two faults at once show which check runs first: the city count is reported before the style.
  WorldTimeConfig count_and_style = none;
  count_and_style.style = "bad";
  // Likewise, the style is reported before a bad city.
  WorldTimeConfig style_and_city = default_world_time_config();
  style_and_city.style = "grid";
  style_and_city.cities[0].id = "bad id";
  // Cities are checked one after another, each with all its fields: the bad code of the second
  // city wins over the bad id of the third. Checking all ids first would report "x.y".
  WorldTimeConfig two_bad = default_world_time_config();
  two_bad.cities[1].code = "TOOLONG";
  two_bad.cities[2].id = "x.y";

  // Length limits count characters, so 32 times "名" passes although it takes 96 bytes. Names may
  // hold a plain space but neither control characters nor blanks alone; time zones refuse Unicode
  // spaces such as U+3000 as well. A zone name is not looked up, so "Not/A_Zone" passes. Ids are
  // compared case-sensitively: "Shanghai" is no duplicate of "shanghai".
  const std::vector<Case> cases = {
      {default_world_time_config(), "ok"},
      {none, "400 世界时间城市数量必须在 1 到 6 个之间"},
      {seven, "400 世界时间城市数量必须在 1 到 6 个之间"},
      {six, "ok"},
      {cards, "400 世界时间样式必须是 cards、horizon 或 compact"},
      {count_and_style, "400 世界时间城市数量必须在 1 到 6 个之间"},
      {style_and_city, "400 世界时间样式必须是 cards、horizon 或 compact"},
      {two_bad, "400 城市代码无效：TOOLONG"},
      {changed([](WorldCity& c) { c.id = "shanghai"; }), "400 城市 ID 重复：shanghai"},
      {changed([](WorldCity& c) { c.id = "Shanghai"; }), "ok"},
      {changed([](WorldCity& c) { c.id = repeat("a", 32); }), "ok"},
      {changed([](WorldCity& c) { c.id = repeat("a", 33); }), "400 城市 ID 无效：" + repeat("a", 33)},
      {changed([](WorldCity& c) { c.id = "new york"; }), "400 城市 ID 无效：new york"},
      {changed([](WorldCity& c) { c.id = "a.b"; }), "400 城市 ID 无效：a.b"},
      {changed([](WorldCity& c) { c.id = ""; }), "400 城市 ID 无效："},
      {changed([](WorldCity& c) { c.id = "东京"; }), "400 城市 ID 无效：东京"},
      {changed([](WorldCity& c) { c.name = "   "; }), "400 城市名称无效：tokyo"},
      {changed([](WorldCity& c) { c.name = repeat("名", 32); }), "ok"},
      {changed([](WorldCity& c) { c.name = repeat("名", 33); }), "400 城市名称无效：tokyo"},
      {changed([](WorldCity& c) { c.name = "New York"; }), "ok"},
      {changed([](WorldCity& c) { c.name = "a\u0085b"; }), "400 城市名称无效：tokyo"},
      {changed([](WorldCity& c) { c.name = "a\tb"; }), "400 城市名称无效：tokyo"},
      {changed([](WorldCity& c) { c.code = "SH-A"; }), "400 城市代码无效：SH-A"},
      {changed([](WorldCity& c) { c.code = "ABCDEFG"; }), "400 城市代码无效：ABCDEFG"},
      {changed([](WorldCity& c) { c.code = "sha"; }), "ok"},
      {changed([](WorldCity& c) { c.code = "ABC123"; }), "ok"},
      {changed([](WorldCity& c) { c.code = ""; }), "400 城市代码无效："},
      {changed([](WorldCity& c) { c.timezone = "Asia/ Shanghai"; }), "400 城市时区无效：Asia/ Shanghai"},
      {changed([](WorldCity& c) { c.timezone = "Asia/\u3000Tokyo"; }), "400 城市时区无效：Asia/\u3000Tokyo"},
      {changed([](WorldCity& c) { c.timezone = "Asia/\u00a0Tokyo"; }), "400 城市时区无效：Asia/\u00a0Tokyo"},
      {changed([](WorldCity& c) { c.timezone = "a\u202fb"; }), "400 城市时区无效：a\u202fb"},
      {changed([](WorldCity& c) { c.timezone = "a\x7f"; }), "400 城市时区无效：a\x7f"},
      {changed([](WorldCity& c) { c.timezone = ""; }), "400 城市时区无效："},
      {changed([](WorldCity& c) { c.timezone = "Not/A_Zone"; }), "ok"},
      {changed([](WorldCity& c) { c.timezone = repeat("z", 64); }), "ok"},
      {changed([](WorldCity& c) { c.timezone = repeat("z", 65); }), "400 城市时区无效：" + repeat("z", 65)},
      {changed([](WorldCity& c) { c.stdOffsetMins = 841; }), "400 城市标准偏移超出范围（-720..=840）：841"},
      {changed([](WorldCity& c) { c.stdOffsetMins = -721; }), "400 城市标准偏移超出范围（-720..=840）：-721"},
      {changed([](WorldCity& c) { c.stdOffsetMins = 840; }), "ok"},
      {changed([](WorldCity& c) { c.stdOffsetMins = -720; }), "ok"},
      {changed([](WorldCity& c) { c.lonDeg = 180; }), "ok"},
      {changed([](WorldCity& c) { c.lonDeg = -180; }), "ok"},
      {changed([](WorldCity& c) { c.lonDeg = 180.5; }), "400 城市经度无效：180.5"},
      {changed([](WorldCity& c) { c.lonDeg = 200; }), "400 城市经度无效：200"},
      {changed([](WorldCity& c) { c.lonDeg = -180.25; }), "400 城市经度无效：-180.25"},
      {changed([](WorldCity& c) { c.dstRule = "US"; }), "400 不支持的夏令时规则：US"},
      {changed([](WorldCity& c) { c.dstRule = ""; }), "400 不支持的夏令时规则："},
      {changed([](WorldCity& c) { c.dstRule = "nz"; }), "ok"},
      {changed([](WorldCity& c) {
         // Both values are bad, and the expected message shows that the longitude is checked
         // before the daylight rule.
         c.dstRule = "xx";
         c.lonDeg = 999;
       }),
       "400 城市经度无效：999"},
  };
  // The index printed on failure counts from 0 in the table above.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(check(cases[i].config), cases[i].expected) << i;
}

TEST(WorldTimeSettings, BodyReadingUsesDefaultsForMissingKeys) {
  auto read = [](std::string_view text) { return json::read_text<WorldTimeConfig>(text); };
  auto empty = read("{}");
  // ASSERT rather than EXPECT, because std::get on the other alternative would throw.
  ASSERT_TRUE(std::holds_alternative<WorldTimeConfig>(empty));
  EXPECT_EQ(std::get<WorldTimeConfig>(empty), default_world_time_config());
  EXPECT_EQ(check(std::get<WorldTimeConfig>(empty)), "ok");

  // Covers four things at once: the unknown key "extra" is ignored, the absent dstRule becomes an
  // empty optional, absent top-level keys take their defaults, and the given list replaces the
  // default cities instead of being added to them.
  auto one = read(R"({"cities":[{"id":"x","name":"某地","code":"X","timezone":"T","stdOffsetMins":60,"lonDeg":1,"extra":1}],"hour24":false})");
  ASSERT_TRUE(std::holds_alternative<WorldTimeConfig>(one));
  const WorldTimeConfig& c = std::get<WorldTimeConfig>(one);
  EXPECT_EQ(c.style, "cards");
  EXPECT_FALSE(c.hour24);
  EXPECT_FALSE(c.cities.at(0).dstRule.has_value());
  // Writing is not an echo of the input: the missing rule appears as null, the longitude 1 as 1.0,
  // and keys follow the fixed order, with cities first.
  EXPECT_EQ(json::to_json(c),
            R"({"cities":[{"id":"x","name":"某地","code":"X","timezone":"T","stdOffsetMins":60,"dstRule":null,"lonDeg":1.0}],)"
            R"("style":"cards","hour24":false,"showSeconds":false})");
  // A repeated key and a fractional offset are refused while reading.
  EXPECT_TRUE(std::holds_alternative<json::TextReadError>(read(R"({"style":"cards","style":"compact"})")));
  EXPECT_TRUE(std::holds_alternative<json::TextReadError>(
      read(R"({"cities":[{"id":"x","name":"n","code":"X","timezone":"T","stdOffsetMins":1.5,"lonDeg":1}]})")));
}

// ---- catalogue ---------------------------------------------------------------------------------

TEST(WorldTimeCatalog, TwentyFiveRowsThatAllPassTheSettingsCheck) {
  const WorldCityCatalog catalog = world_city_catalog();
  std::vector<std::string> ids;
  for (const WorldCity& c : catalog.cities) {
    ids.push_back(c.id);
    // Each row is checked in a config of its own, so this cannot notice a repeated id; the full
    // list compared below does that, along with the order.
    EXPECT_EQ(check(config_of({c})), "ok") << c.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"shanghai", "beijing", "hong-kong", "taipei", "tokyo", "seoul", "singapore",
                                            "bangkok", "jakarta", "mumbai", "dubai", "moscow", "berlin", "paris",
                                            "zurich", "london", "reykjavik", "sao-paulo", "new-york", "toronto",
                                            "chicago", "denver", "los-angeles", "sydney", "auckland"}));
  const std::string text = json::to_json(catalog);
  // rfind with start position 0 can match at the very beginning only, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind(R"({"cities":[{"id":"shanghai","name":"上海","code":"SHA","timezone":"Asia/Shanghai","stdOffsetMins":480,"dstRule":null,"lonDeg":121.5},)", 0), 0u);
  EXPECT_NE(text.find(R"({"id":"sao-paulo","name":"圣保罗","code":"SAO","timezone":"America/Sao_Paulo","stdOffsetMins":-180,"dstRule":null,"lonDeg":-46.6})"),
            std::string::npos);
  // The closing "}]}" is part of the searched text, so this also proves that Auckland is the last
  // row and that nothing follows the list.
  EXPECT_NE(text.find(R"({"id":"auckland","name":"奥克兰","code":"AKL","timezone":"Pacific/Auckland","stdOffsetMins":720,"dstRule":"nz","lonDeg":174.8}]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("id":"denver","name":"丹佛","code":"DEN","timezone":"America/Denver","stdOffsetMins":-420,"dstRule":"us","lonDeg":-105.0})"),
            std::string::npos);
  // The default settings are exactly four of its rows.
  const WorldTimeConfig defaults = default_world_time_config();
  // Compares whole cities, in order, so changing an offset or name in the catalogue without the
  // defaults fails here.
  EXPECT_EQ(defaults.cities, (std::vector<WorldCity>{catalog_city("shanghai"), catalog_city("tokyo"),
                                                     catalog_city("london"), catalog_city("new-york")}));
}

// ---- answers ----------------------------------------------------------------------------------

TEST(WorldTimeAnswers, SavedBodyKeepsItsKeyOrder) {
  const WorldTimeConfig config = default_world_time_config();
  const json::Value view = world_time_view(config, utc_ms(2026, 6, 1, 0, 30, 0), 480);
  const std::string body = world_time_saved_body(config, view);
  // The config and the view are each expected exactly as they serialise alone. Their key orders
  // differ: the config starts with its cities, the view with its style, so neither may be rebuilt
  // from the other.
  EXPECT_EQ(body, R"({"ok":true,"config":)" + json::to_json(config) + R"(,"worldTime":)" + text_of(view) + "}");
  EXPECT_EQ(json::to_json(config).rfind(R"({"cities":[{"id":"shanghai")", 0), 0u);
  EXPECT_NE(json::to_json(config).find(R"(],"style":"cards","hour24":true,"showSeconds":false})"), std::string::npos);
}

TEST(WorldTimeAnswers, DesktopOffsetFromTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer from getenv. Afterwards saved is
  // just tested for null, which keeps an unset TZ apart from an empty one.
  const std::string old = saved != nullptr ? saved : "";
  // POSIX zone texts count hours west of UTC as positive, so the sign flips: "XST-5:30" is 330
  // minutes east and "NST3:30" is -210. None names a daylight zone, so the offset holds all year.
  const std::vector<std::pair<const char*, int32_t>> zones = {{"UTC0", 0}, {"XST-5:30", 330}, {"NST3:30", -210},
                                                              {"EST5", -300}, {"LINT-14", 840}};
  for (const auto& [zone, minutes] : zones) {
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; without it, a conversion could go on using the previous
    // zone.
    tzset();
    // EXPECT lets the loop go on after a mismatch; an ASSERT would leave the test before TZ is
    // restored.
    EXPECT_EQ(desktop_offset_minutes(utc_ms(2026, 1, 15, 12, 0, 0)), minutes) << zone;
  }
  // TZ belongs to the whole process, so tests that run later would otherwise inherit the last zone
  // of the table.
  if (saved != nullptr) setenv("TZ", old.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}
