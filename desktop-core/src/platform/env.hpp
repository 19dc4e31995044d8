// Settings read from the process environment: the service addresses (KORVANE_…_URL), the
// data directory and the other variables the program honours.
#pragma once

#include <optional>
#include <string>

namespace kv::platform {

// The variable's value as it is set (also when empty); nothing when it is not set.
std::optional<std::string> env_value(const char* name);

// The variable's value when it is set and not empty, else `fallback`.
std::string env_or(const char* name, std::string fallback);

// Sets the variable for this process and the programs it starts. Other threads may read
// the environment meanwhile only when the variable was already set (its entry is then
// replaced in place).
void set_env_value(const char* name, const std::string& value);

}  // namespace kv::platform
