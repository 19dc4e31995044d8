// Screen packages: parsing, the field rules with their exact texts, the node tree,
// template bindings, source addresses and the packages that ship with the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/outside_url.hpp"
#include "custom/builtins.hpp"
#include "custom/nodes.hpp"
#include "custom/package.hpp"
#include "custom/source_url.hpp"
#include "custom/store.hpp"
#include "custom/templates.hpp"
#include "deck/area.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/secrets.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using kv::custom::PackageResult;
using kv::json::Value;
using Errors = std::vector<std::string>;

// The reader with the program's table of source types.
PackageResult parse_package(std::string_view text) {
  // The table of source types decides which type values a source may carry. The four wrappers here
  // pass the same table, so text, ready values and shipped packages are judged by one list.
  return kv::custom::parse_screen_package(text, kvtest::source_kinds());
}
// Takes a value that is already parsed, so JSON faults cannot occur here and the checks start at
// the size and the fields. The value is moved on, so a caller that still needs it passes a copy.
PackageResult validate_package(Value v) { return kv::custom::validate_screen_package(std::move(v), kvtest::source_kinds()); }
std::vector<kv::custom::BuiltinScreenPackage> builtin_packages() {
  return kv::custom::builtin_screen_packages(kvtest::source_kinds());
}
// Gives either the whole list in the order of the input or one error. A single package that fails
// its checks therefore fails the load.
kv::Result<std::vector<kv::custom::ScreenPackage>> parse_builtins(const std::vector<kv::custom::BuiltinScreenPackage>& b) {
  return kv::custom::parse_builtin_screen_packages(b, kvtest::source_kinds());
}

// Parses a JSON literal of a test. A fault is recorded with EXPECT, because the ASSERT macros of
// GoogleTest return without a value and cannot stand in a function that returns one.
Value parse_json(std::string_view text) {
  kv::json::ParseOptions opts;
  // Repeated keys are folded into one member, so a document built here can be compared with the
  // one a parsed package carries.
  opts.duplicates = kv::json::DuplicateKeys::Fold;
  auto r = kv::json::parse(text, opts);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  // After a fault the caller gets a default value instead of a read from a failed result, and the
  // test goes on to report its own mismatch.
  return r.ok() ? std::move(r).value() : Value();
}

// A small valid package declaring the sources weather and news, with a text node root.
constexpr std::string_view kBase = R"({
  "format": "korvane.screen/1",
  "id": "my-screen",
  "name": "我的屏幕",
  "author": "someone",
  "version": "1.0.0",
  "size": {"widthM": 0.5, "heightM": 0.3},
  "sources": {"weather": {"type": "weather"}, "news": {"type": "news"}},
  "root": {"type": "text", "text": "{{weather.city}}"}
})";

// Replaces the value in place when the key exists, so the member keeps its position. The position
// matters because the tests compare error lists in the order of the document. The object must
// really be an object, since as_object is called unchecked.
void set_member(Value& obj, const std::string& key, Value v) {
  for (auto& m : obj.as_object()) {
    if (m.first == key) {
      m.second = std::move(v);
      return;
    }
  }
  // A new key goes to the end. With the base package, an added "zeta" and then "alpha" come after
  // "root", in the order they were given.
  obj.as_object().emplace_back(key, std::move(v));
}

// The base package with the top-level members of `patch` replaced or added and the
// keys in `remove` dropped.
Value patched(std::string_view patch, std::initializer_list<std::string> remove = {}) {
  // The base is parsed anew on each call, so changes made by one case cannot leak into the next.
  Value pkg = parse_json(kBase);
  Value changes = parse_json(patch);
  // Here v is an lvalue, so it is copied into the package while the patch object stays intact.
  for (auto& [k, v] : changes.as_object()) set_member(pkg, k, v);
  // Removal runs after the patch, so a key named in both ends up absent.
  for (const auto& k : remove)
    std::erase_if(pkg.as_object(), [&](const kv::json::Member& m) { return m.first == k; });
  return pkg;
}

// The root is spliced in as raw JSON and must be valid by itself. The base keeps its sources
// weather and news, so bindings in the new root may use those two names and no others.
Value with_root(std::string_view root) { return patched(std::string(R"({"root": )") + std::string(root) + "}"); }

// An empty list means the package was accepted, so valid and faulty cases can share one comparison
// with the exact expected texts.
Errors errors_of(Value v) { return validate_package(std::move(v)).errors; }

std::string text_of(const Value& v) { return kv::json::to_string(v, kv::json::Writer::Style::Pretty); }

// ---- top level ---------------------------------------------------------------------------

TEST(PackageParse, BasePackageIsValidAndCarriesItsFields) {
  PackageResult r = parse_package(kBase);
  // This must be ASSERT and not EXPECT: the next lines dereference the package, which is there
  // only when parsing succeeded.
  ASSERT_TRUE(r.ok()) << r.joined_errors();
  EXPECT_TRUE(r.errors.empty());
  const auto& p = *r.package;
  EXPECT_EQ(p.id, "my-screen");
  EXPECT_EQ(p.name, "我的屏幕");
  // The base has neither a description nor tags. Both are optional and come out empty, without an
  // error.
  EXPECT_EQ(p.description, "");
  EXPECT_TRUE(p.tags.empty());
  EXPECT_DOUBLE_EQ(p.width_m, 0.5);
  EXPECT_DOUBLE_EQ(p.height_m, 0.3);
  ASSERT_EQ(p.sources.size(), 2u);
  // Sources keep the order of the document, so index 0 is weather and index 1 is news.
  EXPECT_EQ(p.sources[0].name, "weather");
  EXPECT_EQ(p.sources[0].type, "weather");
  EXPECT_EQ(p.sources[1].name, "news");
  // Besides the typed fields the package carries the complete document. It must equal a plain
  // parse of the same text, with nothing dropped or added by validation.
  EXPECT_EQ(p.document, parse_json(kBase));
  ASSERT_NE(p.document.find("root"), nullptr);
}

TEST(PackageParse, TextLimitsComeBeforeJson) {
  std::string base(kBase);
  // JSON allows blanks after the value, so padding with spaces changes the byte count and nothing
  // else. The result is exactly 64 * 1024 = 65536 bytes, the largest size accepted.
  std::string exact = base + std::string(kv::custom::kMaxPackageBytes - base.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(parse_package(exact).ok());
  // One more blank makes 65537 bytes. The message gives the true byte count, not the rounded
  // limit.
  EXPECT_EQ(parse_package(exact + " ").errors,
            Errors{"屏幕包大小 65537 字节，超过上限 64 KB"});
  // The extra byte 0xFF can never occur in UTF-8, yet the size message is the single one. The size
  // check must run before the encoding check.
  EXPECT_EQ(parse_package(exact + "\xff").errors,
            Errors{"屏幕包大小 65537 字节，超过上限 64 KB"});
  // 0xC3 opens a two-byte sequence and 0x28 is not a continuation byte. The JSON around it is well
  // formed, so the encoding check must be the one that refuses it.
  EXPECT_EQ(parse_package("{\"id\": \"\xc3\x28\"}").errors,
            Errors{"屏幕包不是有效的 UTF-8 文本"});
}

TEST(PackageParse, JsonFaultsNameTheirPlace) {
  struct Case {
    std::string text;
    std::string where;
  } cases[] = {
      {"{", "line 1, column 2"},
      {"{\n  \"id\": tru}", "line 2, column 12"},
      {"{} x", "line 1, column 4"},
      {"", "line 1, column 1"},
      {"\xEF\xBB\xBF{}", "line 1 column 1"},
  };
  for (const auto& c : cases) {
    Errors e = parse_package(c.text).errors;
    // Exactly one message is expected: a JSON fault ends the work, so no missing fields are listed
    // after it.
    ASSERT_EQ(e.size(), 1u) << c.text;
    EXPECT_TRUE(e[0].starts_with("屏幕包不是有效的 JSON：")) << e[0];
    EXPECT_NE(e[0].find(c.where), std::string::npos) << e[0];
  }
}

TEST(PackageParse, NestingIsCappedAt128Levels) {
  // 128 levels are read (the value is then only not an object); the 129th is a JSON fault.
  std::string ok = std::string(128, '[') + std::string(128, ']');
  // Getting the object message shows that the parser read all 128 levels and handed an array to
  // the validator.
  EXPECT_EQ(parse_package(ok).errors, Errors{"屏幕包必须是 JSON 对象"});
  std::string deep = "{\"root\":\n  " + std::string(128, '[') + std::string(128, ']') + "}";
  Errors e = parse_package(deep).errors;
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], "屏幕包不是有效的 JSON：parse error at line 2, column 130: nesting deeper than 128 levels");
  // A bracket inside a string does not count.
  std::string quoted = "{\"a\": \"" + std::string(200, '[') + "\"}";
  // Looks at the first message alone, because this object also lacks the required fields and those
  // texts follow. An unknown field in first place proves that parsing got through the 200
  // brackets.
  EXPECT_EQ(parse_package(quoted).errors.at(0), "未知字段「a」");
  // Far deeper input stops at the cap too, without exhausting the stack.
  std::string very_deep(60000, '[');
  e = parse_package(very_deep).errors;
  ASSERT_EQ(e.size(), 1u);
  EXPECT_NE(e[0].find("column 129: nesting deeper than 128 levels"), std::string::npos) << e[0];
}

TEST(PackageParse, NumberOverflowNamesItsPlace) {
  // 1e400 is beyond the largest double, about 1.8e308. It is reported as an error instead of
  // becoming infinity, and the column is that of the first digit: 2, after the bracket.
  EXPECT_EQ(parse_package("[1e400]").errors,
            Errors{"屏幕包不是有效的 JSON：parse error at line 1, column 2: number overflow parsing '1e400'"});
  // The same digits inside a string, and smaller numbers before it, are passed over.
  EXPECT_EQ(parse_package("{\"a\": \"-1e400\", \"t\": [true, 1, -1e4],\n  \"b\": -1e400}").errors,
            Errors{"屏幕包不是有效的 JSON：parse error at line 2, column 8: number overflow parsing '-1e400'"});
}

