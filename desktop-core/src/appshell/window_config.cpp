/*
 * Prepares what the main window opens with: the start script and the address of the first page.
 * The theme word becomes a ThemeChoice and then a fixed word again, so no free text reaches the
 * script. A route taken from the arguments by initial_route is meant to go on to main_url, which
 * checks it once more.
 */
#include "appshell/window_config.hpp"

#include "appshell/hash_route.hpp"
#include "appshell/startup_log.hpp"
#include "storage/prefs.hpp"

namespace kv::appshell {

ThemeChoice theme_choice(std::string_view theme) {
  if (theme == "light") return ThemeChoice::Light;
  if (theme == "dark") return ThemeChoice::Dark;
  return ThemeChoice::System;
}

std::string_view theme_script_value(ThemeChoice choice) {
  switch (choice) {
    case ThemeChoice::Light: return "light";
    case ThemeChoice::Dark: return "dark";
    case ThemeChoice::System: break;
  }
  return "system";
}

std::string script_locale(std::string_view locale) {
  // start_script puts this word between quotes unescaped, so an unsupported locale must not pass
  // through.
  return is_supported_locale(locale) ? std::string(locale) : std::string("system");
}

std::string start_script(ThemeChoice theme, std::string_view locale) {
  // Every inserted value is one of a few fixed words, so none needs escaping.
  std::string s = "document.documentElement.dataset.shell = '" + os_name() + "';";
  s += "window.__KORVANE_INITIAL_THEME__ = '" + std::string(theme_script_value(theme)) + "';";
  s += "window.__KORVANE_INITIAL_LOCALE__ = '" + script_locale(locale) + "';";
  // The final true registers the guard for the capture phase, ahead of handlers on the elements
  // themselves; closest also finds an editable ancestor.
  s += "window.addEventListener('contextmenu', (event) => {if (!event.target.closest('input, textarea, "
       "[contenteditable=\"true\"]')) event.preventDefault();}, true);";
  return s;
}

std::optional<std::string> initial_route(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (auto route = parse_handoff_route(a)) {
      if (is_valid_route(*route)) return route;
      // The first argument that parses as a link decides: with an invalid route, later arguments
      // are not tried.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string main_url(uint16_t port, const std::optional<std::string>& route) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (route && is_valid_route(*route)) url += *route;
  return url;
}

}  // namespace kv::appshell
