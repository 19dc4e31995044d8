// The JSON engine: parser, writer and the table-driven record reader and writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/unicode.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace {

using kv::json::Kind;
using kv::json::Value;

// ---- a small record that uses every kind of field the engine offers -------------------------

enum class Shade : uint8_t { Red, DarkBlue };

// Both fields are required in the table below, so the array form of this record must have exactly
// two elements: `["x"]` fails as too short and `["x", 1, 2]` as too long.
struct Inner {
  std::string name;
  int32_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// The initialisers double as the record's defaults, because `init()` in the table returns a
// value-initialised Sample. Changing one of them, such as 4 for `small` or 1.0 for `ratio`,
// changes what the reader tests must expect for a missing member.
struct Sample {
  std::string id;                   // required everywhere
  uint8_t small = 4;                // defaulted, may be left off the array form
  std::optional<std::string> note;  // defaulted in the object form, required in the array form
  Shade shade = Shade::Red;         // like `note`, and null reads as the default
  std::optional<Inner> inner;       // left out when absent
  double ratio = 1.0;
  int64_t at = 0;
  std::vector<std::string> tags;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

namespace kv::json {
// A name is matched to an enumerator by position, so this list must stay in the order of the enum:
// Red is 0 and gives "red", DarkBlue is 1 and gives "dark_blue".
template <> struct EnumDef<Shade> { static constexpr std::array<std::string_view, 2> names{"red", "dark_blue"}; };
template <> struct RecordDef<Inner> {
  // This text is visible to users of the reader: it appears in errors such as "expected struct
  // Inner with 2 elements".
  static constexpr std::string_view name = "Inner";
  static Inner init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("name", &Inner::name), required("n", &Inner::n));
};
template <> struct RecordDef<Sample> {
  static constexpr std::string_view name = "Sample";
  static Sample init() { return {}; }
  // The order of this table is behaviour. It sets the positions of the array form and the order in
  // which members are written, so moving an entry breaks ArrayForm and WriteInTableOrder even if
  // the struct stays as it is.
  static constexpr auto fields = std::make_tuple(
      required("id", &Sample::id), defaulted("small", &Sample::small), map_default("note", &Sample::note),
      map_default("shade", &Sample::shade).null_as_default(), defaulted("inner", &Sample::inner).omit_when_absent(),
      defaulted("ratio", &Sample::ratio), defaulted("at", &Sample::at), defaulted("tags", &Sample::tags));
};
}  // namespace kv::json

// The codecs come after the tables because an explicit specialization has to be declared before
// anything that would instantiate it. Inner and Sample can be named here at global scope because
// members of an unnamed namespace are visible in the scope around it.
KV_JSON_DECLARE_CODEC(Inner);
KV_JSON_DECLARE_CODEC(Sample);
KV_JSON_DEFINE_CODEC(Inner)
KV_JSON_DEFINE_CODEC(Sample)

namespace {

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed parse
// is recorded and a null Value is handed back, which lets the calling test run on to its own
// checks.
Value parse_ok(std::string_view text, kv::json::DuplicateKeys d = kv::json::DuplicateKeys::Keep) {
  auto r = kv::json::parse(text, kv::json::ParseOptions{d});
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : Value();
}

// The error text of reading `text` as a Sample, or "" when it reads.
std::string sample_error(std::string_view text, kv::json::Mode mode = kv::json::Mode::State) {
  // The parser's treatment of repeated keys has to follow the reading mode. A request keeps
  // repeats so that the record reader can see and report them; a state document is folded first,
  // so `{"id": "a", "id": "b"}` reaches the reader with one `id` holding "b".
  auto doc = kv::json::parse(text, kv::json::ParseOptions{mode == kv::json::Mode::Request
                                                               ? kv::json::DuplicateKeys::Keep
                                                               : kv::json::DuplicateKeys::Fold});
  // The prefix keeps parser failures apart from reader failures, so a typing slip in a test's JSON
  // shows up as "syntax: ..." and cannot pass for the expected record error.
  if (!doc) return "syntax: " + doc.error().message;
  auto r = kv::json::read_value<Sample>(*doc, mode);
  return r.ok() ? std::string() : r.error().message;
}

// Goes through both stages with their default options. As in parse_ok, failures are recorded
// without stopping the test, and a default Sample is returned so that the caller has something to
// compare.
Sample sample_ok(std::string_view text) {
  auto doc = kv::json::parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  if (!doc) return {};
  auto r = kv::json::read_value<Sample>(*doc);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : Sample{};
}

// ---- parser ---------------------------------------------------------------------------------

TEST(JsonParse, KeepModeKeepsEveryRepeatedMemberInOrder) {
  Value v = parse_ok(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(v.is_object());
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "a");
  // The parser gives a non-negative integer the UInt kind, while this Value is built from a signed
  // int. The check therefore also relies on the two comparing equal.
  EXPECT_EQ(o[0].second, Value(1));
  EXPECT_EQ(o[1].first, "b");
  EXPECT_EQ(o[2].first, "a");
  EXPECT_EQ(o[2].second, Value(3));
  EXPECT_EQ(v.count("a"), 2u);
}

// Folding must reach nested objects as well as the outer one, and the late value replaces the
// early one whole, even when its kind differs. Here `a` turns from the number 1 into an object but
// stays ahead of `b`.
TEST(JsonParse, FoldModeKeepsLastValueAtFirstPlace) {
  Value v = parse_ok(R"({"a": 1, "b": {"x": 1, "x": [2]}, "a": {"k": true}})", kv::json::DuplicateKeys::Fold);
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].first, "a");
  EXPECT_EQ(o[0].second, kv::json::make_object({{"k", true}}));
  EXPECT_EQ(o[1].first, "b");
  // The inner `x` appears first as 1 and then as `[2]`; one member with the later array must be
  // left.
  EXPECT_EQ(o[1].second, kv::json::make_object({{"x", Value(kv::json::Array{Value(2)})}}));
}