TEST(PackageParse, NonObjectsGiveOnlyTheObjectMessage) {
  // For a value that is not an object the validator stops at once. Listing missing fields as well
  // would bury the real fault.
  for (std::string_view text : {"[]", "\"korvane\"", "12", "null", "true"})
    EXPECT_EQ(parse_package(text).errors, Errors{"屏幕包必须是 JSON 对象"}) << text;
}

TEST(PackageParse, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  // The first id would be refused for its capitals and blank, but the last one wins. Validation
  // must therefore run after folding and never see the replaced value.
  auto r = parse_package(R"({"id": "Bad Id", "format": "korvane.screen/1",
    "name": "n", "author": "a", "version": "1.0.0", "size": {"widthM": 0.5, "heightM": 0.3},
    "root": {"type": "divider"}, "id": "good-id"})");
  ASSERT_TRUE(r.ok()) << r.joined_errors();
  EXPECT_EQ(r.package->id, "good-id");
  // The folded member stays where the key first appeared, here at the front, although its value
  // comes from the end of the text.
  EXPECT_EQ(r.package->document.as_object().front().first, "id");
  // One entry must remain. Two would leave lookups by key depending on which one is found first.
  EXPECT_EQ(r.package->document.count("id"), 1u);
}

TEST(PackageValidate, EmptyObjectListsEveryMissingField) {
  // The list also fixes the order of the checks: format, id, name, author, version, size, root.
  // The optional description, tags and sources do not appear in it.
  EXPECT_EQ(errors_of(parse_json("{}")),
            (Errors{"format 必须是「korvane.screen/1」", "缺少 id", "缺少 name", "缺少 author", "缺少 version",
                    "缺少 size（{ widthM, heightM }）", "缺少 root 节点"}));
}

TEST(PackageValidate, CompactSizeOfAValueIsCapped) {
  Value v = patched(R"({"description": "x"})");
  // The long text is set on the value and never passes through the text reader, so the limit has
  // to be applied by the validator itself.
  set_member(v, "description", Value(std::string(70000, 'x')));
  // A value has no text of its own, so the count in the message is the length the JSON writer
  // produces in its default style. The expected number is computed in the same way instead of
  // being written out.
  size_t bytes = kv::json::to_string(v).size();
  EXPECT_EQ(errors_of(v), Errors{"屏幕包大小 " + std::to_string(bytes) + " 字节，超过上限 64 KB"});
}

// The patch is a JSON object whose members replace those of the base package. The errors are the
// complete expected list in order, so an extra or missing message fails the case.
struct FieldCase {
  const char* patch;
  Errors errors;
};

// EXPECT lets the remaining cases run after a mismatch, and the printed patch tells which case
// failed.
void run_cases(const std::vector<FieldCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(errors_of(patched(c.patch)), c.errors) << c.patch;
}

TEST(PackageValidate, TopLevelFields) {
  // One character over the limit of 40. It is checked after the table because the patch field is a
  // bare pointer, which must not outlive a string assembled on the spot.
  const std::string long_id(41, 'a');
  // Lengths count characters, not bytes: 24 Chinese characters pass as a name although they take
  // 72 bytes, and 25 fail. A name made of blanks, including U+3000, counts as empty. Tags are
  // judged one by one: "sixteen-letters!" has 16 characters and passes, "seventeen-letters" has 17
  // and fails. In size, unknown fields are named before the ranges are checked, and both range
  // ends are allowed.
  run_cases({
      {R"({"zeta": 1, "alpha": 2})", {"未知字段「zeta」", "未知字段「alpha」"}},
      {R"({"format": "korvane.screen/2"})", {"format 必须是「korvane.screen/1」"}},
      {R"({"format": 1})", {"format 必须是「korvane.screen/1」"}},
      {R"({"id": "Ab-1"})", {"id「Ab-1」无效：只能使用 3~40 位小写字母、数字或 -"}},
      {R"({"id": "ab"})", {"id「ab」无效：只能使用 3~40 位小写字母、数字或 -"}},
      {R"({"id": "   "})", {"id 不能为空", "id「   」无效：只能使用 3~40 位小写字母、数字或 -"}},
      {R"({"id": 5})", {"id 必须是字符串"}},
      {R"({"name": " \u3000 "})", {"name 不能为空"}},
      {R"({"name": "一二三四五六七八九十一二三四五六七八九十一二三四"})", {}},
      {R"({"name": "一二三四五六七八九十一二三四五六七八九十一二三四五"})", {"name 不能超过 24 个字符"}},
      {R"({"name": "a\u0085b"})", {"name 不能包含控制字符"}},
      {R"({"name": "a\tb\nc"})", {"name 不能包含控制字符"}},
      {R"({"author": ""})", {"author 不能为空"}},
      {R"({"author": null})", {"author 必须是字符串"}},
      {R"({"version": ""})", {"version 不能为空"}},
      {R"({"version": " "})", {"version 不能为空", "version「 」不是有效的语义化版本（如 1.0.0）"}},
      {R"({"description": ""})", {}},
      {R"({"description": "a\u0000"})", {"description 不能包含控制字符"}},
      {R"({"description": 3})", {"description 必须是字符串"}},
      {R"({"tags": ["a", "b", "c", "d", "e", "f", "g"]})", {"tags 最多 6 个"}},
      {R"({"tags": ["a", "   ", "", 4, "seventeen-letters", "sixteen-letters!"]})",
       {"每个 tag 必须是 1~16 个字符的字符串", "每个 tag 必须是 1~16 个字符的字符串",
        "每个 tag 必须是 1~16 个字符的字符串", "每个 tag 必须是 1~16 个字符的字符串"}},
      {R"({"tags": ["x", "x", "x", "x", "x", "x", " "]})", {"tags 最多 6 个", "每个 tag 必须是 1~16 个字符的字符串"}},
      {R"({"tags": "a"})", {"tags 必须是字符串数组"}},
      {R"({"size": {"widthM": 2, "heightM": 0.1}})", {}},
      {R"({"size": {"widthM": 0.2, "heightM": 1.5}})", {}},
      {R"({"size": {"widthM": 2.0001, "heightM": 0.1}})", {"size.widthM 需在 0.2 ~ 2 米之间"}},
      {R"({"size": {"widthM": 0.5, "heightM": 0.09}})", {"size.heightM 需在 0.1 ~ 1.5 米之间"}},
      {R"({"size": {"depthM": 1, "heightM": "1", "extra": 0}})",
       {"size 中有未知字段「depthM」", "size 中有未知字段「extra」", "size.widthM 需在 0.2 ~ 2 米之间",
        "size.heightM 需在 0.1 ~ 1.5 米之间"}},
      {R"({"size": [0.5, 0.3]})", {"缺少 size（{ widthM, heightM }）"}},
      {R"({"root": null})", {"root：节点必须是对象"}},
  });
  // The length rule and the pattern rule are checked separately, so an id that is too long draws
  // both messages, the length first.
  EXPECT_EQ(errors_of(patched("{\"id\": \"" + long_id + "\"}")),
            (Errors{"id 不能超过 40 个字符", "id「" + long_id + "」无效：只能使用 3~40 位小写字母、数字或 -"}));
  // The empty patch changes nothing, so the removal is the single difference from a valid package.
  EXPECT_EQ(errors_of(patched("{}", {"root"})), Errors{"缺少 root 节点"});
  EXPECT_EQ(errors_of(patched("{}", {"size"})), Errors{"缺少 size（{ widthM, heightM }）"});
  // Sources are optional, so their absence gives no message. The root is removed with them because
  // its binding {{weather.city}} needs the weather source.
  EXPECT_EQ(errors_of(patched("{}", {"sources", "root"})), Errors{"缺少 root 节点"});
}

TEST(PackageValidate, SemanticVersions) {
  // The refused forms include leading zeros in a number (01.0.0) and in a numeric pre-release part
  // (1.0.0-01), empty parts (1.0.0-rc..1), and a second plus sign.
  for (const char* bad : {"1.0", "01.0.0", "1.01.0", "1.0.0-01", "1.0.0-", "1.0.0+", "1.0.0-rc..1",
                          "1.0.0+a+b", "1.0.0.0", "v1.0.0", "1.0.0-a_b", "-1.0.0", "1..0", "1.0.0+ä"}) {
    EXPECT_EQ(errors_of(patched(std::string(R"({"version": ")") + bad + "\"}")),
              Errors{std::string("version「") + bad + "」不是有效的语义化版本（如 1.0.0）"})
        << bad;
  }
  // These lie just inside the rules: 0a is not purely numeric, so its leading zero is fine, and
  // build parts such as 001 may have one too. The very long major number does not fit a 64-bit
  // integer, so the check must not depend on converting it.
  for (const char* good : {"0.0.0", "1.0.0-0a", "1.0.0-alpha.0", "1.0.0+001", "1.0.0-rc.1+build.007",
                           "10.20.30", "1.0.0-x-y.--", "99999999999999999999999.0.0"}) {
    EXPECT_EQ(errors_of(patched(std::string(R"({"version": ")") + good + "\"}")), Errors{}) << good;
  }
}

