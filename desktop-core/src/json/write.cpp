/*
 * Serialises JSON values as text appended to a string, either compact or indented by two spaces
 * per level. Writer keeps a stack, has_items_, with one flag per open container telling whether a
 * comma is due, and after_key_, which marks that a member's value comes next. Values pass through
 * before_value, which settles separators before any text is added. Begin and end calls must pair
 * up, and inside an object each value must follow a key call.
 */
#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kv::json {

// d must be finite, because the parsing below relies on the 'e' of scientific notation;
// Writer::number filters out the other values first.
void append_double(std::string& out, double d) {
  // std::to_chars gives the shortest round-trip digits; lay them out the way the
  // state files always have: plain decimals for exponents in [-5, 16], else d.ddde±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so the '+' is skipped by hand.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  std::string digits;
  digits.reserve(20);
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // value = 0.digits * 10^kk
  const int length = static_cast<int>(digits.size());
  // kk is the position of the decimal point counted from the first digit: 1.5e+03 gives digits
  // "15" and kk 4.
  const int kk = exp10 + 1;
  if (neg) out.push_back('-');
  if (d == 0.0) {
    out += "0.0";
    return;
  }
  // Whole numbers are padded with zeros, so "15" with kk 4 becomes 1500.0. The ".0" keeps the text
  // recognisable as a float. 1e15 (kk 16) still lands here, 1e16 does not.
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: "125" with kk 2 becomes 12.5.
    out.append(digits, 0, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00012 has digits "12" and kk -3, hence three zeros after the point.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // kk - 1 restores the scientific exponent, without padding or plus sign: 1.5e-7.
    out += std::to_string(kk - 1);
  }
}

std::string format_double(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

void append_quoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = s.data();
  const char* const end = run + s.size();
  // run marks the first byte not yet copied, so plain stretches are appended in one go. The
  // unsigned comparison matters: UTF-8 bytes from 0x80 up must not look like control characters,
  // and they pass through unchanged.
  for (const char* p = run; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

void Writer::newline_indent(size_t level) {
  out_.push_back('\n');
  out_.append(level * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the comma and indentation for this member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent(has_items_.size());
}

void Writer::begin_object() {
  before_value();
  // The new flag is pushed after before_value, so the comma is decided by the parent's flag, not
  // by the new container's.
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::end_object() {
  bool had = has_items_.back();
  // Popping first puts the closing brace at the parent's indentation. An empty object skips the
  // line break and stays {}.
  has_items_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(has_items_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(has_items_.size());
  out_.push_back(']');
}

// Needs an open object, as has_items_.back() is read without a check.
void Writer::key(std::string_view k) {
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent(has_items_.size());
  append_quoted(out_, k);
  out_.push_back(':');
  if (style_ == Style::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(int64_t i) {
  before_value();
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::number(double d) {
  before_value();
  // JSON has no NaN or infinity; null takes their place and the flag records that a number was
  // lost.
  if (!std::isfinite(d)) {
    saw_non_finite_ = true;
    out_ += "null";
    return;
  }
  append_double(out_, d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

// The text is copied as it stands, so it must be one complete JSON value; indentation is not
// applied inside it.
void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null(); break;
    case Kind::Bool: boolean(v.as_bool()); break;
    case Kind::Int: integer(v.as_int()); break;
    case Kind::UInt: unsigned_integer(v.as_uint()); break;
    case Kind::Float: number(v.as_float()); break;
    case Kind::String: string(v.as_string()); break;
    case Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      // Members go out in stored order and repeated keys are all written. Recursion goes as deep
      // as the nesting of the value.
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string to_string(const Value& v, Writer::Style style) {
  std::string out;
  Writer w(out, style);
  w.value(v);
  return out;
}

}  // namespace kv::json
