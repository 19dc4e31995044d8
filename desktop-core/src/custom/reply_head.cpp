#include "custom/reply_head.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace kv::custom {

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  for (unsigned char c : *content_type)
    if ((c < 32 || c > 126) && c != '\t') return false;
  std::string_view v = content_type->substr(0, content_type->find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string t(v);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t == "application/json" || t.ends_with("+json");
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace kv::custom