TEST(PackageValidate, Sources) {
  // Most cases swap the root for a divider, since the binding in the base root would otherwise add
  // a message once weather is gone. Names are case-sensitive, so "Item" passes while "item" is
  // reserved; 24 letters pass and 25 fail. A source that is not an object, or has no type, still
  // counts as declared: the binding to weather draws no second message.
  run_cases({
      {R"({"sources": {"_a": {"type": "clock"}, "A1": {"type": "clock"}, "Item": {"type": "clock"}},
           "root": {"type": "divider"}})",
       {}},
      {R"({"sources": {"item": {"type": "clock"}, "1a": {"type": "clock"}, "a-b": {"type": "clock"},
                       "abcdefghijklmnopqrstuvwxy": {"type": "clock"}}, "root": {"type": "divider"}})",
       {"数据源名「item」无效：需以字母开头，只含字母、数字或 _（最多 24 位，不能叫 item）",
        "数据源名「1a」无效：需以字母开头，只含字母、数字或 _（最多 24 位，不能叫 item）",
        "数据源名「a-b」无效：需以字母开头，只含字母、数字或 _（最多 24 位，不能叫 item）",
        "数据源名「abcdefghijklmnopqrstuvwxy」无效：需以字母开头，只含字母、数字或 _（最多 24 位，不能叫 item）"}},
      {R"({"sources": {"abcdefghijklmnopqrstuvwx": {"type": "clock"}}, "root": {"type": "divider"}})", {}},
      {R"({"sources": {"a": {"type": "clock"}, "b": {"type": "clock"}, "c": {"type": "clock"},
                       "d": {"type": "clock"}, "e": {"type": "nope"}}, "root": {"type": "divider"}})",
       {"数据源最多 4 个，当前 5 个",
        "数据源「e」的类型「nope」无效（system / todos / codex / clock / agents / weather / stocks / pomodoro / "
        "countdown / retro_clock / news / world_time / http）"}},
      {R"({"sources": []})", {"sources 必须是对象", "root.text：绑定引用了未声明的数据源「weather」"}},
      {R"({"sources": {"weather": 3}})", {"数据源「weather」必须是对象"}},
      {R"({"sources": {"weather": {"kind": "weather"}}})",
       {"数据源「weather」的类型「」无效（system / todos / codex / clock / agents / weather / stocks / pomodoro / "
        "countdown / retro_clock / news / world_time / http）"}},
      {R"({"sources": {"weather": {"type": "weather", "url": "https://x", "b": 1}}})",
       {"数据源「weather」有未知字段「url」", "数据源「weather」有未知字段「b」"}},
      // A bad name still declares the source, so bindings to it are not reported again.
      {R"({"sources": {"bad-name": {"type": "weather"}}, "root": {"type": "text", "text": "{{bad-name.city}}"}})",
       {"数据源名「bad-name」无效：需以字母开头，只含字母、数字或 _（最多 24 位，不能叫 item）"}},
  });
}

