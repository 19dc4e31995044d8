// The parsed JSON value of the record engine. Objects keep their members in document
// order; whether repeated keys are kept or folded is chosen when parsing. Numbers keep
// their kind: a non-negative integer is unsigned, a negative one signed, everything
// written with a fraction or an exponent (or too large for 64 bits) is a float.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kv::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  Value(int64_t i) {        // NOLINT
    if (i >= 0) v_ = static_cast<uint64_t>(i); else v_ = i;
  }
  Value(int i) : Value(static_cast<int64_t>(i)) {}  // NOLINT
  Value(uint64_t u) : v_(u) {}                      // NOLINT
  Value(double d) : v_(d) {}                        // NOLINT
  Value(std::string s) : v_(std::move(s)) {}        // NOLINT
  Value(const char* s) : v_(std::string(s)) {}      // NOLINT
  Value(Array a) : v_(std::move(a)) {}              // NOLINT
  Value(Object o) : v_(std::move(o)) {}             // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const {
    auto k = kind();
    return k == Kind::Int || k == Kind::UInt || k == Kind::Float;
  }
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // Any number as a double.
  double as_double() const {
    switch (kind()) {
      case Kind::Int: return static_cast<double>(as_int());
      case Kind::UInt: return static_cast<double>(as_uint());
      case Kind::Float: return as_float();
      default: return 0.0;
    }
  }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // First member with this key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& m : as_object())
      if (m.first == key) return &m.second;
    return nullptr;
  }
  // Number of members with this key.
  size_t count(std::string_view key) const {
    size_t n = 0;
    if (is_object())
      for (const auto& m : as_object())
        if (m.first == key) ++n;
    return n;
  }

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// Builders for hand-made values.
inline Value make_object(std::initializer_list<Member> members) { return Value(Object(members)); }

}  // namespace kv::json
