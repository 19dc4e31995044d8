// The package store over HTTP, through the real server: list, install, hide, uninstall,
// source secrets, preview (against fake data services on loopback) and export.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "custom/area.hpp"
#include "custom/manage.hpp"
#include "custom/package.hpp"
#include "custom/poll.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "news/area.hpp"
#include "platform/secrets.hpp"
#include "server/source_data.hpp"
#include "stocks/area.hpp"
#include "support/fake_http.hpp"
#include "support/feeds.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "weather/area.hpp"

namespace {

namespace fs = std::filesystem;
using kv::custom::custom_area;
using kv::json::Value;
using kvtest::FakeHttpService;
using kvtest::HttpResult;
using kvtest::TestServer;

// A text that does not parse fails the test but does not stop it: the caller gets a null Value and
// goes on. EXPECT is used because gtest's ASSERT macros return without a value and so need a void
// function. The offending text is added to the failure message.
Value parse(std::string_view text) {
  auto r = kv::json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Value();
}

// Takes the pointer that find() gives, so a missing member prints as "<absent>" where a
// dereference would crash. A member that is present but null prints as "null", which keeps the two
// cases apart in comparisons.
std::string compact(const Value* v) { return v ? kv::json::to_string(*v) : "<absent>"; }

// A package with the given id and the given "sources" object text.
std::string package_with(const std::string& id, const std::string& sources) {
  // Both arguments are pasted in without escaping. The id must hold nothing that JSON would need
  // escaped, though it may break the id rules, and sources must be a complete JSON object text
  // such as "{}". Name, tags, size and root are fixed, and the expected bodies in the list and
  // preview tests repeat them.
  return R"({"format": "korvane.screen/1", "id": ")" + id +
         R"(", "name": "Mine", "author": "me", "version": "1.0.0", "description": "test",
  "tags": ["a", "b"], "size": {"widthM": 0.5, "heightM": 0.3},
  "sources": )" + sources + R"(, "root": {"type": "text", "text": "hi"}})";
}

// The headers argument is the text of a whole JSON object, and the member is left out when it is
// empty. A clock source is added beside the http one, so the package also has a source without a
// URL or a host.
std::string http_sources(const std::string& url, const std::string& headers = "") {
  // The source object is left open here so that the headers can still be appended; its closing
  // brace is the first character of the next raw string in the return line.
  std::string feed = R"({"type": "http", "url": ")" + url + R"(", "intervalSecs": 60)";
  if (!headers.empty()) feed += R"(, "headers": )" + headers;
  return R"({"feed": )" + feed + R"(}, "clock": {"type": "clock"}})";
}

// The files are pairs of a path relative to the data directory and a content. They are there when
// the server loads its packages, which is how tests begin with a package already installed or one
// that fails to load.
kvtest::TestServerOptions network_options(std::vector<std::pair<std::string, std::string>> files = {}) {
  kvtest::TestServerOptions o;
  o.configure = [](kv::server::ServerOptions& so) { so.network = true; };
  o.files = std::move(files);
  return o;
}

// The default type is text/plain because the install route takes the body as it is, whatever its
// declared type. That differs from the hide route, which answers 415 to the same type.
HttpResult install(const TestServer& server, const std::string& body, const std::string& type = "text/plain") {
  return server.request("POST", "/api/custom-screens", body, {{"content-type", type}});
}

// The list entry of an id, or null.
Value list_entry(const TestServer& server, const std::string& id) {
  // The parsed list is local, so the matching entry is returned as a copy and not as a pointer
  // into it. The first match wins; count_in_list is there for tests that must rule out a second
  // entry with the same id.
  Value list = parse(server.get("/api/custom-screens").body);
  for (const Value& e : list.as_array())
    if (e.find("id")->as_string() == id) return e;
  return Value();
}

size_t count_in_list(const TestServer& server, const std::string& id) {
  size_t n = 0;
  const Value list = parse(server.get("/api/custom-screens").body);
  // The comparison is a bool added as 0 or 1, so the result is the number of entries with that id.
  for (const Value& e : list.as_array()) n += e.find("id")->as_string() == id;
  return n;
}

fs::path package_file(const TestServer& server, const std::string& id) {
  return server.data_dir() / "custom-screens" / (id + ".kvscreen");
}

// Uses a key file of its own for the secrets protection during a test.
class SecretKey {
 public:
  // The directory member exists before this body runs and is destroyed after the destructor's
  // body, so the override is lifted before the key file's folder goes away. Tests declare this
  // object ahead of their TestServer, so the server is gone before the key setting is reset.
  SecretKey() { kv::platform::set_secret_key_file_for_testing(dir_ / "k.key"); }
  ~SecretKey() { kv::platform::set_secret_key_file_for_testing(std::nullopt); }

 private:
  kvtest::TempDir dir_;
};

// ---- list ------------------------------------------------------------------------------------

TEST(CustomScreensList, BuiltinsAndUserPackagesByIdThenLoadErrors) {
  // The first file is named demo but holds the id "other", and that mismatch is what makes it a
  // load error. It is listed under the name of its file, not under the id inside.
  TestServer server(network_options({{"custom-screens/demo.kvscreen", package_with("other", "{}")},
                                     {"custom-screens/aaa-first.kvscreen",
                                      package_with("aaa-first", http_sources("https://a.example:8443/x"))}}));
  auto res = server.get("/api/custom-screens");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json");
  Value list = parse(res.body);
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> ids;
  for (const Value& e : list.as_array()) ids.push_back(e.find("id")->as_string());
  // The user package sorts before the built-in ones; the load error comes last.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids.front(), "aaa-first");
  EXPECT_EQ(ids.back(), "demo");
  // The last element is left out of the sort check because load errors follow the packages
  // regardless of their id: "demo" would otherwise have to stand before ids such as "weather".
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end() - 1));

  EXPECT_EQ(kv::json::to_string(list.as_array().front()),
            R"({"id":"aaa-first","name":"Mine","author":"me","version":"1.0.0","description":"test","tags":["a","b"],)"
            R"("size":{"widthM":0.5,"heightM":0.3},"sources":[{"name":"feed","type":"http","url":"https://a.example:8443/x",)"
            R"("intervalSecs":60},{"name":"clock","type":"clock"}],"hosts":["a.example"],"builtin":false,"hidden":false,)"
            R"("valid":true,"errors":[],"secrets":[]})");
  // A load error has the same keys as a valid entry, so a reader of the list needs no second
  // shape. The name comes from the file name, the other descriptive fields are empty, size is
  // null, and the error names the id that was found inside.
  EXPECT_EQ(kv::json::to_string(list.as_array().back()),
            R"({"id":"demo","name":"demo","author":"","version":"","description":"","tags":[],"size":null,)"
            R"("sources":[],"hosts":[],"builtin":false,"hidden":false,"valid":false,)"
            R"("errors":["文件名与 id「other」不一致"],"secrets":[]})");
  const Value weather = list_entry(server, "weather");
  EXPECT_EQ(compact(weather.find("builtin")), "true");
  EXPECT_EQ(compact(weather.find("valid")), "true");
}

// ---- install ---------------------------------------------------------------------------------

