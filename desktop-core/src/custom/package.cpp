/*
 * Turns the text of a screen package, or a JSON value already read, into a filled ScreenPackage or
 * a list of error texts. Text passes the size, UTF-8 and JSON checks first, and a fault there ends
 * the work with a single error. The field checks after that share one ValidationContext: each adds
 * its errors and the next one still runs, so the user sees several faults at once. The sources are
 * checked before the node tree, because that step puts their names into the context the tree check
 * receives. A package is handed out only when the context holds no error.
 */
#include "custom/package.hpp"

#include <algorithm>
#include <array>

#include "base/outside_url.hpp"
#include "custom/nodes.hpp"
#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "server/source_views.hpp"

namespace kv::custom {
namespace {

// Shared by the reader's options and describe_json_error, which counts brackets against it; with
// two different values the place named for a nesting fault would be wrong.
constexpr size_t kMaxJsonDepth = 128;
constexpr size_t kMaxTags = 6;
constexpr size_t kMaxTagChars = 16;
constexpr size_t kMaxSourceNameBytes = 24;

constexpr std::array<std::string_view, 10> kTopLevelKeys = {
    "format", "id", "name", "author", "version", "description", "tags", "size", "sources", "root",
};

// The last member with this key: a repeated key counts with its last value.
const json::Value* member(const json::Value& obj, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& m : obj.as_object())
    if (m.first == key) found = &m.second;
  return found;
}

PackageResult single_error(std::string text) {
  PackageResult r;
  r.errors.push_back(std::move(text));
  return r;
}

std::string size_error(size_t bytes) {
  return concat("屏幕包大小 ", std::to_string(bytes), " 字节，超过上限 64 KB");
}

// Two faults of the reader come without a place: the first container past its depth
// cap and a number too large for a double. Find that bracket or number (outside
// strings) and name its place the way the reader does for the other faults.
std::string describe_json_error(std::string_view text, const std::string& message) {
  // The overflowing number is the text between the quotes: "number overflow parsing '1e999'"
  // yields 1e999.
  constexpr std::string_view kOverflow = "number overflow parsing '";
  const bool too_deep = message == "recursion limit exceeded";
  std::string_view number;
  if (message.starts_with(kOverflow) && message.back() == '\'') {
    number = std::string_view(message).substr(kOverflow.size(), message.size() - kOverflow.size() - 1);
  }
  if (!too_deep && number.empty()) return message;
  auto at = [&](size_t line, size_t column, std::string_view what) {
    return concat("parse error at line ", std::to_string(line), ", column ", std::to_string(column), ": ", what);
  };
  auto is_number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  // Lines and columns count from 1, and a column counts bytes, so a Chinese character of three
  // bytes ahead of the fault moves it by three.
  size_t depth = 0, line = 1, line_start = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      continue;
    }
    if (in_string) {
      // A backslash covers exactly one following character. In "a\"[" the inner quote therefore
      // does not end the string, and the bracket is not counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    const size_t column = i - line_start + 1;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The count goes up before the comparison: 128 open containers pass, and the bracket that
      // opens the 129th is reported. The increment stands first in the condition so that it also
      // runs for an overflow fault.
      if (++depth > kMaxJsonDepth && too_deep) {
        return at(line, column, concat("nesting deeper than ", std::to_string(kMaxJsonDepth), " levels"));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // The whole run of number characters is compared, so a search for 1e999 does not stop at
      // 11e999 or at 1e9999.
      size_t end = i;
      while (end < text.size() && is_number_char(text[end])) ++end;
      if (!number.empty() && text.substr(i, end - i) == number) return at(line, column, message);
      i = end - 1;
    }
  }
  return message;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-'; }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_digit); }

// A non-empty run of digits without a leading zero ("0" itself is fine).
bool is_plain_number(std::string_view s) {
  return !s.empty() && all_digits(s) && (s.size() == 1 || s.front() != '0');
}

// Calls `part` on every "."-separated part; true when all of them pass.
template <class F>
bool every_dot_part(std::string_view s, F part) {
  // A text without a dot is one part, and empty parts are passed on too: "1..2" gives "1", then ""
  // and then "2", as long as each call returns true.
  while (true) {
    auto dot = s.find('.');
    if (!part(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool is_valid_id(std::string_view id) {
  return id.size() >= 3 && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-';
         });
}

bool is_valid_source_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxSourceNameBytes || name == "item") return false;
  if (!is_ascii_letter(name.front()) && name.front() != '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

bool is_allowed_header(std::string_view name) {
  return ascii_iequals(name, "accept") || ascii_iequals(name, "user-agent") ||
         ascii_iequals(name, "authorization");
}

void check_tags(ValidationContext& ctx, const json::Value& root, ScreenPackage& pkg) {
  const json::Value* tags = member(root, "tags");
  if (tags == nullptr) return;
  if (!tags->is_array()) {
    push_validation_error(ctx, "tags 必须是字符串数组");
    return;
  }
  const auto& arr = tags->as_array();
  if (arr.size() > kMaxTags) push_validation_error(ctx, concat("tags 最多 ", std::to_string(kMaxTags), " 个"));
  for (const auto& tag : arr) {
    // The trim serves only the blank test; the tag is stored as written. The length is in Unicode
    // scalars, so 16 Chinese characters pass although they take 48 bytes.
    if (!tag.is_string() || text::trim(tag.as_string()).empty() ||
        text::scalar_count(tag.as_string()) > kMaxTagChars) {
      push_validation_error(ctx, "每个 tag 必须是 1~16 个字符的字符串");
      continue;
    }
    pkg.tags.push_back(tag.as_string());
  }
}

void check_size(ValidationContext& ctx, const json::Value& root, ScreenPackage& pkg) {
  const json::Value* size = member(root, "size");
  if (size == nullptr || !size->is_object()) {
    push_validation_error(ctx, "缺少 size（{ widthM, heightM }）");
    return;
  }
  for (const auto& [key, value] : size->as_object()) {
    if (key != "widthM" && key != "heightM")
      push_validation_error(ctx, concat("size 中有未知字段「", key, "」"));
  }
  pkg.width_m = validate_number_range(ctx, *size, "widthM", 0.2, 2.0);
  pkg.height_m = validate_number_range(ctx, *size, "heightM", 0.1, 1.5);
}

void check_http_source(ValidationContext& ctx, const std::string& name, const json::Value& source,
                       DataSource& out) {
  for (const auto& [key, value] : source.as_object()) {
    if (key != "type" && key != "url" && key != "headers" && key != "intervalSecs")
      push_validation_error(ctx, concat("数据源「", name, "」有未知字段「", key, "」"));
  }
  const json::Value* url = member(source, "url");
  if (url != nullptr && url->is_string()) out.url = url->as_string();
  if (!check_http_url(out.url)) {
    push_validation_error(ctx, concat("数据源「", name,
                                      "」的 url 无效：只允许 https://，或 http://127.0.0.1 / http://localhost"));
  }
  const json::Value* interval = member(source, "intervalSecs");
  // Only the UInt kind is taken over, so a negative or fractional number cannot reach the unsigned
  // field.
  if (interval != nullptr && interval->kind() == json::Kind::UInt) out.interval_secs = interval->as_uint();
  // The kind is tested as well as the range, because a refused kind leaves interval_secs at 0.
  // Both ends are included: 60 and 86400 pass, 59 does not.
  if (interval == nullptr || interval->kind() != json::Kind::UInt ||
      out.interval_secs < kMinIntervalSecs || out.interval_secs > kMaxIntervalSecs) {
    push_validation_error(ctx, concat("数据源「", name, "」的 intervalSecs 需为 ",
                                      std::to_string(kMinIntervalSecs), " ~ ",
                                      std::to_string(kMaxIntervalSecs), " 的整数"));
  }
  const json::Value* headers = member(source, "headers");
  if (headers == nullptr) return;
  if (!headers->is_object()) {
    push_validation_error(ctx, concat("数据源「", name, "」的 headers 必须是对象"));
    return;
  }
  for (const auto& [header, value] : headers->as_object()) {
    if (!is_allowed_header(header)) {
      push_validation_error(ctx, concat("数据源「", name, "」的请求头「", header,
                                        "」不被允许（只允许 Accept、User-Agent、Authorization）"));
      continue;
    }
    // The limit is in bytes. A line break inside the value would end the header line of an
    // HTTP/1.1 request early, so a value with control characters is refused, not stripped.
    if (!value.is_string() || value.as_string().size() > kMaxHeaderValueBytes ||
        text::has_control(value.as_string())) {
      push_validation_error(ctx, concat("数据源「", name, "」的请求头「", header,
                                        "」必须是不含换行的字符串（≤ 1024 字节）"));
      continue;
    }
    out.headers.emplace_back(header, value.as_string());
  }
}

// "无效（system / todos / … / http）": every type of the table, in their places.
std::string type_refusal_tail(const server::SourceViews& kinds) {
  std::string tail = "无效（";
  const std::vector<std::string> types = kinds.types();
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) tail += " / ";
    tail += types[i];
  }
  return tail + "）";
}

void check_sources(ValidationContext& ctx, const json::Value& root, ScreenPackage& pkg,
                   const server::SourceViews& kinds) {
  const json::Value* sources = member(root, "sources");
  if (sources == nullptr) return;
  if (!sources->is_object()) {
    push_validation_error(ctx, "sources 必须是对象");
    return;
  }
  const auto& members = sources->as_object();
  if (members.size() > kMaxPackageSources) {
    push_validation_error(ctx, concat("数据源最多 ", std::to_string(kMaxPackageSources), " 个，当前 ",
                                      std::to_string(members.size()), " 个"));
  }
  for (const auto& [name, source] : members) {
    if (!is_valid_source_name(name)) {
      push_validation_error(
          ctx, concat("数据源名「", name, "」无效：需以字母开头，只含字母、数字或 _（最多 24 位，不能叫 item）"));
    }
    // Recorded before the source itself is checked, and also when its name was refused, so the
    // tree check is given every name the package wrote and not just the good ones.
    ctx.source_names.insert(name);
    if (!source.is_object()) {
      push_validation_error(ctx, concat("数据源「", name, "」必须是对象"));
      continue;
    }
    const json::Value* type = member(source, "type");
    std::string_view type_text = (type != nullptr && type->is_string()) ? std::string_view(type->as_string())
                                                                        : std::string_view();
    // The lookup comes before the http branch, so "http" too has to be in the table. An absent or
    // non-string type arrives here as an empty text.
    if (kinds.find(type_text) == nullptr) {
      push_validation_error(ctx, concat("数据源「", name, "」的类型「", type_text, "」", type_refusal_tail(kinds)));
      continue;
    }
    DataSource out;
    out.name = name;
    out.type = std::string(type_text);
    if (out.is_http()) {
      check_http_source(ctx, name, source, out);
    } else {
      for (const auto& [key, value] : source.as_object()) {
        if (key != "type") push_validation_error(ctx, concat("数据源「", name, "」有未知字段「", key, "」"));
      }
    }
    pkg.sources.push_back(std::move(out));
  }
}

}  // namespace

