/*
 * Turns the state file into a usable PersistentState and back. load_state creates a missing file,
 * migrates a document without "screens", or reads the current form and passes it through
 * normalise_loaded_state. Whichever path changes something ends in save_state, which serialises
 * the complete text first and only then replaces the file. Migration keeps the old bytes before
 * that replacement, and a failure at any step returns an error instead of a partial state.
 */
#include "storage/state_file.hpp"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/clock.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "storage/defaults.hpp"
#include "storage/fitting.hpp"

namespace kv {

namespace fs = std::filesystem;

Result<std::string> serialize_state(const PersistentState& state) {
  std::string text;
  text.reserve(16384);
  json::Writer w(text, json::Writer::Style::Pretty);
  json::write(w, state);
  // The writer notes such values while writing, so the check comes after the whole state is
  // written. The text is then dropped, and save_state returns before it touches the existing file.
  if (w.saw_non_finite()) return Error("状态中含有非有限数值（NaN 或无穷大），拒绝写入");
  text.push_back('\n');
  return text;
}

Status save_state(const fs::path& path, const PersistentState& state) {
  auto text = serialize_state(state);
  if (!text) return std::move(text).error();
  platform::ReplaceOptions opts;
  // Owner read and write only; the text contains device and relay tokens.
  opts.file_mode = 0600;
  if (auto s = platform::atomic_replace(path, *text, opts); !s) return Error("无法写入 " + path.string(), s.error());
  return Status();
}

void clamp_deck_page_indices(std::vector<Screen>& screens, const DeckState& deck) {
  // An empty deck needs its own case, since 0 - 1 would wrap to a huge unsigned index. With 3
  // pages last is 2: an index of 7 becomes 2, and a missing one becomes 0.
  const uint64_t last = deck.pages.empty() ? 0 : deck.pages.size() - 1;
  for (Screen& s : screens) {
    if (s.kind != ScreenKind::Deck) continue;
    s.deckPageIndex = s.deckPageIndex ? std::min(*s.deckPageIndex, last) : 0;
  }
}

PersistentState migrate_legacy_state(const LegacyState& legacy) {
  PersistentState st;
  st.todos = legacy.todos;
  st.deck = legacy.deck;
  st.devices = legacy.devices;
  LayoutConfig layout = default_layout_config();
  const double h = legacy.layout.centerClearHalfYawDeg;
  // The old angle may be negative or out of range: -45 becomes 45, 200 becomes 170, and NaN or
  // infinity becomes 0.
  layout.centerClearHalfYawDeg = std::isfinite(h) ? std::min(std::fabs(h), 170.0) : 0.0;
  layout.dwellEnabled = legacy.layout.dwellEnabled;
  layout.dwellMs = legacy.layout.dwellMs;
  layout.recenterMode = legacy.layout.recenterMode;
  st.layout = layout;
  // Needs st.layout already assigned, because the screens are derived from both the old and the
  // new layout.
  st.screens = screens_from_legacy_layout(legacy.layout, st.layout);
  st.hiddenCustom.clear();
  st.weatherCity = default_weather_city();
  st.stockCodes = default_stock_codes();
  st.pomodoro = default_pomodoro_state();
  st.countdown = default_countdown_config();
  st.retroClock = default_retro_clock_config();
  st.newsConfig = default_news_config();
  st.weatherDisplay = default_weather_display_config();
  st.worldTime = default_world_time_config();
  st.overhead = default_overhead_config();
  clamp_deck_page_indices(st.screens, st.deck);
  return st;
}

namespace {

// Whether a screen, as read, overlaps the centre clear zone (with the load-time tolerance).
bool overlaps_clear_zone_loosely(const Screen& s, double H, double pmin, double pmax) {
  // Edges that merely touch do not count. With H = 20, a screen at yaw 30 and 10 degrees of half
  // width has its near edge at 20, which is not below 19.999.
  const double hw = half_width_deg(s.widthM, s.distanceM);
  const double hh = half_height_deg(s.heightM, s.distanceM);
  return s.yawDeg - hw < H - 0.001 && s.yawDeg + hw > -(H - 0.001) && s.pitchDeg - hh < pmax - 0.001 &&
         s.pitchDeg + hh > pmin + 0.001;
}

// Whether the parsed document lacks members that the current form has.
bool lacks_current_members(const json::Value& doc) {
  // Looks at the parsed document because, once read into records, a defaulted member can no longer
  // be told from a stored one.
  const json::Value* layout = doc.find("layout");
  if (!layout || !layout->is_object() || !layout->find("fovYawMaxDeg") || !layout->find("fovPitchMaxDeg"))
    return true;
  const json::Value* screens = doc.find("screens");
  if (screens && screens->is_array()) {
    for (const auto& s : screens->as_array()) {
      if (!s.is_object()) return true;
      const json::Value* slot = s.find("slot");
      if (!slot || slot->is_null()) return true;
    }
  }
  return false;
}

}  // namespace

bool normalise_loaded_state(PersistentState& st) {
  bool changed = false;
  LayoutConfig& l = st.layout;
  // The finite test is needed since NaN compares false with both bounds and would pass as in
  // range.
  if (!std::isfinite(l.fovYawMaxDeg) || l.fovYawMaxDeg < 20.0 || l.fovYawMaxDeg > 170.0) {
    l.fovYawMaxDeg = 60.0;
    changed = true;
  }
  if (!std::isfinite(l.fovPitchMaxDeg) || l.fovPitchMaxDeg < 8.0 || l.fovPitchMaxDeg > 60.0) {
    l.fovPitchMaxDeg = 30.0;
    changed = true;
  } else if (l.fovPitchMaxDeg < 30.0 && !st.screens.empty() && l.centerClearHalfYawDeg > 0.0 &&
             l.centerClearPitchMinDeg < l.centerClearPitchMaxDeg) {
    for (const Screen& s : st.screens) {
      if (overlaps_clear_zone_loosely(s, l.centerClearHalfYawDeg, l.centerClearPitchMinDeg,
                                      l.centerClearPitchMaxDeg)) {
        l.fovPitchMaxDeg = 30.0;
        changed = true;
        break;
      }
    }
  }
  // Keeps the first 24 screens in stored order and drops the rest before any fitting.
  if (st.screens.size() > 24) {
    st.screens.resize(24);
    changed = true;
  }
  for (Screen& s : st.screens) {
    // Comparing with a copy catches whatever fitting alters, so an already fitting screen causes
    // no rewrite.
    const Screen before = s;
    if (s.kind == ScreenKind::Status && !s.widgets) s.widgets = all_screen_widgets();
    fit_screen_to_layout(s, l);
    if (!(s == before)) changed = true;
  }
  const std::vector<Screen> before = st.screens;
  clamp_deck_page_indices(st.screens, st.deck);
  if (!(st.screens == before)) changed = true;
  return changed;
}

std::string utc_stamp(int64_t utc_ms) {
  // Rounding down keeps times before 1970 right: -1 ms gives second -1, day -1 and remainder
  // 86399, hence 19691231T235959Z.
  const int64_t secs = floor_div(utc_ms, 1000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t rem = secs - days * 86400;
  const CivilDate date = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02dT%02lld%02lld%02lldZ", static_cast<long long>(date.year), date.month,
                date.day, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

namespace {

constexpr std::string_view kLegacyCopy = "state.json.legacy";

// Keeps the text a migration is about to replace, never overwriting an earlier copy.
Status keep_replaced_text(const fs::path& data_dir, const std::string& bytes, int64_t now_utc_ms) {
  // Three outcomes: an error, true when the copy was created, and false when the name is already
  // taken.
  auto first = platform::create_new_file(data_dir / kLegacyCopy, bytes);
  if (!first) return std::move(first).error();
  if (*first) return Status();
  // Text that one of the copies already holds is not kept twice.
  std::error_code ec;
  // If listing fails, the search just ends and a stamped copy is made, at worst a duplicate.
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != kLegacyCopy && name.rfind(std::string(kLegacyCopy) + "-", 0) != 0) continue;
    auto kept = platform::read_file(it->path());
    // Covers a migration whose save failed after the copy was kept: the next load brings the same
    // bytes again.
    if (kept.status == platform::ReadStatus::Ok && kept.bytes == bytes) return Status();
  }
  const std::string stamped = std::string(kLegacyCopy) + "-" + utc_stamp(now_utc_ms);
  for (int n = 1; n <= 10000; ++n) {
    const std::string name = n == 1 ? stamped : stamped + "-" + std::to_string(n);
    auto made = platform::create_new_file(data_dir / name, bytes);
    if (!made) return std::move(made).error();
    if (*made) return Status();
  }
  return Error("too many copies of the replaced state file exist");
}

}  // namespace

Result<LoadedState> load_state(const fs::path& data_dir) { return load_state(data_dir, now_ms()); }

Result<LoadedState> load_state(const fs::path& data_dir, int64_t now_utc_ms) {
  if (auto s = platform::create_dirs(data_dir, 0700); !s) return Error("无法创建 " + data_dir.string(), s.error());
  const fs::path path = data_dir / "state.json";
  const std::string shown = path.string();

  auto file = platform::read_file(path);
  if (file.status == platform::ReadStatus::NotFound) {
    PersistentState st = default_persistent_state();
    if (auto s = save_state(path, st); !s) return std::move(s).error();
    return LoadedState{path, std::move(st)};
  }
  if (file.status == platform::ReadStatus::Failed) {
    // A file that opened but could not be read is unreadable, like one that does not parse;
    // one that would not open (a folder in its place, no permission, a loop of links) is
    // named with the system's reason.
    if (file.opened) return Error("无法读取 " + shown, Error(file.error));
    return Error("无法打开 " + shown, Error(file.error));
  }

  auto doc = json::parse(file.bytes, json::ParseOptions{json::DuplicateKeys::Fold});
  if (!doc) return Error("无法读取 " + shown, std::move(doc).error());

  // The missing "screens" key is what marks the older form.
  if (!doc->is_object() || !doc->find("screens")) {
    auto legacy = json::read_value<LegacyState>(*doc, json::Mode::State);
    if (!legacy) return Error("无法迁移 " + shown, std::move(legacy).error());
    // Keep the older document before it is rewritten in the current form.
    if (auto s = keep_replaced_text(data_dir, file.bytes, now_utc_ms); !s) return std::move(s).error();
    PersistentState st = migrate_legacy_state(*legacy);
    if (auto s = save_state(path, st); !s) return std::move(s).error();
    return LoadedState{path, std::move(st)};
  }

  // Missing members and repaired values are tracked separately, since filling in a default is not
  // a change normalise_loaded_state can see.
  const bool rewrite = lacks_current_members(*doc);
  auto read = json::read_value<PersistentState>(*doc, json::Mode::State);
  if (!read) return Error("无法读取 " + shown, std::move(read).error());
  PersistentState st = std::move(read).value();
  const bool changed = normalise_loaded_state(st);
  if (rewrite || changed) {
    if (auto s = save_state(path, st); !s) return std::move(s).error();
  }
  return LoadedState{path, std::move(st)};
}

}  // namespace kv