TEST(CustomScreensInstall, AnyContentTypeStoredPrettyWithoutAuthorization) {
  TestServer server(network_options());
  // Two spellings of the header are used, one beside a header that must survive and one alone in
  // its object. The two URLs differ in port but share a host, so the expected hosts list holds
  // api.example once.
  const std::string body = package_with(
      "mine", R"({"feed": {"type": "http", "url": "https://api.example/v", "intervalSecs": 60,
                  "headers": {"authorization": "Bearer leaked", "Accept": "application/json"}},
                "other": {"type": "http", "url": "https://api.example:444/w", "intervalSecs": 120,
                  "headers": {"AUTHORIZATION": "x"}}})");
  auto res = install(server, body, "text/plain");
  ASSERT_EQ(res.status, 200) << res.body;
  Value answer = parse(res.body);
  EXPECT_EQ(compact(answer.find("ok")), "true");
  EXPECT_EQ(compact(answer.find("hosts")), R"(["api.example"])");
  EXPECT_EQ(compact(answer.find("strippedAuthorization")), "true");
  EXPECT_EQ(compact(answer.find("package")->find("id")), R"("mine")");
  EXPECT_EQ(compact(answer.find("package")->find("hidden")), "false");
  // The removed value must not come back in the answer either, since the answer contains the
  // package's list entry.
  EXPECT_EQ(res.body.find("leaked"), std::string::npos);

  const std::string stored = kvtest::read_text(package_file(server, "mine"));
  EXPECT_EQ(stored.find("leaked"), std::string::npos);
  // The search leaves out the first letter so that it matches both "Authorization" and
  // "authorization". The all-capitals spelling would slip past it; that one is covered below,
  // where the second source must have no headers member at all.
  EXPECT_EQ(stored.find("uthorization"), std::string::npos);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back(), '\n');
  // Together with the line before, this says that the file ends in exactly one newline: the last
  // character is one and the character before it is not.
  EXPECT_NE(stored.substr(stored.size() - 2, 1), "\n");
  // The indented form, keys in the order received.
  EXPECT_EQ(stored.substr(0, 48), "{\n  \"format\": \"korvane.screen/1\",\n  \"id\": \"mine\"");
  Value file = parse(stored);
  EXPECT_EQ(compact(file.find("sources")->find("feed")->find("headers")), R"({"Accept":"application/json"})");
  // A headers object that loses its last entry is dropped as a whole and is not stored as an empty
  // object.
  EXPECT_EQ(file.find("sources")->find("other")->find("headers"), nullptr);

  // A second install replaces the first; the list holds the id once; nothing stripped now.
  res = install(server, package_with("mine", R"({"c": {"type": "clock"}})"), "application/octet-stream");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(compact(parse(res.body).find("strippedAuthorization")), "false");
  EXPECT_EQ(compact(parse(res.body).find("hosts")), "[]");
  // A replacement that added a second entry would still pass a lookup by id, so the entries are
  // counted.
  EXPECT_EQ(count_in_list(server, "mine"), 1u);
  EXPECT_EQ(compact(list_entry(server, "mine").find("sources")), R"([{"name":"c","type":"clock"}])");
}

TEST(CustomScreensInstall, RefusalsInTheirOrder) {
  TestServer server(network_options());
  const std::string valid = package_with("padded", R"({"c": {"type": "clock"}})");
  // Exactly 65,536 bytes pass the size check (white space after the value).
  std::string at_cap = valid + std::string(65536 - valid.size(), ' ');
  // One more space makes 65,537 bytes, the number quoted in the first expected message. The JSON
  // itself is valid, so the size is the sole reason for that refusal.
  std::string over_cap = at_cap + " ";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message;  // empty: only the status is checked
  } cases[] = {
      {"over the cap", over_cap, 400, "屏幕包大小 65537 字节，超过上限 64 KB"},
      {"empty", "", 400, ""},
      {"open brace", "{", 400, ""},
      {"array", "[]", 400, "屏幕包必须是 JSON 对象"},
      {"null", "null", 400, "屏幕包必须是 JSON 对象"},
      {"bad id", package_with("No_Caps", R"({"c": {"type": "clock"}})"), 400,
       "id「No_Caps」无效：只能使用 3~40 位小写字母、数字或 -"},
      {"built-in id", package_with("weather", R"({"weather": {"type": "weather"}})"), 409,
       "「weather」是内置屏幕包，不能覆盖"},
      {"built-in id, invalid", package_with("weather", R"({"weather": {"type": "nope"}})"), 400, ""},
  };
  // Each refusal must carry the same message twice: as message, and as the first element of
  // errors. The two cases with the id weather show the order of the checks: a valid package gets
  // 409 for taking a built-in id, while one with an unknown source type gets 400, so the content
  // is judged before the id's owner.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = install(server, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    Value answer = parse(res.body);
    EXPECT_EQ(compact(answer.find("ok")), "false");
    const Value* message = answer.find("message");
    ASSERT_TRUE(message && message->is_string());
    const Value* errors = answer.find("errors");
    ASSERT_TRUE(errors && errors->is_array() && !errors->as_array().empty());
    EXPECT_EQ(errors->as_array().front(), *message);
    if (!c.message.empty()) {
      EXPECT_EQ(message->as_string(), c.message);
    }
    // rfind with position 0 is a starts-with test. The fixed prefix is required, while the
    // parser's own explanation after it is left open.
    if (c.name == "empty" || c.name == "open brace") {
      EXPECT_EQ(message->as_string().rfind("屏幕包不是有效的 JSON：", 0), 0u) << message->as_string();
    }
    if (c.name == "built-in id, invalid") {
      EXPECT_NE(message->as_string().find("nope"), std::string::npos);
    }
  }
  // A refused package must leave no file behind. "padded" belongs here too, because the body over
  // the cap carried that id; the install that follows shows that the same package goes in once it
  // is one byte shorter.
  EXPECT_FALSE(fs::exists(package_file(server, "weather")));
  EXPECT_FALSE(fs::exists(package_file(server, "padded")));
  EXPECT_FALSE(fs::exists(package_file(server, "No_Caps")));

  auto res = install(server, at_cap);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(fs::exists(package_file(server, "padded")));
}

TEST(CustomScreensInstall, AForeignPageCannotInstall) {
  TestServer server(network_options());
  const std::string body = package_with("evil", R"({"c": {"type": "clock"}})");
  // Browsers may send a text/plain POST to another origin without a preflight request, so the
  // Origin header has to decide. The string "null" is what browsers send for pages without an
  // origin of their own, such as sandboxed frames, and it must be refused like any other foreign
  // origin.
  for (const auto& origin : {std::string("http://attacker.example"), std::string("null")}) {
    SCOPED_TRACE(origin);
    auto res = server.request("POST", "/api/custom-screens", body, {{"content-type", "text/plain"}, {"origin", origin}});
    EXPECT_EQ(res.status, 403);
  }
  // Looking at both the file and the list shows that the refusal came before anything was stored,
  // on disk or in memory.
  EXPECT_FALSE(fs::exists(package_file(server, "evil")));
  EXPECT_TRUE(list_entry(server, "evil").is_null());
  // The control panel's own page may.
  auto own = server.request("POST", "/api/custom-screens", body,
                            {{"content-type", "text/plain"}, {"origin", "http://127.0.0.1:" + std::to_string(server.port())}});
  // The body is the one refused above, so the origin, which names the server's own address and
  // port, makes the difference.
  EXPECT_EQ(own.status, 200) << own.body;
}

