// Forecast parsing, the weather-code table, request addresses, the weather views with
// their preview samples, and the rules of the weather settings and the place search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "base/percent.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "storage/records.hpp"
#include "support/await.hpp"
#include "weather/codes.hpp"
#include "weather/fetch.hpp"
#include "weather/forecast.hpp"
#include "weather/settings.hpp"
#include "weather/view.hpp"

using namespace kv;
using namespace kv::weather;

namespace {

// A reply that does not parse is recorded as a failure naming the text, and a default value is
// handed back so that the calling test goes on. EXPECT is used because googletest's ASSERT macros
// need a function that returns void.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

std::string text_of(const json::Value& v) { return json::to_string(v); }

// The parsed report as compact text, or the failure message.
std::string forecast_text(std::string_view reply, std::string_view city = "上海", int64_t at = 1717218000) {
  // The third argument of parse_forecast comes back as observedAt, which is why 1717218000, the
  // default here, shows up in the expected report.
  auto r = parse_forecast(city, parse(reply), at);
  return r.ok() ? text_of(*r) : "error: " + r.error().message;
}

// Gives a reference into v, or to a shared static when the key is missing, so a missing key shows
// up as a text mismatch and not as a null dereference. The reference lives no longer than v:
// called on a temporary, the result has to be used within the same expression, as in
// text_of(at(city_json(c), "latitude")).
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const json::Value* m = v.find(key);
  return m != nullptr ? *m : missing;
}

// Lists the keys in the order the object holds them, so comparing with a fixed list checks key
// order as well as presence. A key added at the wrong place fails.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.push_back(m.first);
  return out;
}

// n counts copies of s, not bytes: repeat("上", 64) is 64 characters but 192 bytes of UTF-8. The
// length tests depend on that difference to tell character limits from byte limits.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Folds both outcomes of a check into one comparable string: "ok" for a value, or status and
// message such as "400 城市时区无效". This lets a single table column hold successes and refusals. The
// value itself is not looked at, so tests that care about it use std::get afterwards.
template <class T>
std::string message_of(const std::variant<T, ApiError>& r) {
  if (const auto* e = std::get_if<ApiError>(&r)) return std::to_string(e->status) + " " + e->message;
  return "ok";
}

}  // namespace

// ---- the code table ---------------------------------------------------------------------

TEST(WeatherCodes, TableHoldsEveryCodeExactly) {
  struct Row {
    int code;
    const char* text;
    const char* icon;
    const char* night;  // "" when the entry has no night icon
  };
  // Codes 0 and 1 are the two rows with a night icon. A code added to the table needs a row here
  // too, because the entry count is compared before the rows are.
  const std::vector<Row> rows = {
      {0, "晴", "clear", "clear_night"}, {1, "晴间多云", "partly", "clear_night"}, {2, "多云", "partly", ""},
      {3, "阴", "cloudy", ""},           {45, "雾", "fog", ""},                   {48, "冻雾", "fog", ""},
      {51, "小毛毛雨", "drizzle", ""},   {53, "毛毛雨", "drizzle", ""},           {55, "大毛毛雨", "drizzle", ""},
      {56, "冻毛毛雨", "drizzle", ""},   {57, "强冻毛毛雨", "drizzle", ""},       {61, "小雨", "rain", ""},
      {63, "中雨", "rain", ""},          {65, "大雨", "rain", ""},                {66, "冻雨", "rain", ""},
      {67, "强冻雨", "rain", ""},        {71, "小雪", "snow", ""},                {73, "中雪", "snow", ""},
      {75, "大雪", "snow", ""},          {77, "米雪", "snow", ""},                {80, "阵雨", "rain", ""},
      {81, "强阵雨", "rain", ""},        {82, "暴雨", "rain", ""},                {85, "阵雪", "snow", ""},
      {86, "强阵雪", "snow", ""},        {95, "雷暴", "storm", ""},               {96, "雷暴伴冰雹", "storm", ""},
      {99, "强雷暴伴冰雹", "storm", ""},
  };
  const json::Value& table = load_weather_codes();
  // Two calls have to give the same object, not equal copies. Callers may then hold references
  // into the table, as this test does.
  EXPECT_EQ(&table, &load_weather_codes());
  EXPECT_EQ(keys_of(table), (std::vector<std::string>{"fallback", "codes"}));
  EXPECT_EQ(text_of(at(table, "fallback")), R"({"textZh":"未知","icon":"cloudy"})");
  // With equal counts and a match for each distinct code below, the table can't hold an entry that
  // this list lacks.
  ASSERT_EQ(at(table, "codes").as_object().size(), rows.size());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    const json::Value& e = at(at(table, "codes"), std::to_string(r.code));
    // The expected entry is put together as text, which pins the key order textZh, icon,
    // nightIcon. The first literal is wrapped in std::string because two character pointers can't
    // be joined with +.
    std::string expected = std::string(R"({"textZh":")") + r.text + R"(","icon":")" + r.icon + "\"";
    // An entry without a night icon has to leave the key out; a null or empty nightIcon would not
    // match.
    if (*r.night) expected += std::string(R"(,"nightIcon":")") + r.night + "\"";
    EXPECT_EQ(text_of(e), expected + "}");
  }
}

TEST(WeatherCodes, LookupByDayAndNight) {
  struct Case {
    int64_t code;
    bool day;
    const char* text;
    const char* icon;
  };
  // Code 1 is "partly" by day and "clear_night" by night, while 2 and 95 have no night icon and
  // show the day icon at night too. The codes 4, 100 and -1 and the smallest int64 are not in the
  // table and give the fallback at either time of day. The last one guards against a lookup that
  // narrows or negates the code.
  const std::vector<Case> cases = {
      {0, true, "晴", "clear"},          {0, false, "晴", "clear_night"},      {1, false, "晴间多云", "clear_night"},
      {1, true, "晴间多云", "partly"},   {2, false, "多云", "partly"},         {95, false, "雷暴", "storm"},
      {4, true, "未知", "cloudy"},       {4, false, "未知", "cloudy"},         {100, true, "未知", "cloudy"},
      {-1, false, "未知", "cloudy"},     {std::numeric_limits<int64_t>::min(), true, "未知", "cloudy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const WeatherCodeInfo info = lookup_weather_code(c.code, c.day);
    EXPECT_EQ(info.textZh, c.text);
    EXPECT_EQ(info.icon, c.icon);
  }
}

// ---- parse_forecast ---------------------------------------------------------------------

TEST(ParseForecast, FullReplyGivesTheReportByteForByte) {
  // The time arrays decide how many points come out, four hours and four days here, and the other
  // arrays are read by position and may be shorter. The odd entries each test one rule: "13:00"
  // has no T and 5 is not a string, so both give an empty clock text; 55.0 and 2.0 are written as
  // fractions, so they don't count as whole numbers; "2024-06-03T00:00" and "2024/06/03" are not
  // plain dates and give an empty weekday.
  const std::string reply = R"({
    "latitude": 31.25, "generationtime_ms": 0.1,
    "current": {"time": "2024-06-01T13:00", "temperature_2m": 24.04, "apparent_temperature": 25.25,
                "relative_humidity_2m": 55, "weather_code": 1, "wind_speed_10m": 8.36, "is_day": 0},
    "hourly": {"time": ["2024-06-01T13:00", "2024-06-01T14:00", "13:00", 5],
               "temperature_2m": [24.0, -0.04, 0.25],
               "precipitation_probability": [10, 55.0, null, 3]},
    "daily": {"time": ["2024-06-03", "2024-06-09", "2024-06-03T00:00", "2024/06/03"],
              "temperature_2m_max": [28.16, -0.25], "temperature_2m_min": [20, null],
              "weather_code": [0, 61, 2.0], "sunrise": ["2024-06-01T04:51"], "sunset": ["2024-06-01T18:59"]}
  })";
  // The comparison covers key order and number form too. Temperatures and wind are rounded to one
  // decimal and keep it, so 24.04 becomes 24.0 and 25.25 becomes 25.3. The second hour's -0.04
  // keeps its sign as -0.0. A day without a usable code gets -1 and the fallback icon, but stays
  // in the list.
  EXPECT_EQ(forecast_text(reply),
            R"({"city":"上海","tempC":24.0,"feelsC":25.3,"humidity":55,"windKmh":8.4,"code":1,"isDay":false,)"
            R"("textZh":"晴间多云","icon":"clear_night","hourly":[{"t":"13:00","tempC":24.0,"pop":10},)"
            R"({"t":"14:00","tempC":-0.0,"pop":null},{"t":"","tempC":0.3,"pop":null},{"t":"","tempC":null,"pop":3}],)"
            R"("daily":[{"d":"周一","maxC":28.2,"minC":20.0,"code":0,"icon":"clear"},)"
            R"({"d":"周日","maxC":-0.3,"minC":null,"code":61,"icon":"rain"},)"
            R"({"d":"","maxC":null,"minC":null,"code":-1,"icon":"cloudy"},)"
            R"({"d":"","maxC":null,"minC":null,"code":-1,"icon":"cloudy"}],)"
            R"("sunrise":"04:51","sunset":"18:59","observedAt":1717218000,"stale":false,"reason":null})");
}

