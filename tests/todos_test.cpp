// The to-do list: the request records, then the endpoints and the glasses' create and
// tick operations on the real server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "storage/defaults.hpp"
#include "storage/state_file.hpp"
#include "support/messages.hpp"
#include "support/test_server.hpp"
#include "todos/todos.hpp"

namespace {

using kvtest::drain_snapshots;
using kv::todos::TodoCreate;
using kv::todos::TodoPatch;
using nlohmann::json;

// Trimming works on the ends of the title and has to know Unicode blanks, not just ASCII ones:
// U+3000, U+00A0 and U+2003 take several bytes each in UTF-8, so a byte-wise blank test would
// leave them in place.
TEST(TodoTitle, TrimsEveryWhiteSpace) {
  for (const char* blank : {"", "   ", "\t\n\r ", "\u3000\u3000", " \u00a0\u2003\u3000\n"}) {
    auto r = kv::todos::check_todo_title(blank);
    ASSERT_FALSE(r.ok()) << blank;
    EXPECT_EQ(r.error().message, "待办标题不能为空");
  }
  // Two leading spaces and the trailing U+3000 go, while the single spaces around "and" stay, so
  // inner blanks are kept as typed.
  auto r = kv::todos::check_todo_title("  买牛奶 and eggs\u3000");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "买牛奶 and eggs");
}

TEST(TodoRequests, ReadingRules) {
  // A null priority reads the same as a missing one, and the unknown key "other" is skipped
  // instead of failing the read.
  auto create = kv::json::read_text<TodoCreate>(R"({"title":"a","priority":null,"tag":"t","other":1})");
  ASSERT_TRUE(std::holds_alternative<TodoCreate>(create));
  EXPECT_FALSE(std::get<TodoCreate>(create).priority.has_value());
  EXPECT_EQ(std::get<TodoCreate>(create).tag, std::optional<std::string>("t"));
  EXPECT_FALSE(std::get<TodoCreate>(create).note.has_value());

  // In a patch an empty optional means "leave this field alone", and null produces the same empty
  // optional, so a client cannot clear a field by sending null.
  auto patch = kv::json::read_text<TodoPatch>(R"({"done":null,"title":null,"priority":"p3"})");
  ASSERT_TRUE(std::holds_alternative<TodoPatch>(patch));
  EXPECT_FALSE(std::get<TodoPatch>(patch).done.has_value());
  EXPECT_FALSE(std::get<TodoPatch>(patch).title.has_value());
  EXPECT_EQ(std::get<TodoPatch>(patch).priority, kv::TodoPriority::P3);

  // The title is the one field a create must have, so missing, null and non-string titles all
  // fail. Priority names are case-sensitive ("p1" reads, "P1" does not), and a repeated key is an
  // error, not a case of the last one winning.
  for (const char* bad : {R"({})", R"({"title":null})", R"({"title":5})", R"({"title":"a","priority":"P1"})",
                          R"({"title":"a","title":"b"})"}) {
    EXPECT_TRUE(std::holds_alternative<kv::json::TextReadError>(kv::json::read_text<TodoCreate>(bad))) << bad;
  }
  // No field of a patch is required, so these bodies fail through a wrong type, an unknown
  // priority name and a repeated key.
  for (const char* bad : {R"({"done":"yes"})", R"({"priority":"high"})", R"({"tag":"a","tag":"b"})"}) {
    EXPECT_TRUE(std::holds_alternative<kv::json::TextReadError>(kv::json::read_text<TodoPatch>(bad))) << bad;
  }
}

// ---- end to end ----------------------------------------------------------------------------------

kv::TodoItem item(std::string id, std::string title, bool done = false) {
  kv::TodoItem t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.done = done;
  // Created items get the source "local", so a different source here lets the patch test see that
  // an edit leaves the source alone.
  t.source = kv::TodoSource::Obsidian;
  // A time far below any real clock reading: a test can tell that an item was stamped by checking
  // for a value above 1.
  t.updatedAt = 1;
  return t;
}

// A state whose hand-edited list holds two items with one id.
std::string state_with_todos() {
  kv::PersistentState st = kv::default_persistent_state(1);
  // The tests index into this order: 0 and 2 share the id "dup", and 1 is "x", the one item that
  // starts as done. Reordering the list breaks them.
  st.todos = {item("dup", "first"), item("x", "other", true), item("dup", "second")};
  return kv::serialize_state(st).value();
}

// Gives each test its own server, started from the three-item state file, and a receiver that
// counts published snapshots. The receiver is initialised from the server, so the server must stay
// declared first.
class TodoServer : public ::testing::Test {
 protected:
  // Static because it runs while the server member is still being initialised, before the fixture
  // is complete.
  static kvtest::TestServerOptions options() {
    kvtest::TestServerOptions o;
    o.files = {{"state.json", state_with_todos()}};
    return o;
  }
  kvtest::TestServer server{options()};
  std::shared_ptr<kv::server::BroadcastReceiver> rx = server.state()->broadcast->subscribe();
  // Reads the list from the server's state directly, without HTTP, and returns a copy. An element
  // taken from it does not follow later changes, so tests call it again after each request.
  std::vector<kv::TodoItem> stored() const { return server.state()->persisted().todos; }
  json list() const {
    auto r = server.get("/api/todos");
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body);
  }
};