TEST(CustomScreensInstall, ReplacesALoadErrorAndPublishesASnapshot) {
  TestServer server(network_options({{"custom-screens/broken.kvscreen", "{ not json"}}));
  ASSERT_EQ(compact(list_entry(server, "broken").find("valid")), "false");
  kvtest::WsClient ws(server.port(), "/ws/ui");
  // This takes the snapshot that arrives on connecting. Without it, the wait after the install
  // could be satisfied by that first message and would prove nothing about publishing.
  ASSERT_TRUE(ws.recv_type("dock.snapshot"));
  auto res = install(server, package_with("broken", R"({"c": {"type": "clock"}})"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(ws.recv_type("dock.snapshot"));
  // The load error and the new package share an id, since the error took its id from the file
  // name. One entry means that the error was removed and not merely joined by a valid package.
  EXPECT_EQ(count_in_list(server, "broken"), 1u);
  EXPECT_EQ(compact(list_entry(server, "broken").find("valid")), "true");
  EXPECT_EQ(parse(kvtest::read_text(package_file(server, "broken"))).find("id")->as_string(), "broken");
}

// ---- hide --------------------------------------------------------------------------------

std::vector<std::string> hidden_marks(const TestServer& server) {
  // The lambda returns the list by value, so the caller compares a copy and holds no reference
  // into the server's state after the read has ended.
  return server.state()->read_persisted([](const kv::PersistentState& s) { return s.hiddenCustom; });
}

TEST(CustomScreensHide, OneMarkWhateverTheRequests) {
  TestServer server(network_options({{"custom-screens/mine.kvscreen", package_with("mine", R"({"c": {"type": "clock"}})")},
                                     {"custom-screens/broken.kvscreen", "[]"}}));
  // The same request is sent twice because the marks are kept as a list: the second one must
  // succeed and still leave a single "mine". The unknown member "extra" must not cause a refusal.
  for (int i = 0; i < 2; ++i) {
    auto res = server.send_json("PATCH", "/api/custom-screens/mine", R"({"hidden": true, "extra": 1})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(compact(parse(res.body).find("hidden")), "true");
    EXPECT_EQ(compact(parse(res.body).find("id")), R"("mine")");
  }
  EXPECT_EQ(hidden_marks(server), std::vector<std::string>{"mine"});
  // The mark must be in the state file by the time the answer has arrived, not just in memory.
  EXPECT_NE(kvtest::read_text(server.data_dir() / "state.json").find("\"mine\""), std::string::npos);
  EXPECT_EQ(compact(list_entry(server, "mine").find("hidden")), "true");
  // The mark outlives a reinstall.
  auto again = install(server, package_with("mine", R"({"c": {"type": "clock"}})"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(compact(parse(again.body).find("package")->find("hidden")), "true");

  // A built-in package can be hidden; clearing a mark that is not there is fine too.
  auto res = server.send_json("PATCH", "/api/custom-screens/weather", R"({"hidden": true})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(compact(parse(res.body).find("builtin")), "true");
  res = server.send_json("PATCH", "/api/custom-screens/mine", R"({"hidden": false})");
  ASSERT_EQ(res.status, 200);
  res = server.send_json("PATCH", "/api/custom-screens/mine", R"({"hidden": false})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(compact(parse(res.body).find("hidden")), "false");
  // Of the marks set so far only the one for weather is left; removing "mine" twice must not
  // disturb it.
  EXPECT_EQ(hidden_marks(server), std::vector<std::string>{"weather"});

  // A package that failed to load cannot be hidden and answers 404 just like an unknown id. An
  // object without "hidden" gets 422, and a good body sent as text/plain gets 415.
  struct Refusal {
    std::string path, body, type;
    int status;
  } refusals[] = {
      {"/api/custom-screens/broken", R"({"hidden": true})", "application/json", 404},
      {"/api/custom-screens/ghost", R"({"hidden": true})", "application/json", 404},
      {"/api/custom-screens/mine", "{}", "application/json", 422},
      {"/api/custom-screens/mine", R"({"hidden": true})", "text/plain", 415},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path + " " + r.body);
    auto got = server.request("PATCH", r.path, r.body, {{"content-type", r.type}});
    EXPECT_EQ(got.status, r.status) << got.body;
    if (r.status == 404) {
      EXPECT_EQ(got.body, R"({"ok":false,"message":"屏幕包不存在"})");
    }
  }
  // The refused requests must have changed nothing. The one sent as text/plain would have added
  // "mine" here had its body been applied.
  EXPECT_EQ(hidden_marks(server), std::vector<std::string>{"weather"});
}

// ---- uninstall -----------------------------------------------------------------------------

std::string placed(const std::string& id, const std::string& custom_id, const std::string& slot, int yaw) {
  // Builds one element of the array that PUT /api/screens takes; callers add the brackets and
  // commas. The strings are pasted in without escaping. Callers vary the yaw to set the screens
  // apart, while pitch, distance and size are the same for all of them.
  return R"({"id":")" + id + R"(","kind":"custom","customId":")" + custom_id + R"(","slot":")" + slot +
         R"(","yawDeg":)" + std::to_string(yaw) + R"(,"pitchDeg":0,"distanceM":2,"widthM":0.5,"heightM":0.3})";
}

TEST(CustomScreensUninstall, RemovesFileSecretsMarkAndScreensOutsideTheBottomSlot) {
  SecretKey key;
  TestServer server(network_options({{"custom-screens/mine.kvscreen", package_with("mine", http_sources("https://a.example/x"))},
                                     {"custom-screens/keep.kvscreen", package_with("keep", http_sources("https://b.example/x"))}}));
  // Four screens separate the rules: s1 and s2 show the package and must go, s3 shows it too but
  // sits in the bottom slot and stays, and s4 shows another package. That gives the 2 in
  // removedScreens.
  auto put_screens = server.send_json("PUT", "/api/screens",
                                     "[" + placed("s1", "mine", "free", -50) + "," + placed("s2", "mine", "top_left", -30) +
                                         "," + placed("s3", "mine", "bottom", 30) + "," + placed("s4", "keep", "free", 50) +
                                         "]");
  ASSERT_EQ(put_screens.status, 200) << put_screens.body;
  // Both packages get a secret so that the check on the file can tell the removal of one entry
  // from the loss of the whole file.
  ASSERT_EQ(server.send_json("PUT", "/api/custom-screens/mine/secrets", R"({"feed": "Bearer a"})").status, 200);
  ASSERT_EQ(server.send_json("PUT", "/api/custom-screens/keep/secrets", R"({"feed": "Bearer b"})").status, 200);
  ASSERT_EQ(server.send_json("PATCH", "/api/custom-screens/mine", R"({"hidden": true})").status, 200);

  auto res = server.request("DELETE", "/api/custom-screens/mine");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"ok":true,"removedScreens":2})");
  EXPECT_FALSE(fs::exists(package_file(server, "mine")));
  EXPECT_TRUE(list_entry(server, "mine").is_null());
  EXPECT_TRUE(hidden_marks(server).empty());
  // Package ids are readable keys at the top level of the secrets file, so the test can look for
  // them without undoing the protection of the values.
  Value secrets = parse(kvtest::read_text(server.data_dir() / "secrets.json"));
  EXPECT_EQ(secrets.find("mine"), nullptr);
  EXPECT_NE(secrets.find("keep"), nullptr);
  Value screens = parse(server.get("/api/screens").body);
  std::vector<std::string> left;
  for (const Value& s : screens.as_array()) left.push_back(s.find("id")->as_string());
  EXPECT_EQ(left, (std::vector<std::string>{"s3", "s4"}));

  // Nothing left of it: a second uninstall is 404.
  res = server.request("DELETE", "/api/custom-screens/mine");
  // The screen s3 still names the package at this point. Such a leftover does not count as
  // something to uninstall, so the answer is the same as for an id that was unknown from the
  // start.
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"ok":false,"message":"屏幕包不存在"})");
}