TEST(ParseForecast, CurrentWithOnlyATemperature) {
  EXPECT_EQ(forecast_text(R"({"current":{"temperature_2m":21.34}})", "北京", 0),
            R"({"city":"北京","tempC":21.3,"feelsC":null,"humidity":null,"windKmh":null,"code":-1,"isDay":true,)"
            R"("textZh":"未知","icon":"cloudy","hourly":[],"daily":[],"sunrise":null,"sunset":null,)"
            R"("observedAt":0,"stale":false,"reason":null})");
}

TEST(ParseForecast, TheTwoFailures) {
  // Whether current exists is asked before what it holds. {"current":null} has the member, so it
  // fails for the temperature, while a list, a text or null at the top has no such member and
  // fails for current. A temperature sent as the text "20" is not converted.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"([1,2])", kMissingCurrent},
      {R"("text")", kMissingCurrent},
      {R"(null)", kMissingCurrent},
      {R"({"hourly":{}})", kMissingCurrent},
      {R"({"current":null})", kMissingTemperature},
      {R"({"current":[]})", kMissingTemperature},
      {R"({"current":{}})", kMissingTemperature},
      {R"({"current":{"temperature_2m":"20"}})", kMissingTemperature},
      {R"({"current":{"temperature_2m":null}})", kMissingTemperature},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(forecast_text(reply), "error: " + std::string(message));
  }
}

