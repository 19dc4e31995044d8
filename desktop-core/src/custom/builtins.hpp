// The screen packages that ship with the program, one for every live section of the
// hub, stored as package texts (CR LF line breaks, two-space indentation).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "custom/package.hpp"

namespace kv::custom {

struct BuiltinScreenPackage {
  std::string id;
  std::string text;
};

// The 19 built-in packages, in the order in which they are stored and read.
const std::vector<BuiltinScreenPackage>& builtin_screen_packages();

// Parses each text in order; the first that fails gives "内置屏幕包 <id> 无效：<errors>"
// with its error texts joined by "；".
Result<std::vector<ScreenPackage>> parse_builtin_screen_packages(
    std::span<const BuiltinScreenPackage> builtins);

}  // namespace kv::custom