// An uninstall whose save of the placed screens fails (a full disk; here a folder in the
// state file's place) deletes nothing: the package, its secret and its screen stay, and a
// restart finds them together. Once the save works again the uninstall removes them all.
TEST(CustomScreensUninstall, AFailedSaveOfThePlacedScreensDeletesNothing) {
  SecretKey key;
  TestServer server(network_options({{"custom-screens/mine.kvscreen", package_with("mine", http_sources("https://a.example/x"))}}));
  ASSERT_EQ(server.send_json("PUT", "/api/screens", "[" + placed("s1", "mine", "free", -50) + "]").status, 200);
  ASSERT_EQ(server.send_json("PUT", "/api/custom-screens/mine/secrets", R"({"feed": "Bearer a"})").status, 200);
  const fs::path state_file = server.data_dir() / "state.json";
  // The three texts are read while everything still works. They serve twice: to show that the
  // failed uninstall changed no byte, and as the starting files of the second server.
  const std::string saved = kvtest::read_text(state_file);
  const std::string secrets_before = kvtest::read_text(server.data_dir() / "secrets.json");
  const std::string package_before = kvtest::read_text(package_file(server, "mine"));
  fs::remove(state_file);
  // A file cannot be put in the place of a folder, so saving the state fails while the rest of the
  // data directory stays writable. The child keeps the folder from being empty, so it cannot be
  // cleared away by a plain remove either.
  fs::create_directories(state_file / "x");

  ::testing::internal::CaptureStderr();
  auto res = server.request("DELETE", "/api/custom-screens/mine");
  // Capturing ends here, ahead of the checks, so that their own output is shown normally.
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  // The answer is a general message; the fixed prefix of the more detailed report is looked for in
  // stderr.
  EXPECT_EQ(res.body, R"({"ok":false,"message":"无法保存或读取本地数据"})");
  EXPECT_NE(said.find("Korvane 操作失败："), std::string::npos) << said;
  EXPECT_EQ(kvtest::read_text(package_file(server, "mine")), package_before);
  EXPECT_EQ(kvtest::read_text(server.data_dir() / "secrets.json"), secrets_before);
  EXPECT_FALSE(list_entry(server, "mine").is_null());
  // The secret has to survive in memory as well as in the file: the server keeps running after the
  // failure and must go on with the same data that a restart would load.
  EXPECT_EQ(custom_area(*server.state()).secrets.get().values.at("mine").at("feed"), "Bearer a");
  EXPECT_EQ(parse(server.get("/api/screens").body).as_array().size(), 1u);

  // What is on disk now, started again: the placed screen still has its package.
  fs::remove_all(state_file);
  // Puts back the saved text so that the first server can write its state again. The second server
  // below gets its own copies of the files and ends with its block, before the uninstall is tried
  // once more.
  kvtest::write_text(state_file, saved);
  {
    TestServer again(network_options({{"state.json", saved},
                                      {"secrets.json", secrets_before},
                                      {"custom-screens/mine.kvscreen", package_before}}));
    const Value screens = parse(again.get("/api/screens").body);
    ASSERT_EQ(screens.as_array().size(), 1u);
    EXPECT_EQ(compact(screens.as_array()[0].find("customId")), R"("mine")");
    EXPECT_FALSE(list_entry(again, "mine").is_null());
  }

  res = server.request("DELETE", "/api/custom-screens/mine");
  ASSERT_EQ(res.status, 200) << res.body;
  // The count is 1 because the failed attempt kept the placed screen in memory too. Had it been
  // dropped there before the save, the retry would find no screen and report 0.
  EXPECT_EQ(res.body, R"({"ok":true,"removedScreens":1})");
  EXPECT_FALSE(fs::exists(package_file(server, "mine")));
  EXPECT_EQ(parse(kvtest::read_text(server.data_dir() / "secrets.json")).find("mine"), nullptr);
  EXPECT_TRUE(parse(kvtest::read_text(state_file)).find("screens")->as_array().empty());
  EXPECT_TRUE(list_entry(server, "mine").is_null());
}

TEST(CustomScreensUninstall, BuiltinsLoadErrorsLateFilesAndIdsThatAreNoFileNames) {
  TestServer server(network_options({{"custom-screens/broken.kvscreen", "[]"}}));
  auto res = server.request("DELETE", "/api/custom-screens/weather");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"ok":false,"message":"内置屏幕包不可卸载，可以隐藏"})");
  EXPECT_FALSE(list_entry(server, "weather").is_null());

  // Uninstalling works on a load error although hiding it does not: this is the way to get rid of
  // a file that cannot be loaded. No screen shows it, hence the count of 0.
  res = server.request("DELETE", "/api/custom-screens/broken");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"ok":true,"removedScreens":0})");
  EXPECT_FALSE(fs::exists(package_file(server, "broken")));
  EXPECT_TRUE(list_entry(server, "broken").is_null());

  // A file put there after the start is in no map, and still goes.
  kvtest::write_text(package_file(server, "late"), "{}");
  // The content "{}" is no valid package, yet the uninstall succeeds: for an id that is not in the
  // list, the presence of its file decides.
  EXPECT_EQ(server.request("DELETE", "/api/custom-screens/late").status, 200);
  EXPECT_FALSE(fs::exists(package_file(server, "late")));

  // Ids that are no plain file name never reach the file system.
  kvtest::write_text(server.data_dir() / "victim.kvscreen", "keep me");
  fs::create_directories(server.data_dir() / "custom-screens" / "a");
  kvtest::write_text(server.data_dir() / "custom-screens" / "a" / "b.kvscreen", "keep me");
  // These two names are what the ids "." and ".." become once the extension is appended: "." plus
  // ".kvscreen" is "..kvscreen", and ".." gives "...kvscreen". Both files exist, so a missing
  // check would show as a deleted file and not pass as a harmless 404.
  kvtest::write_text(server.data_dir() / "custom-screens" / "..kvscreen", "keep me");
  kvtest::write_text(server.data_dir() / "custom-screens" / "...kvscreen", "keep me");
  // The escapes hide a slash (%2F), a backslash (%5C), a dot (%2E), a NUL (%00) and a colon (%3A),
  // so the ids have to be judged after decoding.
  for (const std::string path : {"/api/custom-screens/..%2Fvictim", "/api/custom-screens/..%5Cvictim",
                                  "/api/custom-screens/a%2Fb", "/api/custom-screens/%2E", "/api/custom-screens/..",
                                  "/api/custom-screens/late%00", "/api/custom-screens/c%3Alate"}) {
    SCOPED_TRACE(path);
    res = server.request("DELETE", path);
    // Either refusal will do, whichever layer gives it. The checks after the loop, that the files
    // are untouched, carry the weight.
    EXPECT_TRUE(res.status == 404 || res.status == 400) << res.status << " " << res.body;
  }
  EXPECT_EQ(kvtest::read_text(server.data_dir() / "victim.kvscreen"), "keep me");
  EXPECT_EQ(kvtest::read_text(server.data_dir() / "custom-screens" / "a" / "b.kvscreen"), "keep me");
  EXPECT_EQ(kvtest::read_text(server.data_dir() / "custom-screens" / "..kvscreen"), "keep me");
  EXPECT_EQ(kvtest::read_text(server.data_dir() / "custom-screens" / "...kvscreen"), "keep me");
}

TEST(CustomScreensUninstall, PlainFileIds) {
  struct Case {
    std::string id;
    bool plain;
  } cases[] = {
      {"mine", true},   {"a.b", true},         {"", false},     {".", false},         {"..", false},
      {"../x", false},  {"a/b", false},        {"a\\b", false}, {"c:x", false},        {std::string("a\0b", 3), false},
      {"...", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(kv::custom::is_plain_file_id(c.id), c.plain);
  }
}

// Waits for something another thread brings about by asking again every 5 milliseconds, so a
// passing check returns early and a failing one costs the full limit. The condition is called many
// times and must not depend on being asked once.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try after the deadline counts a condition that came true during the final sleep, and
  // it also runs the check at least once if the limit is zero.
  return f();
}

