// Every record persisted in "state.json", with its enumerations and default builders.
// The JSON forms (key tables, missing-key rules, array forms) live in records_json.cpp;
// the codecs declared at the end of this header read and write them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace kv {

// ---- to-dos -----------------------------------------------------------------------------
enum class TodoPriority : uint8_t { P1, P2, P3 };
enum class TodoSource : uint8_t { Local, Obsidian, Notion, AppleReminders };

struct TodoItem {
  std::string id;
  std::string title;
  bool done = false;
  TodoPriority priority = TodoPriority::P2;
  std::string tag;
  std::string note;
  TodoSource source = TodoSource::Local;
  int64_t updatedAt = 0;
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

// ---- deck -----------------------------------------------------------------------------------
enum class DeckIconSource : uint8_t { App, Preset };
enum class DeckActionType : uint8_t { OpenApp, OpenUrl, Shell, CodexMacro, Hotkey };

struct DeckSlot {
  std::string id;
  uint64_t index = 0;
  std::string label;
  std::string icon;
  DeckIconSource iconSource = DeckIconSource::App;
  DeckActionType actionType = DeckActionType::OpenApp;
  std::string target;
  std::optional<std::string> matchApp;
  friend bool operator==(const DeckSlot&, const DeckSlot&) = default;
};

struct DeckPage {
  std::string id;
  std::string name;
  uint64_t rows = 0;
  uint64_t cols = 0;
  std::vector<DeckSlot> slots;
  friend bool operator==(const DeckPage&, const DeckPage&) = default;
};

struct DeckState {
  uint64_t activePageIndex = 0;
  std::string iconVersion;
  std::vector<DeckPage> pages;
  friend bool operator==(const DeckState&, const DeckState&) = default;
};

// ---- paired devices -------------------------------------------------------------------------------
struct RelayBinding {
  std::string url;
  std::string roomId;
  std::string token;
  friend bool operator==(const RelayBinding&, const RelayBinding&) = default;
};

struct PairedDevice {
  std::string pairId;
  std::string deviceToken;
  std::string deviceName;
  std::optional<RelayBinding> relay;
  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// ---- layout ------------------------------------------------------------------------------------
enum class RecenterMode : uint8_t { Gravity, Full };

struct LayoutConfig {
  double fovYawMaxDeg = 60.0;
  double fovPitchMaxDeg = 30.0;
  double centerClearHalfYawDeg = 20.0;
  double centerClearPitchMinDeg = -10.0;
  double centerClearPitchMaxDeg = 12.0;
  double headGain = 1.0;
  uint8_t snapDeg = 4;
  bool dwellEnabled = false;
  uint64_t dwellMs = 850;
  RecenterMode recenterMode = RecenterMode::Gravity;
  bool centerClearBlank = false;
  friend bool operator==(const LayoutConfig&, const LayoutConfig&) = default;
};
LayoutConfig default_layout_config();

// ---- screens ---------------------------------------------------------------------------------
enum class ScreenSlot : uint8_t { Free, TopLeft, TopCenter, TopRight, MiddleLeft, MiddleRight, Bottom };
enum class ScreenKind : uint8_t { Todo, Codex, Deck, Status, Note, Custom };
enum class ScreenWidget : uint8_t { Cpu, Mem, Battery, Net };

struct Screen {
  std::string id;
  ScreenSlot slot = ScreenSlot::Free;
  ScreenKind kind = ScreenKind::Todo;
  std::optional<std::string> title;
  double yawDeg = 0.0;
  double pitchDeg = 0.0;
  double distanceM = 0.0;
  double widthM = 0.0;
  double heightM = 0.0;
  std::optional<uint64_t> deckPageIndex;
  std::optional<std::string> noteText;
  std::optional<std::string> customId;
  std::optional<std::vector<ScreenWidget>> widgets;
  // Exact comparison, doubles by value (so a NaN never equals itself).
  friend bool operator==(const Screen&, const Screen&) = default;
};

std::vector<ScreenWidget> all_screen_widgets();

// ---- older state form -------------------------------------------------------------------------
struct LegacyLayout {
  double centerClearHalfYawDeg = 20.0;
  double leftYawDeg = -32.0;
  double rightYawDeg = 32.0;
  double deckPitchDeg = -16.0;
  bool topRailEnabled = true;
  double topRailPitchDeg = 16.0;
  bool dwellEnabled = false;
  uint64_t dwellMs = 850;
  RecenterMode recenterMode = RecenterMode::Gravity;
};

struct LegacyState {
  std::vector<TodoItem> todos;
  DeckState deck;
  LegacyLayout layout;
  std::vector<PairedDevice> devices;
};

// ---- pomodoro ---------------------------------------------------------------------------------
enum class PomodoroPhase : uint8_t { Focus, ShortBreak, LongBreak };
enum class PomodoroStatus : uint8_t { Idle, Running, Paused };

struct PomodoroState {
  uint32_t focusMins = 25;
  uint32_t shortBreakMins = 5;
  uint32_t longBreakMins = 15;
  uint32_t cyclesBeforeLong = 4;
  std::string label = "深度专注";
  PomodoroPhase phase = PomodoroPhase::Focus;
  PomodoroStatus status = PomodoroStatus::Idle;
  uint64_t remainingSecs = 1500;
  std::optional<int64_t> endsAtMs;
  uint32_t completedCycles = 0;
  uint32_t cycleIndex = 1;
  int64_t updatedAt = 0;
  friend bool operator==(const PomodoroState&, const PomodoroState&) = default;
};
PomodoroState default_pomodoro_state(int64_t now_ms);
PomodoroState default_pomodoro_state();

// ---- countdowns and the retro clock --------------------------------------------------------------
enum class CountdownMode : uint8_t { Target, Timer };
enum class CountdownStatus : uint8_t { Idle, Running, Paused, Done };

struct CountdownItem {
  std::string id;
  std::string title;
  CountdownMode mode = CountdownMode::Target;
  std::optional<int64_t> targetAtMs;
  uint64_t durationSecs = 0;
  uint64_t remainingSecs = 0;
  std::optional<int64_t> endsAtMs;
  CountdownStatus status = CountdownStatus::Idle;
  friend bool operator==(const CountdownItem&, const CountdownItem&) = default;
};

struct CountdownConfig {
  std::string activeId = "cd-newyear";
  std::vector<CountdownItem> items;
  int64_t updatedAt = 0;
  friend bool operator==(const CountdownConfig&, const CountdownConfig&) = default;
};
// The default list, computed for the given instant in the process's local time zone.
CountdownConfig default_countdown_config(int64_t now_ms);
CountdownConfig default_countdown_config();

struct RetroClockConfig {
  std::string style = "hybrid";
  bool showSeconds = true;
  bool hour24 = true;
  std::string motion = "sweep";
  friend bool operator==(const RetroClockConfig&, const RetroClockConfig&) = default;
};
RetroClockConfig default_retro_clock_config();

// ---- weather -------------------------------------------------------------------------------------
struct City {
  std::string name;
  std::optional<std::string> admin1;
  std::optional<std::string> country;
  double latitude = 0.0;
  double longitude = 0.0;
  std::string timezone;
  friend bool operator==(const City&, const City&) = default;
};
City default_weather_city();

struct WeatherDisplayConfig {
  std::string style = "classic";
  std::string windowFrame = "casement";
  bool animate = true;
  std::optional<std::string> previewCondition;
  friend bool operator==(const WeatherDisplayConfig&, const WeatherDisplayConfig&) = default;
};
WeatherDisplayConfig default_weather_display_config();

// ---- world time --------------------------------------------------------------------------------------
struct WorldCity {
  std::string id;
  std::string name;
  std::string code;
  std::string timezone;
  int32_t stdOffsetMins = 0;
  std::optional<std::string> dstRule;
  double lonDeg = 0.0;
  friend bool operator==(const WorldCity&, const WorldCity&) = default;
};
WorldCity make_world_city(std::string_view id, std::string_view name, std::string_view code,
                          std::string_view timezone, int32_t std_offset_mins,
                          std::optional<std::string_view> dst_rule, double lon_deg);

struct WorldTimeConfig {
  std::vector<WorldCity> cities;
  std::string style = "cards";
  bool hour24 = true;
  bool showSeconds = false;
  friend bool operator==(const WorldTimeConfig&, const WorldTimeConfig&) = default;
};
WorldTimeConfig default_world_time_config();

// ---- news and stocks ----------------------------------------------------------------------------------
struct CustomNewsFeed {
  std::string name;
  std::string url;
  friend bool operator==(const CustomNewsFeed&, const CustomNewsFeed&) = default;
};

struct NewsConfig {
  std::vector<std::string> sources;
  std::vector<CustomNewsFeed> customFeeds;
  std::string mode = "marquee";
  std::string speed = "normal";
  uint32_t rotateSecs = 8;
  uint64_t maxItems = 20;
  friend bool operator==(const NewsConfig&, const NewsConfig&) = default;
};
NewsConfig default_news_config();
std::vector<std::string> default_stock_codes();

// ---- overhead sky ---------------------------------------------------------------------------------------
struct OverheadConfig {
  bool enabled = true;
  double minPitchDeg = 22.0;
  bool meteors = true;
  std::string meteorDensity = "normal";
  bool constellations = true;
  bool constellationLines = true;
  bool constellationLabels = true;
  bool ufo = true;
  std::string ufoBeamMode = "auto";
  std::string ufoAbductTarget = "cow";
  int64_t beamTriggerAt = 0;
  friend bool operator==(const OverheadConfig&, const OverheadConfig&) = default;
};
OverheadConfig default_overhead_config();

// ---- the whole state ----------------------------------------------------------------------------------
struct PersistentState {
  std::vector<TodoItem> todos;
  DeckState deck;
  LayoutConfig layout;
  std::vector<Screen> screens;
  std::vector<PairedDevice> devices;
  std::vector<std::string> hiddenCustom;
  City weatherCity;
  std::vector<std::string> stockCodes;
  PomodoroState pomodoro;
  CountdownConfig countdown;
  RetroClockConfig retroClock;
  NewsConfig newsConfig;
  WeatherDisplayConfig weatherDisplay;
  WorldTimeConfig worldTime;
  OverheadConfig overhead;
  friend bool operator==(const PersistentState&, const PersistentState&) = default;
};

}  // namespace kv

// ---- enumeration names ----------------------------------------------------------------------------------
namespace kv::json {
template <> struct EnumDef<TodoPriority> { static constexpr std::array<std::string_view, 3> names{"p1", "p2", "p3"}; };
template <> struct EnumDef<TodoSource> {
  static constexpr std::array<std::string_view, 4> names{"local", "obsidian", "notion", "apple_reminders"};
};
template <> struct EnumDef<DeckIconSource> { static constexpr std::array<std::string_view, 2> names{"app", "preset"}; };
template <> struct EnumDef<DeckActionType> {
  static constexpr std::array<std::string_view, 5> names{"open_app", "open_url", "shell", "codex_macro", "hotkey"};
};
template <> struct EnumDef<RecenterMode> { static constexpr std::array<std::string_view, 2> names{"gravity", "full"}; };
template <> struct EnumDef<ScreenSlot> {
  static constexpr std::array<std::string_view, 7> names{"free",        "top_left",     "top_center", "top_right",
                                                          "middle_left", "middle_right", "bottom"};
};
template <> struct EnumDef<ScreenKind> {
  static constexpr std::array<std::string_view, 6> names{"todo", "codex", "deck", "status", "note", "custom"};
};
template <> struct EnumDef<ScreenWidget> { static constexpr std::array<std::string_view, 4> names{"cpu", "mem", "battery", "net"}; };
template <> struct EnumDef<PomodoroPhase> {
  static constexpr std::array<std::string_view, 3> names{"focus", "short_break", "long_break"};
};
template <> struct EnumDef<PomodoroStatus> { static constexpr std::array<std::string_view, 3> names{"idle", "running", "paused"}; };
template <> struct EnumDef<CountdownMode> { static constexpr std::array<std::string_view, 2> names{"target", "timer"}; };
template <> struct EnumDef<CountdownStatus> {
  static constexpr std::array<std::string_view, 4> names{"idle", "running", "paused", "done"};
};
}  // namespace kv::json

KV_JSON_DECLARE_CODEC(kv::TodoItem);
KV_JSON_DECLARE_CODEC(kv::DeckSlot);
KV_JSON_DECLARE_CODEC(kv::DeckPage);
KV_JSON_DECLARE_CODEC(kv::DeckState);
KV_JSON_DECLARE_CODEC(kv::RelayBinding);
KV_JSON_DECLARE_CODEC(kv::PairedDevice);
KV_JSON_DECLARE_CODEC(kv::LayoutConfig);
KV_JSON_DECLARE_CODEC(kv::Screen);
KV_JSON_DECLARE_CODEC(kv::LegacyLayout);
KV_JSON_DECLARE_CODEC(kv::LegacyState);
KV_JSON_DECLARE_CODEC(kv::PomodoroState);
KV_JSON_DECLARE_CODEC(kv::CountdownItem);
KV_JSON_DECLARE_CODEC(kv::CountdownConfig);
KV_JSON_DECLARE_CODEC(kv::RetroClockConfig);
KV_JSON_DECLARE_CODEC(kv::City);
KV_JSON_DECLARE_CODEC(kv::WeatherDisplayConfig);
KV_JSON_DECLARE_CODEC(kv::WorldCity);
KV_JSON_DECLARE_CODEC(kv::WorldTimeConfig);
KV_JSON_DECLARE_CODEC(kv::CustomNewsFeed);
KV_JSON_DECLARE_CODEC(kv::NewsConfig);
KV_JSON_DECLARE_CODEC(kv::OverheadConfig);
KV_JSON_DECLARE_CODEC(kv::PersistentState);
