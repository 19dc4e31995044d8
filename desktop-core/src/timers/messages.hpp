// The glasses' messages of the timers: "pomodoro.action" and "countdown.action".
#pragma once

#include <optional>
#include <string>

namespace kv::timers {

struct PomodoroActionMsg {
  std::string action;
};
struct CountdownActionMsg {
  std::string action;
  std::optional<std::string> id;
};

}  // namespace kv::timers