size_t requests_to(const FakeHttpService& svc, const std::string& target) {
  size_t n = 0;
  // The whole target is compared, query included, so "/v" and "/v?again=1" are counted apart.
  for (const auto& r : svc.requests()) n += r.target == target;
  return n;
}

TEST(CustomScreensLive, InstallAndUninstallRedirectTheDataLoop) {
  FakeHttpService svc;
  svc.set("/one", {200, "application/json", "1"});
  svc.set("/two", {200, "application/json", "2"});
  TestServer server(network_options({{"custom-screens/mine.kvscreen", package_with("mine", http_sources(svc.base() + "/one"))}}));
  kv::server::TaskHandle loop;
  kv::custom::spawn_custom_data_loop(server.state(), loop);
  ASSERT_EQ(server.send_json("PUT", "/api/screens", "[" + placed("s1", "mine", "free", -50) + "]").status, 200);
  // Waiting for the first fetch sets the starting point: with a 60-second interval, a request that
  // follows within the 3-second limit must come from the change made in between and not from the
  // schedule.
  ASSERT_TRUE(eventually([&] { return requests_to(svc, "/one") == 1; }));

  // The new version's source is fetched at once, long before the 60-second interval.
  ASSERT_EQ(install(server, package_with("mine", http_sources(svc.base() + "/two"))).status, 200);
  EXPECT_TRUE(eventually([&] { return requests_to(svc, "/two") == 1; }));

  // Taken off and placed again: its value was dropped with the screen, so it is fetched
  // at once again.
  ASSERT_EQ(server.send_json("PUT", "/api/screens", "[]").status, 200);
  // The loop has to notice the empty screen list before the screen is put back. If both changes
  // came between two of its rounds, it would see no change, keep the old value and not fetch
  // again.
  EXPECT_TRUE(eventually([&] { return server.state()->sourceFeeds->activeFeeds.get().empty(); }));
  ASSERT_EQ(server.send_json("PUT", "/api/screens", "[" + placed("s1", "mine", "free", -50) + "]").status, 200);
  EXPECT_TRUE(eventually([&] { return requests_to(svc, "/two") == 2; }));
  EXPECT_TRUE(eventually([&] { return !custom_area(*server.state()).data.get().empty(); }));

  // Gone with its screen: no more fetches, the "http" feed ends.
  ASSERT_EQ(server.request("DELETE", "/api/custom-screens/mine").status, 200);
  EXPECT_TRUE(eventually([&] { return server.state()->sourceFeeds->activeFeeds.get().empty(); }));
  // The total is taken after the feed has ended. The 200 milliseconds that follow would show a
  // loop still reacting to the removed package; they are far too short to say anything about the
  // interval.
  const size_t total = svc.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(svc.requests().size(), total);
  loop.abort();
  // abort() may return before the loop has stopped, so the test waits for the running flag to
  // fall. The loop works on the server's state, which goes away at the end of the test.
  EXPECT_TRUE(eventually([&] { return !custom_area(*server.state()).dataLoopRunning.load(); }));
}

// ---- secrets -------------------------------------------------------------------------------

std::string secrets_file(const TestServer& server) { return kvtest::read_text(server.data_dir() / "secrets.json"); }

TEST(CustomScreensSecrets, SetTrimClearAndNeverEcho) {
  SecretKey key;
  const std::string two_sources = R"({"feed": {"type": "http", "url": "https://a.example/x", "intervalSecs": 60},
    "more": {"type": "http", "url": "https://a.example/y", "intervalSecs": 60}, "clock": {"type": "clock"}})";
  TestServer server(network_options({{"custom-screens/mine.kvscreen", package_with("mine", two_sources)}}));
  auto put = [&](const std::string& body) { return server.send_json("PUT", "/api/custom-screens/mine/secrets", body); };

  // The blanks around the first value test the trimming, and two sources are set at once so that
  // later steps can clear them one by one. The answer lists the names of the sources that have a
  // secret and no values.
  auto res = put(R"({"feed": "  Bearer tok-123  ", "more": "Key 77"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"ok":true,"secrets":["feed","more"]})");
  EXPECT_EQ(custom_area(*server.state()).secrets.get().values.at("mine").at("feed"), "Bearer tok-123");
  const std::string file = secrets_file(server);
  // In memory the value is held in the clear, as the check above shows, while the file must not
  // contain it in readable form.
  EXPECT_EQ(file.find("tok-123"), std::string::npos);
  EXPECT_EQ(file.find("Key 77"), std::string::npos);
  EXPECT_EQ(compact(list_entry(server, "mine").find("secrets")), R"(["feed","more"])");
  EXPECT_EQ(server.get("/api/custom-screens").body.find("tok-123"), std::string::npos);

  // Refusals change nothing, also when a good entry comes first.
  const std::string auth_message = "数据源「feed」的 Authorization 必须是不含换行的字符串（≤ 1024 字节）或 null";
  // The first body puts a valid clearing of "more" ahead of a bad value, so applying entries one
  // at a time would lose that secret. The other values fail for control characters (including
  // U+0085, which lies outside ASCII), for 1,025 bytes, or for their type. The last two name a
  // source that is not http or not there, and there even null is refused.
  struct Refusal {
    std::string body, message;
  } refusals[] = {
      {R"({"more": null, "feed": "a\tb"})", auth_message},
      {R"({"feed": "a\nb"})", auth_message},
      {R"({"feed": "a\u0085b"})", auth_message},
      {R"({"feed": ")" + std::string(1025, 'x') + "\"}", auth_message},
      {R"({"feed": 5})", auth_message},
      {R"({"feed": true})", auth_message},
      {R"({"clock": "x"})", "「clock」不是该屏幕包的 http 数据源"},
      {R"({"ghost": null})", "「ghost」不是该屏幕包的 http 数据源"},
  };
  for (const auto& r : refusals) {
    // Cut short because one of the bodies holds more than a thousand characters.
    SCOPED_TRACE(r.body.substr(0, 40));
    res = put(r.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(parse(res.body).find("message")->as_string(), r.message);
  }
  // Byte for byte the same file as before the refusals, so none of them was saved even in part.
  EXPECT_EQ(secrets_file(server), file);

  // Exactly 1,024 bytes, then blank and null clear.
  res = put(R"({"feed": ")" + std::string(1024, 'y') + "\"}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.find("yyyy"), std::string::npos);
  res = put(R"({"feed": "   "})");
  EXPECT_EQ(res.body, R"({"ok":true,"secrets":["more"]})");
  // A source that the body does not name keeps its secret, so an empty object is accepted and
  // changes nothing.
  res = put("{}");
  EXPECT_EQ(res.body, R"({"ok":true,"secrets":["more"]})");
  res = put(R"({"more": null})");
  EXPECT_EQ(res.body, R"({"ok":true,"secrets":[]})");
  // With the last secret gone, the package's own entry goes too: the file holds an empty object,
  // not an empty entry for "mine".
  EXPECT_EQ(secrets_file(server), "{}\n");

  EXPECT_EQ(server.send_json("PUT", "/api/custom-screens/ghost/secrets", "{}").status, 404);
  // A body that is valid JSON but not an object is refused with 422, unlike the bad entries above,
  // which get 400 with a message naming the source.
  EXPECT_EQ(server.send_json("PUT", "/api/custom-screens/mine/secrets", "[]").status, 422);
}

