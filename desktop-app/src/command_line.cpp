/*
 * Builds the version, usage and help texts and hands them back as strings; nothing here prints or
 * reads an environment variable. The help therefore shows built-in defaults, not the values in
 * force, and it opens with the same version line that is returned on its own.
 */
#include "command_line.hpp"

#include <algorithm>

#include "headless.hpp"
#include "link/relay.hpp"
#include "news/feed.hpp"
#include "ota/ota_state.hpp"
#include "stocks/quotes.hpp"
#include "weather/forecast.hpp"

namespace kv::app {

// KORVANE_VERSION has to expand to a string literal, because it is joined to the name by literal
// concatenation.
std::string version_line() { return "Korvane Panel " KORVANE_VERSION; }

// The help text spells out this synopsis again, so a changed argument has to be edited in both.
std::string statusline_tee_usage() { return "用法：korvane-panel --statusline-tee CAPTURE [PREVIOUS]"; }

std::string usage_text() {
  std::string out = version_line() + "：智能眼镜的桌面中枢\n\n";
  out += "用法：\n";
  out += "  korvane-panel [--headless] [korvane://路由]\n";
  out += "      有图形显示环境时打开窗口和托盘图标；同一用户只运行一个窗口，再次启动只把参数交给它。\n";
  out += "      没有显示环境或带 --headless 时只运行本地服务器，按 Ctrl+C 停止。\n";
  out += "  korvane-panel --statusline-tee CAPTURE [PREVIOUS]\n";
  out += "      Claude Code 状态栏命令的捕获模式：把状态 JSON 的额度部分存入 CAPTURE，再把输入交给 PREVIOUS 命令。\n";
  out += "  korvane-panel --help       显示本说明\n";
  out += "  korvane-panel --version    显示版本\n\n";
  out += "设置（启动时读取的环境变量）：\n";
  struct Setting {
    const char* name;
    std::string text;
  };
  // URL and port defaults come from the constants in the included headers and follow them; the
  // paths are plain text and must be kept in step by hand.
  const Setting settings[] = {
      {"KORVANE_PORT", "监听端口（默认 " + std::to_string(kDefaultPort) + "）"},
      {"KORVANE_DATA_DIR", "数据目录（默认 $XDG_CONFIG_HOME/Korvane，未设置时为 ~/.config/Korvane）"},
      {"KORVANE_WEATHER_URL", "天气预报服务（默认 " + std::string(weather::kDefaultForecastBase) + "）"},
      {"KORVANE_GEOCODING_URL", "地点搜索服务（默认 " + std::string(weather::kDefaultGeocodingBase) + "）"},
      {"KORVANE_V2EX_URL", "V2EX 热门话题（默认 " + std::string(news::kDefaultV2exUrl) + "）"},
      {"KORVANE_HN_URL", "Hacker News 首页（默认 " + std::string(news::kDefaultHnUrl) + "）"},
      {"KORVANE_AIHOT_URL", "AIHOT（默认 " + std::string(news::kDefaultAihotUrl) + "）"},
      {"KORVANE_QUOTES_URL", "股票行情（默认 " + std::string(stocks::kDefaultQuotesUrl) + "）"},
      {"KORVANE_RELAY_URL", "中继服务（默认 " + std::string(relay::kDefaultRelayBase) + "，\"off\" 关闭）"},
      {"KORVANE_OTA_URL", "更新清单（默认 " + std::string(ota::kBuiltinManifestUrl) + "）"},
      {"KORVANE_SECRET_KEY_FILE", "保护已存密钥的密钥文件（默认 $XDG_CONFIG_HOME/korvane-keys/secret.key）"},
      {"CODEX_HOME", "Codex CLI 会话日志所在的目录（默认 ~/.codex）"},
  };
  for (const auto& s : settings) {
    std::string name = s.name;
    // Pads to 26 columns but keeps at least two spaces: a 12-character name gets 14, a
    // 25-character one would get 2 and push its text one column right. Counting bytes works
    // because the names are ASCII.
    name.resize(std::max<size_t>(name.size() + 2, 26), ' ');
    out += "  " + name + s.text + "\n";
  }
  return out;
}

}  // namespace kv::app