TEST(JsonParse, FoldModeOnLargeObjects) {
  // Objects with many members take another lookup path; the result must be the same.
  std::string text = "{";
  // Each step ends with a comma and a space, so the repeated keys can be appended directly after
  // the loop.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // `k3` is repeated twice to show that the last of three values wins, and `k39` is overwritten
  // with null.
  text += "\"k3\": \"late\", \"k39\": null, \"k3\": \"later\", \"new\": 1}";
  Value v = parse_ok(text, kv::json::DuplicateKeys::Fold);
  const auto& o = v.as_object();
  // The 40 numbered keys plus `new` make 41; the three repeats must add no member.
  ASSERT_EQ(o.size(), 41u);
  EXPECT_EQ(o[3].first, "k3");
  EXPECT_EQ(o[3].second, Value("later"));
  // A late null counts as a value: it replaces 39 and is neither ignored nor taken as a removal of
  // the member.
  EXPECT_EQ(o[39].second, Value());
  EXPECT_EQ(o[40].first, "new");
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(o[i].first, "k" + std::to_string(i));
}

TEST(JsonParse, DepthIsCapped) {
  // Builds `depth` containers around a single 0. For depth 2 this gives `[[0]]` with brackets and
  // `{"a":{"a":0}}` with braces, since an object level needs a key before its value.
  auto nested = [](size_t depth, char open, char close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"a\":") : std::string(1, open);
    s += "0";
    for (size_t i = 0; i < depth; ++i) s.push_back(close);
    return s;
  };
  // The default cap is inclusive: 128 levels pass and 129 fail, for arrays and objects alike. The
  // scalar in the middle does not count as a level.
  EXPECT_TRUE(kv::json::parse(nested(128, '[', ']')).ok());
  EXPECT_TRUE(kv::json::parse(nested(128, '{', '}')).ok());
  auto deep = kv::json::parse(nested(129, '[', ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message.find("recursion limit"), std::string::npos) << deep.error().message;
  EXPECT_FALSE(kv::json::parse(nested(129, '{', '}')).ok());
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(kv::json::parse(std::string(200000, '[')).ok());
  kv::json::ParseOptions small;
  // With a cap of 2, `[[1]]` uses both levels and passes, while the third bracket of `[[[1]]]` is
  // one too many.
  small.max_depth = 2;
  EXPECT_TRUE(kv::json::parse("[[1]]", small).ok());
  EXPECT_FALSE(kv::json::parse("[[[1]]]", small).ok());
}

