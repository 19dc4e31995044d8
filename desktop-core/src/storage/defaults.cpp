#include "storage/defaults.hpp"

#include "base/clock.hpp"
#include "base/localtime.hpp"
#include "storage/fitting.hpp"

namespace kv {

LayoutConfig default_layout_config() { return LayoutConfig{}; }

std::vector<ScreenWidget> all_screen_widgets() {
  return {ScreenWidget::Cpu, ScreenWidget::Mem, ScreenWidget::Battery, ScreenWidget::Net};
}

PomodoroState default_pomodoro_state(int64_t now) {
  PomodoroState p;
  p.updatedAt = now;
  return p;
}
PomodoroState default_pomodoro_state() { return default_pomodoro_state(now_ms()); }

CountdownConfig default_countdown_config(int64_t now) {
  CountdownConfig c;
  c.updatedAt = now;
  const int year = local_time(now).year;
  CountdownItem newyear;
  newyear.id = "cd-newyear";
  newyear.title = std::to_string(year + 1) + " 元旦";
  newyear.mode = CountdownMode::Target;
  newyear.targetAtMs = local_to_utc_ms(year + 1, 1, 1, 0, 0, 0).value_or(sat_add(now, 2'592'000'000));
  newyear.status = CountdownStatus::Running;
  CountdownItem quick;
  quick.id = "cd-quick";
  quick.title = "快速计时 15 分钟";
  quick.mode = CountdownMode::Timer;
  quick.durationSecs = 900;
  quick.remainingSecs = 900;
  quick.status = CountdownStatus::Idle;
  c.items = {std::move(newyear), std::move(quick)};
  return c;
}
CountdownConfig default_countdown_config() { return default_countdown_config(now_ms()); }

RetroClockConfig default_retro_clock_config() { return RetroClockConfig{}; }

City default_weather_city() { return City{"上海", "上海市", "中国", 31.22222, 121.45806, "Asia/Shanghai"}; }

WeatherDisplayConfig default_weather_display_config() { return WeatherDisplayConfig{}; }

WorldCity make_world_city(std::string_view id, std::string_view name, std::string_view code,
                          std::string_view timezone, int32_t std_offset_mins,
                          std::optional<std::string_view> dst_rule, double lon_deg) {
  WorldCity c;
  c.id = id;
  c.name = name;
  c.code = code;
  c.timezone = timezone;
  c.stdOffsetMins = std_offset_mins;
  if (dst_rule) c.dstRule = std::string(*dst_rule);
  c.lonDeg = lon_deg;
  return c;
}

WorldTimeConfig default_world_time_config() {
  WorldTimeConfig w;
  w.cities = {
      make_world_city("shanghai", "上海", "SHA", "Asia/Shanghai", 480, std::nullopt, 121.5),
      make_world_city("tokyo", "东京", "TYO", "Asia/Tokyo", 540, std::nullopt, 139.7),
      make_world_city("london", "伦敦", "LON", "Europe/London", 0, "eu", -0.1),
      make_world_city("new-york", "纽约", "NYC", "America/New_York", -300, "us", -74.0),
  };
  return w;
}

NewsConfig default_news_config() {
  NewsConfig n;
  n.sources = {"aihot", "hn", "v2ex"};
  return n;
}

std::vector<std::string> default_stock_codes() { return {"sh000001", "hkHSI", "usAAPL", "usNVDA"}; }

OverheadConfig default_overhead_config() { return OverheadConfig{}; }

LegacyLayout default_legacy_layout() { return LegacyLayout{}; }

std::vector<Screen> screens_from_legacy_layout(const LegacyLayout& legacy, const LayoutConfig& layout) {
  auto make = [](const char* id, ScreenKind kind, double yaw, double pitch, double d, double w, double h) {
    Screen s;
    s.id = id;
    s.kind = kind;
    s.yawDeg = yaw;
    s.pitchDeg = pitch;
    s.distanceM = d;
    s.widthM = w;
    s.heightM = h;
    return s;
  };
  std::vector<Screen> screens;
  screens.push_back(make("scr-todo", ScreenKind::Todo, legacy.leftYawDeg, 0.0, 2.15, 0.88, 0.63));
  screens.push_back(make("scr-codex", ScreenKind::Codex, legacy.rightYawDeg, 0.0, 2.15, 0.88, 0.63));
  Screen deck = make("scr-deck", ScreenKind::Deck, 0.0, legacy.deckPitchDeg, 1.9, 0.604, 0.382);
  deck.deckPageIndex = 0;
  screens.push_back(std::move(deck));
  if (legacy.topRailEnabled)
    screens.push_back(make("scr-status", ScreenKind::Status, 0.0, legacy.topRailPitchDeg, 2.2, 0.9, 0.16));
  for (Screen& s : screens) {
    if (s.kind == ScreenKind::Status && !s.widgets) s.widgets = all_screen_widgets();
    fit_screen_to_layout(s, layout);
  }
  return screens;
}

namespace {

TodoItem sample_todo(const char* id, const char* title, TodoPriority p, const char* tag, const char* note) {
  TodoItem t;
  t.id = id;
  t.title = title;
  t.done = false;
  t.priority = p;
  t.tag = tag;
  t.note = note;
  t.source = TodoSource::Local;
  t.updatedAt = now_ms();
  return t;
}

DeckSlot slot(int n, uint64_t index, const char* label, const char* icon, DeckIconSource src, DeckActionType action,
              const char* target) {
  DeckSlot s;
  s.id = "slot-" + std::to_string(n);
  s.index = index;
  s.label = label;
  s.icon = icon;
  s.iconSource = src;
  s.actionType = action;
  s.target = target;
  if (action == DeckActionType::OpenApp) s.matchApp = s.target;
  return s;
}

}  // namespace

PersistentState default_persistent_state(int64_t now) {
  using A = DeckActionType;
  constexpr auto P = DeckIconSource::Preset;
  constexpr auto App = DeckIconSource::App;
  PersistentState st;
  st.todos = {
      sample_todo("todo-1", "完成科瓦恩 M0 联调", TodoPriority::P1, "DEV", "验证左右下三区投影"),
      sample_todo("todo-2", "整理眼镜交互测试记录", TodoPriority::P2, "QA", "补充配对与回中体验"),
      sample_todo("todo-3", "复核桌面工作舱快捷键", TodoPriority::P2, "OPS", "核对默认的应用与命令"),
      sample_todo("todo-4", "准备周会演示材料", TodoPriority::P3, "周会", "记录已完成的功能和后续计划"),
  };

  DeckPage dev{"page-dev", "开发", 2, 4, {}};
  dev.slots = {
      slot(0, 0, "文件资源管理器", "finder", P, A::OpenApp, "explorer"),
      slot(1, 1, "Edge", "globe", P, A::OpenApp, "msedge"),
      slot(2, 2, "终端", "terminal", P, A::OpenApp, "wt"),
      slot(3, 3, "记事本", "notes", P, A::OpenApp, "notepad"),
      slot(4, 4, "计算器", "bolt", P, A::OpenApp, "calc"),
      slot(5, 5, "设置", "window", P, A::OpenUrl, "ms-settings:"),
      slot(6, 6, "VS Code", "cursor", P, A::OpenApp, "code"),
      slot(7, 7, "任务管理器", "sync", P, A::OpenApp, "taskmgr"),
  };
  DeckPage eff{"page-efficiency", "效率与AI", 2, 4, {}};
  eff.slots = {
      slot(8, 0, "项目文档", "globe", P, A::OpenUrl, "https://docs.korvane.example/glasses"),
      slot(9, 1, "检查目录", "terminal", P, A::Shell, "pwd"),
      slot(10, 2, "编写工作摘要", "codex", P, A::CodexMacro, "请根据当前工作区的 Git 状态整理简短工作摘要。"),
      slot(11, 3, "日历", "calendar", App, A::OpenApp, "Calendar"),
      slot(12, 4, "待办", "todo", App, A::OpenApp, "Reminders"),
      slot(13, 5, "Codex 文档", "globe", P, A::OpenUrl, "https://docs.korvane.example/codex-cli"),
      slot(14, 6, "查看分支", "sync", P, A::Shell, "git status --short --branch"),
      slot(15, 7, "梳理下一步", "bolt", P, A::CodexMacro, "请阅读当前项目的 README 并列出三项后续工作。"),
  };
  st.deck.activePageIndex = 0;
  st.deck.iconVersion = "";
  st.deck.pages = {std::move(dev), std::move(eff)};

  st.layout = default_layout_config();
  st.screens = screens_from_legacy_layout(default_legacy_layout(), st.layout);
  st.weatherCity = default_weather_city();
  st.stockCodes = default_stock_codes();
  st.pomodoro = default_pomodoro_state(now);
  st.countdown = default_countdown_config(now);
  st.retroClock = default_retro_clock_config();
  st.newsConfig = default_news_config();
  st.weatherDisplay = default_weather_display_config();
  st.worldTime = default_world_time_config();
  st.overhead = default_overhead_config();
  return st;
}

PersistentState default_persistent_state() { return default_persistent_state(now_ms()); }

}  // namespace kv
