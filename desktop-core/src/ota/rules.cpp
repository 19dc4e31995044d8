#include "ota/rules.hpp"

#include "json/unicode.hpp"

namespace kv::ota {

std::optional<Version> read_version(std::string_view text) {
  text = text::trim(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.prerelease = true;
    text = text.substr(0, dash);
  }
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t end = text.find('.');
    std::string_view num = text.substr(0, end);
    if (num.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : num) {
      if (c < '0' || c > '9') return std::nullopt;
      if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n))
        return std::nullopt;
    }
    *parts[i] = n;
    if (i < 2) {
      if (end == std::string_view::npos) return std::nullopt;
      text = text.substr(end + 1);
    } else if (end != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return v;
}

Status validate_field_segment(std::string_view value, std::string_view label) {
  auto fail = [&] { return Error(std::string(label) + " 字段包含非法字符：" + std::string(value)); };
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty() || trimmed.size() != value.size()) return fail();
  if (value == "." || value == "..") return fail();
  if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos) return fail();
  if (value.find("..") != std::string_view::npos) return fail();
  if (text::has_control(value)) return fail();
  return {};
}

Result<std::vector<std::string>> validate_relative_path(std::string_view p) {
  const std::string whole(p);
  if (p.empty()) return Error("路径不能为空");
  if (p.find('\0') != std::string_view::npos) return Error("路径包含非法空字符");
  if (p.find('\\') != std::string_view::npos) return Error("路径不能包含反斜杠：" + whole);
  if (p.front() == '/') return Error("不允许绝对路径：" + whole);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    parts.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (auto part : parts)
    if (part.empty()) return Error("路径包含空段：" + whole);
  if (p.size() >= 2 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':')
    return Error("路径包含非法跳转或前缀：" + whole);
  std::vector<std::string> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    if ((parts[i] == "." && i == 0) || parts[i] == "..") return Error("路径包含非法跳转或前缀：" + whole);
    if (parts[i] == ".") continue;
    names.emplace_back(parts[i]);
  }
  if (names.empty()) return Error("路径无效：" + whole);
  return names;
}

}  // namespace kv::ota
