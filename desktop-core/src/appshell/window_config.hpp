// What the main window starts with: its address, the theme and locale from the
// preferences, the background colours and the script run at the start of every page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::appshell {

enum class ThemeChoice { Light, Dark, System };

// "light" and "dark" are fixed; anything else (compared exactly) follows the system.
ThemeChoice theme_choice(std::string_view theme);
// The theme word of the start script: "light", "dark" or "system".
std::string_view theme_script_value(ThemeChoice choice);
// The locale as given when it is supported, else "system".
std::string script_locale(std::string_view locale);

struct Rgba {
  uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
inline constexpr Rgba kDarkBackground{0x1e, 0x1e, 0x20, 0xff};
inline constexpr Rgba kLightBackground{0xf2, 0xf2, 0xf6, 0xff};
inline constexpr Rgba background_colour(bool dark) { return dark ? kDarkBackground : kLightBackground; }

// The shell flag, the initial theme and locale, and the context-menu guard.
std::string start_script(ThemeChoice theme, std::string_view locale);

// The first argument that is a korvane:// link with a valid route.
std::optional<std::string> initial_route(const std::vector<std::string>& args);
// "http://127.0.0.1:{port}/" with the route appended when it is valid.
std::string main_url(uint16_t port, const std::optional<std::string>& route);

}  // namespace kv::appshell
