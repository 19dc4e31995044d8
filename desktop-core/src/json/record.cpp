/*
 * Builds the error texts of the record readers and resolves enumeration names to indexes. Each
 * error helper formats its message and hands it to fail, which stores it in the caller's ReadCtx
 * and returns false, so a reader can return the helper's result directly. The message then travels
 * up in ctx.error while the false result stops each caller. Scalars are quoted with their content,
 * arrays and objects only by shape.
 */
#include "json/record.hpp"

#include <charconv>
#include <cmath>

namespace kv::json {
namespace {

// A double as the error texts show it: plain decimal digits, with ".0" when whole.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation can be long: 1e300 takes 301 digits and the tiniest doubles need over 320
  // characters, which 400 bytes still hold.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Shortest fixed output drops the fraction of a whole number, so 2.0 arrives as "2" and leaves
  // as "2.0", distinct from an integer.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  // Unsigned bytes keep UTF-8 bytes from 0x80 up out of the control range, so they are copied
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 16) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case Kind::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case Kind::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case Kind::Float: return "floating point `" + float_text(v.as_float()) + "`";
    case Kind::String: return "string " + debug_string(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Replaces any message already in ctx.
bool fail(ReadCtx& ctx, std::string message) {
  ctx.error = std::move(message);
  return false;
}

bool invalid_type(ReadCtx& ctx, const Value& got, std::string_view expected) {
  return fail(ctx, "invalid type: " + describe(got) + ", expected " + std::string(expected));
}

bool invalid_value(ReadCtx& ctx, std::string_view got, std::string_view expected) {
  return fail(ctx, "invalid value: " + std::string(got) + ", expected " + std::string(expected));
}

bool invalid_length(ReadCtx& ctx, size_t len, std::string_view expected) {
  return fail(ctx, "invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}

bool missing_field(ReadCtx& ctx, std::string_view key) {
  return fail(ctx, "missing field `" + std::string(key) + "`");
}

bool duplicate_field(ReadCtx& ctx, std::string_view key) {
  return fail(ctx, "duplicate field `" + std::string(key) + "`");
}

bool unknown_variant(ReadCtx& ctx, std::string_view got, std::span<const std::string_view> names) {
  std::string msg = "unknown variant `" + std::string(got) + "`, ";
  if (names.empty()) {
    msg += "there are no variants";
  } else if (names.size() == 1) {
    msg += "expected `" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    msg += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    msg += "expected one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(names[i]) + "`";
    }
  }
  return fail(ctx, std::move(msg));
}

// Accepts "name" or {"name": null}. On false, out may already hold an index, because the name is
// looked up before its value is checked; use it only on true.
bool read_enum_index(const Value& v, std::span<const std::string_view> names, size_t& out, ReadCtx& ctx) {
  auto lookup = [&](std::string_view name) -> bool {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = i;
        return true;
      }
    }
    return unknown_variant(ctx, name, names);
  };
  if (v.is_string()) return lookup(v.as_string());
  if (v.is_object()) {
    const Object& o = v.as_object();
    // The size counts repeated keys, so a name given twice in an unfolded object is refused too.
    if (o.size() != 1) return invalid_value(ctx, "map", "map with a single key");
    if (!lookup(o[0].first)) return false;
    if (!o[0].second.is_null()) return invalid_type(ctx, o[0].second, "unit");
    return true;
  }
  return invalid_type(ctx, v, "string or map");
}

}  // namespace kv::json