TEST(PackageValidate, HttpSources) {
  // The fields are spliced in after the type, so each case writes its own part of one http source
  // called feed. The divider root keeps bindings out of the result.
  auto http = [](const std::string& fields) {
    return patched(R"({"sources": {"feed": {"type": "http", )" + fields + R"(}}, "root": {"type": "divider"}})");
  };
  const std::string interval_msg = "数据源「feed」的 intervalSecs 需为 60 ~ 86400 的整数";
  const std::string url_msg = "数据源「feed」的 url 无效：只允许 https://，或 http://127.0.0.1 / http://localhost";
  // This is only the end of the message. The cases put the header name in front of it, since the
  // text names the offending header.
  const std::string value_msg_tail = "」必须是不含换行的字符串（≤ 1024 字节）";
  // Both ends of the interval, 60 and 86400, are allowed. 60.0 is refused although it equals 60,
  // so the number has to be written as an integer. Faults come in a fixed order whatever the order
  // of the members: unknown fields, url, interval, headers. Header names are matched without
  // regard to case, and a value may hold 1024 bytes but not 1025.
  struct Case {
    std::string fields;
    Errors errors;
  } cases[] = {
      {R"("url": "https://example.com/a.json", "intervalSecs": 60)", {}},
      {R"("url": "http://127.0.0.1:8080/data", "intervalSecs": 86400)", {}},
      {R"("url": "https://example.com/a.json")", {interval_msg}},
      {R"("url": "https://example.com/a.json", "intervalSecs": 59)", {interval_msg}},
      {R"("url": "https://example.com/a.json", "intervalSecs": 86401)", {interval_msg}},
      {R"("url": "https://example.com/a.json", "intervalSecs": 60.0)", {interval_msg}},
      {R"("url": "https://example.com/a.json", "intervalSecs": -60)", {interval_msg}},
      {R"("url": "https://example.com/a.json", "intervalSecs": "60")", {interval_msg}},
      {R"("intervalSecs": 60)", {url_msg}},
      {R"("url": 5, "intervalSecs": 60)", {url_msg}},
      {R"("url": "http://example.com/", "intervalSecs": 60)", {url_msg}},
      {R"("method": "POST", "url": "ftp://x", "intervalSecs": 1, "headers": 1)",
       {"数据源「feed」有未知字段「method」", url_msg, interval_msg, "数据源「feed」的 headers 必须是对象"}},
      {R"("url": "https://x.org", "intervalSecs": 60,
          "headers": {"authorization": "Bearer t", "ACCEPT": "a", "User-Agent": "u"})",
       {}},
      {R"("url": "https://x.org", "intervalSecs": 60, "headers": {"Cookie": "c", "Accept": "a\tb", "User-Agent": 1})",
       {"数据源「feed」的请求头「Cookie」不被允许（只允许 Accept、User-Agent、Authorization）",
        "数据源「feed」的请求头「Accept" + value_msg_tail, "数据源「feed」的请求头「User-Agent" + value_msg_tail}},
      {R"("url": "https://x.org", "intervalSecs": 60, "headers": {"Accept": ")" + std::string(1024, 'a') + "\"}", {}},
      {R"("url": "https://x.org", "intervalSecs": 60, "headers": {"Accept": ")" + std::string(1025, 'a') + "\"}",
       {"数据源「feed」的请求头「Accept" + value_msg_tail}},
  };
  for (const auto& c : cases) EXPECT_EQ(errors_of(http(c.fields)), c.errors) << c.fields;

  // The table above checks only messages. This package checks that the accepted values arrive in
  // the typed source.
  auto r = validate_package(http(
      R"("url": "https://x.org/q", "intervalSecs": 300, "headers": {"User-Agent": "u", "authorization": "t"})"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.package->sources.size(), 1u);
  const auto& s = r.package->sources[0];
  EXPECT_EQ(s.type, "http");
  EXPECT_EQ(s.url, "https://x.org/q");
  EXPECT_EQ(s.interval_secs, 300u);
  using H = std::pair<std::string, std::string>;
  // Header pairs keep the order and the letter case of the document; "authorization" is not
  // rewritten to its usual spelling.
  EXPECT_EQ(s.headers, (std::vector<H>{{"User-Agent", "u"}, {"authorization", "t"}}));
}

TEST(PackageValidate, ErrorsStopAt32InOrderFound) {
  // 40 unknown keys, then faults in every later field: only the first 32 texts survive.
  std::string text = "{";
  // The unknown keys alone exceed the cap. They are reported first, so the faults in format and id
  // that follow must leave no trace.
  for (int i = 0; i < 40; ++i) text += "\"x" + std::to_string(i) + "\": 0, ";
  text += R"("format": 2, "id": "A"})";
  Errors e = parse_package(text).errors;
  ASSERT_EQ(e.size(), 32u);
  // The survivors are x0 to x31. The cap drops what comes late and never pushes out an earlier
  // text.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(e[i], "未知字段「x" + std::to_string(i) + "」");

  // Faults spread over the whole package keep document order and the cap.
  Value v = patched(R"({"format": 0, "id": "A", "name": "", "author": "", "version": "x",
    "tags": [1, 2, 3, 4, 5, 6, 7], "size": {"widthM": 9, "heightM": 9}})");
  // Fifteen messages come before the tree: format, id, name, author, version, too many tags, seven
  // bad tags, width and height. That leaves 17 places, so indexes 15 to 31 belong to children 0 to
  // 16.
  Value children = Value(kv::json::Array{});
  // Each child is a text node without its text, which gives exactly one fault per node. Thirty of
  // them go well past the cap.
  for (int i = 0; i < 30; ++i) children.as_array().push_back(parse_json(R"({"type": "text"})"));
  // The array is copied into the new object, and the object replaces the base root.
  set_member(v, "root", Value(kv::json::Object{{"type", "column"}, {"children", children}}));
  e = errors_of(v);
  ASSERT_EQ(e.size(), 32u);
  EXPECT_EQ(e[0], "format 必须是「korvane.screen/1」");
  EXPECT_EQ(e[1], "id「A」无效：只能使用 3~40 位小写字母、数字或 -");
  EXPECT_EQ(e[2], "name 不能为空");
  EXPECT_EQ(e[5], "tags 最多 6 个");
  EXPECT_EQ(e[13], "size.widthM 需在 0.2 ~ 2 米之间");
  EXPECT_EQ(e[15], "root.children[0]：缺少 text");
  EXPECT_EQ(e[31], "root.children[16]：缺少 text");
}

// ---- node tree ----------------------------------------------------------------------------

std::string chain(int levels) {
  // Built from the inside out: chain(1) is the bare text node, and each pass wraps the result in
  // one more column. chain(6) is five columns around a text, six levels deep.
  std::string s = R"({"type": "text", "text": "x"})";
  for (int i = 1; i < levels; ++i) s = R"({"type": "column", "children": [)" + s + "]}";
  return s;
}

// The count includes the row itself, so flat_tree(64) is a row with 63 spacers. The commas go
// before every spacer but the first.
std::string flat_tree(int nodes) {
  std::string s = R"({"type": "row", "children": [)";
  for (int i = 1; i < nodes; ++i) s += std::string(i > 1 ? "," : "") + R"({"type": "spacer"})";
  return s + "]}";
}

TEST(ScreenNodes, DepthAndCountLimits) {
  // Six levels are the deepest tree accepted, counting the root as level 1.
  EXPECT_EQ(errors_of(with_root(chain(6))), Errors{});
  // The path has six steps below the root and so names the node on level 7. The fault is reported
  // where the limit is crossed, not at the root.
  EXPECT_EQ(errors_of(with_root(chain(7))),
            Errors{"root.children[0].children[0].children[0].children[0].children[0].children[0]：节点嵌套超过 6 层"});
  EXPECT_EQ(errors_of(with_root(flat_tree(64))), Errors{});
  // One node too many gives a single message without a path, since no particular node is at fault.
  EXPECT_EQ(errors_of(with_root(flat_tree(65))), Errors{"节点总数超过 64 个"});
  // 136 nodes over the limit still give the message once, so it cannot use up the 32 places.
  EXPECT_EQ(errors_of(with_root(flat_tree(200))), Errors{"节点总数超过 64 个"});
  // A node past the depth limit is not counted: 63 nodes plus one too deep is no count fault.
  std::string s = R"({"type": "row", "children": [)" + chain(6);
  // The row, the five columns of the chain and these 58 spacers make 1 + 5 + 58 = 64 counted
  // nodes. The text of the chain is on level 7; were it counted as well, the total of 65 would add
  // the count message.
  for (int i = 0; i < 58; ++i) s += R"(,{"type": "spacer"})";
  s += "]}";
  EXPECT_EQ(errors_of(with_root(s)),
            Errors{"root.children[0].children[0].children[0].children[0].children[0].children[0]：节点嵌套超过 6 层"});
  // Nodes after the 65th are still checked.
  std::string late = flat_tree(70);
  // The position two characters before the end is just in front of the closing "]}". flat_tree(70)
  // has 69 spacers with indexes 0 to 68, so the added node becomes children[69].
  late.insert(late.size() - 2, R"(,{"type": "image"})");
  Errors e = errors_of(with_root(late));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], "节点总数超过 64 个");
  EXPECT_EQ(e[1], "root.children[69]：未知节点类型「image」（row / column / spacer / text / metric / bar / spark / icon / list / divider）");
}

TEST(ScreenNodes, FieldRules) {
  // Exactly 60 numbers, the most a spark node accepts, built by a lambda that is called on the
  // spot so the string can be const.
  const std::string sixty = [] {
    std::string s = "[";
    for (int i = 0; i < 60; ++i) s += std::string(i ? "," : "") + std::to_string(i % 7) + ".5";
    return s + "]";
  }();
  // Integer fields want integers as written: size 12.0 and maxLines 2.0 are refused. A bar value
  // is a number from 0 to 1 or one binding, while a metric takes a number of any size or a text.
  // The name item is known in itemText but not in items, because it stands for one entry of that
  // list. Cutting the last bracket off the 60 values and adding ",1]" makes 61, one too many.
  struct Case {
    std::string root;
    Errors errors;
  } cases[] = {
      {R"({"type": "image", "src": 1})",
       {"root：未知节点类型「image」（row / column / spacer / text / metric / bar / spark / icon / list / divider）"}},
      {R"({"text": "x"})",
       {"root：未知节点类型「」（row / column / spacer / text / metric / bar / spark / icon / list / divider）"}},
      {R"({"type": "Text", "text": "x"})",
       {"root：未知节点类型「Text」（row / column / spacer / text / metric / bar / spark / icon / list / divider）"}},
      {R"([1])", {"root：节点必须是对象"}},
      {R"({"type": "text", "text": "x", "gap": 2, "children": []})",
       {"root：text 节点不支持字段「gap」", "root：text 节点不支持字段「children」"}},
      {R"({"type": "spacer", "flex": 1})", {}},
      {R"({"type": "spacer", "flex": 12.5})", {"root.flex：需为 0 ~ 12 之间的数值"}},
      {R"({"type": "divider", "flex": -1, "visibleIf": " {{weather.isDay}} "})", {"root.flex：需为 0 ~ 12 之间的数值"}},
      {R"({"type": "text"})", {"root：缺少 text"}},
      {R"({"type": "text", "text": "x", "size": 12, "tone": "g24", "maxLines": 4})", {}},
      {R"({"type": "text", "text": "x", "size": 12.0})", {"root.size：只能是 10 / 12 / 24"}},
      {R"({"type": "text", "text": "x", "size": 11})", {"root.size：只能是 10 / 12 / 24"}},
      {R"({"type": "text", "text": "x", "size": "12"})", {"root.size：只能是 10 / 12 / 24"}},
      {R"({"type": "text", "text": "x", "tone": "g50"})", {"root.tone：只能是 g100 / g72 / g48 / g24"}},
      {R"({"type": "text", "text": "x", "maxLines": 0})", {"root.maxLines：需为 1 ~ 4 的整数"}},
      {R"({"type": "text", "text": "x", "maxLines": 2.0})", {"root.maxLines：需为 1 ~ 4 的整数"}},
      {R"({"type": "text", "text": 5})", {"root.text：必须是字符串"}},
      {R"({"type": "bar", "value": 1})", {}},
      {R"({"type": "bar", "value": 1.5})", {"root.value：需为 0 ~ 1 之间的数值"}},
      {R"({"type": "bar", "value": "{{weather.progress}}", "segments": 40})", {}},
      {R"({"type": "bar", "value": "{{pomodoro.progress}}"})",
       {"root.value：绑定引用了未声明的数据源「pomodoro」"}},
      {R"({"type": "bar", "value": "50%"})", {"root.value：必须是单个绑定，如 {{source.path}}"}},
      {R"({"type": "bar", "value": 0.5, "segments": 41})", {"root.segments：需为 1 ~ 40 的整数"}},
      {R"({"type": "bar", "value": 0.5, "segments": 0})", {"root.segments：需为 1 ~ 40 的整数"}},
      {R"({"type": "bar"})", {"root：bar 节点缺少 value"}},
      {R"({"type": "spark", "values": )" + sixty + "}", {}},
      {R"({"type": "spark", "values": []})", {}},
      {R"({"type": "spark", "values": )" + sixty.substr(0, sixty.size() - 1) + ",1]}", {"root.values：最多 60 个数值"}},
      {R"({"type": "spark", "values": [1, "2"]})", {"root.values：最多 60 个数值"}},
      {R"({"type": "spark", "values": "{{weather.hourly}}"})", {}},
      {R"({"type": "spark", "values": {}})", {"root.values：必须是字符串"}},
      {R"({"type": "spark"})", {"root：spark 节点缺少 values"}},
      {R"({"type": "icon", "icon": "todo"})", {}},
      {R"({"type": "icon", "icon": "Todo"})", {"root.icon：「Todo」不是内置图标"}},
      {R"({"type": "icon", "icon": 1})", {"root：icon 节点缺少 icon"}},
      {R"({"type": "icon"})", {"root：icon 节点缺少 icon"}},
      {R"({"type": "list", "items": "{{news.items}}", "itemText": "{{item.title}}"})", {}},
      {R"({"type": "list"})", {"root：缺少 items", "root：缺少 itemText"}},
      {R"({"type": "list", "items": "{{item.all}}", "itemText": "{{ item.title }}"})",
       {"root.items：绑定引用了未声明的数据源「item」"}},
      {R"({"type": "metric", "value": -3})", {}},
      {R"({"type": "metric", "label": 1, "unit": "{{x}}", "value": true})",
       {"root.label：必须是字符串", "root.unit：绑定引用了未声明的数据源「x」", "root.value：必须是字符串"}},
      {R"({"type": "metric"})", {"root：metric 节点缺少 value"}},
      {R"({"type": "row", "children": {}})", {"root.children：必须是数组"}},
      {R"({"type": "column", "gap": 64, "align": "end", "children": []})", {}},
      {R"({"type": "column", "gap": 65, "align": "left"})",
       {"root.gap：需为 0 ~ 64 之间的数值", "root.align：只能是 start / center / end"}},
      {R"({"type": "row", "children": [{"type": "divider"}, 3, {"type": "text", "text": "{{weather..x}}"}]})",
       {"root.children[1]：节点必须是对象", "root.children[2].text：绑定「weather..x」的路径无效（只支持 a.b.0.c 形式）"}},
  };
  // Every root is put into the same base package, so a message about bindings depends only on the
  // sources weather and news being declared.
  for (const auto& c : cases) EXPECT_EQ(errors_of(with_root(c.root)), c.errors) << c.root;
}

TEST(ScreenNodes, IconNamesAreTheDeckSet) {
  const std::set<std::string_view> expected = {"cursor", "terminal", "chrome", "codex",    "wechat", "notes",
                                               "figma",  "finder",   "music",  "mic",      "todo",   "calendar",
                                               "bolt",   "window",   "globe",  "sync"};
  auto names = kv::deck::builtin_icon_names();
  // Compared as sets, so the order in which the deck lists its icons is free, while a missing or
  // additional name fails.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), expected);
  for (auto n : expected) {
    EXPECT_TRUE(kv::deck::is_builtin_icon_name(n)) << n;
    // The name must pass both the lookup of the deck and the package validator. This catches a
    // validator that keeps a different list.
    EXPECT_EQ(errors_of(with_root(R"({"type": "icon", "icon": ")" + std::string(n) + "\"}")), Errors{});
  }
  // Names are matched exactly: a capital letter or an empty name finds nothing.
  EXPECT_FALSE(kv::deck::is_builtin_icon_name("Sync"));
  EXPECT_FALSE(kv::deck::is_builtin_icon_name(""));
}

// ---- template bindings ----------------------------------------------------------------

TEST(TemplateBindings, MessagesOfTheBindingRules) {
  const std::string undeclared = "root.text：绑定引用了未声明的数据源「";
  const std::string trunc = "root.text：过滤器 truncate 的参数需为 1 ~ 200 的整数";
  // A binding ends at the first "}}", so a third brace is plain text. The argument of truncate may
  // be left out, but a colon with nothing after it counts as a bad argument, and after round it
  // counts as an argument. An undeclared source does not end the checks: the filters behind it and
  // later bindings are still reported. Path messages quote the inside of the braces as written,
  // blanks included.
  struct Case {
    std::string text;
    Errors errors;
  } cases[] = {
      {"{{weather.tempC | round}}°", {}},
      {"{{ weather.city }} {{weather.textZh}}", {}},
      {"plain text, no bindings", {}},
      {"a }} b", {}},
      {"{{weather..tempC}}", {"root.text：绑定「weather..tempC」的路径无效（只支持 a.b.0.c 形式）"}},
      {"{{weather.temp C}}", {"root.text：绑定「weather.temp C」的路径无效（只支持 a.b.0.c 形式）"}},
      {"{{}}", {"root.text：绑定「」的路径无效（只支持 a.b.0.c 形式）"}},
      {"{{ | round}}", {"root.text：绑定「 | round」的路径无效（只支持 a.b.0.c 形式）"}},
      {"{{weather.}}", {"root.text：绑定「weather.」的路径无效（只支持 a.b.0.c 形式）"}},
      {"{{stocks.quotes}}", {undeclared + "stocks」"}},
      {"{{item.title}}", {undeclared + "item」"}},
      {"{{news.items.0.title | truncate:28}}", {}},
      {"{{news.items.0.title | truncate}}", {}},
      {"{{news.items.0.title | truncate:0}}", {trunc}},
      {"{{news.items.0.title | truncate:201}}", {trunc}},
      {"{{news.items.0.title | truncate:2.5}}", {trunc}},
      {"{{news.items.0.title | truncate:}}", {trunc}},
      {"{{news.items.0.title | truncate:-1}}", {trunc}},
      {"{{news.items.0.title | truncate:99999999999}}", {trunc}},
      {"{{news.items.0.title | truncate : 200 }}", {}},
      {"{{weather.tempC | fixed:+2}}", {}},
      {"{{weather.tempC | fixed:0}}", {}},
      {"{{weather.tempC | fixed:7}}", {"root.text：过滤器 fixed 的参数需为 0 ~ 6 的整数"}},
      {"{{weather.tempC | round:1}}", {"root.text：过滤器 round 不接受参数"}},
      {"{{weather.tempC | round:}}", {"root.text：过滤器 round 不接受参数"}},
      {"{{weather.tempC | Round}}",
       {"root.text：未知过滤器「Round」（round / fixed / percent / bytes / upper / truncate / countdown）"}},
      {"{{weather.tempC | round |}}",
       {"root.text：未知过滤器「」（round / fixed / percent / bytes / upper / truncate / countdown）"}},
      {"{{weather.a | percent | bytes | upper | countdown}}", {}},
      {"{{stocks.x | nope:1}} and {{weather.tempC | upper:2}}",
       {undeclared + "stocks」",
        "root.text：未知过滤器「nope」（round / fixed / percent / bytes / upper / truncate / countdown）",
        "root.text：过滤器 upper 不接受参数"}},
      {"{{weather.tempC", {"root.text：「{{」缺少对应的「}}」"}},
      {"{{weather.a}} then {{weather.b", {"root.text：「{{」缺少对应的「}}」"}},
      {"{{weather.{{x}}", {"root.text：绑定不能嵌套"}},
      {"{{weather.city}}}", {}},
  };
  for (const auto& c : cases) {
    // The text is placed straight into a value, so the cases need no JSON escaping and reach the
    // binding check unchanged.
    Value root(kv::json::Object{{"type", "text"}, {"text", c.text}});
    Value pkg = parse_json(kBase);
    set_member(pkg, "root", root);
    EXPECT_EQ(errors_of(pkg), c.errors) << c.text;
  }
}

TEST(TemplateBindings, SingleBindingFieldsAndLength) {
  const std::string single = "root.visibleIf：必须是单个绑定，如 {{source.path}}";
  // Unlike a text field, this one must consist of a single binding. Surrounding blanks, U+3000
  // included, are ignored, while other characters or a second binding give the one general
  // message. Only when the shape is right are path and source checked, so "{{}}" gets the path
  // message and "{{" does not.
  struct Case {
    std::string visible_if;
    Errors errors;
  } cases[] = {
      {"  {{weather.isDay}}\u3000", {}},
      {"{{weather.a}}{{weather.b}}", {single}},
      {"on {{weather.a}}", {single}},
      {"{{weather.a}", {single}},
      {"{{}}", {"root.visibleIf：绑定「」的路径无效（只支持 a.b.0.c 形式）"}},
      {"{{item.x}}", {"root.visibleIf：绑定引用了未声明的数据源「item」"}},
      {"{{", {single}},
  };
  for (const auto& c : cases) {
    // A divider has no text of its own, so each message in these cases can come from visibleIf
    // alone.
    Value root(kv::json::Object{{"type", "divider"}, {"visibleIf", c.visible_if}});
    Value pkg = parse_json(kBase);
    set_member(pkg, "root", root);
    EXPECT_EQ(errors_of(pkg), c.errors) << c.visible_if;
  }
  // 400 characters are fine; 401 are refused and their bindings are not looked at.
  std::string s400 = "{{nope}}" + std::string(392, 'x');
  // 8 + 389 + 4 = 401 characters, although the four Chinese ones bring it to 409 bytes.
  std::string s401 = "{{nope}}" + std::string(389, 'x') + "一二三四";
  Value pkg = with_root(R"({"type": "text", "text": ""})");
  set_member(pkg, "root", Value(kv::json::Object{{"type", "text"}, {"text", s400}}));
  // The undeclared source is the expected sign that the text passed the length check: its binding
  // was read.
  EXPECT_EQ(errors_of(pkg), Errors{"root.text：绑定引用了未声明的数据源「nope」"});
  set_member(pkg, "root", Value(kv::json::Object{{"type", "text"}, {"text", s401}}));
  // Here the same binding stays unreported, which shows that the length check comes first and ends
  // the work on this field.
  EXPECT_EQ(errors_of(pkg), Errors{"root.text：不能超过 400 个字符"});
}

TEST(TemplateBindings, NodePathsNameTheField) {
  Value pkg = with_root(R"({"type": "column", "children": [
      {"type": "text", "text": "{{stocks.x}} {{weather.a | fixed:9}}"},
      {"type": "row", "children": [{"type": "list", "items": "{{news.items}} ", "itemText": "{{item.t | truncate:0}}"}]}
  ]})");
  // Two faults in one text appear from left to right, both under the path of that text. The
  // trailing blank after {{news.items}} is tolerated, and item is known in itemText, so the list
  // gives only the truncate message.
  EXPECT_EQ(errors_of(pkg), (Errors{"root.children[0].text：绑定引用了未声明的数据源「stocks」",
                                    "root.children[0].text：过滤器 fixed 的参数需为 0 ~ 6 的整数",
                                    "root.children[1].children[0].itemText：过滤器 truncate 的参数需为 1 ~ 200 的整数"}));
}

TEST(TemplateBindings, PushStopsAt32) {
  // Calls the push function directly with a fresh context, so the cap is shown to lie in the
  // function itself and not in its callers.
  kv::custom::ValidationContext ctx;
  for (int i = 0; i < 40; ++i) kv::custom::push_validation_error(ctx, std::to_string(i));
  ASSERT_EQ(ctx.errors.size(), 32u);
  // Numbers 0 to 31 were stored and 32 to 39 dropped without any sign to the caller.
  EXPECT_EQ(ctx.errors.back(), "31");
}

// ---- addresses ------------------------------------------------------------------------------

TEST(SourceUrls, AddressRules) {
  struct Case {
    std::string url;
    bool allowed;
    const char* host;  // nullptr: not a URL at all
  } cases[] = {
      {"http://127.0.0.1:8080/data", true, "127.0.0.1"},
      {"http://localhost/x", true, "localhost"},
      {"http://LocalHost/x", true, "LocalHost"},
      {"http://localhost:3000?q=1#f", true, "localhost"},
      {"http://127.0.0.2/", false, "127.0.0.2"},
      {"http://[::1]/", false, "[::1]"},
      {"http://127.0.0.1.example.com/", false, "127.0.0.1.example.com"},
      // Hosts that only begin with "localhost" (or carry it as user information) are others.
      {"http://localhost.example.com/", false, "localhost.example.com"},
      {"http://localhost.:80/", false, "localhost."},
      {"http://localhost./", false, "localhost."},
      {"http://localhostx/", false, "localhostx"},
      {"http://localhost-1:8080/", false, "localhost-1"},
      {"http://localhost_/", false, "localhost_"},
      {"http://localhost@evil.example/", false, nullptr},
      {"http://localhost:80@evil.example/", false, nullptr},
      {"http://127.0.0.1@evil.example/", false, nullptr},
      {"http://localhost%2eevil.example/", false, nullptr},
      {"http://localhost\\@evil.example/", false, nullptr},
      {"http://localhost:/", false, nullptr},
      {"http://localhost:80x/", false, nullptr},
      {"http://example.com/", false, "example.com"},
      {"https://example.com/a.json", true, "example.com"},
      {"https://127.0.0.1/", true, "127.0.0.1"},
      {"https://[::1]:8443/x", true, "[::1]"},
      {"https://[v1.x%25:zz]/", true, "[v1.x%25:zz]"},
      {"https://Ex_ample-1.COM:99999", true, "Ex_ample-1.COM"},
      {"https://a.b?x", true, "a.b"},
      {"https://a.b#x", true, "a.b"},
      {"HTTPS://example.com/", false, nullptr},
      {"Http://localhost/", false, nullptr},
      {"ftp://example.com/", false, nullptr},
      {"https:/example.com", false, nullptr},
      {"https://", false, nullptr},
      {"https:///path", false, nullptr},
      {"https://user@example.com/", false, nullptr},
      {"https://example.com/@x", true, "example.com"},
      {"https://example.com:/", false, nullptr},
      {"https://example.com:123456/", false, nullptr},
      {"https://example.com:80a/", false, nullptr},
      {"https://:80/", false, nullptr},
      {"https://[::1/", false, nullptr},
      {"https://[::1]x/", false, nullptr},
      {"https://[::1]:/", false, nullptr},
      {"https://exa%6Dple.com/", false, nullptr},
      {"https://bücher.de/", false, nullptr},
      {"https://example.com/a b", false, nullptr},
      {"https://example.com/?q=a\tb", false, nullptr},
      {"https://example.com/\n", false, nullptr},
      {"https://example.com/\u00a0", false, nullptr},
      {"https://example.com/\u3000", false, nullptr},
      {"https://example.com/\u0085", false, nullptr},
      {"https://example.com/\x7f", false, nullptr},
      {"https://example.com/\xc3", false, nullptr},
      {"https://example.com/ünïcode-path", true, "example.com"},
  };
  for (const auto& c : cases) {
    // The verdict is compared for every row, including those that do not parse; each of them is
    // expected to be refused.
    EXPECT_EQ(kv::check_http_url(c.url), c.allowed) << c.url;
    auto parts = kv::parse_http_url(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(parts.has_value()) << c.url;
    } else {
      // ASSERT is needed because the next lines read the parts. A failure here ends the whole
      // test, so later rows are not run.
      ASSERT_TRUE(parts.has_value()) << c.url;
      EXPECT_EQ(parts->host, c.host) << c.url;
      // An address that starts with "https" also starts with "http", so the longer scheme is the
      // one to test for.
      EXPECT_EQ(parts->scheme, c.url.starts_with("https") ? kv::UrlScheme::Https : kv::UrlScheme::Http);
    }
  }
}

TEST(SourceUrls, LengthLimit) {
  std::string base = "https://example.com/";
  // The base is 20 characters long, so 2028 letters fill the address to exactly 2048, the longest
  // accepted.
  std::string at_limit = base + std::string(2048 - base.size(), 'a');
  EXPECT_TRUE(kv::check_http_url(at_limit));
  EXPECT_FALSE(kv::check_http_url(at_limit + "a"));
}

TEST(SourceUrls, StripSourceHeaders) {
  Value pkg = parse_json(R"({"id": "p", "sources": {
      "a": {"type": "http", "headers": {"Accept": "x", "AUTHORIZATION": "secret", "authorization": "s2"}},
      "b": {"type": "http", "headers": {"authorization": "secret"}},
      "c": {"type": "http", "headers": {}},
      "d": {"type": "http", "headers": "not an object"},
      "e": 7,
      "f": {"type": "clock"}}})");
  // The value is changed in place, and true means that an authorization header was removed. The
  // name is matched without regard to case, so source a loses both spellings. Source b has no
  // header left afterwards and loses the headers member too. Entries of unexpected shape, d and e,
  // are passed over.
  EXPECT_TRUE(kv::custom::strip_source_headers(pkg));
  EXPECT_EQ(pkg, parse_json(R"({"id": "p", "sources": {
      "a": {"type": "http", "headers": {"Accept": "x"}},
      "b": {"type": "http"},
      "c": {"type": "http"},
      "d": {"type": "http", "headers": "not an object"},
      "e": 7,
      "f": {"type": "clock"}}})"));
  // Nothing to remove: only empty header objects go, and the answer is false.
  Value clean = parse_json(R"({"sources": {"a": {"type": "http", "headers": {"User-Agent": "u"}},
                                            "b": {"type": "http", "headers": {}}}})");
  // Removing an empty headers object does not count as a removal, so the answer can be used to
  // tell whether a secret was present.
  EXPECT_FALSE(kv::custom::strip_source_headers(clean));
  EXPECT_EQ(clean, parse_json(R"({"sources": {"a": {"type": "http", "headers": {"User-Agent": "u"}},
                                               "b": {"type": "http"}}})"));
  for (std::string_view other : {"[]", "{\"sources\": []}", "{}", "3"}) {
    Value v = parse_json(other);
    // The copy is taken before the call because the function edits its argument. Documents without
    // a usable sources object must come out equal to it.
    Value before = v;
    EXPECT_FALSE(kv::custom::strip_source_headers(v));
    EXPECT_EQ(v, before);
  }
}