TEST(ParseForecast, CurrentMembersFollowTheNumberRules) {
  struct Case {
    const char* current;
    const char* key;
    const char* expected;
  };
  // Night needs the whole number 0: the fraction 0.0 and the text "0" both count as day. Humidity
  // and code take whole numbers by how they are written, so 55.0 and 5e1 are refused although
  // their values are whole. 18446744073709551615 is 2^64 - 1, past the int64 range, and gives
  // null. Humidity has no range check, as -3 shows. A halfway value rounds away from zero: 0.25 to
  // 0.3 and -0.25 to -0.3.
  const std::vector<Case> cases = {
      {R"("is_day":0)", "isDay", "false"},
      {R"("is_day":1)", "isDay", "true"},
      {R"("is_day":2)", "isDay", "true"},
      {R"("is_day":1.0)", "isDay", "true"},
      {R"("is_day":0.0)", "isDay", "true"},
      {R"("is_day":"0")", "isDay", "true"},
      {R"("relative_humidity_2m":55)", "humidity", "55"},
      {R"("relative_humidity_2m":55.0)", "humidity", "null"},
      {R"("relative_humidity_2m":5e1)", "humidity", "null"},
      {R"("relative_humidity_2m":18446744073709551615)", "humidity", "null"},
      {R"("relative_humidity_2m":-3)", "humidity", "-3"},
      {R"("weather_code":3.0)", "code", "-1"},
      {R"("weather_code":63)", "code", "63"},
      {R"("apparent_temperature":-0.04)", "feelsC", "-0.0"},
      {R"("apparent_temperature":0.25)", "feelsC", "0.3"},
      {R"("apparent_temperature":-0.25)", "feelsC", "-0.3"},
      {R"("apparent_temperature":12.34)", "feelsC", "12.3"},
      {R"("apparent_temperature":7)", "feelsC", "7.0"},
      {R"("wind_speed_10m":1e308)", "windKmh", "null"},
      {R"("wind_speed_10m":"fast")", "windKmh", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    // The valid temperature placed in front keeps the parse from failing, so a difference comes
    // from the member under test. The key looked up is the report's name for it, not the reply's.
    auto r = parse_forecast("x", parse(std::string(R"({"current":{"temperature_2m":1,)") + c.current + "}}"), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(text_of(at(*r, c.key)), c.expected);
  }
}

TEST(ParseForecast, ATemperatureTooLargeToRoundIsNull) {
  // Found by the forecast fuzz target: the reply still parses, the rounded value is null.
  auto r = parse_forecast(
      "x", parse(R"({"current":{"temperature_2m":1e308,"app":26.25},"daily":{"time":["200--64003","2024--0604"]}})"), 0);
  // Ten times 1e308 is past the largest double, so scaling by ten before rounding can't stay
  // finite. The parse must still succeed, because the temperature was present and was a number.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(text_of(at(*r, "tempC")), "null");
  // Both dates are ten characters long with a dash in fifth place, like a real date, so a check of
  // length and first dash alone would let them through. They have to give an empty weekday and
  // keep their place in the list.
  EXPECT_EQ(text_of(at(*r, "daily")),
            R"([{"d":"","maxC":null,"minC":null,"code":-1,"icon":"cloudy"},{"d":"","maxC":null,"minC":null,"code":-1,"icon":"cloudy"}])");
  // Without a measured temperature a preview sample fills it in.
  WeatherCache cache;
  // A report whose tempC is null counts as having no measurement, although there is a report. The
  // rain sample's 16.0 therefore goes in; with a number present the sample would leave it alone.
  cache.report = *r;
  WeatherDisplayConfig display = default_weather_display_config();
  display.previewCondition = "rain";
  EXPECT_EQ(text_of(at(build_weather_view(cache, "x", display), "tempC")), "16.0");
}

TEST(ParseForecast, NightCurrentStillGivesDayIconsForDays) {
  auto r = parse_forecast(
      "x", parse(R"({"current":{"temperature_2m":1,"weather_code":0,"is_day":0},"daily":{"time":["2024-06-03"],"weather_code":[0]}})"), 0);
  ASSERT_TRUE(r.ok());
  // Code 0 appears twice in the reply. is_day changes the icon of the current weather to
  // "clear_night", but the entry for the day is looked up as daytime and stays "clear".
  EXPECT_EQ(text_of(at(*r, "icon")), R"("clear_night")");
  EXPECT_EQ(text_of(at(*r, "daily")), R"([{"d":"周一","maxC":null,"minC":null,"code":0,"icon":"clear"}])");
}

TEST(ParseForecast, HourlyPointsFollowTheTimes) {
  std::string times, temps;
  // Builds 24 hours but ten temperatures, 0 to 9, so the two arrays stop matching at index 10. The
  // comma goes before each item except the first, since JSON allows no trailing comma.
  for (int h = 0; h < 24; ++h) {
    char t[32];
    std::snprintf(t, sizeof t, "%s\"2024-06-01T%02d:00\"", h ? "," : "", h);
    times += t;
    if (h < 10) temps += std::string(h ? "," : "") + std::to_string(h);
  }
  auto r = parse_forecast("x",
                          parse(R"({"current":{"temperature_2m":1},"hourly":{"time":[)" + times +
                                R"(],"temperature_2m":[)" + temps + "]}}"),
                          0);
  ASSERT_TRUE(r.ok());
  const json::Array& points = at(*r, "hourly").as_array();
  // The points follow the 24 times and not the ten temperatures, and parsing cuts nothing off,
  // even though the request asks for 12 hours. ASSERT guards the indexing below.
  ASSERT_EQ(points.size(), 24u);
  // Index 9 is the last hour with a temperature and index 10 the first without, so an error of one
  // in the pairing shows here. There is no precipitation array at all, which gives null for pop.
  EXPECT_EQ(text_of(points[9]), R"({"t":"09:00","tempC":9.0,"pop":null})");
  EXPECT_EQ(text_of(points[10]), R"({"t":"10:00","tempC":null,"pop":null})");
}

TEST(ParseForecast, SunriseAndSunsetOfTheFirstDay) {
  struct Case {
    const char* daily;
    const char* sunrise;
    const char* sunset;
  };
  // The first element alone is used. An empty list, a first element that is not text, or a member
  // that is not a list gives null. A text without a usable clock part is different: "04:51" has no
  // T and gives an empty string, and "2024-06-01T1" gives the one character after the T. The
  // hourly list differs here, as it writes an empty string for a time that is not text.
  const std::vector<Case> cases = {
      {R"({"sunrise":["2024-06-01T04:51","2024-06-02T04:52"],"sunset":["2024-06-01T18:59"]})", R"("04:51")",
       R"("18:59")"},
      {R"({"sunrise":[],"sunset":[5]})", "null", "null"},
      {R"({"sunrise":["04:51"],"sunset":["2024-06-01T1"]})", R"("")", R"("1")"},
      {R"(null)", "null", "null"},
      {R"({"sunrise":"2024-06-01T04:51"})", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daily);
    auto r = parse_forecast("x", parse(std::string(R"({"current":{"temperature_2m":1},"daily":)") + c.daily + "}"), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(text_of(at(*r, "sunrise")), c.sunrise);
    EXPECT_EQ(text_of(at(*r, "sunset")), c.sunset);
  }
}

TEST(ForecastTexts, ClockAndWeekday) {
  // The clock text is up to five characters after the first T, which drops the seconds. Nothing
  // checks that they form a time, and without a T the result is empty.
  EXPECT_EQ(clock_text("2024-06-01T13:00"), "13:00");
  EXPECT_EQ(clock_text("2024-06-01T13:00:59"), "13:00");
  EXPECT_EQ(clock_text("13:00"), "");
  EXPECT_EQ(clock_text("T上午十点半钟"), "上午十点半");  // characters, not bytes
  // The first T separates and later ones are ordinary characters, so a search from the end would
  // give an empty text here.
  EXPECT_EQ(clock_text("xT1TT"), "1TT");

  // The weekday needs exactly a ten-character date that exists, with no space before it or time
  // after it. 2000-02-29 is there because a century year is a leap year when 400 divides it, and
  // 2023-02-29 does not exist. 1969-12-31 lies one day before the Unix epoch, where a remainder of
  // a negative day count would pick a wrong name if it were left negative.
  const std::vector<std::pair<const char*, const char*>> days = {
      {"2024-06-03", "周一"}, {"2024-06-04", "周二"}, {"2024-06-05", "周三"}, {"2024-06-06", "周四"},
      {"2024-06-07", "周五"}, {"2024-06-08", "周六"}, {"2024-06-09", "周日"}, {"2000-02-29", "周二"},
      {"1969-12-31", "周三"}, {"2023-02-29", ""},     {"2024-13-01", ""},     {"2024-06-03T00:00", ""},
      {"2024/06/03", ""},     {"", ""},               {"2024-06-", ""},       {" 2024-06-03", ""},
  };
  for (const auto& [date, name] : days) EXPECT_EQ(weekday_text(date), name) << date;
}

TEST(ForecastTexts, OneDecimalRounding) {
  // -0.0 == 0.0 is true in C++, so EXPECT_EQ on the number would miss a lost sign. The text and
  // the sign bit are checked instead.
  EXPECT_EQ(json::format_double(round_one_decimal(-0.04)), "-0.0");
  EXPECT_TRUE(std::signbit(round_one_decimal(-0.04)));
  // The comparison is exact, so the last step matters: 3 / 10.0 gives the double written as 0.3,
  // but 3 * 0.1 gives 0.30000000000000004 and would fail. 0.25 is exact in binary and so a true
  // halfway case.
  EXPECT_EQ(round_one_decimal(0.25), 0.3);
  EXPECT_EQ(round_one_decimal(-0.25), -0.3);
  EXPECT_EQ(round_one_decimal(12.34), 12.3);
  // 12.35 has no exact binary form, so whether it lies above or below the halfway point depends on
  // the representation. The extra 1e-9 puts the value clearly past it.
  EXPECT_EQ(round_one_decimal(-12.35 - 1e-9), -12.4);
}

// ---- request addresses --------------------------------------------------------------------

TEST(WeatherRequests, ForecastAddressForACity) {
  // This part is the same for the three cities below. It asks for timezone=auto even for a city
  // with a zone of its own, so the city's timezone does not reach the address. The member names
  // are the ones parse_forecast reads back and have to change together with it.
  const std::string query =
      "&current=temperature_2m,apparent_temperature,relative_humidity_2m,weather_code,wind_speed_10m,is_day"
      "&hourly=temperature_2m,precipitation_probability"
      "&daily=temperature_2m_max,temperature_2m_min,weather_code,sunrise,sunset"
      "&forecast_hours=12&forecast_days=3&timezone=auto";
  EXPECT_EQ(forecast_request_url("https://api.open-meteo.com", default_weather_city()),
            "https://api.open-meteo.com/v1/forecast?latitude=31.22222&longitude=121.45806" + query);

  City sydney{"悉尼", std::nullopt, std::nullopt, 151.2093, -33.865, "Australia/Sydney"};
  EXPECT_EQ(forecast_request_url("http://127.0.0.1:9", sydney),
            "http://127.0.0.1:9/v1/forecast?latitude=151.2093&longitude=-33.865" + query);
  // Zero is a valid coordinate and is written as "0", neither left out nor given a fraction. The
  // base is put in front unchanged and the path brings its own slash, so a base ending in a slash
  // would double it.
  City origin{"o", std::nullopt, std::nullopt, 0.0, 0.0, "auto"};
  EXPECT_EQ(forecast_request_url("b", origin), "b/v1/forecast?latitude=0&longitude=0" + query);
}

TEST(WeatherRequests, CoordinatesAreShortestPlainDecimals) {
  // The digits are the shortest that give the same double again, without an exponent: 1e-7 is
  // spelled out as 0.0000001 and 1e21 with its 21 zeros. Whole numbers have no ".0" here, unlike
  // in the JSON form of a city, where 40 is written as 40.0.
  const std::vector<std::pair<double, const char*>> cases = {
      {121.45806, "121.45806"}, {30.0, "30"},         {-33.865, "-33.865"}, {0.1, "0.1"},
      {1e-7, "0.0000001"},      {-180.0, "-180"},    {90.0, "90"},         {31.22222, "31.22222"},
      {1e21, "1000000000000000000000"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(plain_decimal(d), text);
}

TEST(WeatherRequests, ServiceBasesComeFromTheEnvironmentValue) {
  // A null pointer, an empty value and one made of blanks all give the default, so a variable that
  // is set but blank acts like one that is not set.
  EXPECT_EQ(service_base(nullptr, kDefaultForecastBase), "https://api.open-meteo.com");
  EXPECT_EQ(service_base("", kDefaultGeocodingBase), "https://geocoding-api.open-meteo.com");
  EXPECT_EQ(service_base("  \t", kDefaultGeocodingBase), "https://geocoding-api.open-meteo.com");
  // Blanks at the ends and trailing slashes go, however many slashes there are in these cases,
  // because the request paths start with their own. The port and the brackets of an IPv6 host
  // stay.
  EXPECT_EQ(service_base(" http://127.0.0.1:8123/ ", kDefaultForecastBase), "http://127.0.0.1:8123");
  EXPECT_EQ(service_base("http://[::1]:80//", kDefaultForecastBase), "http://[::1]:80");
}

TEST(WeatherRequests, PlaceSearchAddress) {
  // The search text is trimmed before it is encoded; otherwise the blanks would go out as %20. The
  // assertion comes first because std::get throws when the variant holds the error.
  auto beijing = place_search_text("  北京  ");
  ASSERT_TRUE(std::holds_alternative<std::string>(beijing));
  EXPECT_EQ(place_search_url("http://127.0.0.1:1", std::get<std::string>(beijing)),
            "http://127.0.0.1:1/v1/search?name=%E5%8C%97%E4%BA%AC&count=8&language=zh");
  // A space becomes %20, not +. Reserved characters such as & and = are encoded as well, so a
  // typed name can't end the name parameter or add another one.
  EXPECT_EQ(place_search_url("g", "New York"), "g/v1/search?name=New%20York&count=8&language=zh");
  EXPECT_EQ(place_search_url("g", "a&b=c+d/~._-"), "g/v1/search?name=a%26b%3Dc%2Bd%2F~._-&count=8&language=zh");
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("上"), "%E4%B8%8A");
  EXPECT_EQ(percent_encode(" "), "%20");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // The length is passed because the string starts with a zero byte, where a plain literal would
  // end. The byte 0xff checks that bytes above 127 are treated as unsigned, giving %FF and not a
  // sign-extended value.
  EXPECT_EQ(percent_encode(std::string("\0\xff", 2)), "%00%FF");
}

// ---- place search ----------------------------------------------------------------------------

TEST(PlaceSearch, TextRule) {
  // The limit is 1 to 64 characters, counted after trimming. Sixty-four copies of 上 pass at 192
  // bytes, and 64 letters pass with blanks around them. U+3000, the ideographic space, is trimmed
  // like an ordinary blank, so a text made of two of them is empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "400 请输入 1~64 个字符的城市名"},
      {"   ", "400 请输入 1~64 个字符的城市名"},
      {"\u3000\u3000", "400 请输入 1~64 个字符的城市名"},
      {repeat("a", 65), "400 请输入 1~64 个字符的城市名"},
      {repeat("上", 65), "400 请输入 1~64 个字符的城市名"},
      {repeat("上", 64), "ok"},
      {" " + repeat("a", 64) + "\u3000", "ok"},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(message_of(place_search_text(q)), expected) << q;
  // The accepted value is the trimmed text, and the blank inside "New York" stays. If the text
  // were refused, std::get would throw and the test would fail.
  EXPECT_EQ(std::get<std::string>(place_search_text("\u3000上海\u3000 ")), "上海");
  EXPECT_EQ(std::get<std::string>(place_search_text(" New York ")), "New York");
}

TEST(PlaceSearch, ResultsWithoutNameOrCoordinatesAreDropped) {
  // A name as text and both coordinates as numbers are required, and an entry without them is
  // skipped without failing the reply. The optional members are more forgiving: an admin1 or
  // country of another type becomes null and a missing or null timezone becomes "auto". The kept
  // entries stay in the order of the reply, and id and population are not passed on.
  const json::Value reply = parse(R"({"results":[
      {"id":1,"name":"北京","admin1":"北京市","country":"中国","latitude":39.9075,"longitude":116.39723,
       "timezone":"Asia/Shanghai","population":11716620},
      {"name":"无纬度","longitude":1},
      {"name":5,"latitude":1,"longitude":1},
      {"name":"经度是文字","latitude":1,"longitude":"1"},
      "not an object",
      {"name":"Nowhere","latitude":40,"longitude":-74,"admin1":null,"country":7},
      {"name":"最后","latitude":-1.5,"longitude":2,"timezone":null}
  ]})");
  EXPECT_EQ(text_of(search_results_json(read_geocoding_results(reply))),
            R"({"results":[{"name":"北京","admin1":"北京市","country":"中国","latitude":39.9075,"longitude":116.39723,)"
            R"("timezone":"Asia/Shanghai"},)"
            R"({"name":"Nowhere","admin1":null,"country":null,"latitude":40.0,"longitude":-74.0,"timezone":"auto"},)"
            R"({"name":"最后","admin1":null,"country":null,"latitude":-1.5,"longitude":2.0,"timezone":"auto"}]})");
}

TEST(PlaceSearch, RepliesWithoutAResultListGiveNone) {
  // None of these counts as an error: a results member that is missing or not a list, and a reply
  // that is not an object, each give an empty list. The search tests further down rely on this
  // when {"results":7} gives "ok".
  for (const char* reply : {R"({"generationtime_ms":0.2})", R"({"results":{}})", R"([])", R"("x")", R"({"results":null})"})
    EXPECT_EQ(text_of(search_results_json(read_geocoding_results(parse(reply)))), R"({"results":[]})") << reply;
}

TEST(PlaceSearch, FailureText) {
  const ApiError e = place_search_failure("HTTP 500");
  EXPECT_EQ(e.status, 502);
  EXPECT_EQ(e.message, "城市搜索失败：HTTP 500");
}

// ---- settings of the city ----------------------------------------------------------------------

TEST(CitySettings, ChecksInOrder) {
  // Builds a city without region and country, so that the cases vary name, coordinates and
  // timezone. Latitude comes before longitude, both here and in City.
  auto city = [](std::string name, double lat, double lon, std::string tz) {
    return City{std::move(name), std::nullopt, std::nullopt, lat, lon, std::move(tz)};
  };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    City city;
    const char* expected;
  };
  // The optional texts have looser rules than the name: admin1 may be empty and country may hold
  // 64 characters. At 65 characters, either one is refused with the message for the name.
  City long_admin = city("a", 0, 0, "auto");
  long_admin.admin1 = repeat("省", 65);
  City empty_admin = city("a", 0, 0, "auto");
  empty_admin.admin1 = "";
  empty_admin.country = repeat("国", 64);
  City long_country = city("a", 0, 0, "auto");
  long_country.country = repeat("c", 65);
  City everything_wrong = city("   ", 91, 0, "");
  // The order is name and optional texts, then coordinates, then timezone, and the first failure
  // is the one reported. The name is refused when blank but counted with its blanks, so one space
  // plus 64 characters is 65 and too long. The timezone limit is 64 bytes: 21 copies of 时 are 63
  // bytes and pass, 22 are 66 and fail. The limits of 90 and 180 degrees are included. NaN
  // compares false with everything, so a check that only asks for "too small or too large" would
  // accept it.
  const std::vector<Case> cases = {
      {city(" 上海 ", 31.2, 121.4, "Asia/Shanghai"), "ok"},
      {city("   ", 0, 0, "auto"), "400 城市名称无效"},
      {city("\u3000", 0, 0, "auto"), "400 城市名称无效"},
      {city(repeat("名", 64), 0, 0, "auto"), "ok"},
      {city(repeat("名", 65), 0, 0, "auto"), "400 城市名称无效"},
      {city(" " + repeat("名", 64), 0, 0, "auto"), "400 城市名称无效"},
      {long_admin, "400 城市名称无效"},
      {empty_admin, "ok"},
      {long_country, "400 城市名称无效"},
      {city("a", 90, -180, "auto"), "ok"},
      {city("a", -90, 180, "auto"), "ok"},
      {city("a", 90.0001, 0, "auto"), "400 城市经纬度无效"},
      {city("a", 0, -180.5, "auto"), "400 城市经纬度无效"},
      {city("a", inf, 0, "auto"), "400 城市经纬度无效"},
      {city("a", 0, std::nan(""), "auto"), "400 城市经纬度无效"},
      {city("a", 0, 0, ""), "400 城市时区无效"},
      {city("a", 0, 0, repeat("z", 64)), "ok"},
      {city("a", 0, 0, repeat("z", 65)), "400 城市时区无效"},
      {city("a", 0, 0, repeat("时", 21)), "ok"},
      {city("a", 0, 0, repeat("时", 22)), "400 城市时区无效"},
      {city("a", 0, 0, " "), "ok"},
      {everything_wrong, "400 城市名称无效"},
      {city("a", 91, 0, ""), "400 城市经纬度无效"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(message_of(validate_city(cases[i].city)), cases[i].expected) << i;
  // Kept exactly as sent.
  EXPECT_EQ(std::get<City>(validate_city(cases[0].city)).name, " 上海 ");
}

TEST(CitySettings, JsonFormKeepsKeyOrderAndWholeNumbersAsFloats) {
  // A missing admin1 is written as null and its key stays, so the object has the same six keys for
  // both cities here. The coordinates 40 and -74 get a ".0", so a reader sees the same kind of
  // number for whole and fractional degrees.
  City c{"纽约", std::nullopt, "美国", 40, -74, "America/New_York"};
  EXPECT_EQ(text_of(city_json(c)),
            R"({"name":"纽约","admin1":null,"country":"美国","latitude":40.0,"longitude":-74.0,"timezone":"America/New_York"})");
  EXPECT_EQ(text_of(city_json(default_weather_city())),
            R"({"name":"上海","admin1":"上海市","country":"中国","latitude":31.22222,"longitude":121.45806,"timezone":"Asia/Shanghai"})");
  // JSON has no form for NaN, so the writer gives null. validate_city refuses such a latitude, but
  // city_json has to cope with it on its own.
  c.latitude = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(text_of(at(city_json(c), "latitude")), "null");
  // The record engine writes the stored city the same way.
  EXPECT_EQ(json::to_json(default_weather_city()), text_of(city_json(default_weather_city())));
}

// ---- display settings ---------------------------------------------------------------------------

TEST(WeatherDisplaySettings, ChecksInOrder) {
  // Reads the text as a request body, so the cases run through the same record reading and default
  // values as the type provides. A body that can't be read is recorded as a failure and replaced
  // by a default-built config, which lets the remaining cases run.
  auto body = [](std::string_view text) {
    auto r = json::read_value<WeatherDisplayConfig>(parse(text), json::Mode::Request);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? *r : WeatherDisplayConfig{};
  };
  // Style is checked first, then the frame, then the preview condition. The frame is checked even
  // when the style is not "window", so "compact" with "Arch" is refused. Matching is exact in case
  // and blanks. A null or missing condition means no preview, but an empty string is refused, and
  // the refused condition is repeated at the end of the message.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({})", "ok"},
      {R"({"style":"window","windowFrame":"arch"})", "ok"},
      {R"({"style":"classic","windowFrame":"arch"})", "ok"},
      {R"({"style":"diorama3d","windowFrame":"panorama","animate":false,"previewCondition":"storm"})", "ok"},
      {R"({"style":"compact","previewCondition":null})", "ok"},
      {R"({"previewCondition":"clear_night"})", "ok"},
      {R"({"style":"Window"})", "400 天气样式必须是 classic、diorama3d、window 或 compact"},
      {R"({"style":"diorama"})", "400 天气样式必须是 classic、diorama3d、window 或 compact"},
      {R"({"style":" classic"})", "400 天气样式必须是 classic、diorama3d、window 或 compact"},
      {R"({"windowFrame":""})", "400 窗框样式必须是 casement、arch 或 panorama"},
      {R"({"style":"compact","windowFrame":"Arch"})", "400 窗框样式必须是 casement、arch 或 panorama"},
      {R"({"style":"bad","windowFrame":"bad","previewCondition":"bad"})",
       "400 天气样式必须是 classic、diorama3d、window 或 compact"},
      {R"({"windowFrame":"bad","previewCondition":"bad"})", "400 窗框样式必须是 casement、arch 或 panorama"},
      {R"({"previewCondition":""})", "400 无效的天气预览条件: "},
      {R"({"previewCondition":"sunny"})", "400 无效的天气预览条件: sunny"},
      {R"({"previewCondition":"Clear"})", "400 无效的天气预览条件: Clear"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(message_of(validate_weather_display(body(text))), expected) << text;

  // Missing keys take the defaults, not stored values.
  const auto saved = std::get<WeatherDisplayConfig>(validate_weather_display(body(R"({"animate":false})")));
  EXPECT_EQ(json::to_json(saved),
            R"({"style":"classic","windowFrame":"casement","animate":false,"previewCondition":null})");
  EXPECT_EQ(text_of(weather_display_json(saved)), json::to_json(saved));
}

// ---- views ---------------------------------------------------------------------------------------

namespace {

// Gives a report as a successful fetch would have left it, by running a small reply through
// parse_forecast. The temperature is written with format_double so that the spliced text is a
// valid JSON number. Code 61 gives the "rain" icon by day, which the preview tests then expect to
// see replaced.
json::Value kept_report(double temp = 25.3) {
  auto r = parse_forecast(
      "杭州",
      parse(R"({"current":{"temperature_2m":)" + json::format_double(temp) +
            R"(,"apparent_temperature":26,"relative_humidity_2m":60,"weather_code":61,"wind_speed_10m":3,"is_day":1},
              "daily":{"time":["2024-06-03"],"weather_code":[61],"sunrise":["2024-06-03T04:50"]}})"),
      1717000000);
  EXPECT_TRUE(r.ok());
  return *r;
}

// The condition is put in without validation, which lets a test reach the view with a value such
// as "sunny" that validate_weather_display refuses.
WeatherDisplayConfig display_with(std::optional<std::string> preview) {
  WeatherDisplayConfig d = default_weather_display_config();
  d.previewCondition = std::move(preview);
  return d;
}

// A fragment without the outer braces. Tests append it to the text of a report and close the
// object themselves, which also fixes display as the last key.
const std::string kDefaultDisplay =
    R"("display":{"style":"classic","windowFrame":"casement","animate":true,"previewCondition":null})";

}  // namespace

TEST(WeatherView, PlaceholderBeforeAnyAttemptAndAfterAFailure) {
  WeatherCache cache;
  // The placeholder has the same keys as a report, but its code is null, where a report with an
  // unknown code has -1. It is stale from the start, with a reason of its own, and takes its city
  // from the argument.
  EXPECT_EQ(text_of(build_weather_view(cache, "上海", default_weather_display_config())),
            R"({"city":"上海","tempC":null,"feelsC":null,"humidity":null,"windKmh":null,"code":null,"isDay":null,)"
            R"("textZh":null,"icon":null,"hourly":[],"daily":[],"sunrise":null,"sunset":null,"observedAt":null,)"
            R"("stale":true,"reason":"暂无数据",)" +
                kDefaultDisplay + "}");
  // With no report kept, the error text takes the place of the "no data" reason. The status view
  // has no display settings, which gives 16 keys; build_weather_view adds display as the 17th.
  cache.lastAttemptAt = 100;
  cache.error = "网络请求失败";
  const json::Value failed = weather_status_view(cache, "上海");
  EXPECT_EQ(text_of(at(failed, "reason")), R"("网络请求失败")");
  EXPECT_EQ(text_of(at(failed, "stale")), "true");
  EXPECT_EQ(failed.as_object().size(), 16u);
}

TEST(WeatherView, KeptReportFreshThenStaleAfterAFailure) {
  WeatherCache cache;
  cache.report = kept_report();
  cache.lastAttemptAt = 1717000000;
  const json::Value fresh = build_weather_view(cache, "另一个名字", default_weather_display_config());
  // A fresh view is the stored report unchanged plus display. Removing the closing brace makes
  // room for that last member.
  std::string expected = text_of(*cache.report);
  expected.pop_back();
  EXPECT_EQ(text_of(fresh), expected + "," + kDefaultDisplay + "}");
  // The city comes from the kept report, not from the name passed in, which is used for the
  // placeholder.
  EXPECT_EQ(text_of(at(fresh, "city")), R"("杭州")");

  // The error alone makes the view stale here, as the attempt time has not moved. stale and reason
  // are overwritten where they stand, so the key order stays the same, and observedAt and the
  // temperature still describe the old measurement.
  cache.error = "HTTP 500";
  const json::Value stale = build_weather_view(cache, "x", default_weather_display_config());
  std::vector<std::string> keys = keys_of(*cache.report);
  keys.push_back("display");
  EXPECT_EQ(keys_of(stale), keys);
  EXPECT_EQ(text_of(at(stale, "stale")), "true");
  EXPECT_EQ(text_of(at(stale, "reason")), R"("HTTP 500")");
  EXPECT_EQ(text_of(at(stale, "observedAt")), "1717000000");
  EXPECT_EQ(text_of(at(stale, "tempC")), "25.3");
}

TEST(WeatherView, SnowSampleOnThePlaceholder) {
  // The placeholder has no measurements, so the sample supplies temperature, felt temperature and
  // humidity too. It also clears stale and the reason, while observedAt stays null because nothing
  // was observed. The added key simulated comes after display.
  const json::Value v = build_weather_view(WeatherCache{}, "上海", display_with("snow"));
  EXPECT_EQ(text_of(v),
            R"({"city":"上海","tempC":-2.0,"feelsC":-6.0,"humidity":82,"windKmh":14.0,"code":71,"isDay":true,)"
            R"("textZh":"小雪","icon":"snow","hourly":[],"daily":[],"sunrise":null,"sunset":null,"observedAt":null,)"
            R"("stale":false,"reason":null,"display":{"style":"classic","windowFrame":"casement","animate":true,)"
            R"("previewCondition":"snow"},"simulated":true})");
}

TEST(WeatherView, ClearNightSampleOnAKeptReportKeepsTheMeasurements) {
  // With measurements present, the sample changes the look and leaves the measured values: icon,
  // text, isDay, code and wind come from it, so the wind goes from 3 to 6.0, while temperature,
  // felt temperature and humidity stay. The failed fetch stays visible in stale and reason, unlike
  // on the placeholder. The text "晴夜" belongs to the sample, as the code table says "晴" for code 0
  // at night.
  WeatherCache cache;
  cache.report = kept_report(25.3);
  cache.error = "请求超时";
  const json::Value v = build_weather_view(cache, "x", display_with("clear_night"));
  EXPECT_EQ(text_of(at(v, "icon")), R"("clear_night")");
  EXPECT_EQ(text_of(at(v, "textZh")), R"("晴夜")");
  EXPECT_EQ(text_of(at(v, "isDay")), "false");
  EXPECT_EQ(text_of(at(v, "windKmh")), "6.0");
  EXPECT_EQ(text_of(at(v, "code")), "0");
  EXPECT_EQ(text_of(at(v, "tempC")), "25.3");
  EXPECT_EQ(text_of(at(v, "feelsC")), "26.0");
  EXPECT_EQ(text_of(at(v, "humidity")), "60");
  EXPECT_EQ(text_of(at(v, "stale")), "true");
  EXPECT_EQ(text_of(at(v, "reason")), R"("请求超时")");
  EXPECT_EQ(text_of(at(v, "sunrise")), R"("04:50")");
  EXPECT_EQ(keys_of(v).back(), "simulated");
  // Index 16 is the 17th key: the 16 of the report come first, then display, then simulated.
  EXPECT_EQ(keys_of(v)[16], "display");
}

TEST(WeatherView, EverySampleOnThePlaceholder) {
  // The columns are condition, code, text, isDay, temperature, felt temperature, humidity and
  // wind. The order has to match preview_samples(), because the rows are compared by index. The
  // code does not identify a sample, since clear and clear_night share 0.
  const std::vector<std::string> rows = {
      R"(clear 0 "晴" true 24.0 24.0 42 8.0)",        R"(clear_night 0 "晴夜" false 14.0 13.0 58 6.0)",
      R"(partly 2 "多云" true 21.0 20.5 55 11.0)",    R"(cloudy 3 "阴" true 18.0 17.5 68 12.0)",
      R"(fog 45 "雾" true 12.0 11.5 94 5.0)",         R"(drizzle 53 "毛毛雨" true 17.0 16.0 84 12.0)",
      R"(rain 63 "中雨" true 16.0 14.5 88 18.0)",     R"(snow 71 "小雪" true -2.0 -6.0 82 14.0)",
      R"(storm 95 "雷暴" true 19.0 17.0 92 42.0)",
  };
  // The count is asserted before the loop, which indexes both lists with i and would otherwise
  // read past the shorter one.
  ASSERT_EQ(preview_samples().size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string condition(preview_samples()[i].condition);
    // An empty cache makes the measurements come from the sample. On a kept report the same call
    // would show the measured temperatures and hide a wrong sample value.
    const json::Value v = build_weather_view(WeatherCache{}, "c", display_with(condition));
    const std::string row = condition + " " + text_of(at(v, "code")) + " " + text_of(at(v, "textZh")) + " " +
                            text_of(at(v, "isDay")) + " " + text_of(at(v, "tempC")) + " " + text_of(at(v, "feelsC")) +
                            " " + text_of(at(v, "humidity")) + " " + text_of(at(v, "windKmh"));
    EXPECT_EQ(row, rows[i]);
    EXPECT_EQ(text_of(at(v, "icon")), "\"" + condition + "\"");
  }
}

TEST(WeatherView, UnknownPreviewConditionOnlyShowsInDisplay) {
  WeatherCache cache;
  cache.error = "HTTP 404";
  const json::Value v = build_weather_view(cache, "上海", display_with("sunny"));
  // display as the last key means that simulated was not added. An unknown condition changes
  // nothing else either: the icon stays null and the failure text stays in reason.
  EXPECT_EQ(keys_of(v).back(), "display");
  EXPECT_EQ(text_of(at(at(v, "display"), "previewCondition")), R"("sunny")");
  EXPECT_EQ(text_of(at(v, "reason")), R"("HTTP 404")");
  EXPECT_EQ(text_of(at(v, "icon")), "null");
}

TEST(WeatherView, PreviewReplacesDisplayInPlaceAndIgnoresNonObjects) {
  json::Value v = build_weather_view(WeatherCache{}, "上海", display_with("fog"));
  // Applies a second preview to a view that already has one. The count stays at 18, 16 plus
  // display and simulated, so both are replaced and not appended a second time.
  weather_preview_report(v, display_with("rain"));
  EXPECT_EQ(keys_of(v).size(), 18u);
  EXPECT_EQ(text_of(at(v, "icon")), R"("rain")");
  // The fog sample's temperatures are numbers now, so the rain sample keeps them.
  EXPECT_EQ(text_of(at(v, "tempC")), "12.0");
  // A value that is not an object comes back unchanged and is not turned into one.
  json::Value array(json::Array{});
  weather_preview_report(array, display_with("rain"));
  EXPECT_EQ(text_of(array), "[]");
}

// ---- one fetch, the weather answer and the place search over an injected GET ------------------

namespace {

// The reply shared by the successful fetches. Its temperature of 18.26 shows up as 18.3 in the
// view, so tests can tell this report from the placeholder and from the samples.
constexpr std::string_view kGoodReply =
    R"({"current":{"temperature_2m":18.26,"apparent_temperature":17,"relative_humidity_2m":70,"weather_code":3,"wind_speed_10m":9.9,"is_day":1},)"
    R"("hourly":{"time":["2024-06-01T13:00"],"temperature_2m":[18.2],"precipitation_probability":[20]},)"
    R"("daily":{"time":["2024-06-01"],"temperature_2m_max":[22],"temperature_2m_min":[15],"weather_code":[3],)"
    R"("sunrise":["2024-06-01T04:51"],"sunset":["2024-06-01T18:59"]}})";

// A scripted outside service and the rest of the world the fetch sees.
struct FakeWorld {
  std::vector<std::string> requested;
  std::vector<HttpGetReply> replies;  // taken in turn; the last one repeats
  int64_t now = 1'717'218'000;
  City city = default_weather_city();
  WeatherDisplayConfig display = default_weather_display_config();
  std::vector<std::string> published;
  bool network = true;

  // The callbacks point back to this object, so it has to outlive the environment, and they see
  // later changes to now, city and display. networkEnabled is copied when env() is called, so
  // network has to be set before that.
  WeatherEnv env() {
    WeatherEnv e;
    e.get = [this](std::string url, HttpHeaders) {
      requested.push_back(url);
      // The address has already been added, so the first request gives 1 - 1 = 0. With two
      // replies, a third request gives min(3, 2) - 1 = 1 and repeats the last. With no replies the
      // index wraps round to a huge number and at() throws, so an unexpected request can't pass
      // unnoticed.
      HttpGetReply r = replies.at(std::min(requested.size(), replies.size()) - 1);
      return kvtest::ready(std::move(r));
    };
    e.nowSecs = [this] { return now; };
    e.city = [this] { return city; };
    e.display = [this] { return display; };
    e.publish = [this](const json::Value& v) { published.push_back(text_of(v)); };
    e.networkEnabled = network;
    return e;
  }
};

HttpGetReply status_reply(long status, std::string body = {}) {
  HttpGetReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
HttpGetReply ok_reply(std::string body) { return status_reply(200, std::move(body)); }
// A request that got no reply, with its failure text.
HttpGetReply failed_reply(std::string text) {
  // The status is left at its default, so the error text is what marks this reply as failed.
  HttpGetReply r;
  r.error = std::move(text);
  return r;
}

// The weather state with both services on loopback.
struct LocalFeed : WeatherFeed {
  // The two services get different ports, so a request sent to the wrong one shows in the recorded
  // address. Nothing connects to them, since FakeWorld answers the GET.
  LocalFeed() {
    forecastBase = "http://127.0.0.1:9";
    geocodingBase = "http://127.0.0.1:8";
  }
};

}  // namespace

TEST(WeatherFetch, SuccessKeepsTheReportAndPublishesTheView) {
  FakeWorld w;
  w.replies = {ok_reply(std::string(kGoodReply))};
  LocalFeed feed;
  const json::Value view = kvtest::run_await(fetch_weather(feed, w.env()));
  ASSERT_EQ(w.requested.size(), 1u);
  EXPECT_EQ(w.requested[0], forecast_request_url("http://127.0.0.1:9", default_weather_city()));
  EXPECT_EQ(text_of(view),
            R"({"city":"上海","tempC":18.3,"feelsC":17.0,"humidity":70,"windKmh":9.9,"code":3,"isDay":true,)"
            R"("textZh":"阴","icon":"cloudy","hourly":[{"t":"13:00","tempC":18.2,"pop":20}],)"
            R"("daily":[{"d":"周六","maxC":22.0,"minC":15.0,"code":3,"icon":"cloudy"}],"sunrise":"04:51",)"
            R"("sunset":"18:59","observedAt":1717218000,"stale":false,"reason":null,)" +
                kDefaultDisplay + "}");
  // The view is published once, and it is the same view the caller gets.
  EXPECT_EQ(w.published, std::vector<std::string>{text_of(view)});
  const WeatherCache cache = feed.cache.get();
  EXPECT_EQ(cache.lastAttemptAt, w.now);
  EXPECT_FALSE(cache.error.has_value());
  EXPECT_TRUE(cache.report.has_value());
}

TEST(WeatherFetch, FailuresGiveThePlaceholderWithTheirText) {
  // Spaces after a JSON value are legal, so padding the good reply to the cap keeps it valid. One
  // more space makes it too big while it still parses, so nothing but the size check can refuse
  // it.
  std::string padded_ok = std::string(kGoodReply);
  padded_ok.resize(kReplyCapBytes, ' ');
  std::string too_big = padded_ok + " ";
  // The cases follow the stages of a fetch: a status other than 200, with 302 counted as a failure
  // too, a body that is not JSON, a body over the cap, no reply at all, and the two failures of
  // parse_forecast. Each text has to reach the reason of the view unchanged.
  const std::vector<std::pair<HttpGetReply, std::string>> cases = {
      {status_reply(500, "oops"), "HTTP 500"},
      {status_reply(302), "HTTP 302"},
      {ok_reply("<html>busy</html>"), "响应不是有效的 JSON"},
      {ok_reply(too_big), "响应超过 256 KB"},
      {failed_reply("请求超时"), "请求超时"},
      {failed_reply("网络请求失败"), "网络请求失败"},
      {ok_reply(R"({"hourly":{}})"), "天气数据缺少 current"},
      {ok_reply(R"({"current":{"temperature_2m":null}})"), "天气数据缺少温度"},
  };
  for (const auto& [reply, reason] : cases) {
    SCOPED_TRACE(reason);
    FakeWorld w;
    w.replies = {reply};
    LocalFeed feed;
    const json::Value view = kvtest::run_await(fetch_weather(feed, w.env()));
    EXPECT_EQ(text_of(at(view, "tempC")), "null");
    EXPECT_EQ(text_of(at(view, "stale")), "true");
    EXPECT_EQ(at(view, "reason").as_string(), reason);
    // A failed attempt sets the attempt time as well, which is what the refresh delay counts from.
    // The placeholder is published too, so listeners learn of the failure.
    EXPECT_EQ(feed.cache.get().lastAttemptAt, w.now);
    EXPECT_EQ(w.published.size(), 1u);
  }
  // A body of exactly the cap passes.
  FakeWorld w;
  w.replies = {ok_reply(padded_ok)};
  LocalFeed feed;
  EXPECT_EQ(text_of(at(kvtest::run_await(fetch_weather(feed, w.env())), "stale")), "false");
}

TEST(WeatherFetch, AFailureAfterASuccessKeepsTheOldReport) {
  FakeWorld w;
  // A success, a failure and another success, handed out in that order over the three fetches
  // below.
  w.replies = {ok_reply(std::string(kGoodReply)), status_reply(500), ok_reply(std::string(kGoodReply))};
  LocalFeed feed;
  kvtest::run_await(fetch_weather(feed, w.env()));
  w.now += 900;
  const json::Value stale = kvtest::run_await(fetch_weather(feed, w.env()));
  EXPECT_EQ(text_of(at(stale, "tempC")), "18.3");
  EXPECT_EQ(text_of(at(stale, "stale")), "true");
  EXPECT_EQ(text_of(at(stale, "reason")), R"("HTTP 500")");
  // observedAt stays at the time of the old report while lastAttemptAt moves on by 900. The two
  // have to be kept apart: one dates the data, the other schedules the next try.
  EXPECT_EQ(text_of(at(stale, "observedAt")), "1717218000");
  EXPECT_EQ(feed.cache.get().lastAttemptAt, w.now);
  w.now += 900;
  const json::Value fresh = kvtest::run_await(fetch_weather(feed, w.env()));
  // A success has to clear the stored error, or the new report would still be shown as stale.
  EXPECT_EQ(text_of(at(fresh, "stale")), "false");
  EXPECT_EQ(text_of(at(fresh, "reason")), "null");
}

TEST(WeatherFetch, OfflineSendsNothing) {
  FakeWorld w;
  // Set before env() is called, because the flag is copied there. The world has no replies either,
  // so a request would throw.
  w.network = false;
  LocalFeed feed;
  const json::Value view = kvtest::run_await(fetch_weather(feed, w.env()));
  EXPECT_TRUE(w.requested.empty());
  EXPECT_EQ(at(view, "reason").as_string(), "离线模式：未启用联网抓取");
  // Being offline counts as an attempt, though nothing is sent.
  EXPECT_EQ(feed.cache.get().lastAttemptAt, w.now);
}

TEST(WeatherFetch, TheAnswerIsFreshFor899Seconds) {
  FakeWorld w;
  w.replies = {ok_reply(std::string(kGoodReply))};
  LocalFeed feed;
  const int64_t t = w.now;
  kvtest::run_await(get_weather(feed, w.env()));
  EXPECT_EQ(w.requested.size(), 1u);
  // An answer up to 899 seconds old is given from the cache, and at 900 a new request goes out.
  // The -5000 stands for a clock that was set back: the age is negative, which counts as fresh and
  // starts no fetch.
  for (int64_t later : {int64_t{1}, int64_t{600}, int64_t{899}, int64_t{-5000}}) {
    w.now = t + later;
    kvtest::run_await(get_weather(feed, w.env()));
    EXPECT_EQ(w.requested.size(), 1u) << later;
  }
  w.now = t + 900;
  kvtest::run_await(get_weather(feed, w.env()));
  EXPECT_EQ(w.requested.size(), 2u);
}

TEST(WeatherFetch, RefreshDelay) {
  // The delay is 900 minus the seconds since the last attempt, and no less than 0. At 1600 after
  // an attempt at 1000 that is 900 - 600 = 300; at 5000 the plain sum would be -3100. Without an
  // earlier attempt the fetch is due at once.
  EXPECT_EQ(weather_refresh_delay(std::nullopt, 100), 0);
  EXPECT_EQ(weather_refresh_delay(1000, 1000), 900);
  EXPECT_EQ(weather_refresh_delay(1000, 1600), 300);
  EXPECT_EQ(weather_refresh_delay(1000, 1900), 0);
  EXPECT_EQ(weather_refresh_delay(1000, 5000), 0);
}

TEST(WeatherFetch, NewCityForgetsTheOldPlaceAndFetches) {
  FakeWorld w;
  // The second reply fails on purpose. A success would overwrite the old report and hide whether
  // saving the city had dropped it.
  w.replies = {ok_reply(std::string(kGoodReply)), status_reply(503)};
  LocalFeed feed;
  kvtest::run_await(fetch_weather(feed, w.env()));
  w.city = City{"悉尼", std::nullopt, "澳大利亚", -33.865, 151.2093, "auto"};
  const json::Value reply = kvtest::run_await(weather_city_saved(feed, w.env(), w.city));
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "city", "weather"}));
  EXPECT_EQ(text_of(at(reply, "city")),
            R"({"name":"悉尼","admin1":null,"country":"澳大利亚","latitude":-33.865,"longitude":151.2093,"timezone":"auto"})");
  // The old report is gone: the failed fetch gives the placeholder for the new city.
  EXPECT_EQ(text_of(at(at(reply, "weather"), "city")), R"("悉尼")");
  EXPECT_EQ(text_of(at(at(reply, "weather"), "reason")), R"("HTTP 503")");
  EXPECT_EQ(w.requested.back(), forecast_request_url("http://127.0.0.1:9", w.city));
  // The line above builds its expected address with the same function the fetch may use, so this
  // one spells out which number is the latitude and which the longitude.
  EXPECT_NE(w.requested.back().find("latitude=-33.865&longitude=151.2093&"), std::string::npos);
}

TEST(WeatherFetch, DisplayChangePublishesTheNewView) {
  FakeWorld w;
  LocalFeed feed;
  w.display.previewCondition = "storm";
  // Changing the display is a plain call, not an awaited one, and sends no request. The view is
  // built again from the cache, here still empty, and the published view has to equal the one in
  // the reply.
  const json::Value reply = weather_display_saved(feed, w.env(), w.display);
  EXPECT_TRUE(w.requested.empty());
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "weatherDisplay", "weather"}));
  EXPECT_EQ(text_of(at(reply, "weatherDisplay")),
            R"({"style":"classic","windowFrame":"casement","animate":true,"previewCondition":"storm"})");
  EXPECT_EQ(text_of(at(at(reply, "weather"), "simulated")), "true");
  EXPECT_EQ(w.published, std::vector<std::string>{text_of(at(reply, "weather"))});
}