TEST(JsonParse, RefusesWhatIsNotOneDocument) {
  // These are plain C strings, which end at their first NUL. Inputs with an embedded NUL therefore
  // cannot be tested here and have a test of their own below.
  const char* const bad[] = {
      "",                  // empty
      "   \n",             // whitespace only
      "\xEF\xBB\xBF{}",    // byte-order mark
      "{} x",              // trailing text
      "{}{}",              // two documents
      "1 2",               //
      "{}\f",              // form feed is not JSON whitespace
      "{\"a\":1,}",        // trailing comma
      "[1,]",              //
      "{'a':1}",           // single quotes
      "{\"a\" 1}",         // missing colon
      "tru",               // broken literal
      "NaN",               //
      "Infinity",          //
      "-Infinity",         //
      "01",                // leading zero
      "1.",                //
      ".5",                //
      "+1",                //
      "\"a\tb\"",          // raw control character in a string
      "\"\xff\"",          // invalid UTF-8
      "\"\xc3\"",          // truncated UTF-8
      "\"\\ud800\"",       // lone surrogate
      "\"\\x41\"",         // unknown escape
      "// c\n{}",          // comments
      "1e400",             // beyond the range of a double
      "-1e400",            //
      "[1e999]",           //
  };
  for (const char* text : bad) {
    auto r = kv::json::parse(text);
    EXPECT_FALSE(r.ok()) << "accepted: " << text;
    // The error is read only after a failed parse; the check above does not stop the test, so an
    // accepted input still gets this far.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(JsonParse, NulByteAnywhereIsAnError) {
  using namespace std::string_literals;
  // The `s` suffix carries the length of each literal, embedded NUL included. Without it the first
  // entry would shrink to `{}`, which is valid, and the test would no longer check what it is
  // meant to.
  const std::string bad[] = {
      "{}\0"s,                          // after a complete value
      "{\"a\":1}\0junk"s,                //
      "{\"title\":\"x\"}\0{\"title\":2}"s,  //
      "\0{}"s,                          // before the value
      "[1,\0 2]"s,                      // inside
      "\"a\0b\""s,                      // inside a string
      "{}\n\n  \0"s,                    // after trailing whitespace
  };
  for (const auto& text : bad) {
    // PrintToString escapes the bytes, so the NUL can be seen in a failure message.
    SCOPED_TRACE(testing::PrintToString(text));
    auto r = kv::json::parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().message.empty());
  }
  auto r = kv::json::parse("{\"a\":1}\n \0x"s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("line 2, column 2"), std::string::npos) << r.error().message;
}

// Error texts end up in logs and answers: they give the position, never the text read.
TEST(JsonParse, ErrorTextsNeverQuoteTheInput) {
  // A distinctive text that would not turn up in an error message by chance, so finding a piece of
  // it means that input was echoed.
  const std::string secret = "s3cr3t-token-0123456789abcdef";
  // The inputs fail at different points: after the string, at its end, at a bare word, inside it
  // at a tab or a bad escape, after the document and after a key. The last one also carries the
  // words `last read: '` inside its string, next to a quote, which must not reach the message
  // either.
  const std::string bad[] = {
      "{\"token\":\"" + secret + "\"x}",
      "{\"token\":\"" + secret,
      "{\"token\":" + secret + "}",
      "[\"" + secret + "\t\"]",
      "{\"token\":\"" + secret + "\\q\"}",
      "{\"token\":\"" + secret + "\"} " + secret,
      "{\"" + secret + "\" 1}",
      "{\"token\":\"" + secret + "'; last read: '\"x}",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto r = kv::json::parse(text);
    ASSERT_FALSE(r.ok());
    const std::string& m = r.error().message;
    // Searching for the start of the text, not the whole of it, also catches a message that quotes
    // a shortened piece.
    EXPECT_EQ(m.find("s3cr3t"), std::string::npos) << m;
    EXPECT_EQ(m.find("last read"), std::string::npos) << m;
    // None of the inputs contains a newline, so the line is 1 each time; the column depends on the
    // case and is left open.
    EXPECT_NE(m.find("line 1, column"), std::string::npos) << m;
  }
}

// Space, tab, carriage return and line feed are accepted on both sides of the document, in
// contrast to the form feed refused above.
TEST(JsonParse, AcceptsSurroundingJsonWhitespace) {
  EXPECT_EQ(parse_ok(" \t\r\n{}\r\n\t "), Value(kv::json::Object{}));
  EXPECT_EQ(parse_ok("\n[]\n"), Value(kv::json::Array{}));
  EXPECT_EQ(parse_ok("null"), Value());
}