TEST(SourceUrls, SourceHosts) {
  using kv::custom::DataSource;
  // The rows differ in one respect each: b is not an http source, so its address is ignored; c
  // repeats the host of a; d does not parse; e differs from a only in capitals.
  std::vector<DataSource> sources(5);
  sources[0] = {"a", "http", "https://api.example.com/x", 60, {}};
  sources[1] = {"b", "weather", "https://ignored.example.com/", 0, {}};
  sources[2] = {"c", "http", "https://api.example.com/y", 60, {}};
  sources[3] = {"d", "http", "not a url", 60, {}};
  sources[4] = {"e", "http", "https://API.example.com/", 60, {}};
  // Hosts are listed once, in order of first appearance. They are compared exactly as written,
  // which is why the spelling in capitals remains a second entry.
  EXPECT_EQ(kv::custom::source_hosts(sources), (std::vector<std::string>{"api.example.com", "API.example.com"}));
}

// ---- built-in packages --------------------------------------------------------------------

// Nodes and levels of a tree that passed validation.
void measure(const Value& node, int level, int& count, int& depth) {
  // Both results add up through the recursion, so the caller sets them to 0 and passes 1 as the
  // level of the root.
  ++count;
  depth = std::max(depth, level);
  // A node without children ends the branch. The array access needs no check, since validation
  // refuses children that are not an array.
  if (const Value* children = node.find("children"))
    for (const auto& c : children->as_array()) measure(c, level + 1, count, depth);
}