TEST(CustomScreensSecrets, AFailedSaveKeepsEverythingAndLogsNoValue) {
  SecretKey key;
  TestServer server(network_options({{"custom-screens/mine.kvscreen", package_with("mine", http_sources("https://a.example/x"))}}));
  ASSERT_EQ(server.send_json("PUT", "/api/custom-screens/mine/secrets", R"({"feed": "Bearer old-1"})").status, 200);
  // The file's place is taken by a folder: the next write cannot replace it.
  fs::remove(server.data_dir() / "secrets.json");
  fs::create_directories(server.data_dir() / "secrets.json" / "x");
  ::testing::internal::CaptureStderr();
  // Both failing requests run under one capture, so the checks below cover the log lines of the
  // save and of the uninstall. The old value could leak through either, the new one through the
  // first.
  auto res = server.send_json("PUT", "/api/custom-screens/mine/secrets", R"({"feed": "Bearer new-2"})");
  auto gone = server.request("DELETE", "/api/custom-screens/mine");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"ok":false,"message":"无法保存或读取本地数据"})");
  EXPECT_NE(said.find("Korvane 操作失败："), std::string::npos) << said;
  EXPECT_EQ(said.find("old-1"), std::string::npos) << said;
  EXPECT_EQ(said.find("new-2"), std::string::npos) << said;
  // The memory still holds the old value after the failed save: a new secret takes effect only
  // once it has been written.
  EXPECT_EQ(custom_area(*server.state()).secrets.get().values.at("mine").at("feed"), "Bearer old-1");
  // An uninstall whose secrets cannot be written deletes nothing: the package stays, with
  // its secret, until an uninstall can remove both.
  EXPECT_EQ(gone.status, 500);
  EXPECT_TRUE(fs::exists(package_file(server, "mine")));
  EXPECT_FALSE(list_entry(server, "mine").is_null());
  EXPECT_EQ(custom_area(*server.state()).secrets.get().values.at("mine").at("feed"), "Bearer old-1");
  fs::remove_all(server.data_dir() / "secrets.json");
  // There is no secrets file at all now, neither the folder nor the original. The uninstall works
  // from what is in memory and succeeds as soon as the path is free.
  EXPECT_EQ(server.request("DELETE", "/api/custom-screens/mine").status, 200);
  EXPECT_TRUE(list_entry(server, "mine").is_null());
  EXPECT_FALSE(fs::exists(package_file(server, "mine")));
  EXPECT_TRUE(custom_area(*server.state()).secrets.get().values.empty());
}

TEST(CustomScreensSecrets, AReinstallToAnotherOriginDropsTheSecret) {
  SecretKey key;
  FakeHttpService svc;
  svc.set("/v", {200, "application/json", "1"});
  TestServer server(network_options(
      {{"custom-screens/mine.kvscreen", package_with("mine", http_sources(svc.base() + "/v"))}}));
  auto put = [&](const std::string& body) { return server.send_json("PUT", "/api/custom-screens/mine/secrets", body); };
  ASSERT_EQ(put(R"({"feed": "Bearer moving"})").status, 200);

  // The same origin (another path): the secret stays.
  auto res = install(server, package_with("mine", http_sources(svc.base() + "/v?again=1")));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(compact(parse(res.body).find("package")->find("secrets")), R"(["feed"])");

  // Another port of the same host is another origin: the secret goes, the file keeps its form.
  res = install(server, package_with("mine", http_sources("http://127.0.0.1:1/v")));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(compact(parse(res.body).find("package")->find("secrets")), "[]");
  EXPECT_EQ(secrets_file(server), "{}\n");
  EXPECT_TRUE(custom_area(*server.state()).secrets.get().values.empty());

  // Set again for the new address, then moved to https elsewhere: gone again.
  ASSERT_EQ(put(R"({"feed": "Bearer two"})").status, 200);
  // Here scheme and host change together. The secret was set again first, as an empty list would
  // otherwise be left over from the previous step.
  res = install(server, package_with("mine", http_sources("https://elsewhere.example/v")));
  EXPECT_EQ(compact(parse(res.body).find("package")->find("secrets")), "[]");
}

// ---- preview and export ----------------------------------------------------------------------

TEST(CustomScreensPreview, DataOfEachSourceAndTheFailures) {
  SecretKey key;
  FakeHttpService svc;
  svc.set("/v", {200, "application/json", R"({"n":1})"});
  // Four sources, four outcomes: one that answers, one whose address is swapped below for one that
  // is refused, one that gets a 404, and a clock that needs no fetch.
  const std::string sources = R"({"feed": {"type": "http", "url": ")" + svc.base() +
                              R"(/v", "intervalSecs": 60, "headers": {"User-Agent": "probe/1"}},
      "lan": {"type": "http", "url": "https://lan.example/v", "intervalSecs": 60},
      "gone": {"type": "http", "url": ")" + svc.base() + R"(/missing", "intervalSecs": 60},
      "clock": {"type": "clock"}})";
  TestServer server(network_options());
  // An address the package check would refuse today, as an older package could hold it.
  auto checked = kv::custom::parse_screen_package(package_with("mine", sources), kvtest::source_kinds());
  ASSERT_TRUE(checked.ok()) << checked.joined_errors();
  // The index relies on the parsed sources keeping the order of the text, where "lan" is second.
  // The address is changed after parsing, since the check at that point would turn it down.
  checked.package->sources[1].url = "http://192.168.1.5/v";
  // The package is put straight into the store in memory, with no file behind it. The preview and
  // the secrets route must find it there, and the callback of change() makes the edit on the store
  // itself.
  custom_area(*server.state()).screens.change<std::monostate>({}, [&](kv::custom::CustomScreenStore& store) {
    store.packages["mine"] = {std::make_shared<const kv::custom::ScreenPackage>(*checked.package), false};
    return kv::server::Done(std::monostate{});
  });
  ASSERT_EQ(server.send_json("PUT", "/api/custom-screens/mine/secrets", R"({"feed": "Bearer pv"})").status, 200);
  kvtest::WsClient ws(server.port(), "/ws/ui");
  ASSERT_TRUE(ws.recv_type("dock.snapshot"));

  auto res = server.request("POST", "/api/custom-screens/mine/preview");
  ASSERT_EQ(res.status, 200) << res.body;
  // Each source appears under data in the package's order, with null for those that gave nothing.
  // The clock is null without an entry in errors, which tells a source without data from a failed
  // one.
  EXPECT_EQ(res.body,
            R"({"template":{"root":{"type":"text","text":"hi"},"size":{"widthM":0.5,"heightM":0.3}},)"
            R"("data":{"feed":{"n":1},"lan":null,"gone":null,"clock":null},)"
            R"("errors":["lan：地址不被允许","gone：HTTP 404"]})");
  auto seen = svc.requests();
  // The two requests are /v and /missing. The first one seen is /v because "feed" is the first
  // source, and the header checks below rely on that order.
  ASSERT_EQ(seen.size(), 2u);
  // This header comes from the stored secret, while the user-agent on the next line comes from the
  // package. The preview must put both on the request, as the package itself holds no
  // authorization.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer pv");
  EXPECT_EQ(seen[0].header("user-agent"), "probe/1");
  // The preview stores nothing and announces nothing.
  EXPECT_TRUE(custom_area(*server.state()).data.get().empty());
  // A check that nothing arrives has to wait some time; 200 milliseconds is the price of this line
  // in a passing run.
  EXPECT_FALSE(ws.recv_type("custom.data", std::chrono::milliseconds(200)));

  // A built-in package, and an id without a package.
  res = server.request("POST", "/api/custom-screens/world-time/preview");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(compact(parse(res.body).find("errors")), "[]");
  res = server.request("POST", "/api/custom-screens/ghost/preview");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"ok":false,"message":"屏幕包不存在"})");
}

