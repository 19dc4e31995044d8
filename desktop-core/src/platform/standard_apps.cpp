/*
 * Lowercases the target and compares it with fixed names, by prefix for settings pages and as a
 * whole otherwise.
 */
#include "platform/standard_apps.hpp"

#include "base/ascii.hpp"

namespace kv::platform {

namespace {

}  // namespace

std::optional<StandardApp> standard_app_for(std::string_view target) {
  std::string name = ascii_lowered(target);
  if (name.starts_with("ms-settings:")) return StandardApp::Settings;
  if (name == "calendar") return StandardApp::Calendar;
  if (name == "reminders") return StandardApp::TaskList;
  // Comes after the names that are not programs: "Calc.exe" becomes "calc" and matches, while
  // "calendar.exe" gives nothing.
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name == "explorer") return StandardApp::FileManager;
  if (name == "msedge") return StandardApp::WebBrowser;
  if (name == "wt") return StandardApp::Terminal;
  if (name == "notepad") return StandardApp::TextEditor;
  if (name == "calc") return StandardApp::Calculator;
  if (name == "taskmgr") return StandardApp::SystemMonitor;
  return std::nullopt;
}

}  // namespace kv::platform