TEST_F(TodoServer, CreateTrimsAndFillsDefaultsNewestLast) {
  auto r = server.send_json("POST", "/api/todos", "{\"title\":\"  写周报\\u3000\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  auto created = json::parse(r.body);
  EXPECT_EQ(created["title"], "写周报");
  EXPECT_EQ(created["done"], false);
  EXPECT_EQ(created["priority"], "p2");
  EXPECT_EQ(created["tag"], "");
  EXPECT_EQ(created["note"], "");
  EXPECT_EQ(created["source"], "local");
  EXPECT_GT(created["updatedAt"].get<int64_t>(), 1);
  const std::string id = created["id"];
  EXPECT_EQ(id.size(), 36u);
  // The id has the text form of a version 4 UUID: 36 characters in groups of 8-4-4-4-12. The
  // version digit opens the third group, at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id[14], '4');
  // Compact, keys in record order.
  EXPECT_EQ(r.body.rfind(R"({"id":")" + id + R"(","title":"写周报","done":false,"priority":"p2","tag":"","note":"","source":"local","updatedAt":)", 0), 0u) << r.body;
  EXPECT_EQ(list().back(), created);
  // Three seeded items plus the new one.
  EXPECT_EQ(list().size(), 4u);
  EXPECT_EQ(drain_snapshots(*rx), 1u);

  r = server.send_json("POST", "/api/todos", R"({"title":"b","priority":"p1","tag":" t ","note":"n"})");
  auto second = json::parse(r.body);
  EXPECT_EQ(second["priority"], "p1");
  // Unlike the title, the tag is stored with its outer blanks.
  EXPECT_EQ(second["tag"], " t ");
  EXPECT_EQ(list().back()["title"], "b");
}

// Three kinds of refusal have their own status: 400 for a title that is blank once trimmed, 422
// for a body that does not read as a create record, and 415 for a content type other than JSON.
// None of them may store or publish anything.
TEST_F(TodoServer, CreateRefusals) {
  auto r = server.send_json("POST", "/api/todos", "{\"title\":\" \\t\\n\\u3000\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), json({{"ok", false}, {"message", "待办标题不能为空"}}));
  EXPECT_EQ(server.send_json("POST", "/api/todos", R"({"title":"a","priority":"P1"})").status, 422);
  EXPECT_EQ(server.send_json("POST", "/api/todos", R"({"title":null})").status, 422);
  EXPECT_EQ(server.request("POST", "/api/todos", R"({"title":"a"})", {{"content-type", "text/plain"}}).status, 415);
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(drain_snapshots(*rx), 0u);
}

TEST_F(TodoServer, PatchChangesTheFirstMatchOnly) {
  // The id matches items 0 and 2. The edit has to stop at index 0, and item 2 must keep its title
  // and its old time.
  auto r = server.send_json("PATCH", "/api/todos/dup", R"({"title":" 改过 ","done":true,"priority":"p3","note":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto changed = json::parse(r.body);
  EXPECT_EQ(changed["title"], "改过");
  EXPECT_EQ(changed["done"], true);
  EXPECT_EQ(changed["priority"], "p3");
  EXPECT_EQ(changed["note"], "x");
  EXPECT_EQ(changed["source"], "obsidian");
  auto items = stored();
  EXPECT_EQ(items[0].title, "改过");
  EXPECT_EQ(items[2].title, "second");
  EXPECT_EQ(items[2].updatedAt, 1);
  EXPECT_EQ(drain_snapshots(*rx), 1u);
}

TEST_F(TodoServer, EmptyPatchTouchesOnlyUpdatedAt) {
  for (const char* body : {"{}", R"({"done":null,"title":null})"}) {
    // Taken afresh on each pass, because the first body has already stamped the item by the time
    // the second is sent.
    const kv::TodoItem before = stored()[1];
    auto r = server.send_json("PATCH", "/api/todos/x", body);
    ASSERT_EQ(r.status, 200) << r.body;
    kv::TodoItem after = stored()[1];
    EXPECT_GT(after.updatedAt, 1);
    // Levels out the one field that is expected to differ, so the whole-record comparison covers
    // all the others.
    after.updatedAt = before.updatedAt;
    EXPECT_EQ(after, before) << body;
    EXPECT_EQ(drain_snapshots(*rx), 1u) << body;
  }
}

TEST_F(TodoServer, UnknownIdsAnswer404AndPublishNothing) {
  const json not_found = {{"ok", false}, {"message", "待办不存在"}};
  auto r = server.send_json("PATCH", "/api/todos/nope", R"({"done":true})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body), not_found);
  r = server.request("DELETE", "/api/todos/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body), not_found);
  // The toggle reports through an optional error: a value means refusal, and an empty optional
  // means success.
  auto err = kv::todos::apply_todo_toggle(*server.state(), "nope", std::nullopt);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->status, 404);
  EXPECT_EQ(err->message, "待办不存在");
  // The title is checked before the item is looked for.
  r = server.send_json("PATCH", "/api/todos/nope", R"({"title":"  "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["message"], "待办标题不能为空");
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(drain_snapshots(*rx), 0u);
}

// Deleting differs from patching and toggling, which stop at the first match: both "dup" items go
// in one request, and that still publishes a single snapshot.
TEST_F(TodoServer, DeleteRemovesEveryMatch) {
  auto r = server.request("DELETE", "/api/todos/dup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].id, "x");
  EXPECT_EQ(drain_snapshots(*rx), 1u);
  ASSERT_EQ(server.request("DELETE", "/api/todos/x").status, 200);
  EXPECT_EQ(server.get("/api/todos").body, "[]");
}

TEST_F(TodoServer, ToggleFlipsOrSets) {
  auto& state = *server.state();
  // With nullopt the current value is flipped. Item "x" starts as done, so it ends as not done.
  EXPECT_FALSE(kv::todos::apply_todo_toggle(state, "x", std::nullopt).has_value());
  EXPECT_FALSE(stored()[1].done);
  EXPECT_FALSE(kv::todos::apply_todo_toggle(state, "dup", std::nullopt).has_value());
  EXPECT_TRUE(stored()[0].done);
  EXPECT_FALSE(stored()[2].done);
  EXPECT_EQ(drain_snapshots(*rx), 2u);
  // Already done: stays done, the time is stamped, a snapshot still goes out.
  const int64_t before = stored()[0].updatedAt;
  EXPECT_FALSE(kv::todos::apply_todo_toggle(state, "dup", true).has_value());
  EXPECT_TRUE(stored()[0].done);
  // At least, not greater: both stamps can fall on the same clock reading.
  EXPECT_GE(stored()[0].updatedAt, before);
  EXPECT_EQ(drain_snapshots(*rx), 1u);
}

TEST_F(TodoServer, GlassesCreateHasNoTagOrNote) {
  TodoCreate input;
  input.title = "\u3000站会 ";
  input.priority = kv::TodoPriority::P1;
  // The result holds either the created item or an ApiError, so the test checks which one before
  // reading it. Tag and note were left unset in the input and must come out as empty strings.
  auto r = kv::todos::apply_todo_message(*server.state(), input);
  ASSERT_TRUE(std::holds_alternative<kv::TodoItem>(r));
  const auto& created = std::get<kv::TodoItem>(r);
  EXPECT_EQ(created.title, "站会");
  EXPECT_EQ(created.tag, "");
  EXPECT_EQ(created.note, "");
  EXPECT_EQ(created.priority, kv::TodoPriority::P1);
  EXPECT_EQ(stored().back(), created);
  EXPECT_EQ(drain_snapshots(*rx), 1u);

  input.title = "\u3000";
  r = kv::todos::apply_todo_message(*server.state(), input);
  ASSERT_TRUE(std::holds_alternative<kv::server::ApiError>(r));
  EXPECT_EQ(std::get<kv::server::ApiError>(r).status, 400);
  EXPECT_EQ(std::get<kv::server::ApiError>(r).message, "待办标题不能为空");
  EXPECT_EQ(drain_snapshots(*rx), 0u);
}

TEST_F(TodoServer, FailedSaveAnswers500AndKeepsTheList) {
  const auto state_file = server.data_dir() / "state.json";
  std::filesystem::remove(state_file);
  // The file has to be removed first, because a directory cannot be created under a name that is
  // already taken.
  std::filesystem::create_directory(state_file);  // the atomic rename over it now fails
  const json failed = {{"ok", false}, {"message", "无法保存或读取本地数据"}};
  const json before = list();
  auto r = server.send_json("POST", "/api/todos", R"({"title":"a"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body), failed);
  r = server.send_json("PATCH", "/api/todos/x", R"({"done":false})");
  EXPECT_EQ(r.status, 500);
  r = server.request("DELETE", "/api/todos/x");
  EXPECT_EQ(r.status, 500);
  auto err = kv::todos::apply_todo_toggle(*server.state(), "x", std::nullopt);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->status, 500);
  EXPECT_EQ(err->message, "无法保存或读取本地数据");
  // An unknown id still saves the unchanged list, so the failed save is what answers.
  r = server.send_json("PATCH", "/api/todos/nope", R"({"done":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body), failed);
  r = server.request("DELETE", "/api/todos/nope");
  EXPECT_EQ(r.status, 500);
  err = kv::todos::apply_todo_toggle(*server.state(), "nope", std::nullopt);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->status, 500);
  // The list in memory must match the one on disk: when a save fails, no create, edit, delete or
  // toggle may show up in later reads.
  EXPECT_EQ(list(), before);
  EXPECT_EQ(drain_snapshots(*rx), 0u);
}

TEST(TodoList, SerializesAsACompactArray) {
  EXPECT_EQ(kv::todos::serialize_todo_list({}), "[]");
  kv::TodoItem t = item("a", "标题");
  EXPECT_EQ(kv::todos::serialize_todo_list({t}),
            R"([{"id":"a","title":"标题","done":false,"priority":"p2","tag":"","note":"","source":"obsidian","updatedAt":1}])");
}

}  // namespace