TEST(BuiltinPackages, AllNineteenPassInTheirOrder) {
  // One row holds the expected values of one shipped package. Author and description are checked
  // in the loop instead, because they follow a common rule.
  struct Row {
    const char* id;
    const char* name;
    const char* version;
    double width, height;
    std::vector<std::pair<std::string, std::string>> sources;
    std::vector<std::string> tags;
  };
  // The order of the rows is part of the test: row i is compared with package i, so a new package
  // needs a row at the same place.
  const std::vector<Row> rows = {
      {"agent-limits", "AI 额度", "1.0.0", 0.9, 0.3, {{"agents", "agents"}}, {"agents", "builtin"}},
      {"weather", "曲线天气", "1.1.0", 0.92, 0.34, {{"weather", "weather"}}, {"weather", "curve", "builtin"}},
      {"weather-voxel", "3D 体素天气", "1.0.0", 0.56, 0.5, {{"weather", "weather"}}, {"weather", "3d", "sprite-stack", "builtin"}},
      {"weather-window", "模拟天气窗", "1.0.0", 0.86, 0.48, {{"weather", "weather"}}, {"weather", "window", "builtin"}},
      {"weather-capsule", "极简天气胶囊", "1.0.0", 0.76, 0.22, {{"weather", "weather"}}, {"weather", "capsule", "minimal", "builtin"}},
      {"stocks", "行情", "1.0.0", 0.9, 0.4, {{"stocks", "stocks"}}, {"stocks", "builtin"}},
      {"pomodoro", "番茄钟", "1.0.0", 0.72, 0.3, {{"pomodoro", "pomodoro"}}, {"pomodoro", "focus", "builtin"}},
      {"countdown", "倒计时", "1.0.0", 0.8, 0.3, {{"countdown", "countdown"}}, {"countdown", "timer", "builtin"}},
      {"retro-clock", "复古机械时钟", "1.0.0", 0.8, 0.36, {{"clock", "clock"}, {"retro_clock", "retro_clock"}}, {"clock", "retro", "builtin"}},
      {"news-ticker", "新闻热搜", "1.0.0", 0.96, 0.28, {{"news", "news"}}, {"news", "hot", "builtin"}},
      {"world-time", "世界时间", "1.0.0", 0.96, 0.34, {{"world_time", "world_time"}}, {"clock", "world", "builtin"}},
      {"xmas-tree-voxel", "像素圣诞树", "1.0.0", 0.56, 0.56, {{"clock", "clock"}}, {"decor", "sprite-stack", "xmas", "builtin"}},
      {"voxel-snowman", "像素堆叠雪人", "1.0.0", 0.52, 0.52, {{"clock", "clock"}}, {"decor", "sprite-stack", "fun", "builtin"}},
      {"voxel-fireplace", "像素暖炉篝火", "1.0.0", 0.6, 0.48, {{"clock", "clock"}}, {"voxel", "sprite-stack", "cozy", "fireplace"}},
      {"voxel-desk-cat", "像素招财桌宠", "1.0.0", 0.52, 0.52, {{"clock", "clock"}}, {"voxel", "sprite-stack", "cozy", "cat"}},
      {"xmas-tree-anatomy", "精密机械圣诞树", "1.0.0", 0.64, 0.58, {{"clock", "clock"}}, {"anatomy", "holiday", "clockwork", "builtin"}},
      {"anatomy-orrery", "精密浑天仪", "1.0.0", 0.64, 0.54, {{"clock", "clock"}}, {"anatomy", "orrery", "astronomy", "builtin"}},
      {"anatomy-metronome", "机械节拍摆仪", "1.0.0", 0.56, 0.56, {{"clock", "clock"}}, {"anatomy", "metronome", "kinetic", "builtin"}},
      {"anatomy-musicbox", "机械雪球八音盒", "1.0.0", 0.62, 0.56, {{"clock", "clock"}}, {"anatomy", "musicbox", "kinetic", "builtin"}},
  };
  // The function returns a temporary. Binding it to a const reference keeps it alive until the end
  // of the test.
  const auto& builtins = builtin_packages();
  // Equal lengths must be certain before the loop, which uses one index for the rows, the texts
  // and the parsed packages.
  ASSERT_EQ(builtins.size(), rows.size());
  auto parsed = parse_builtins(builtins);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  std::set<std::string> ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& p = parsed.value()[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(builtins[i].id, row.id);
    EXPECT_EQ(p.id, row.id);
    // insert reports false when the id is already in the set, so a repeated id fails here.
    EXPECT_TRUE(ids.insert(p.id).second);
    EXPECT_EQ(p.name, row.name);
    EXPECT_EQ(p.author, "Korvane");
    EXPECT_EQ(p.version, row.version);
    // Exact comparison of doubles works here because the literal in the row and the number in the
    // JSON text are the same decimal and round to the same value.
    EXPECT_EQ(p.width_m, row.width);
    EXPECT_EQ(p.height_m, row.height);
    EXPECT_EQ(p.tags, row.tags);
    EXPECT_FALSE(p.description.empty());
    ASSERT_EQ(p.sources.size(), row.sources.size());
    for (size_t s = 0; s < row.sources.size(); ++s) {
      EXPECT_EQ(p.sources[s].name, row.sources[s].first);
      EXPECT_EQ(p.sources[s].type, row.sources[s].second);
    }
  }
  EXPECT_EQ(parsed.value()[0].description, "Codex 与 Claude Code 的 5 小时 / 本周额度");
  // Index 18 is the last of the nineteen packages.
  EXPECT_EQ(parsed.value()[18].description, "等轴测发条八音盒与齿轮联动微缩雪球转台，针筒拨齿同步律动");
}

