// The record engine: one generic reader and writer driven by a per-record field table.
//
// A record R declares `RecordDef<R>` with its name, an `init()` that gives the values of
// keys that may be missing, and a tuple of fields in table order. Each field names its
// key, its member, what a missing key means in the object form, whether the array form
// may leave it off, whether null stands for its default, and whether an absent optional
// is left out when written. Values of every type go through `Codec<T>`.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <variant>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace kv::json {

// State: a parsed document whose repeated keys were folded. Request: text from outside,
// in which a record key given twice is refused with "duplicate field `x`".
enum class Mode : uint8_t { State, Request };

struct ReadCtx {
  Mode mode = Mode::State;
  std::string error;
};

// ---- error texts -------------------------------------------------------------------

// The value as the error texts show it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
bool fail(ReadCtx& ctx, std::string message);
bool invalid_type(ReadCtx& ctx, const Value& got, std::string_view expected);
bool invalid_value(ReadCtx& ctx, std::string_view got, std::string_view expected);
bool invalid_length(ReadCtx& ctx, size_t len, std::string_view expected);
bool missing_field(ReadCtx& ctx, std::string_view key);
bool duplicate_field(ReadCtx& ctx, std::string_view key);
bool unknown_variant(ReadCtx& ctx, std::string_view got, std::span<const std::string_view> names);

// ---- codecs --------------------------------------------------------------------------

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(const Value& v, std::string& out, ReadCtx& ctx) {
    if (!v.is_string()) return invalid_type(ctx, v, "a string");
    out = v.as_string();
    return true;
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<bool> {
  static bool read(const Value& v, bool& out, ReadCtx& ctx) {
    if (!v.is_bool()) return invalid_type(ctx, v, "a boolean");
    out = v.as_bool();
    return true;
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<double> {
  static bool read(const Value& v, double& out, ReadCtx& ctx) {
    if (!v.is_number()) return invalid_type(ctx, v, "f64");
    out = v.as_double();
    return true;
  }
  static void write(Writer& w, double d) { w.number(d); }
};

// Name of an integer type as the error texts give it.
template <class I>
constexpr std::string_view int_type_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else return "i64";
}

// Integers: a JSON number written without fraction or exponent, inside the type's range.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool read(const Value& v, I& out, ReadCtx& ctx) {
    constexpr auto name = int_type_name<I>();
    if (v.kind() == Kind::UInt) {
      uint64_t u = v.as_uint();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return invalid_value(ctx, "integer `" + std::to_string(u) + "`", name);
      out = static_cast<I>(u);
      return true;
    }
    if (v.kind() == Kind::Int) {
      int64_t i = v.as_int();
      if constexpr (std::is_unsigned_v<I>) {
        return invalid_value(ctx, "integer `" + std::to_string(i) + "`", name);
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<I>::min()))
          return invalid_value(ctx, "integer `" + std::to_string(i) + "`", name);
        out = static_cast<I>(i);
        return true;
      }
    }
    return invalid_type(ctx, v, name);
  }
  static void write(Writer& w, I i) {
    if constexpr (std::is_unsigned_v<I>) w.unsigned_integer(i);
    else w.integer(i);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Value& v, std::optional<T>& out, ReadCtx& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T t{};
    if (!Codec<T>::read(v, t, ctx)) return false;
    out = std::move(t);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) Codec<T>::write(w, *o);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const Value& v, std::vector<T>& out, ReadCtx& ctx) {
    if (!v.is_array()) return invalid_type(ctx, v, "a sequence");
    std::vector<T> items;
    items.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      T t{};
      if (!Codec<T>::read(e, t, ctx)) return false;
      items.push_back(std::move(t));
    }
    out = std::move(items);
    return true;
  }
  static void write(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& t : items) Codec<T>::write(w, t);
    w.end_array();
  }
};

