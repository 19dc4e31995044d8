/*
 * Turns an instant and each city's standard offset into the clock, date and daylight state shown
 * for it, using integer arithmetic on Unix seconds. The calendar helpers find the Sundays on which
 * the clocks change, dst_in_force turns them into UTC instants, and world_time_view adds the
 * resulting hour to the city's offset and fills the view structs. Those structs are serialised
 * through the RecordDef tables. world_time_view does not call validate_world_time, so it clamps
 * offsets itself. Nothing here keeps state between calls; only the desktop_offset_minutes and
 * world_time_view_now wrappers reach for the machine's local time.
 */
#include "weather/world_time.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "base/clock.hpp"
#include "base/localtime.hpp"
#include "json/record.hpp"
#include "json/unicode.hpp"
#include "weather/forecast.hpp"

namespace kv::weather {
namespace {
// Filled by position in world_time_view, so the member order is part of that call: swapping two
// neighbours of the same type would still compile and put values under the wrong keys.
struct CityClockView {
  std::string id;
  std::string name;
  std::string code;
  std::string timezone;
  // Minutes east of UTC with the daylight hour included; stdOffsetMins leaves it out. New York in
  // summer has -240 here and -300 there.
  int64_t offsetMins = 0;
  int64_t stdOffsetMins = 0;
  bool dstActive = false;
  // City minus desktop, so positive means the city is ahead; an offset of 330 against a desktop at
  // 480 gives -2.5.
  double diffHours = 0.0;
  double lonDeg = 0.0;
  std::string hh;
  std::string mm;
  std::string ss;
  std::string timeText;
  std::string period;
  std::string dateText;
  // Calendar days between the city's date and the desktop's, not elapsed time: 1 means the city is
  // already in tomorrow.
  int64_t dayDelta = 0;
  bool isDay = false;
  // Share of the fixed 06:00 to 18:00 day that has passed, from 0 to 1; it is 0 at night as well,
  // so isDay is needed to tell dawn from night.
  double sunProgress = 0.0;
};
struct WorldTimeView {
  std::string style;
  bool hour24 = true;
  bool showSeconds = false;
  int64_t observedAt = 0;
  int64_t localOffsetMins = 0;
  std::vector<CityClockView> cities;
};
struct SavedWorldTime {
  bool ok = true;
  WorldTimeConfig config;
  // Holds the view as an already built JSON value, so the saved answer carries exactly what the
  // caller computed.
  json::Value worldTime;
};
}  // namespace
}  // namespace kv::weather

namespace kv::json {
// These specialisations sit ahead of the first use of each record, because C++ requires an
// explicit specialisation to be declared before anything would instantiate the general template.
template <>
struct RecordDef<kv::weather::CityClockView> {
  using V = kv::weather::CityClockView;
  static constexpr auto fields = std::make_tuple(
      required("id", &V::id), required("name", &V::name), required("code", &V::code),
      required("timezone", &V::timezone), required("offsetMins", &V::offsetMins),
      required("stdOffsetMins", &V::stdOffsetMins), required("dstActive", &V::dstActive),
      required("diffHours", &V::diffHours), required("lonDeg", &V::lonDeg), required("hh", &V::hh),
      required("mm", &V::mm), required("ss", &V::ss), required("timeText", &V::timeText),
      required("period", &V::period), required("dateText", &V::dateText), required("dayDelta", &V::dayDelta),
      required("isDay", &V::isDay), required("sunProgress", &V::sunProgress));
};
template <>
struct RecordDef<kv::weather::WorldTimeView> {
  using V = kv::weather::WorldTimeView;
  static constexpr auto fields =
      std::make_tuple(required("style", &V::style), required("hour24", &V::hour24),
                      required("showSeconds", &V::showSeconds), required("observedAt", &V::observedAt),
                      required("localOffsetMins", &V::localOffsetMins), required("cities", &V::cities));
};
template <>
struct RecordDef<kv::weather::SavedWorldTime> {
  using V = kv::weather::SavedWorldTime;
  static constexpr auto fields =
      std::make_tuple(required("ok", &V::ok), required("config", &V::config), required("worldTime", &V::worldTime));
};
}  // namespace kv::json

KV_JSON_WRITER(kv::weather::CityClockView);
KV_JSON_WRITER(kv::weather::WorldTimeView);
KV_JSON_WRITER(kv::weather::SavedWorldTime);