TEST(BuiltinPackages, TextsUseCrLfTwoSpaceIndentAndTheKeyOrder) {
  // vector comparison makes this both the list of allowed keys and their order. The optional
  // description, tags and sources are therefore present in every shipped text.
  const std::vector<std::string> key_order = {"format", "id",   "name",    "author", "version",
                                              "description", "tags", "size", "sources", "root"};
  for (const auto& b : builtin_packages()) {
    SCOPED_TRACE(b.id);
    const std::string& t = b.text;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n') {
        // The test for i > 0 comes first, so a line feed at the very start is reported instead of
        // reading before the text.
        ASSERT_TRUE(i > 0 && t[i - 1] == '\r') << "bare LF at " << i;
      }
      if (t[i] == '\r') {
        ASSERT_TRUE(i + 1 < t.size() && t[i + 1] == '\n') << "bare CR at " << i;
      }
    }
    // The text is exactly the indented form of its own document, line by line.
    Value doc = parse_json(t);
    // The expected text is the indented output of the writer for the same document plus one final
    // line feed. Any difference in spacing, escapes or number spelling shows up in the comparison
    // below.
    std::string expected = text_of(doc) + "\n";
    std::string crlf;
    for (char c : expected) {
      // The carriage return goes in front of each line feed, which turns the output of the writer
      // into the line ends used by the shipped texts.
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    EXPECT_EQ(t, crlf);
    EXPECT_TRUE(t.starts_with("{\r\n  \"format\": \"korvane.screen/1\",\r\n  \"id\": \"" + b.id + "\","));
    std::vector<std::string> keys;
    for (const auto& m : doc.as_object()) keys.push_back(m.first);
    EXPECT_EQ(keys, key_order);
    for (const auto& [name, source] : doc.find("sources")->as_object())
      EXPECT_NE(source.find("type")->as_string(), "http");
  }
}

TEST(BuiltinPackages, TreesAndBindings) {
  const auto& builtins = builtin_packages();
  // Parses the text of one package by its id and returns the document by value. An unknown id is
  // recorded as a failure and gives a default value.
  auto doc_of = [&](std::string_view id) {
    for (const auto& b : builtins)
      if (b.id == id) return parse_json(b.text);
    ADD_FAILURE() << id;
    return Value();
  };
  int count = 0, depth = 0;
  // The document is a temporary that lives until the end of this statement, so the pointer to its
  // root stays valid for the whole call.
  measure(*doc_of("agent-limits").find("root"), 1, count, depth);
  EXPECT_EQ(count, 13);
  EXPECT_EQ(depth, 3);
  for (const auto& b : builtins) {
    int c = 0, d = 0;
    measure(*parse_json(b.text).find("root"), 1, c, d);
    // agent-limits is the largest tree, with 13 nodes on 3 levels. The others may not exceed it,
    // which keeps the shipped packages far from the limits of 64 nodes and 6 levels.
    EXPECT_LE(c, 13) << b.id;
    EXPECT_LE(d, 3) << b.id;
  }
  // Kept in a variable because the reference on the next line points into it; a temporary would
  // already be gone.
  Value agents = doc_of("agent-limits");
  const Value& codex_row = agents.find("root")->find("children")->as_array()[0];
  EXPECT_EQ(codex_row.find("children")->as_array()[1],
            parse_json(R"({"type": "metric", "label": "5H", "value": "{{agents.codex.fiveHour.usedPercent | round}}",
                           "unit": "%", "flex": 1})"));
  EXPECT_EQ(*doc_of("stocks").find("root"),
            parse_json(R"({"type": "list", "items": "{{stocks.quotes}}",
                           "itemText": "{{item.name}} {{item.price | fixed:2}} {{item.changePct | fixed:2}}%"})"));
  EXPECT_EQ(*doc_of("anatomy-musicbox").find("root"), parse_json(R"({"type": "column", "gap": 6, "align": "center",
      "children": [
        {"type": "row", "gap": 6, "align": "center", "children": [
          {"type": "text", "text": "AN·04", "size": 10, "tone": "g48"},
          {"type": "spacer", "flex": 1},
          {"type": "text", "text": "机械雪球八音盒", "size": 10, "tone": "g72"}]},
        {"type": "divider"},
        {"type": "text", "text": "{{clock.hh}}:{{clock.mm}}", "size": 24, "tone": "g100"},
        {"type": "text", "text": "108 BPM · BAR 1.1 · {{clock.date}} {{clock.weekday}}", "size": 10, "tone": "g48"}]})"));
}

TEST(BuiltinPackages, ABrokenTextStopsTheLoad) {
  // Taken by value, since the test damages one text and needs a list of its own.
  auto builtins = builtin_packages();
  auto& window = builtins[3];
  ASSERT_EQ(window.id, "weather-window");
  // Finds the first use of the tone, which belongs to children[0] of the root, as the expected
  // message shows.
  auto at = window.text.find("\"g100\"");
  ASSERT_NE(at, std::string::npos);
  // The six characters replaced are g100 with both quotes. The text stays valid JSON, so the fault
  // is one of the field rules and not of parsing.
  window.text.replace(at, 6, "\"g50\"");
  auto r = parse_builtins(builtins);
  ASSERT_FALSE(r.ok());
  // The message names the package and then carries the text of the validator unchanged, so a
  // broken package can be found from the message alone.
  EXPECT_EQ(r.error().message, "内置屏幕包 weather-window 无效：root.children[0].tone：只能是 g100 / g72 / g48 / g24");

  auto more = builtin_packages();
  // The first replacement shortens the text. The second statement searches again afterwards, so no
  // stale position is used.
  more[0].text.replace(more[0].text.find("\"1.0.0\""), 7, "\"1.0\"");
  more[0].text.replace(more[0].text.find("\"g72\""), 5, "\"g7\"");
  r = parse_builtins(more);
  ASSERT_FALSE(r.ok());
  // All faults of one package are joined in a single message, with a full-width semicolon between
  // them and in the order of the checks.
  EXPECT_EQ(r.error().message,
            "内置屏幕包 agent-limits 无效：version「1.0」不是有效的语义化版本（如 1.0.0）；"
            "root.children[0].children[0].tone：只能是 g100 / g72 / g48 / g24");
}

// ---- secrets file ----------------------------------------------------------------------------

class SecretsFile : public ::testing::Test {
 protected:
  // Every test starts with a.key in a directory of its own, so no key on the machine running the
  // tests is touched.
  void SetUp() override { use_key("a.key"); }
  // The key file is a setting outside the fixture. It has to be reset, or later tests would keep a
  // path in a directory that belongs to this fixture.
  void TearDown() override { kv::platform::set_secret_key_file_for_testing(std::nullopt); }
  // Affects calls made from now on. Values sealed earlier stay bound to the key they were sealed
  // with.
  void use_key(const std::string& name) { kv::platform::set_secret_key_file_for_testing(keys_ / name); }
  // Encrypts under the key file in use at this moment, so the order of seal and use_key decides
  // which key opens the value later.
  std::string seal(const std::string& plain) {
    auto p = kv::platform::protect_secret(plain);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : std::string();
  }
  // Reads the store, with what it said on the standard error stream.
  kv::custom::SecretStore read(std::string* said = nullptr) {
    ::testing::internal::CaptureStderr();
    // The read stands between starting and ending the capture, so the captured text holds what
    // this read printed. The expectation on the result comes after the capture has ended.
    auto s = kv::custom::read_secret_store(data_.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (said) *said = err;
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().full());
    return s.ok() ? std::move(s).value() : kv::custom::SecretStore{};
  }
  // Keys and stored data lie in separate directories, so a test can switch the key while the
  // secrets file stays where it is.
  kvtest::TempDir keys_;
  kvtest::TempDir data_;
};

