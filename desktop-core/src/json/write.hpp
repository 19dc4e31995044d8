// Writing JSON text: the indented form of the state files (two spaces per level, one
// member or element per line, "[]" and "{}" when empty) and the compact form of the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kv::json {

// Shortest decimal text that reads back as the same double, always with a fraction or
// an exponent ("60.0", "0.8", "1e21", "1.5e-7"). Not defined for non-finite values.
std::string format_double(double d);
void append_double(std::string& out, double d);

// Appends s as a JSON string literal (quotes included).
void append_quoted(std::string& out, std::string_view s);

class Writer {
 public:
  enum class Style { Compact, Pretty };

  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void integer(int64_t i);
  void unsigned_integer(uint64_t u);
  // A non-finite double is written as null and remembered (see saw_non_finite).
  void number(double d);
  void string(std::string_view s);
  // A Value written whole.
  void value(const Value& v);
  // Pre-serialised JSON text of one value, spliced in as it is.
  void raw(std::string_view json_text);

  // Whether a non-finite double was met; the state writer refuses to save then.
  bool saw_non_finite() const { return saw_non_finite_; }

 private:
  void before_value();
  void newline_indent(size_t level);

  std::string& out_;
  Style style_;
  // One entry per open container: whether it has members yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  bool saw_non_finite_ = false;
};

// Convenience: a whole Value as text.
std::string to_string(const Value& v, Writer::Style style = Writer::Style::Compact);

}  // namespace kv::json