TEST(CustomScreensPreview, NewsNotFetchedYetIsFetchedOnce) {
  FakeHttpService svc;
  svc.set("/api/topics/hot.json", {200, "application/json", R"([{"id": 1, "title": "v2 story"}])"});
  svc.set("/api/v1/search?tags=front_page&hitsPerPage=15",
          {200, "application/json", R"({"hits": [{"objectID": "9", "title": "hn story"}]})"});
  svc.set("/api/v1/hot-topics", {200, "application/json", R"({"items": [{"id": "a", "title": "ai story"}]})"});
  TestServer server(network_options(
      {{"custom-screens/headlines.kvscreen", package_with("headlines", R"({"top": {"type": "news"}, "c": {"type": "clock"}})")}}));
  // All three news services are pointed at the one fake service, which tells them apart by path.
  // This must be done before the first preview, the moment at which the news is fetched.
  kv::news::news_area(*server.state()).endpoints = kv::news::NewsEndpoints{svc.base(), svc.base(), svc.base()};

  auto res = server.request("POST", "/api/custom-screens/headlines/preview");
  ASSERT_EQ(res.status, 200) << res.body;
  Value answer = parse(res.body);
  const std::string news = compact(answer.find("data")->find("top"));
  EXPECT_NE(news.find("v2 story"), std::string::npos) << news;
  EXPECT_NE(news.find("hn story"), std::string::npos) << news;
  EXPECT_EQ(compact(answer.find("errors")), "[]");
  const size_t asked = svc.requests().size();
  // One request for each of the three news services. The count is kept so that the second preview
  // can be shown to add none.
  EXPECT_EQ(asked, 3u);

  // Now the news is held: shown as it is, not fetched again.
  res = server.request("POST", "/api/custom-screens/headlines/preview");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(compact(parse(res.body).find("data")->find("top")).find("v2 story"), std::string::npos);
  EXPECT_EQ(svc.requests().size(), asked);
}

// A fake forecast and quote service with the server's addresses pointing at it; the
// default city (上海) and the default watch list are what gets asked for.
class CustomScreensPreviewFeeds : public ::testing::Test {
 protected:
  FakeHttpService svc;
  // These initialisers call svc.base(), so the service has to be declared above them. The
  // variables are set while the fixture is built, ahead of any server created in a test body, and
  // are undone when it is destroyed.
  kvtest::ScopedEnv weatherUrl{"KORVANE_WEATHER_URL", svc.base()};
  kvtest::ScopedEnv quotesUrl{"KORVANE_QUOTES_URL", svc.base() + "/"};

  // The fake service matches targets by their full text, so this has to be exactly the request the
  // server makes, down to the order of the fields and the digits of the coordinates.
  static constexpr const char* kForecastTarget =
      "/v1/forecast?latitude=31.22222&longitude=121.45806"
      "&current=temperature_2m,apparent_temperature,relative_humidity_2m,weather_code,wind_speed_10m,is_day"
      "&hourly=temperature_2m,precipitation_probability"
      "&daily=temperature_2m_max,temperature_2m_min,weather_code,sunrise,sunset"
      "&forecast_hours=12&forecast_days=3&timezone=auto";
  // The leading slash comes from the end of the quotes address, to which the server appends the
  // rest. The codes stand in the order of the watch list, and the quotes in the answer are
  // expected to follow it.
  static constexpr const char* kQuotesTarget = "/q=sh000001,hkHSI,usAAPL,usNVDA";
  static constexpr const char* kForecast =
      R"({"current":{"temperature_2m":24.04,"apparent_temperature":25.25,"relative_humidity_2m":55,)"
      R"("weather_code":1,"wind_speed_10m":8.36,"is_day":1},)"
      R"("hourly":{"time":["2024-06-01T13:00"],"temperature_2m":[24.0],"precipitation_probability":[10]},)"
      R"("daily":{"time":["2024-06-03"],"temperature_2m_max":[28.16],"temperature_2m_min":[20],)"
      R"("weather_code":[0],"sunrise":["2024-06-01T04:51"],"sunset":["2024-06-01T18:59"]}})";

  // One quote line in the service's "~"-separated form: name, price, previous close,
  // change and percent at their places.
  static std::string quote_line(const std::string& code, const std::string& name, const std::string& price) {
    // The unused places are filled with "0" so that the numbered ones keep their positions. For
    // usAAPL the text starts with v_usAAPL="0~Apple~0~190.50~180.00~ and the figures agree: 190.50
    // less 180.00 is 10.50, which is 5.83 percent.
    std::vector<std::string> f(35, "0");
    f[1] = name;
    f[3] = price;
    f[4] = "180.00";
    f[31] = "10.50";
    f[32] = "5.83";
    std::string v;
    for (size_t i = 0; i < f.size(); ++i) v += (i ? "~" : "") + f[i];
    return "v_" + code + "=\"" + v + "\";\n";
  }

  static kvtest::TestServerOptions board(const std::string& sources) {
    return network_options({{"custom-screens/board.kvscreen", package_with("board", sources)}});
  }
};