// The spelling decides the kind, not the value. Non-negative integers are UInt and negative ones
// Int; a fraction or an exponent gives Float even for a whole number such as `1E2`. Integers that
// do not fit 64 bits fall back to Float instead of failing.
TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"0", Kind::UInt},
      {"7", Kind::UInt},
      {"18446744073709551615", Kind::UInt},
      {"-1", Kind::Int},
      {"-9223372036854775808", Kind::Int},
      {"1.0", Kind::Float},
      {"1e12", Kind::Float},
      {"1E2", Kind::Float},
      {"2.5e-3", Kind::Float},
      {"-0.0", Kind::Float},
      {"18446744073709551616", Kind::Float},   // too large for 64 bits
      {"-9223372036854775809", Kind::Float},   // too small for 64 bits
  };
  for (const auto& c : cases) {
    Value v = parse_ok(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
  }
  // The extremes are compared exactly because a detour through double would lose digits: the
  // nearest double to 18446744073709551615 is 18446744073709551616.
  EXPECT_EQ(parse_ok("18446744073709551615").as_uint(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse_ok("-9223372036854775808").as_int(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parse_ok("1e12").as_float(), 1e12);
  EXPECT_EQ(parse_ok("0.1").as_float(), 0.1);
  EXPECT_TRUE(parse_ok("7").is_integer());
  // A whole value written with a fraction is still not an integer. The record reader depends on
  // this when it refuses `8.0` for an integer field.
  EXPECT_FALSE(parse_ok("7.0").is_integer());
}

TEST(JsonParse, Strings) {
  EXPECT_EQ(parse_ok(R"("a\"b\\c\/d\b\f\n\r\t")"), Value("a\"b\\c/d\b\f\n\r\t"));
  // The last two escapes are a surrogate pair and must join into one character: 0x10000 + (0x3D <<
  // 10) + 0x200 is 0x1F600. Decoding each half alone would give invalid UTF-8.
  EXPECT_EQ(parse_ok(R"("\u00e9\u4e0a\ud83d\ude00")"), Value("é上😀"));
  EXPECT_EQ(parse_ok("\"上海 \xF0\x9F\x98\x80\""), Value("上海 😀"));
  // An escaped NUL is legal, unlike a raw one, and yields a string of length 1. The expected value
  // is built by count because a plain "\0" literal would turn into an empty string.
  EXPECT_EQ(parse_ok(R"("\u0000")").as_string(), std::string(1, '\0'));
}

// ---- writer ---------------------------------------------------------------------------------

TEST(JsonWrite, ShortestDoubleForm) {
  struct Case {
    double d;
    const char* text;
  };
  // The cases fix where the notation switches. Plain decimals run from 0.00001 up to values below
  // 1e16; outside that an exponent is used, without a plus sign or padding. Plain whole numbers
  // get ".0" so that they stay floats, and the sign of negative zero is kept.
  const Case cases[] = {
      {60.0, "60.0"},
      {-10.0, "-10.0"},
      {0.8, "0.8"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {2.15, "2.15"},
      {0.604, "0.604"},
      {31.22222, "31.22222"},
      {121.45806, "121.45806"},
      {-74.0, "-74.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::json::format_double(c.d), c.text) << c.text;
}

TEST(JsonWrite, DoublesReadBackExactly) {
  // The seed is fixed and the generator's sequence is defined by the standard, so a failing value
  // comes back on the next run.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns spread over the whole exponent range, including very small and very
    // large numbers, which an even draw from an interval would hardly ever reach.
    uint64_t bits = rng();
    double d;
    // Copying the bytes is the well-defined way to view an integer's bits as a double; a pointer
    // cast would break the aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaNs have no JSON number form. They share one exponent out of 2048, so only
    // about 10 of the 20000 patterns are expected to be skipped.
    if (!std::isfinite(d)) continue;
    std::string s = kv::json::format_double(d);
    // A point or an exponent must be present, otherwise a whole number such as 60 would read back
    // as UInt and the kind check below would fail.
    ASSERT_TRUE(s.find('.') != std::string::npos || s.find('e') != std::string::npos) << s;
    // strtod judges the text independently of this engine, so an error shared by the writer and
    // the parser cannot hide itself.
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
    // The parser reads it back as a float of the same value.
    auto v = kv::json::parse(s);
    ASSERT_TRUE(v.ok()) << s;
    ASSERT_EQ(v->kind(), Kind::Float) << s;
    EXPECT_EQ(v->as_float(), d) << s;
  }
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1f\x0b", R"("\u001f\u000b")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"上海 é 😀", "\"上海 é 😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    kv::json::append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
    // And the parser gives the original text back.
    EXPECT_EQ(parse_ok(out), Value(c.in));
  }
}

// Shared by the pretty, compact and round-trip tests, so a new member here needs a matching change
// in both expected texts. It holds empty and nested containers, a negative integer and a
// whole-valued float.
Value sample_value() {
  using kv::json::Array;
  return kv::json::make_object({
      {"a", Value(Array{})},
      {"b", Value(kv::json::Object{})},
      {"c", Value(Array{Value(1), kv::json::make_object({{"d", "x"}})})},
      {"e", nullptr},
      {"f", true},
      {"g", -3},
      {"h", 0.5},
      {"i", 60.0},
  });
}

// Empty containers stay on one line at any depth, a colon is followed by one space, and no newline
// follows the final brace.
TEST(JsonWrite, PrettyFormIsTwoSpaceIndent) {
  const std::string expected =
      "{\n"
      "  \"a\": [],\n"
      "  \"b\": {},\n"
      "  \"c\": [\n"
      "    1,\n"
      "    {\n"
      "      \"d\": \"x\"\n"
      "    }\n"
      "  ],\n"
      "  \"e\": null,\n"
      "  \"f\": true,\n"
      "  \"g\": -3,\n"
      "  \"h\": 0.5,\n"
      "  \"i\": 60.0\n"
      "}";
  EXPECT_EQ(kv::json::to_string(sample_value(), kv::json::Writer::Style::Pretty), expected);
  EXPECT_EQ(kv::json::to_string(Value(kv::json::Object{}), kv::json::Writer::Style::Pretty), "{}");
  EXPECT_EQ(kv::json::to_string(Value(kv::json::Array{}), kv::json::Writer::Style::Pretty), "[]");
  // The outer array has an element and so breaks over lines, while the empty one inside it does
  // not.
  EXPECT_EQ(kv::json::to_string(Value(kv::json::Array{Value(kv::json::Array{})}), kv::json::Writer::Style::Pretty),
            "[\n  []\n]");
}

TEST(JsonWrite, CompactForm) {
  // No style is passed, which shows that compact is the default of to_string.
  EXPECT_EQ(kv::json::to_string(sample_value()),
            R"({"a":[],"b":{},"c":[1,{"d":"x"}],"e":null,"f":true,"g":-3,"h":0.5,"i":60.0})");
  // The 64-bit limits must come out digit for digit, which a writer that formatted integers
  // through double could not do.
  EXPECT_EQ(kv::json::to_string(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(kv::json::to_string(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

TEST(JsonWrite, WrittenValuesParseBackEqual) {
  for (auto style : {kv::json::Writer::Style::Compact, kv::json::Writer::Style::Pretty}) {
    std::string text = kv::json::to_string(sample_value(), style);
    // Equality depends on `60.0` keeping its fraction in the text; written as `60` it would come
    // back as an integer kind.
    EXPECT_EQ(parse_ok(text), sample_value()) << text;
  }
}

// The writer does not stop at a number JSON cannot express. It puts null in its place, so the
// output stays well formed, and raises a flag, which is how a caller learns that a value was lost.
TEST(JsonWrite, NonFiniteDoubleIsMarked) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    kv::json::Writer w(out, kv::json::Writer::Style::Pretty);
    w.begin_array();
    w.number(1.0);
    // A finite number must leave the flag down; otherwise the check after the array would prove
    // nothing.
    EXPECT_FALSE(w.saw_non_finite());
    w.number(d);
    w.end_array();
    // The flag is read after the array is closed, so it has to outlast the call that raised it.
    EXPECT_TRUE(w.saw_non_finite());
    EXPECT_EQ(out, "[\n  1.0,\n  null\n]");
  }
}

// ---- record reader --------------------------------------------------------------------------

TEST(JsonRecord, ObjectFormWithDefaultsAndUnknownMembers) {
  // Unknown members are skipped together with whatever they contain. `shade` may be null here
  // because its table entry has null_as_default; a null for `small` is an error.
  Sample s = sample_ok(R"({"zzz": [1, {"deep": true}], "id": "a", "Small": 9, "shade": null})");
  EXPECT_EQ(s.id, "a");
  EXPECT_EQ(s.small, 4);  // "Small" is another key
  EXPECT_FALSE(s.note.has_value());
  EXPECT_EQ(s.shade, Shade::Red);
  EXPECT_FALSE(s.inner.has_value());
  EXPECT_EQ(s.ratio, 1.0);

  // Covers the other accepted spellings: an enum as a single-key map with a null value, a nested
  // object with its members out of table order and an extra one, and an integer for the double
  // field. 255 is the largest value `small` can hold.
  s = sample_ok(R"({"id": "", "small": 255, "note": "n", "shade": {"dark_blue": null},
                    "inner": {"n": -7, "name": "x", "other": 1}, "ratio": 90, "at": -5, "tags": ["t", "u"]})");
  EXPECT_EQ(s.id, "");
  EXPECT_EQ(s.small, 255);
  EXPECT_EQ(s.note, std::optional<std::string>("n"));
  EXPECT_EQ(s.shade, Shade::DarkBlue);
  EXPECT_EQ(s.inner, std::optional<Inner>(Inner{"x", -7}));
  EXPECT_EQ(s.ratio, 90.0);
  EXPECT_EQ(s.at, -5);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"t", "u"}));

  // null is a present value: an optional takes it as absent.
  s = sample_ok(R"({"id": "a", "note": null, "inner": null})");
  EXPECT_FALSE(s.note.has_value());
  EXPECT_FALSE(s.inner.has_value());
}

TEST(JsonRecord, ArrayForm) {
  // Elements are assigned by table position: id, small, note, shade. The four fields after them
  // are left off and take their defaults, while the null in third place still has to be there to
  // reach `shade`.
  Sample s = sample_ok(R"(["a", 8, null, "dark_blue"])");
  EXPECT_EQ(s.id, "a");
  EXPECT_EQ(s.small, 8);
  EXPECT_EQ(s.shade, Shade::DarkBlue);
  EXPECT_EQ(s.ratio, 1.0);
  // With all eight positions filled, the null for `shade` reads as Red, and the nested record may
  // use the array form too.
  s = sample_ok(R"(["a", 8, "n", null, ["x", 2], 0.5, 3, []])");
  EXPECT_EQ(s.note, std::optional<std::string>("n"));
  EXPECT_EQ(s.shade, Shade::Red);
  EXPECT_EQ(s.inner, std::optional<Inner>(Inner{"x", 2}));
  EXPECT_EQ(s.ratio, 0.5);
  EXPECT_EQ(s.at, 3);
}

TEST(JsonRecord, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "invalid type" means the JSON kind is wrong, "invalid value" that the kind fits but the value
  // does not. So 256 for a u8 is a bad value, while 8.0 is a bad type. Numbers are quoted as the
  // writer formats them, so `1e2` appears as `100.0`. A short array names the full field count, 8,
  // though four elements can be enough.
  const Case cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"small": 1})", "missing field `id`"},
      {R"({"id": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"id": null})", "invalid type: null, expected a string"},
      {R"({"id": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"id": 1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"id": []})", "invalid type: sequence, expected a string"},
      {R"({"id": {}})", "invalid type: map, expected a string"},
      {R"({"id": "a", "small": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"id": "a", "small": -4})", "invalid value: integer `-4`, expected u8"},
      {R"({"id": "a", "small": 8.0})", "invalid type: floating point `8.0`, expected u8"},
      {R"({"id": "a", "small": 1e2})", "invalid type: floating point `100.0`, expected u8"},
      {R"({"id": "a", "small": "8"})", "invalid type: string \"8\", expected u8"},
      {R"({"id": "a", "small": null})", "invalid type: null, expected u8"},
      {R"({"id": "a", "at": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id": "a", "at": 1e12})", "invalid type: floating point `1000000000000.0`, expected i64"},
      {R"({"id": "a", "inner": {"name": "x", "n": 2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id": "a", "inner": {"name": "x", "n": -2147483649}})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"id": "a", "ratio": "1"})", "invalid type: string \"1\", expected f64"},
      {R"({"id": "a", "ratio": null})", "invalid type: null, expected f64"},
      {R"({"id": "a", "tags": {}})", "invalid type: map, expected a sequence"},
      {R"({"id": "a", "tags": ["x", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id": "a", "shade": "Red"})", "unknown variant `Red`, expected `red` or `dark_blue`"},
      {R"({"id": "a", "shade": {}})", "invalid value: map, expected map with a single key"},
      {R"({"id": "a", "shade": {"red": null, "dark_blue": null}})", "invalid value: map, expected map with a single key"},
      {R"({"id": "a", "shade": {"red": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id": "a", "shade": {"blue": null}})", "unknown variant `blue`, expected `red` or `dark_blue`"},
      {R"({"id": "a", "shade": true})", "invalid type: boolean `true`, expected string or map"},
      {R"({"id": "a", "shade": ["red"]})", "invalid type: sequence, expected string or map"},
      {R"({"id": "a", "inner": {"name": "x"}})", "missing field `n`"},
      {R"({"id": "a", "inner": "x"})", "invalid type: string \"x\", expected struct Inner"},
      {R"({"id": "a", "inner": ["x"]})", "invalid length 1, expected struct Inner with 2 elements"},
      {R"({"id": "a", "inner": ["x", 1, 2]})", "invalid length 3, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(3)", "invalid type: integer `3`, expected struct Sample"},
      {R"([])", "invalid length 0, expected struct Sample with 8 elements"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 8 elements"},
      {R"(["a", 1, null, null, null, 1.0, 0, [], 9])", "invalid length 9, expected fewer elements in array"},
      // The first failing member in document order decides.
      {R"({"small": 300, "id": 5})", "invalid value: integer `300`, expected u8"},
      {R"({"id": 5, "small": 300})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_error(c.text), c.error) << c.text;
}

TEST(JsonRecord, RepeatedKeysInRequestText) {
  using kv::json::Mode;
  struct Case {
    const char* text;
    const char* request_error;  // "" when it reads
  };
  // A repeat is refused even when both values agree, as with `small`, and nested records are
  // checked in the same way.
  const Case cases[] = {
      {R"({"id": "a", "id": "b"})", "duplicate field `id`"},
      {R"({"id": "a", "small": 1, "small": 1})", "duplicate field `small`"},
      {R"({"id": "a", "inner": {"name": "x", "n": 1, "name": "y"}})", "duplicate field `name`"},
      {R"({"id": "a", "x": 1, "x": 2})", ""},  // unknown keys are skipped, repeated or not
  };
  for (const auto& c : cases) EXPECT_EQ(sample_error(c.text, Mode::Request), c.request_error) << c.text;

  // The state document was folded by the parser: the last value counts.
  auto state = kv::json::read_text<Sample>(R"({"id": "a", "small": 1, "id": "b"})", Mode::State);
  // read_text runs parser and reader in one call and returns either the record or a TextReadError.
  ASSERT_TRUE(std::holds_alternative<Sample>(state));
  EXPECT_EQ(std::get<Sample>(state).id, "b");

  // No mode is given, and the repeated `id` is refused, so the default treats text as a request
  // and not as state.
  auto req = kv::json::read_text<Sample>(R"({"id": "a", "id": "b"})");
  ASSERT_TRUE(std::holds_alternative<kv::json::TextReadError>(req));
  // The flag separates the two failure stages: false means that the text was well-formed JSON but
  // did not fit the record, true that it did not parse at all.
  EXPECT_FALSE(std::get<kv::json::TextReadError>(req).syntax);
  EXPECT_EQ(std::get<kv::json::TextReadError>(req).message, "duplicate field `id`");

  auto syntax = kv::json::read_text<Sample>(R"({"id": "a",})");
  ASSERT_TRUE(std::holds_alternative<kv::json::TextReadError>(syntax));
  EXPECT_TRUE(std::get<kv::json::TextReadError>(syntax).syntax);
}

TEST(JsonRecord, WriteInTableOrder) {
  Sample s;
  s.id = "a\"1";
  s.small = 9;
  s.shade = Shade::DarkBlue;
  s.ratio = 60.0;
  s.at = -5;
  s.tags = {"x"};
  // Two absent optionals are written differently: `note` appears as null, while `inner` is missing
  // altogether because its table entry has omit_when_absent.
  EXPECT_EQ(kv::json::to_json(s),
            R"({"id":"a\"1","small":9,"note":null,"shade":"dark_blue","ratio":60.0,"at":-5,"tags":["x"]})");
  // Once set, `inner` must appear between `shade` and `ratio`, its place in the table. The emptied
  // `tags` is still written, as `[]`.
  s.inner = Inner{"n", 3};
  s.note = "t";
  s.tags.clear();
  EXPECT_EQ(kv::json::to_json(s, kv::json::Writer::Style::Pretty),
            "{\n"
            "  \"id\": \"a\\\"1\",\n"
            "  \"small\": 9,\n"
            "  \"note\": \"t\",\n"
            "  \"shade\": \"dark_blue\",\n"
            "  \"inner\": {\n"
            "    \"name\": \"n\",\n"
            "    \"n\": 3\n"
            "  },\n"
            "  \"ratio\": 60.0,\n"
            "  \"at\": -5,\n"
            "  \"tags\": []\n"
            "}");
  // And back.
  EXPECT_EQ(sample_ok(kv::json::to_json(s)), s);
}

