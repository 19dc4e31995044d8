// The rules for texts that come from outside the program: version texts, plain folder
// names and relative file paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv::ota {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  bool prerelease = false;
};

std::optional<Version> read_version(std::string_view text);
// "{label} 字段包含非法字符：{value}" unless the value is a plain folder name.
Status validate_field_segment(std::string_view value, std::string_view label);
// Checks a relative path from outside; gives its plain parts in order or the message.
Result<std::vector<std::string>> validate_relative_path(std::string_view path);

}  // namespace kv::ota