// A set, written as an array in its order.
template <class T>
struct Codec<std::set<T>> {
  static void write(Writer& w, const std::set<T>& items) {
    w.begin_array();
    for (const auto& t : items) Codec<T>::write(w, t);
    w.end_array();
  }
};

// An object whose keys are data (not a record's fields), written in key order. Reading
// keeps the last of a repeated key.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(const Value& v, std::map<std::string, T>& out, ReadCtx& ctx) {
    if (!v.is_object()) return invalid_type(ctx, v, "a map");
    std::map<std::string, T> items;
    for (const auto& [key, e] : v.as_object()) {
      T t{};
      if (!Codec<T>::read(e, t, ctx)) return false;
      items.insert_or_assign(key, std::move(t));
    }
    out = std::move(items);
    return true;
  }
  static void write(Writer& w, const std::map<std::string, T>& items) {
    w.begin_object();
    for (const auto& [key, t] : items) {
      w.key(key);
      Codec<T>::write(w, t);
    }
    w.end_object();
  }
};

// An object whose keys are data, kept in the order given (repeated keys included).
template <class T>
using Entries = std::vector<std::pair<std::string, T>>;

template <class T>
struct Codec<std::vector<std::pair<std::string, T>>> {
  static bool read(const Value& v, Entries<T>& out, ReadCtx& ctx) {
    if (!v.is_object()) return invalid_type(ctx, v, "a map");
    Entries<T> items;
    items.reserve(v.as_object().size());
    for (const auto& [key, e] : v.as_object()) {
      T t{};
      if (!Codec<T>::read(e, t, ctx)) return false;
      items.emplace_back(key, std::move(t));
    }
    out = std::move(items);
    return true;
  }
  static void write(Writer& w, const Entries<T>& items) {
    w.begin_object();
    for (const auto& [key, t] : items) {
      w.key(key);
      Codec<T>::write(w, t);
    }
    w.end_object();
  }
};

// A value borrowed for writing: null when there is none.
template <class T>
struct Codec<const T*> {
  static void write(Writer& w, const T* p) {
    if (p) Codec<T>::write(w, *p);
    else w.null();
  }
};

// A generic JSON value taken as it is.
template <>
struct Codec<Value> {
  static bool read(const Value& v, Value& out, ReadCtx&) {
    out = v;
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// JSON text of one value, written earlier by this writer and spliced in as it is (for
// parts that are kept serialised between answers). The text must outlive the writing.
struct RawJson {
  std::string_view text;
};

template <>
struct Codec<RawJson> {
  static void write(Writer& w, const RawJson& r) { w.raw(r.text); }
};

// ---- enumerations ----------------------------------------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> names` in value order;
// the enumeration's values must be 0 .. N-1.
template <class E>
struct EnumDef;

template <class E>
constexpr std::string_view enum_name(E e) {
  return EnumDef<E>::names[static_cast<size_t>(e)];
}

template <class E>
std::optional<E> enum_from_name(std::string_view s) {
  const auto& names = EnumDef<E>::names;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

bool read_enum_index(const Value& v, std::span<const std::string_view> names, size_t& out, ReadCtx& ctx);

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static bool read(const Value& v, E& out, ReadCtx& ctx) {
    size_t i = 0;
    if (!read_enum_index(v, EnumDef<E>::names, i, ctx)) return false;
    out = static_cast<E>(i);
    return true;
  }
  static void write(Writer& w, E e) { w.string(enum_name(e)); }
};

// ---- records ---------------------------------------------------------------------------------

enum class Missing : uint8_t {
  Required,  // a missing key fails with "missing field `x`"
  Default,   // a missing key keeps the value of RecordDef<R>::init()
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Missing missing = Missing::Required;
  bool seq_optional = false;  // the array form may end before this field
  bool null_default = false;  // null reads as the default value
  bool omit_absent = false;   // an absent optional is left out when written

  constexpr Field null_as_default() const {
    Field f = *this;
    f.null_default = true;
    return f;
  }
  constexpr Field omit_when_absent() const {
    Field f = *this;
    f.omit_absent = true;
    return f;
  }
};

// Required in both forms.
template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*m) {
  return {key, m, Missing::Required, false, false, false};
}
// Defaulted when missing in the object form, and may be left off at the end of the array form.
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*m) {
  return {key, m, Missing::Default, true, false, false};
}
// Defaulted when missing in the object form, but required in the array form.
template <class R, class T>
constexpr Field<R, T> map_default(std::string_view key, T R::*m) {
  return {key, m, Missing::Default, false, false, false};
}