TEST(JsonRecord, ToValueKeepsValuesAsDeepAsAParseAllows) {
  // A value parsed at the depth cap, wrapped one level deeper (a data source in a view).
  const Value deep = parse_ok(std::string(128, '[') + std::string(128, ']'));
  // The vector adds a level, which makes 129, one more than the default parse accepts. Converting
  // by writing text and parsing it again would therefore fail on this value.
  const Value wrapped = kv::json::to_value(std::vector<Value>{deep, Value("x")});
  ASSERT_TRUE(wrapped.is_array());
  ASSERT_EQ(wrapped.as_array().size(), 2u);
  EXPECT_EQ(wrapped.as_array()[0], deep);
  // Repeated keys written by a map of entries stay as they are.
  const kv::json::Entries<Value> entries{{"k", Value(1)}, {"k", Value(2.5)}};
  EXPECT_EQ(kv::json::to_string(kv::json::to_value(entries)), R"({"k":1,"k":2.5})");
}

TEST(JsonRecord, EnumNameLookups) {
  EXPECT_EQ(kv::json::enum_name(Shade::DarkBlue), "dark_blue");
  EXPECT_EQ(kv::json::enum_from_name<Shade>("red"), std::optional<Shade>(Shade::Red));
  // Lookup is case-sensitive, and an unknown name gives an empty optional instead of a default.
  EXPECT_EQ(kv::json::enum_from_name<Shade>("Red"), std::nullopt);
}