TEST(WeatherSearch, RequestsTheEncodedNameAndMapsTheReply) {
  FakeWorld w;
  w.replies = {ok_reply(R"({"results":[{"name":"北京","latitude":39.9,"longitude":116.4},{"name":"x"}]})")};
  LocalFeed feed;
  // Leading and trailing blanks, the ideographic one included, are gone from the address. The
  // request goes to port 8, the place search service. The second result has no coordinates and is
  // dropped.
  auto r = kvtest::run_await(search_places(feed, w.env(), "\u3000 北京  "));
  ASSERT_TRUE(std::holds_alternative<json::Value>(r));
  EXPECT_EQ(w.requested, std::vector<std::string>{"http://127.0.0.1:8/v1/search?name=%E5%8C%97%E4%BA%AC&count=8&language=zh"});
  EXPECT_EQ(text_of(std::get<json::Value>(r)),
            R"({"results":[{"name":"北京","admin1":null,"country":null,"latitude":39.9,"longitude":116.4,"timezone":"auto"}]})");
}

TEST(WeatherSearch, Refusals) {
  struct Case {
    bool network;
    HttpGetReply reply;
    const char* q;
    const char* expected;
  };
  // The text is checked before the network, so a blank query gives 400 even when offline; a good
  // one then gives 503. Trouble with the service, be it a status, a bad body or no reply, gives
  // 502 with the cause after the colon. A reply without a usable list is a success with no
  // results.
  const std::vector<Case> cases = {
      {true, ok_reply("{}"), "", "400 请输入 1~64 个字符的城市名"},
      {false, ok_reply("{}"), "  ", "400 请输入 1~64 个字符的城市名"},
      {false, ok_reply("{}"), "北京", "503 离线模式：未启用联网抓取"},
      {true, status_reply(500), "北京", "502 城市搜索失败：HTTP 500"},
      {true, ok_reply("nope"), "北京", "502 城市搜索失败：响应不是有效的 JSON"},
      {true, failed_reply("请求超时"), "北京", "502 城市搜索失败：请求超时"},
      {true, ok_reply(R"({"results":7})"), "北京", "ok"},
  };
  for (const Case& c : cases) {
    FakeWorld w;
    w.network = c.network;
    w.replies = {c.reply};
    LocalFeed feed;
    EXPECT_EQ(message_of(kvtest::run_await(search_places(feed, w.env(), c.q))), c.expected) << c.q;
    // The refusals 400 and 503 are decided before anything is sent, so no request may be recorded.
    // A 502 follows from a request and is left out of this check.
    if (std::string_view(c.expected).substr(0, 3) == "400" || std::string_view(c.expected).substr(0, 3) == "503") {
      EXPECT_TRUE(w.requested.empty());
    }
  }
}