std::string PackageResult::joined_errors(std::string_view separator) const {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(errors[i]);
  }
  return out;
}

bool is_semantic_version(std::string_view version) {
  std::string_view rest = version;
  std::optional<std::string_view> build, pre;
  // The build part has to come off first, since it may contain a '-'. Looking for the dash first
  // would split "1.0.0+a-b" into "1.0.0+a" and "b", and a valid version would be refused.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  int parts = 0;
  bool core_ok = every_dot_part(rest, [&](std::string_view p) {
    ++parts;
    return is_plain_number(p);
  });
  // The walk stops at the first bad part, so `parts` is complete only when core_ok is true. "1.0"
  // passes part by part but counts 2 and fails here.
  if (!core_ok || parts != 3) return false;
  auto identifier = [](std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), is_identifier_char);
  };
  // The leading-zero rule applies only to identifiers made of digits alone: "1.0.0-01" is refused
  // and "1.0.0-0a" passes. Build identifiers are free of it, so "1.0.0+01" passes. A trailing dash
  // leaves one empty part, which `identifier` refuses.
  if (pre && !every_dot_part(*pre, [&](std::string_view p) {
        return identifier(p) && (!all_digits(p) || is_plain_number(p));
      })) {
    return false;
  }
  if (build && !every_dot_part(*build, identifier)) return false;
  return true;
}