TEST_F(CustomScreensPreviewFeeds, WeatherAndStocksNotHeldYetAreFetchedOnceStoredAndPublished) {
  svc.set(kForecastTarget, {200, "application/json", kForecast});
  // The reply lists usAAPL before hkHSI, the reverse of the watch list, and leaves out two of the
  // four codes asked for. Neither may count as a failure.
  svc.set(kQuotesTarget, {200, "text/plain", quote_line("usAAPL", "Apple", "190.50") + quote_line("hkHSI", "HSI", "17000.25")});
  // Two sources of each kind: the first finds nothing held and fetches, the second shows
  // what that fetch stored.
  TestServer server(board(R"({"sky": {"type": "weather"}, "market": {"type": "stocks"},
      "sky2": {"type": "weather"}, "market2": {"type": "stocks"}})"));
  // The package is placed on a screen because fetched data is published to the sources of placed
  // packages; the messages checked further down depend on it.
  auto put_screens = server.send_json("PUT", "/api/screens", "[" + placed("s1", "board", "free", -50) + "]");
  ASSERT_EQ(put_screens.status, 200) << put_screens.body;
  kvtest::WsClient ws(server.port(), "/ws/ui");
  ASSERT_TRUE(ws.recv_type("dock.snapshot"));

  auto res = server.request("POST", "/api/custom-screens/board/preview");
  ASSERT_EQ(res.status, 200) << res.body;
  Value answer = parse(res.body);
  const Value* data = answer.find("data");
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->is_object());
  std::vector<std::string> names;
  for (const auto& [name, value] : data->as_object()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"sky", "market", "sky2", "market2"}));
  EXPECT_EQ(compact(answer.find("errors")), "[]");

  const Value* sky = data->find("sky");
  ASSERT_NE(sky, nullptr);
  EXPECT_EQ(compact(sky->find("city")), R"("上海")");
  // The forecast says 24.04, and the view shows one decimal, which gives 24.0.
  EXPECT_EQ(compact(sky->find("tempC")), "24.0");
  EXPECT_EQ(compact(sky->find("textZh")), R"("晴间多云")");
  EXPECT_EQ(compact(sky->find("stale")), "false");
  const Value* market = data->find("market");
  ASSERT_NE(market, nullptr);
  ASSERT_NE(market->find("quotes"), nullptr);
  const std::string quotes = compact(market->find("quotes"));
  // The watch list's order, whatever the reply's.
  EXPECT_LT(quotes.find(R"("code":"hkHSI")"), quotes.find(R"("code":"usAAPL")")) << quotes;
  EXPECT_NE(quotes.find(R"("price":190.5)"), std::string::npos) << quotes;
  EXPECT_EQ(compact(market->find("stale")), "false");
  // What the second source of each kind shows is what the fetch gave the first.
  EXPECT_EQ(compact(data->find("sky2")), compact(sky));
  EXPECT_EQ(compact(data->find("market2")), compact(market));
  EXPECT_EQ(requests_to(svc, kForecastTarget), 1u);
  EXPECT_EQ(requests_to(svc, kQuotesTarget), 1u);
  // Two requests in all, one for each kind: the second source of a kind asked for nothing, and the
  // previews called no other address on this service.
  EXPECT_EQ(svc.requests().size(), 2u);

  // Stored as the refresh loops store them: the weather and stocks endpoints answer from
  // the cache without asking again.
  EXPECT_TRUE(kv::weather::weather_feed(*server.state()).cache.with(
      [](const kv::weather::WeatherCache& c) { return c.report.has_value(); }));
  EXPECT_FALSE(kv::stocks::stocks_area(*server.state()).cache.with(
      [](const kv::stocks::StocksCache& c) { return c.quotes.empty(); }));
  // The endpoint's body must be the same text as the value in the preview, so both are built from
  // the same cached data in the same way.
  EXPECT_EQ(server.get("/api/weather").body, compact(sky));
  EXPECT_EQ(server.get("/api/stocks").body, compact(market));
  EXPECT_EQ(svc.requests().size(), 2u);

  // Published as the refresh loops publish them: to every weather and stocks source of the
  // placed package, once per fetch.
  std::vector<std::string> published;
  // The loop ends when half a second passes without a message, so it also picks up any message too
  // many, and a doubled announcement would spoil the comparison after it.
  while (auto text = ws.recv_type("custom.data", std::chrono::milliseconds(500))) {
    Value msg = parse(*text);
    EXPECT_EQ(compact(msg.find("customId")), R"("board")");
    const std::string source = msg.find("source")->as_string();
    published.push_back(source);
    const Value* expected = source.rfind("sky", 0) == 0 ? sky : market;
    EXPECT_EQ(compact(msg.find("data")), compact(expected)) << source;
  }
  // The order follows the fetches and not the package: the weather fetch, started for "sky",
  // announces to "sky" and "sky2" together, and then the stocks fetch does the same for its two
  // sources.
  EXPECT_EQ(published, (std::vector<std::string>{"sky", "sky2", "market", "market2"}));

  // Held now: a second preview shows the same values and fetches nothing.
  res = server.request("POST", "/api/custom-screens/board/preview");
  ASSERT_EQ(res.status, 200);
  Value again = parse(res.body);
  EXPECT_EQ(compact(again.find("data")->find("sky")), compact(sky));
  EXPECT_EQ(compact(again.find("data")->find("market")), compact(market));
  EXPECT_EQ(svc.requests().size(), 2u);
  EXPECT_FALSE(ws.recv_type("custom.data", std::chrono::milliseconds(200)));
}

TEST_F(CustomScreensPreviewFeeds, AFailedFirstFetchShowsTheStaleViewAndIsNoSourceError) {
  struct Case {
    const char* name;
    const char* type;
    const char* target;
    kvtest::FakeReply good;
  };
  // Each case pairs a target with the reply it gives once the service has recovered. The failing
  // reply is the same for both and is set in the loop.
  const std::vector<Case> cases = {
      {"weather", "weather", kForecastTarget, {200, "application/json", kForecast}},
      {"stocks", "stocks", kQuotesTarget, {200, "text/plain", quote_line("usAAPL", "Apple", "190.50")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake service belongs to the fixture and is shared by the cases, so its record is cleared
    // for the counts below. The server is created anew in each round and therefore begins with
    // nothing cached.
    svc.clear_requests();
    svc.set(c.target, {503, "text/plain", "down"});
    TestServer server(board(std::string(R"({"s": {"type": ")") + c.type + R"("}, "c": {"type": "clock"}})"));
    auto res = server.request("POST", "/api/custom-screens/board/preview");
    ASSERT_EQ(res.status, 200) << res.body;
    Value answer = parse(res.body);
    const Value* s = answer.find("data")->find("s");
    ASSERT_NE(s, nullptr);
    // A failed weather or stocks fetch still yields a view object, marked stale and with the
    // reason in it, whereas a failed http source yields null and a line in errors.
    EXPECT_EQ(compact(s->find("stale")), "true") << compact(s);
    EXPECT_EQ(compact(s->find("reason")), R"("HTTP 503")") << compact(s);
    // Only http sources are listed as failures; the rest of the package is still gathered.
    EXPECT_EQ(compact(answer.find("errors")), "[]");
    EXPECT_TRUE(answer.find("data")->find("c") != nullptr);
    // One failed attempt per preview: it is not repeated within the same request.
    EXPECT_EQ(requests_to(svc, c.target), 1u);

    // Nothing good was held, so the next preview tries again; once the service is back
    // its data shows.
    svc.set(c.target, c.good);
    res = server.request("POST", "/api/custom-screens/board/preview");
    ASSERT_EQ(res.status, 200);
    answer = parse(res.body);
    s = answer.find("data")->find("s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(compact(s->find("stale")), "false") << compact(s);
    // The record was last cleared at the top of the loop, so 2 is the failed request plus the one
    // made by this second preview.
    EXPECT_EQ(requests_to(svc, c.target), 2u);
  }
}

TEST(CustomScreensExport, AnAttachmentWithoutAuthorization) {
  // A file written by hand may still hold an Authorization header.
  const std::string sources = R"({"feed": {"type": "http", "url": "https://a.example/x", "intervalSecs": 60,
      "headers": {"Authorization": "Bearer in-file", "Accept": "application/json", "User-Agent": "me"}},
      "bare": {"type": "http", "url": "https://a.example/y", "intervalSecs": 60, "headers": {"authorization": "z"}}})";
  // The file is placed directly in the data directory and so bypasses the install route, which
  // would have removed the header. What is tested here is the removal done by the export itself.
  TestServer server(network_options({{"custom-screens/mine.kvscreen", package_with("mine", sources)}}));
  auto res = server.get("/api/custom-screens/mine/export");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.header("content-disposition"), "attachment; filename=\"mine.kvscreen\"");
  EXPECT_EQ(res.body.find("in-file"), std::string::npos);
  // Without its first letter the word matches both spellings used in the sources above.
  EXPECT_EQ(res.body.find("uthorization"), std::string::npos);
  ASSERT_GE(res.body.size(), 2u);
  EXPECT_EQ(res.body.substr(res.body.size() - 2), "}\n");
  Value file = parse(res.body);
  EXPECT_EQ(compact(file.find("sources")->find("feed")->find("headers")),
            R"({"Accept":"application/json","User-Agent":"me"})");
  // As with the install, a headers object left with no entries is removed, so the exported package
  // has no empty object in its place.
  EXPECT_EQ(file.find("sources")->find("bare")->find("headers"), nullptr);
  EXPECT_EQ(res.body.substr(0, 33), "{\n  \"format\": \"korvane.screen/1\",");

  // Built-in packages can be exported although they cannot be uninstalled or replaced; the file
  // name is made from the id in the same way.
  res = server.get("/api/custom-screens/agent-limits/export");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-disposition"), "attachment; filename=\"agent-limits.kvscreen\"");
  res = server.get("/api/custom-screens/ghost/export");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"ok":false,"message":"屏幕包不存在"})");
}

}  // namespace