namespace kv::weather {

namespace {

constexpr int64_t kDay = 86'400;

// The instant of date D at clock seconds s (s may leave the day; floor carries it).
int64_t boundary(const CivilDate& d, int64_t s) { return days_from_civil(d) * kDay + s; }

// Pads only single digits; a longer number is returned whole, not cut.
std::string two_digits(int64_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

// Rounded to `scale` (100, 1000), halves away from zero, zero always positive.
double round_to(double x, double scale) {
  double r = std::round(x * scale) / scale;
  // Negative zero compares equal to 0.0, so a tiny negative input such as -0.001 at scale 100
  // leaves here as plain 0.0.
  return r == 0.0 ? 0.0 : r;
}

// Plain ASCII ranges, independent of the locale; the bytes of non-ASCII UTF-8 text match none of
// them, so for an accepted id the byte length is also the character count.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool is_code_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Tab and line feed are not in this list; the time zone check calls text::has_control alongside
// it.
bool is_zone_space(char32_t c) {
  return c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has_zone_space(std::string_view s) {
  // The loop has no step of its own: next_scalar moves i past each scalar it reads.
  for (size_t i = 0; i < s.size();)
    if (is_zone_space(text::next_scalar(s, i))) return true;
  return false;
}

server::ApiError bad(std::string message) { return server::ApiError{400, std::move(message)}; }

}  // namespace

// ---- calendar ----------------------------------------------------------------------------

CivilDate month_boundary_date(int64_t year, int month) {
  // December rolls over to 1 January of the next year; the day before the following month's first
  // is the month's last day, so month lengths and leap years need no table.
  const CivilDate next = month == 12 ? CivilDate{year + 1, 1, 1} : CivilDate{year, month + 1, 1};
  int64_t last = days_from_civil(next) - 1;
  const int w = weekday_of(civil_from_days(last));
  // Weekdays count from Monday as 0 to Sunday as 6, so w + 1 days back is the previous Sunday. 31
  // October 2024 is a Thursday (3), which gives the 27th; 31 March 2024 is itself a Sunday and
  // stays.
  if (w != 6) last -= w + 1;
  return civil_from_days(last);
}

CivilDate nth_sunday(int64_t year, int month, int n) {
  const int w = weekday_of(CivilDate{year, month, 1});
  // The first Sunday falls on day 7 - w. 1 March 2024 is a Friday (4), so n = 2 gives 14 - 4 = the
  // 10th.
  return CivilDate{year, month, 7 * n - w};
}

bool dst_in_force(std::string_view rule, int32_t std_offset_mins, int64_t now_secs) {
  // The UTC year is enough even where the city's own year differs: around New Year the northern
  // rules are out of force and the southern ones in force on both sides.
  const int64_t year = civil_from_days(floor_div(now_secs, kDay)).year;
  const int64_t q = std_offset_mins;
  // 02:00 standard time as seconds from UTC midnight of the same date. It is 25200 (07:00 UTC) for
  // -300 and -28800 (16:00 UTC the day before) for 600.
  const int64_t two_local = 7200 - 60 * q;
  if (rule == "us") {
    const int64_t start = boundary(nth_sunday(year, 3, 2), two_local);
    // The clocks go back at 02:00 daylight time, which is 01:00 standard time, hence 3600 where
    // the start uses 7200; for -300 that is 06:00 UTC.
    const int64_t end = boundary(nth_sunday(year, 11, 1), 3600 - 60 * q);
    return start <= now_secs && now_secs < end;
  }
  if (rule == "eu") {
    // Every city under this rule changes at the same instant, 01:00 UTC, so the standard offset
    // plays no part.
    const int64_t start = boundary(month_boundary_date(year, 3), 3600);
    const int64_t end = boundary(month_boundary_date(year, 10), 3600);
    return start <= now_secs && now_secs < end;
  }
  if (rule == "au" || rule == "nz") {
    const CivilDate start_day = rule == "au" ? nth_sunday(year, 10, 1) : month_boundary_date(year, 9);
    const int64_t start = boundary(start_day, two_local);
    const int64_t end = boundary(nth_sunday(year, 4, 1), two_local);
    // The southern season spans New Year, so within one calendar year it is the two outer pieces,
    // joined with "or". The end at 02:00 standard time is 03:00 on the daylight clock.
    return now_secs < end || now_secs >= start;
  }
  return false;
}

// ---- the view ----------------------------------------------------------------------------

json::Value world_time_view(const WorldTimeConfig& config, int64_t now_utc_ms, int32_t local_offset_mins) {
  // Floor division keeps instants before 1970 right: -1 ms belongs to second -1, not 0.
  const int64_t now = floor_div(now_utc_ms, 1000);
  const int64_t local = std::clamp<int64_t>(local_offset_mins, -720, 840);
  const int64_t utc_day = floor_div(now, kDay);
  const int64_t second_of_day = now - utc_day * kDay;
  // The floor carries into the neighbouring day both ways: 17:00 UTC at +480 gives 90000 s, one
  // day on, while 01:00 UTC at -300 gives -14400 s, one day back.
  const int64_t desktop_day = utc_day + floor_div(60 * local + second_of_day, kDay);

  WorldTimeView view;
  for (const WorldCity& c : config.cities) {
    const bool dst = c.dstRule && dst_in_force(*c.dstRule, c.stdOffsetMins, now);
    const int64_t offset = static_cast<int64_t>(c.stdOffsetMins) + (dst ? 60 : 0);
    // Leaves room for the daylight hour; a standard offset within the validated -720 to 840 is
    // never changed by it.
    const int64_t clock_offset = std::clamp<int64_t>(offset, -840, 900);
    const int64_t city_time = now + clock_offset * 60;
    const int64_t city_day = floor_div(city_time, kDay);
    const int64_t sod = city_time - city_day * kDay;
    const CivilDate date = civil_from_days(city_day);
    const int64_t h = sod / 3600, m = sod / 60 % 60, s = sod % 60;

    // On the 12-hour clock, hours 0 and 12 both show as 12, and 13 becomes "01", still padded.
    const std::string hh = two_digits(config.hour24 ? h : (h % 12 == 0 ? 12 : h % 12));
    const std::string mm = two_digits(m), ss = two_digits(s);
    std::string time_text = hh + ":" + mm;
    if (config.showSeconds) time_text += ":" + ss;
    const std::string period = config.hour24 ? "" : (sod < 43'200 ? "AM" : "PM");

    const double r = static_cast<double>(h) + static_cast<double>(m) / 60.0 + static_cast<double>(s) / 3600.0;
    // Half-open: 06:00:00 is day with progress 0, 18:00:00 is already night. At 09:30 the progress
    // is 3.5 / 12, rounded to 0.292.
    const bool is_day = r >= 6.0 && r < 18.0;
    const double progress = is_day ? round_to(std::clamp((r - 6.0) / 12.0, 0.0, 1.0), 1000.0) : 0.0;

    view.cities.push_back(CityClockView{c.id, c.name, c.code, c.timezone, offset, c.stdOffsetMins, dst,
                                        round_to(static_cast<double>(offset - local) / 60.0, 100.0), c.lonDeg, hh,
                                        mm, ss, std::move(time_text), period,
                                        two_digits(date.month) + "/" + two_digits(date.day),
                                        city_day - desktop_day, is_day, progress});
  }
  view.style = config.style;
  view.hour24 = config.hour24;
  view.showSeconds = config.showSeconds;
  view.observedAt = now;
  view.localOffsetMins = local;
  return json::to_value(view);
}

// ---- settings ----------------------------------------------------------------------------

std::variant<WorldTimeConfig, server::ApiError> validate_world_time(const WorldTimeConfig& config) {
  // Checked first, which also bounds the pairwise id comparison below to 15 pairs.
  if (config.cities.empty() || config.cities.size() > 6) return bad("世界时间城市数量必须在 1 到 6 个之间");
  if (config.style != "cards" && config.style != "horizon" && config.style != "compact")
    return bad("世界时间样式必须是 cards、horizon 或 compact");
  for (size_t i = 0; i < config.cities.size(); ++i) {
    const WorldCity& c = config.cities[i];
    // The id is settled before the other fields, since the name message quotes it to point at the
    // city.
    if (c.id.empty() || c.id.size() > 32 || !std::all_of(c.id.begin(), c.id.end(), is_id_char))
      return bad("城市 ID 无效：" + c.id);
    for (size_t j = 0; j < i; ++j)
      if (config.cities[j].id == c.id) return bad("城市 ID 重复：" + c.id);
    // Trimming serves only the blank test; the name is returned as given, outer spaces included.
    // Its limit counts Unicode scalars, whereas the id, code and time zone limits count bytes.
    if (text::trim(c.name).empty() || text::scalar_count(c.name) > 32 || text::has_control(c.name))
      return bad("城市名称无效：" + c.id);
    if (c.code.empty() || c.code.size() > 6 || !std::all_of(c.code.begin(), c.code.end(), is_code_char))
      return bad("城市代码无效：" + c.code);
    if (text::trim(c.timezone).empty() || c.timezone.size() > 64 || text::has_control(c.timezone) ||
        has_zone_space(c.timezone))
      return bad("城市时区无效：" + c.timezone);
    if (c.stdOffsetMins < -720 || c.stdOffsetMins > 840)
      return bad("城市标准偏移超出范围（-720..=840）：" + std::to_string(c.stdOffsetMins));
    // The finite test is needed for NaN, which would pass the range comparison because every
    // ordering test on it is false.
    if (!std::isfinite(c.lonDeg) || std::fabs(c.lonDeg) > 180.0) return bad("城市经度无效：" + plain_decimal(c.lonDeg));
    if (c.dstRule && *c.dstRule != "us" && *c.dstRule != "eu" && *c.dstRule != "au" && *c.dstRule != "nz")
      return bad("不支持的夏令时规则：" + *c.dstRule);
  }
  return config;
}

// The offset and rule columns drive the clock; the zone name is only passed through to the view.
// The full list exceeds the six cities a configuration may hold, so it is a list to choose from,
// not a valid setting.
WorldCityCatalog world_city_catalog() {
  const std::optional<std::string_view> none;
  return WorldCityCatalog{{
      make_world_city("shanghai", "上海", "SHA", "Asia/Shanghai", 480, none, 121.5),
      make_world_city("beijing", "北京", "BJS", "Asia/Shanghai", 480, none, 116.4),
      make_world_city("hong-kong", "香港", "HKG", "Asia/Hong_Kong", 480, none, 114.2),
      make_world_city("taipei", "台北", "TPE", "Asia/Taipei", 480, none, 121.6),
      make_world_city("tokyo", "东京", "TYO", "Asia/Tokyo", 540, none, 139.7),
      make_world_city("seoul", "首尔", "SEL", "Asia/Seoul", 540, none, 127.0),
      make_world_city("singapore", "新加坡", "SIN", "Asia/Singapore", 480, none, 103.8),
      make_world_city("bangkok", "曼谷", "BKK", "Asia/Bangkok", 420, none, 100.5),
      make_world_city("jakarta", "雅加达", "JKT", "Asia/Jakarta", 420, none, 106.8),
      make_world_city("mumbai", "孟买", "BOM", "Asia/Kolkata", 330, none, 72.9),
      make_world_city("dubai", "迪拜", "DXB", "Asia/Dubai", 240, none, 55.3),
      make_world_city("moscow", "莫斯科", "MOW", "Europe/Moscow", 180, none, 37.6),
      make_world_city("berlin", "柏林", "BER", "Europe/Berlin", 60, "eu", 13.4),
      make_world_city("paris", "巴黎", "PAR", "Europe/Paris", 60, "eu", 2.4),
      make_world_city("zurich", "苏黎世", "ZRH", "Europe/Zurich", 60, "eu", 8.5),
      make_world_city("london", "伦敦", "LON", "Europe/London", 0, "eu", -0.1),
      make_world_city("reykjavik", "雷克雅未克", "REK", "Atlantic/Reykjavik", 0, none, -21.9),
      make_world_city("sao-paulo", "圣保罗", "SAO", "America/Sao_Paulo", -180, none, -46.6),
      make_world_city("new-york", "纽约", "NYC", "America/New_York", -300, "us", -74.0),
      make_world_city("toronto", "多伦多", "YTO", "America/Toronto", -300, "us", -79.4),
      make_world_city("chicago", "芝加哥", "CHI", "America/Chicago", -360, "us", -87.6),
      make_world_city("denver", "丹佛", "DEN", "America/Denver", -420, "us", -105.0),
      make_world_city("los-angeles", "洛杉矶", "LAX", "America/Los_Angeles", -480, "us", -118.2),
      make_world_city("sydney", "悉尼", "SYD", "Australia/Sydney", 600, "au", 151.2),
      make_world_city("auckland", "奥克兰", "AKL", "Pacific/Auckland", 720, "nz", 174.8),
  }};
}

int32_t desktop_offset_minutes(int64_t utc_ms) { return local_time(utc_ms).offset_minutes; }

json::Value world_time_view_now(const WorldTimeConfig& config) {
  // The clock is read once, so the view and the desktop offset refer to the same instant even when
  // the desktop's own offset is about to change.
  const int64_t now = now_ms();
  return world_time_view(config, now, desktop_offset_minutes(now));
}

std::string world_time_saved_body(const WorldTimeConfig& config, const json::Value& view) {
  return json::to_json(SavedWorldTime{true, config, view});
}

}  // namespace kv::weather

namespace kv::json {
template <>
struct RecordDef<kv::weather::WorldCityCatalog> {
  static constexpr std::string_view name = "WorldCityCatalog";
  static kv::weather::WorldCityCatalog init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("cities", &kv::weather::WorldCityCatalog::cities));
};
}  // namespace kv::json

// Matches the KV_JSON_DECLARE_CODEC line in the header; the view records are local to this source
// and have no such declaration.
KV_JSON_DEFINE_CODEC(kv::weather::WorldCityCatalog)