TEST_F(SecretsFile, ValueUnderAnotherKeyIsKeptAsStoredAndReportedOnce) {
  // Both values are sealed while a.key is in use. This has to happen before the cases switch the
  // key.
  const std::string a1 = seal("tok-1");
  const std::string a2 = seal("tok-2");
  // The file mixes sealed values with an unprotected one. The plain value needs no key, so it must
  // be readable in both cases below.
  const std::string text = "{\"pkg\":{\"Authorization\":\"" + a1 + "\",\"X-Other\":\"plain\"},\"pkg2\":{\"Authorization\":\"" +
                           a2 + "\"}}";

  struct Case {
    const char* what;
    std::function<void()> key;
  } cases[] = {
      {"another key",
       [&] {
         // Sealing any text under b.key creates that key file; the sealed result is not needed.
         // The case then has a working key that is simply the wrong one.
         use_key("b.key");
         seal("makes key b");
       }},
      {"key file moved away", [&] { use_key("missing.key"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written again for each case, because the write at the end of the previous round has changed
    // the file.
    kvtest::write_text(data_ / "secrets.json", text);
    c.key();
    std::string said;
    kv::custom::SecretStore s = read(&said);
    // The sources go without the secrets that did not open; the rest is read as usual.
    EXPECT_EQ(s.values, (std::map<std::string, std::map<std::string, std::string>>{
                            {"pkg", {{"X-Other", "plain"}}}, {"pkg2", {}}}));
    // The sealed text is set aside unchanged under the same package and name, so the store can put
    // it back. pkg2 stays in the values with an empty map, because none of its values opened.
    EXPECT_EQ(s.kept, (std::map<std::string, std::map<std::string, std::string>>{
                          {"pkg", {{"Authorization", a1}}}, {"pkg2", {{"Authorization", a2}}}}));
    // Said once, naming where, never showing a value.
    EXPECT_NE(said.find("pkg / Authorization、pkg2 / Authorization"), std::string::npos) << said;
    // One line feed means one line for both values together, not a line per value.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    for (const std::string& secret : {a1, a2, std::string("tok-1"), std::string("plain")})
      EXPECT_EQ(said.find(secret), std::string::npos) << said;

    // The next write keeps them exactly as they were stored.
    ASSERT_TRUE(kv::custom::write_secret_store(s).ok());
    // The kept values must appear in the file character for character. Sealing them again would
    // wrap text that no present key can open.
    const std::string written = kvtest::read_text(data_ / "secrets.json");
    EXPECT_NE(written.find("\"Authorization\": \"" + a1 + "\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"Authorization\": \"" + a2 + "\""), std::string::npos) << written;
    EXPECT_EQ(written.find("plain"), std::string::npos) << written;  // written protected
  }
  // With the first key back, the values kept through those writes open again (the plain
  // one was protected under the key in use when it was written, and is kept in its turn).
  use_key("a.key");
  // The file now holds what the second round wrote. X-Other was sealed there under missing.key, so
  // with a.key it is the one value that does not open.
  std::string said;
  kv::custom::SecretStore s = read(&said);
  // The line feed right after the name shows that nothing else is listed, so the two tokens are no
  // longer reported.
  EXPECT_NE(said.find("pkg / X-Other\n"), std::string::npos) << said;
  EXPECT_EQ(s.values, (std::map<std::string, std::map<std::string, std::string>>{
                          {"pkg", {{"Authorization", "tok-1"}}}, {"pkg2", {{"Authorization", "tok-2"}}}}));
  ASSERT_EQ(s.kept.size(), 1u);
  EXPECT_EQ(s.kept.at("pkg").count("X-Other"), 1u);
}

TEST_F(SecretsFile, NewValueReplacesAKeptOne) {
  const std::string a1 = seal("tok-1");
  kvtest::write_text(data_ / "secrets.json", "{\"pkg\":{\"Authorization\":\"" + a1 + "\"}}");
  use_key("b.key");
  kv::custom::SecretStore s = read();
  ASSERT_EQ(s.kept.size(), 1u);
  // The kept entry is deliberately left in the store, so the write has to choose between the two
  // entries for the same package and name.
  s.values["pkg"]["Authorization"] = "fresh";
  ASSERT_TRUE(kv::custom::write_secret_store(s).ok());
  std::string said;
  kv::custom::SecretStore again = read(&said);
  // Silence shows that each value in the file opened: the new one was sealed under the key now in
  // use.
  EXPECT_EQ(said, "");
  EXPECT_TRUE(again.kept.empty());
  EXPECT_EQ(again.values.at("pkg").at("Authorization"), "fresh");
  // The old sealed text must be gone from the file. Otherwise a later read could report or restore
  // a value that the user has replaced.
  EXPECT_EQ(kvtest::read_text(data_ / "secrets.json").find(a1), std::string::npos);
}

TEST_F(SecretsFile, RepeatedPackageTakesTheLaterMapAlsoForKeptValues) {
  const std::string a1 = seal("tok-1");
  // pkg appears twice, and the later map replaces the earlier one as a whole, so Authorization is
  // not merged in. In q the name A appears twice, first sealed and then plain, and the later value
  // wins.
  kvtest::write_text(data_ / "secrets.json", "{\"pkg\":{\"Authorization\":\"" + a1 +
                                                 "\"},\"pkg\":{\"X\":\"plain\"},\"q\":{\"A\":\"" + a1 +
                                                 "\",\"A\":\"plain\"}}");
  // Under this key the sealed text would not open. If a replaced entry were still considered, it
  // would show up among the kept values and in the message.
  use_key("b.key");
  std::string said;
  kv::custom::SecretStore s = read(&said);
  EXPECT_EQ(said, "");
  EXPECT_TRUE(s.kept.empty());
  EXPECT_EQ(s.values, (std::map<std::string, std::map<std::string, std::string>>{{"pkg", {{"X", "plain"}}},
                                                                                 {"q", {{"A", "plain"}}}}));
}

TEST_F(SecretsFile, WrittenForm) {
  kv::custom::SecretStore s;
  // This store was not produced by a read, so the path that the write uses has to be set by hand.
  s.path = data_ / "secrets.json";
  ASSERT_TRUE(kv::custom::write_secret_store(s).ok());
  EXPECT_EQ(kvtest::read_text(s.path), "{}\n");
  // This text is no real sealed value. It must reach the file as it stands, which shows that kept
  // values are neither opened nor checked when writing.
  s.kept["b"]["K"] = "kvsec1:stored";
  s.values["a"]["Authorization"] = "Bearer 1";
  // A package without any secrets is still written, as an empty object.
  s.values["c"] = {};
  ASSERT_TRUE(kv::custom::write_secret_store(s).ok());
  const std::string text = kvtest::read_text(s.path);
  const std::string head = "{\n  \"a\": {\n    \"Authorization\": \"kvsec1:";
  // rfind with start position 0 can match only at the beginning, so this tests that the text
  // starts with the head.
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  // The search starts behind the head and finds the quote that closes the sealed value.
  const size_t end = text.find('"', head.size());
  // The head ends with the 7 characters "kvsec1:", which belong to the stored value. Starting 7
  // earlier and adding 7 to the length gives the complete value including that prefix.
  const std::string sealed = text.substr(head.size() - 7, end - head.size() + 7);
  // The sealed text itself cannot be predicted here, so the test opens it again and compares the
  // plain value.
  EXPECT_EQ(kv::platform::unprotect_secret(sealed).ok() ? *kv::platform::unprotect_secret(sealed) : "", "Bearer 1");
  // The packages come out sorted by name, with values and kept entries merged into one sequence: a
  // from the values, b from the kept ones, c empty.
  EXPECT_EQ(text.substr(end),
            "\"\n  },\n  \"b\": {\n    \"K\": \"kvsec1:stored\"\n  },\n  \"c\": {}\n}\n");
}

// ---- robustness on arbitrary input -----------------------------------------------------------

void expect_well_formed(const PackageResult& r, std::string_view input) {
  // States the contract for any input: success goes with an empty list, and refusal gives at least
  // 1 and at most 32 messages.
  if (r.ok()) {
    EXPECT_TRUE(r.errors.empty());
  } else {
    EXPECT_GE(r.errors.size(), 1u) << input;
    EXPECT_LE(r.errors.size(), 32u) << input;
  }
}

TEST(PackageRobustness, SeededMutationsNeverBreakTheParser) {
  // The seed is fixed and the sequence of this generator is laid down by the C++ standard, so a
  // failing input comes back on the next run.
  std::mt19937_64 rng(20240611);
  const auto& builtins = builtin_packages();
  // Fragments chosen to reach particular checks: unbalanced brackets, a number too large for a
  // double, half of a surrogate pair, bytes that are not UTF-8, and 300 brackets to pass the
  // nesting cap.
  const std::vector<std::string> tokens = {
      "{", "}", "[", "]", ",", ":", "\"", "\\", "{{", "}}", "|", "null", "true", "-0", "1e400", "60.0",
      "\"type\"", "\"children\"", "\"row\"", "\"text\"", "\"http\"", "\"sources\"", "\"headers\"",
      "\"url\"", "\"https://[::1]:1/\"", "\"intervalSecs\"", "\"\\ud800\"", "\"\\u0000\"", "\xff", "\xc3",
      "\xe2\x80\xa8", "{{item.x | truncate:}}", std::string(300, '['), "\"visibleIf\"", "99999999999999999999"};
  // Gives a number from 0 to n - 1. n must not be 0, since the remainder by zero is undefined.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string input;
    // Every tenth input is up to 511 random bytes, which mostly exercises the first checks. The
    // other nine start from a valid package, so their damage can reach the field and node rules.
    if (i % 10 == 0) {
      input.resize(pick(512));
      for (auto& c : input) c = static_cast<char>(rng());
    } else {
      input = builtins[pick(builtins.size())].text;
      int edits = 1 + static_cast<int>(pick(8));
      // Between 1 and 8 edits are made. The test for an empty input is required because erasing or
      // cutting can leave nothing, and pick would then be called with 0.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        size_t at = pick(input.size());
        switch (pick(5)) {
          case 0: input[at] = static_cast<char>(rng()); break;
          case 1: input.insert(at, tokens[pick(tokens.size())]); break;
          // Removes up to 63 bytes; a count that reaches past the end is cut off by erase.
          case 2: input.erase(at, pick(64)); break;
          // substr makes a copy first, so inserting part of the string into itself is well
          // defined.
          case 3: input.insert(at, input.substr(pick(input.size()), pick(256))); break;
          // Cuts the input at a random place, as if the text had been read only in part.
          case 4: input.resize(at); break;
        }
      }
    }
    PackageResult r = parse_package(input);
    expect_well_formed(r, input);
    if (r.ok()) {
      // Counted so that the check after the loop can prove that some damaged inputs were still
      // accepted.
      ++accepted;
      // What was accepted checks again the same way as a value.
      EXPECT_TRUE(validate_package(r.package->document).ok());
    }
  }
  // Without an accepted input the second validation inside the loop would never run, and the test
  // would pass without checking it.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(PackageRobustness, LargeShapesStayBounded) {
  // Every shape below is at most 64 KB of text; each must answer quickly with at most 32 texts.
  std::vector<std::string> inputs;
  // The loop adds 28 bytes at a time and stops just past 60000, below the size limit. That makes
  // more than two thousand nodes, each with a value outside 0 to 1.
  std::string many_children = R"({"root": {"type": "row", "children": [)";
  while (many_children.size() < 60000) many_children += R"({"type": "bar", "value": 7},)";
  // The last node has no comma after it, which closes the list as valid JSON.
  many_children += R"({"type": "divider"}]}})";
  inputs.push_back(many_children);
  std::string many_bindings = R"({"root": {"type": "text", "text": ")";
  // Each binding is 12 characters long, so the text reaches 1200, three times the 400 allowed.
  for (int i = 0; i < 100; ++i) many_bindings += "{{a|b:|c|d}}";
  inputs.push_back(many_bindings + "\"}}");
  std::string many_sources = R"({"sources": {)";
  // Each source has an unknown field and lacks its address and interval, so there are far more
  // faults than the 32 places.
  for (int i = 0; i < 1500; ++i) many_sources += "\"s" + std::to_string(i) + R"(": {"type": "http", "x": 1},)";
  inputs.push_back(many_sources + R"("last": 0}})");
  std::string many_keys = "{";
  // 5000 members share 50 different keys, which puts the load on folding repeated keys.
  for (int i = 0; i < 5000; ++i) many_keys += "\"k" + std::to_string(i % 50) + "\":" + std::to_string(i) + ",";
  inputs.push_back(many_keys + "\"z\":0}");
  // Exactly at the size limit, so the nesting cap has to stop it.
  inputs.push_back(std::string(65536, '['));
  // Two brackets and 65534 blanks also make 65536 bytes. The text is valid JSON and is refused
  // only for not being an object.
  inputs.push_back("[" + std::string(65534, ' ') + "]");
  for (const auto& in : inputs) {
    // Guards the inputs themselves: one byte too many would be refused by the size check, and the
    // shape would never be tried.
    ASSERT_LE(in.size(), 65536u);
    auto start = std::chrono::steady_clock::now();
    PackageResult r = parse_package(in);
    // Only the first 80 bytes are passed for the failure message, so a mismatch does not print 64
    // KB.
    expect_well_formed(r, in.substr(0, 80));
    EXPECT_FALSE(r.ok());
    // The bound is generous for slow machines. It is meant to catch work that grows much faster
    // than the input.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