template <class R>
struct RecordDef;

template <class Tuple, class Fn>
constexpr void for_each_field(const Tuple& t, Fn&& fn) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<size_t, I>{}, std::get<I>(t)), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class R>
bool read_record(const Value& v, R& out, ReadCtx& ctx) {
  using D = RecordDef<R>;
  constexpr auto& fields = D::fields;
  constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;

  auto read_field = [&](const auto& f, const Value& val, R& rec) -> bool {
    if (f.null_default && val.is_null()) {
      rec.*(f.member) = D::init().*(f.member);
      return true;
    }
    return Codec<std::remove_cvref_t<decltype(rec.*(f.member))>>::read(val, rec.*(f.member), ctx);
  };

  if (v.is_object()) {
    R rec = D::init();
    std::array<bool, N> seen{};
    for (const Member& member : v.as_object()) {
      // Named references, not a structured binding: clang 14 cannot capture those.
      const std::string& key = member.first;
      const Value& val = member.second;
      bool ok = true;
      bool matched = false;
      for_each_field(fields, [&](auto idx, const auto& f) {
        if (matched || f.key != key) return;
        matched = true;
        if (seen[idx] && ctx.mode == Mode::Request) {
          ok = duplicate_field(ctx, f.key);
          return;
        }
        seen[idx] = true;
        ok = read_field(f, val, rec);
      });
      if (!ok) return false;
    }
    bool ok = true;
    for_each_field(fields, [&](auto idx, const auto& f) {
      if (ok && !seen[idx] && f.missing == Missing::Required) ok = missing_field(ctx, f.key);
    });
    if (!ok) return false;
    out = std::move(rec);
    return true;
  }
  if (v.is_array()) {
    const Array& a = v.as_array();
    R rec = D::init();
    bool ok = true;
    for_each_field(fields, [&](auto idx, const auto& f) {
      if (!ok) return;
      if (idx < a.size()) {
        ok = read_field(f, a[idx], rec);
      } else if (!f.seq_optional) {
        ok = invalid_length(ctx, a.size(),
                            "struct " + std::string(D::name) + " with " + std::to_string(N) + " elements");
      }
    });
    if (!ok) return false;
    if (a.size() > N) return invalid_length(ctx, a.size(), "fewer elements in array");
    out = std::move(rec);
    return true;
  }
  return invalid_type(ctx, v, "struct " + std::string(D::name));
}

// The record's members in table order, without the braces (for records written inside
// another object, such as a tagged message).
template <class R>
void write_fields(Writer& w, const R& rec) {
  for_each_field(RecordDef<R>::fields, [&](auto, const auto& f) {
    const auto& m = rec.*(f.member);
    using T = std::remove_cvref_t<decltype(m)>;
    if constexpr (requires { m.has_value(); }) {
      if (f.omit_absent && !m.has_value()) return;
    }
    w.key(f.key);
    Codec<T>::write(w, m);
  });
}

template <class R>
void write_record(Writer& w, const R& rec) {
  w.begin_object();
  write_fields(w, rec);
  w.end_object();
}

// ---- tagged unions -------------------------------------------------------------------------------

// A std::variant of records written as one object: the tag key first, naming the
// alternative, then the alternative's own members. Specialise with
// `static constexpr std::string_view tag` and `names` in alternative order.
template <class V>
struct VariantDef;

