#include "custom/templates.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "json/unicode.hpp"

namespace kv::custom {
namespace {

constexpr std::string_view kUnknownFilterTail =
    "（round / fixed / percent / bytes / upper / truncate / countdown）";

struct FilterRule {
  std::string_view name;
  bool takes_argument;
  uint32_t min;
  uint32_t max;
};

constexpr std::array<FilterRule, 7> kFilters = {{
    {"round", false, 0, 0},
    {"fixed", true, 0, 6},
    {"percent", false, 0, 0},
    {"bytes", false, 0, 0},
    {"upper", false, 0, 0},
    {"truncate", true, 1, 200},
    {"countdown", false, 0, 0},
}};

const FilterRule* find_filter(std::string_view name) {
  for (const auto& f : kFilters)
    if (f.name == name) return &f;
  return nullptr;
}

bool is_segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Whether the path is one or more non-empty segments of [A-Za-z0-9_-] joined by ".".
bool is_valid_path(std::string_view path) {
  if (path.empty()) return false;
  size_t segment_len = 0;
  for (char c : path) {
    if (c == '.') {
      if (segment_len == 0) return false;
      segment_len = 0;
    } else if (is_segment_char(c)) {
      ++segment_len;
    } else {
      return false;
    }
  }
  return segment_len > 0;
}

// A decimal with an optional leading "+", read as an unsigned 32-bit integer.
std::optional<uint32_t> read_argument(std::string_view arg) {
  if (!arg.empty() && arg.front() == '+') arg.remove_prefix(1);
  if (arg.empty()) return std::nullopt;
  for (char c : arg)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
  if (ec != std::errc() || ptr != arg.data() + arg.size()) return std::nullopt;
  return value;
}

void check_filter(ValidationContext& ctx, std::string_view filter_text, std::string_view field_path) {
  filter_text = text::trim(filter_text);
  std::string_view name = filter_text;
  std::optional<std::string_view> arg;
  if (auto colon = filter_text.find(':'); colon != std::string_view::npos) {
    name = text::trim(filter_text.substr(0, colon));
    arg = text::trim(filter_text.substr(colon + 1));
  }
  const FilterRule* rule = find_filter(name);
  if (rule == nullptr) {
    push_validation_error(ctx, concat(field_path, "：未知过滤器「", name, "」", kUnknownFilterTail));
    return;
  }
  if (!arg) return;
  if (!rule->takes_argument) {
    push_validation_error(ctx, concat(field_path, "：过滤器 ", name, " 不接受参数"));
    return;
  }
  auto value = read_argument(*arg);
  if (!value || *value < rule->min || *value > rule->max) {
    push_validation_error(ctx, concat(field_path, "：过滤器 ", name, " 的参数需为 ",
                                      std::to_string(rule->min), " ~ ", std::to_string(rule->max),
                                      " 的整数"));
  }
}

}  // namespace

void push_validation_error(ValidationContext& ctx, std::string text) {
  if (ctx.errors.size() < kMaxValidationErrors) ctx.errors.push_back(std::move(text));
}

std::string short_decimal(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

void validate_binding(ValidationContext& ctx, std::string_view inner, std::string_view field_path,
                      bool allow_item) {
  std::string_view path_text = inner;
  std::optional<std::string_view> filters;
  if (auto bar = inner.find('|'); bar != std::string_view::npos) {
    path_text = inner.substr(0, bar);
    filters = inner.substr(bar + 1);
  }
  path_text = text::trim(path_text);
  if (!is_valid_path(path_text)) {
    push_validation_error(
        ctx, concat(field_path, "：绑定「", inner, "」的路径无效（只支持 a.b.0.c 形式）"));
    return;
  }
  std::string_view source = path_text.substr(0, path_text.find('.'));
  bool known = ctx.source_names.find(source) != ctx.source_names.end() ||
               (allow_item && source == "item");
  if (!known) {
    push_validation_error(ctx, concat(field_path, "：绑定引用了未声明的数据源「", source, "」"));
  }
  if (!filters) return;
  std::string_view rest = *filters;
  while (true) {
    auto bar = rest.find('|');
    check_filter(ctx, rest.substr(0, bar), field_path);
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
}

void validate_template_string(ValidationContext& ctx, const json::Value& value,
                              std::string_view node_path, std::string_view field,
                              bool single_binding, bool allow_item) {
  if (!value.is_string()) {
    push_validation_error(ctx, concat(node_path, ".", field, "：必须是字符串"));
    return;
  }
  const std::string& s = value.as_string();
  if (text::scalar_count(s) > kMaxTemplateChars) {
    push_validation_error(ctx, concat(node_path, ".", field, "：不能超过 ",
                                      std::to_string(kMaxTemplateChars), " 个字符"));
    return;
  }
  const std::string field_path = concat(node_path, ".", field);
  if (single_binding) {
    std::string_view t = text::trim(s);
    bool ok = t.size() >= 4 && t.substr(0, 2) == "{{" && t.substr(t.size() - 2) == "}}";
    std::string_view inner;
    if (ok) {
      inner = t.substr(2, t.size() - 4);
      ok = inner.find("{{") == std::string_view::npos && inner.find("}}") == std::string_view::npos;
    }
    if (!ok) {
      push_validation_error(ctx, concat(field_path, "：必须是单个绑定，如 {{source.path}}"));
      return;
    }
    validate_binding(ctx, inner, field_path, allow_item);
    return;
  }
  std::string_view rest = s;
  while (true) {
    auto open = rest.find("{{");
    if (open == std::string_view::npos) return;
    auto close = rest.find("}}", open + 2);
    if (close == std::string_view::npos) {
      push_validation_error(ctx, concat(field_path, "：「{{」缺少对应的「}}」"));
      return;
    }
    std::string_view inner = rest.substr(open + 2, close - open - 2);
    if (inner.find("{{") != std::string_view::npos) {
      push_validation_error(ctx, concat(field_path, "：绑定不能嵌套"));
      return;
    }
    validate_binding(ctx, inner, field_path, allow_item);
    rest.remove_prefix(close + 2);
  }
}

}  // namespace kv::custom
