// Small readers for server messages in tests: parse a text, pick members by key.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kvtest {

// The parsed text; a failed parse is a test failure and gives null.
kv::json::Value parse(const std::string& text);
// The member's string, or "" when it is missing or not a string.
std::string str(const kv::json::Value& v, std::string_view key);
// The member, or null when it is missing.
const kv::json::Value& at(const kv::json::Value& v, std::string_view key);

// The same readers for tests that must stop at the first surprise: they throw, naming the
// text or the missing key, instead of going on with null.
namespace strict {
kv::json::Value parse(const std::string& text);
const kv::json::Value& at(const kv::json::Value& v, std::string_view key);
}  // namespace strict

}  // namespace kvtest