// ---- text helpers -----------------------------------------------------------------------------

TEST(Text, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  // A sequence that starts well but is cut short gives one replacement, so E4 B8 becomes a single
  // one. Where the second byte can never follow the first, each byte is replaced on its own: 80 is
  // not allowed after E0, so E0 80 AF gives three. A valid byte after the damage is kept, like the
  // `(` after C3.
  const Case cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"上海😀é", true, "上海😀é"},
      {"\x80", false, R},
      {"a\xC3", false, "a" + R},
      {"\xC3\x28", false, R + "("},
      {"\xC0\xAF", false, R + R},                 // overlong
      {"\xE0\x80\xAF", false, R + R + R},        // overlong
      {"\xED\xA0\x80", false, R + R + R},        // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // beyond U+10FFFF
      {"\xF5", false, R},
      {"\xE4\xB8", false, R},                     // cut short: one replacement
      {"\xF0\x9F\x98", false, R},
      {"\xF0\x9F\x98x", false, R + "x"},
      {"\xFF\xFE", false, R + R},
  };
  for (const auto& c : cases) {
    // The message shows the repaired text, as the raw bytes may not be printable UTF-8.
    EXPECT_EQ(kv::text::is_valid_utf8(c.bytes), c.valid) << c.lossy;
    EXPECT_EQ(kv::text::lossy_utf8(c.bytes), c.lossy);
  }
}