template <class V>
constexpr std::string_view variant_name(const V& v) {
  return VariantDef<V>::names[v.index()];
}

template <class V>
void write_tagged(Writer& w, const V& v) {
  static_assert(std::variant_size_v<V> == VariantDef<V>::names.size());
  w.begin_object();
  w.key(VariantDef<V>::tag);
  w.string(variant_name(v));
  std::visit([&](const auto& alt) { write_fields(w, alt); }, v);
  w.end_object();
}

// Declares the codec of a record whose RecordDef lives in a source file; define it there
// with KV_JSON_RECORD_CODEC.
#define KV_JSON_DECLARE_CODEC(T)                                        \
  template <>                                                           \
  struct kv::json::Codec<T> {                                           \
    static bool read(const ::kv::json::Value& v, T& out, ::kv::json::ReadCtx& ctx); \
    static void write(::kv::json::Writer& w, const T& rec);             \
  }

#define KV_JSON_DEFINE_CODEC(T)                                                                   \
  bool kv::json::Codec<T>::read(const ::kv::json::Value& v, T& out, ::kv::json::ReadCtx& ctx) {   \
    return ::kv::json::read_record<T>(v, out, ctx);                                               \
  }                                                                                               \
  void kv::json::Codec<T>::write(::kv::json::Writer& w, const T& rec) { ::kv::json::write_record<T>(w, rec); }

// The same for a record that is only ever written (an answer or a message).
#define KV_JSON_DECLARE_WRITER(T)                           \
  template <>                                               \
  struct kv::json::Codec<T> {                               \
    static void write(::kv::json::Writer& w, const T& rec); \
  }

#define KV_JSON_DEFINE_WRITER(T) \
  void kv::json::Codec<T>::write(::kv::json::Writer& w, const T& rec) { ::kv::json::write_record<T>(w, rec); }

// A write-only codec declared and defined at once, after the record's RecordDef (for
// records used in one source file).
#define KV_JSON_WRITER(T)                                                                               \
  template <>                                                                                           \
  struct kv::json::Codec<T> {                                                                           \
    static void write(::kv::json::Writer& w, const T& rec) { ::kv::json::write_record<T>(w, rec); }     \
  }

// ---- entry points ------------------------------------------------------------------------------

template <class T>
Result<T> read_value(const Value& v, Mode mode = Mode::State) {
  ReadCtx ctx{mode, {}};
  T out{};
  if (!Codec<T>::read(v, out, ctx)) return Error(std::move(ctx.error));
  return out;
}

// Text from outside: parsed keeping repeated keys, then read in request mode.
// A parse failure and a read failure are told apart by `syntax`.
struct TextReadError {
  bool syntax = false;
  std::string message;
};

template <class T>
std::variant<T, TextReadError> read_text(std::string_view text, Mode mode = Mode::Request) {
  auto parsed = parse(text, ParseOptions{mode == Mode::Request ? DuplicateKeys::Keep : DuplicateKeys::Fold});
  if (!parsed) return TextReadError{true, parsed.error().message};
  ReadCtx ctx{mode, {}};
  T out{};
  if (!Codec<T>::read(*parsed, out, ctx)) return TextReadError{false, std::move(ctx.error)};
  return out;
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// The text of v; `reserve` bytes are set aside first.
template <class T>
std::string to_json(const T& v, Writer::Style style = Writer::Style::Compact, size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  Writer w(out, style);
  Codec<T>::write(w, v);
  return out;
}

// The written form of v as a Value (members in written order, repeated keys kept). The
// text is this writer's own, so its depth is not capped again: a record may wrap values
// that were already as deep as a parse allows.
template <class T>
Value to_value(const T& v) {
  auto parsed = parse(to_json(v), ParseOptions{DuplicateKeys::Keep, std::numeric_limits<size_t>::max()});
  return parsed.ok() ? std::move(parsed).value() : Value();
}

}  // namespace kv::json