// Adds at most one error per call, since the tests form a chain. A returned text is not a pass: it
// also comes back after a blank, length or control character error, so that the caller can still
// run its own format check. Only ctx.errors tells whether the field was good.
std::optional<std::string> validate_text_field(ValidationContext& ctx, const json::Value& object,
                                               std::string_view key, bool required,
                                               size_t max_chars) {
  const json::Value* value = object.is_object() ? member(object, key) : nullptr;
  if (value == nullptr) {
    if (required) push_validation_error(ctx, concat("缺少 ", key));
    return std::nullopt;
  }
  if (!value->is_string()) {
    push_validation_error(ctx, concat(key, " 必须是字符串"));
    return std::nullopt;
  }
  const std::string& s = value->as_string();
  if (required && text::trim(s).empty()) {
    push_validation_error(ctx, concat(key, " 不能为空"));
  } else if (text::scalar_count(s) > max_chars) {
    push_validation_error(ctx, concat(key, " 不能超过 ", std::to_string(max_chars), " 个字符"));
  } else if (text::has_control(s)) {
    push_validation_error(ctx, concat(key, " 不能包含控制字符"));
  }
  return s;
}

double validate_number_range(ValidationContext& ctx, const json::Value& size, std::string_view key,
                             double min, double max) {
  const json::Value* value = size.is_object() ? member(size, key) : nullptr;
  if (value != nullptr && value->is_number()) {
    double d = value->as_double();
    // Both ends are valid, so a width of exactly 0.2 or 2.0 passes. A missing field, a non-number
    // and a number out of range all fall through to the same error.
    if (d >= min && d <= max) return d;
  }
  push_validation_error(ctx, concat("size.", key, " 需在 ", short_decimal(min), " ~ ", short_decimal(max),
                                    " 米之间"));
  return 0;
}