TEST(Text, ScalarsTrimAndControls) {
  // A byte offset, not a character index. next_scalar moves it past what it decoded, so it goes 0,
  // 1, 4, 8 for characters of one, three and four bytes.
  size_t i = 0;
  const std::string s = "a上😀";
  EXPECT_EQ(kv::text::next_scalar(s, i), U'a');
  EXPECT_EQ(kv::text::next_scalar(s, i), U'上');
  EXPECT_EQ(kv::text::next_scalar(s, i), U'😀');
  EXPECT_EQ(i, s.size());
  EXPECT_EQ(kv::text::scalar_count(s), 3u);
  // The count is in scalars, so taking 2 yields four bytes and does not split a character. Asking
  // for more than there are returns the whole string.
  EXPECT_EQ(kv::text::take_scalars(s, 2), "a上");
  EXPECT_EQ(kv::text::take_scalars(s, 9), s);
  EXPECT_EQ(kv::text::take_scalars(s, 0), "");
  std::string out;
  for (char32_t c : {U'a', U'é', U'上', U'😀'}) kv::text::append_utf8(out, c);
  EXPECT_EQ(out, "aé上😀");

  // Trimming follows Unicode white space, so the ideographic space and the no-break space go as
  // well as the ASCII ones.
  EXPECT_EQ(kv::text::trim("\u3000\t 待办 \n\u00A0"), "待办");
  EXPECT_EQ(kv::text::trim("\u2028\u205F"), "");
  EXPECT_EQ(kv::text::trim(""), "");
  EXPECT_EQ(kv::text::trim("a b"), "a b");
  EXPECT_EQ(kv::text::trim("\u200B"), "\u200B");  // zero width space is not White_Space
  // Includes both ends of the run from U+2000 to U+200A, where an off-by-one in a range check
  // would show.
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(kv::text::is_white_space(c)) << static_cast<uint32_t>(c);
  // U+0008 is a control character but not white space, so the two tests must not be merged into
  // one.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u0008'}) EXPECT_FALSE(kv::text::is_white_space(c));

  EXPECT_TRUE(kv::text::has_control("a\x01"));
  EXPECT_TRUE(kv::text::has_control("\x7F"));
  // U+0085 is stored as the two bytes C2 85, so it has to be decoded to be recognised as a
  // control.
  EXPECT_TRUE(kv::text::has_control("x\u0085"));
  EXPECT_TRUE(kv::text::has_control(std::string(1, '\0')));
  // Guards against a bytewise check: 上 is E4 B8 8A, and its last byte lies in the range 80 to 9F,
  // although the character is not a control.
  EXPECT_FALSE(kv::text::has_control("上海 é\u00A0"));
  // 0x9F is the last of the upper control characters and 0xA0, the no-break space, the first value
  // past them.
  EXPECT_TRUE(kv::text::is_control(0x9F));
  EXPECT_FALSE(kv::text::is_control(0xA0));
}

}  // namespace