PackageResult parse_screen_package(std::string_view text, const server::SourceViews& kinds) {
  // The size comes first so that the later steps never work on more than 64 KB of text. 65536
  // bytes pass, 65537 do not.
  if (text.size() > kMaxPackageBytes) return single_error(size_error(text.size()));
  if (!text::is_valid_utf8(text)) return single_error("屏幕包不是有效的 UTF-8 文本");
  json::ParseOptions options;
  // Folding leaves one member per key, so the loops that list unknown fields or count the sources
  // do not meet the same name twice.
  options.duplicates = json::DuplicateKeys::Fold;
  options.max_depth = kMaxJsonDepth;
  auto parsed = json::parse(text, options);
  if (!parsed) {
    return single_error(concat("屏幕包不是有效的 JSON：", describe_json_error(text, parsed.error().message)));
  }
  return validate_screen_package(std::move(parsed).value(), kinds);
}

std::variant<json::Value, std::string> read_package_json(std::string_view text) {
  if (text.size() > kMaxPackageBytes) return size_error(text.size());
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::Fold;
  options.max_depth = kMaxJsonDepth;
  auto parsed = json::parse(text, options);
  if (!parsed) return concat("屏幕包不是有效的 JSON：", describe_json_error(text, parsed.error().message));
  return std::move(parsed).value();
}

PackageResult validate_screen_package(json::Value value, const server::SourceViews& kinds) {
  // Measured again on the compact form, because the value may not have come through
  // parse_screen_package, and the size of its text is not known here.
  const size_t compact_bytes = json::to_string(value).size();
  if (compact_bytes > kMaxPackageBytes) return single_error(size_error(compact_bytes));
  if (!value.is_object()) return single_error("屏幕包必须是 JSON 对象");

  ValidationContext ctx;
  ScreenPackage pkg;
  for (const auto& [key, v] : value.as_object()) {
    if (std::find(kTopLevelKeys.begin(), kTopLevelKeys.end(), key) == kTopLevelKeys.end())
      push_validation_error(ctx, concat("未知字段「", key, "」"));
  }
  const json::Value* format = member(value, "format");
  if (format == nullptr || !format->is_string() || format->as_string() != kScreenPackageFormat)
    push_validation_error(ctx, concat("format 必须是「", kScreenPackageFormat, "」"));

  if (auto id = validate_text_field(ctx, value, "id", true, 40)) {
    if (!is_valid_id(*id))
      push_validation_error(ctx, concat("id「", *id, "」无效：只能使用 3~40 位小写字母、数字或 -"));
    pkg.id = std::move(*id);
  }
  if (auto name = validate_text_field(ctx, value, "name", true, 24)) pkg.name = std::move(*name);
  if (auto author = validate_text_field(ctx, value, "author", true, 40)) pkg.author = std::move(*author);
  if (auto version = validate_text_field(ctx, value, "version", true, 64)) {
    // An empty version has had its own error already. One made of spaces is not empty and gets
    // both texts.
    if (!version->empty() && !is_semantic_version(*version))
      push_validation_error(ctx, concat("version「", *version, "」不是有效的语义化版本（如 1.0.0）"));
    pkg.version = std::move(*version);
  }
  if (auto description = validate_text_field(ctx, value, "description", false, 120))
    pkg.description = std::move(*description);
  check_tags(ctx, value, pkg);
  check_size(ctx, value, pkg);
  check_sources(ctx, value, pkg, kinds);
  if (const json::Value* root = member(value, "root")) validate_screen_node(ctx, *root, "root", 1);
  else push_validation_error(ctx, "缺少 root 节点");

  // pkg may be half filled at this point, with zeros or refused texts in it, so it is dropped and
  // only the errors leave.
  if (!ctx.errors.empty()) {
    PackageResult r;
    r.errors = std::move(ctx.errors);
    return r;
  }
  // Moved last, because the checks above read from `value`. The other fields of pkg hold copies
  // and stay valid after the move.
  pkg.document = std::move(value);
  PackageResult r;
  r.package = std::move(pkg);
  return r;
}

}  // namespace kv::custom
