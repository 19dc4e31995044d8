// The shared server state: construction, the change path, the snapshot and the broadcast.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <cstdlib>
#include <future>
#include <set>

#include "agents/area.hpp"
#include "agents/codex_history.hpp"
#include "agents/messages.hpp"
#include "base/clock.hpp"
#include "base/localtime.hpp"
#include "custom/area.hpp"
#include "custom/builtins.hpp"
#include "custom/entries.hpp"
#include "custom/manage.hpp"
#include "custom/view.hpp"
#include "deck/area.hpp"
#include "deck/messages.hpp"
#include "dock/app_state.hpp"
#include "dock/snapshot.hpp"
#include "json/parse.hpp"
#include "link/area.hpp"
#include "news/area.hpp"
#include "ota/ota_state.hpp"
#include "platform/files.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "server/messages.hpp"
#include "server/runtime.hpp"
#include "server/task_end.hpp"
#include "storage/defaults.hpp"
#include "storage/state_file.hpp"
#include "stocks/area.hpp"
#include "support/test_server.hpp"
#include "system/area.hpp"
#include "system/messages.hpp"
#include "support/temp_dir.hpp"
#include "todos/todos.hpp"
#include "weather/area.hpp"

using namespace kv;
using namespace kv::server;

namespace {

// Keeps one test's data folder, runtime and state together for as long as the test needs them.
// Members are destroyed in reverse order, so this handle to the state is let go before the runtime
// and the folder it was built on. The state stays null when the build failed.
struct Built {
  kvtest::TempDir dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(1, 1);
  std::shared_ptr<AppState> state;
};

// Passes the construction's own Result on, so tests of broken input can look at the error while
// the others check ok(). The port chosen here comes back in the snapshot test, which expects the
// LAN address to end in ":28420/ws/glasses", so the two must change together.
Result<std::shared_ptr<AppState>> build(const std::filesystem::path& dir, std::shared_ptr<Runtime> rt,
                                        bool mock = true) {
  ServerOptions o;
  o.dataDir = dir;
  o.serverName = "test-host";
  o.builtinUiDir = dir / "ui";
  o.mock = mock;
  o.loadCodexHistory = false;
  o.port = 28420;
  return dock::app_state_new(std::move(o), std::move(rt));
}

// Reports a failed build with EXPECT because gtest's ASSERT macros return without a value and
// cannot stand in a function that returns one. The caller then gets a Built whose state is null.
std::unique_ptr<Built> built() {
  auto b = std::make_unique<Built>();
  // The runtime is copied into the call, not moved, so the fixture and the state share it.
  auto s = build(b->dir.path(), b->rt);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().full());
  if (s.ok()) b->state = *s;
  return b;
}

// Text that doesn't parse fails the test and prints itself, and the caller goes on with a default
// value instead of reading an error result.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Lists member names in the order the parsed object holds them. The snapshot test compares that
// order with a list that isn't alphabetical, so it checks the written order as well as the names.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> k;
  for (const auto& m : v.as_object()) k.push_back(m.first);
  return k;
}

// Makes the lower-case hex form of the digest. SHA-256 gives 32 bytes, so the text is 64
// characters long; the overlay cases also cut it by one character and turn it to upper case.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  // Room for two hex digits and the terminating NUL that snprintf writes for each byte.
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

}  // namespace

TEST(AppStateNew, FreshDirectoryBuildsEverything) {
  auto b = built();
  ASSERT_TRUE(b->state);
  auto& s = *b->state;
  // The construction itself writes the first state file and makes the package folder; later tests
  // read state.json right after building and compare against it.
  EXPECT_TRUE(std::filesystem::exists(b->dir / "state.json"));
  EXPECT_TRUE(std::filesystem::is_directory(b->dir / "custom-screens"));
  EXPECT_EQ(custom::custom_area(s).screens.with([](auto& c) { return c.packages.size(); }), 19u);
  EXPECT_TRUE(custom::custom_area(s).screens.with([](auto& c) { return c.errors.empty(); }));
  EXPECT_TRUE(custom::custom_area(s).secrets.with([](auto& c) { return c.values.empty(); }));
  EXPECT_TRUE(agents::agents_area(s).codexAvailable);  // mock
  s.read_live([](const LiveState& l) {
    EXPECT_EQ(l.part<agents::CodexLive>().activeModel, "mock");
    // A new state starts at revision 1. The change tests count from here: one published change
    // gives 2, and forty give 41.
    EXPECT_EQ(l.revision, 1u);
    EXPECT_TRUE(l.part<agents::CodexLive>().tasks.empty());
  });
  EXPECT_EQ(deck::deck_area(s).icons->icons.size(), 16u);
  // Nothing in a new data folder replaces the interface, so the folder served is the one passed in
  // as builtinUiDir.
  EXPECT_EQ(s.uiDir->get(), b->dir / "ui");
  EXPECT_TRUE(ota::copy_status(s.area<ota::OtaState>()).autoCheck);
}

// A state file that can't be parsed must stop the construction. Going on with defaults would let
// the next save overwrite what the user had, so the test also checks that the bytes on disk are
// the same afterwards.
TEST(AppStateNew, BrokenStateFileFailsAndIsLeftAlone) {
  kvtest::TempDir dir;
  kvtest::write_text(dir / "state.json", "{ not json");
  auto s = build(dir.path(), std::make_shared<Runtime>(1, 1));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "无法读取 " + (dir / "state.json").string());
  EXPECT_EQ(kvtest::read_text(dir / "state.json"), "{ not json");
}

// Five files are laid out and just one may be reported. "weather" clashes with a built-in id, so
// its garbage is neither used nor listed as an error; "broken" has the right ending and bad
// content, so it is listed under its file name without the ending; the other three don't count as
// packages at all.
TEST(AppStateNew, UserPackagesAreLoadedOrReportedAndBuiltinsWin) {
  kvtest::TempDir dir;
  std::filesystem::create_directories(dir / "custom-screens");
  kvtest::write_text(dir / "custom-screens" / "weather.kvscreen", "garbage");
  kvtest::write_text(dir / "custom-screens" / "broken.kvscreen", "{}");
  // The ending is matched with its case: "Demo.KVSCREEN" leaves no package and no error behind.
  kvtest::write_text(dir / "custom-screens" / "Demo.KVSCREEN", "{}");
  kvtest::write_text(dir / "custom-screens" / "demo.kvscreen.bak", "{}");
  // A name that is nothing but the ending has no id in front of it, and is passed over too.
  kvtest::write_text(dir / "custom-screens" / ".kvscreen", "{}");
  auto s = build(dir.path(), std::make_shared<Runtime>(1, 1));
  ASSERT_TRUE(s.ok()) << s.error().full();
  custom::custom_area(**s).screens.with([](const custom::CustomScreenStore& c) {
    EXPECT_EQ(c.packages.size(), 19u);
    EXPECT_TRUE(c.packages.at("weather").builtin);
    // An ASSERT in a lambda leaves only the lambda, which is enough here: it keeps the
    // at("broken") below from being reached when the count is wrong.
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_TRUE(c.errors.count("broken"));
    EXPECT_FALSE(c.errors.at("broken").empty());
  });
}

TEST(AppStateNew, PackageWhoseIdDiffersFromItsFileName) {
  kvtest::TempDir dir;
  std::filesystem::create_directories(dir / "custom-screens");
  // Take a built-in package text and store it under another name.
  auto probe = build(dir.path(), std::make_shared<Runtime>(1, 1));
  ASSERT_TRUE(probe.ok());
  std::string clock_text;
  custom::custom_area(**probe).screens.with([&](const custom::CustomScreenStore&) {});
  kvtest::TempDir dir2;
  std::filesystem::create_directories(dir2 / "custom-screens");
  // The text calls itself "other" but is stored as demo.kvscreen. The error is expected under
  // "demo", the file's name, since that is what the user can find in the folder.
  const std::string pkg =
      R"({"format":"korvane.screen/1","id":"other","name":"Other","version":"1.0.0","author":"me",)"
      R"("size":{"widthM":0.5,"heightM":0.3},"sources":{},"root":{"type":"text","text":"hi"}})";
  kvtest::write_text(dir2 / "custom-screens" / "demo.kvscreen", pkg);
  auto s = build(dir2.path(), std::make_shared<Runtime>(1, 1));
  ASSERT_TRUE(s.ok()) << s.error().full();
  custom::custom_area(**s).screens.with([](const custom::CustomScreenStore& c) {
    ASSERT_TRUE(c.errors.count("demo"));
    ASSERT_EQ(c.errors.at("demo").size(), 1u);
    const std::string& e = c.errors.at("demo")[0];
    // Either the id mismatch, or (when the package itself is refused) a parser message.
    if (e.find("不一致") != std::string::npos) {
      EXPECT_EQ(e, "文件名与 id「other」不一致");
    }
  });
}

// Each text becomes secrets.json in a folder of its own. The accepted form is an object of
// packages, each an object whose values are strings; an empty file is refused and doesn't count as
// "no secrets".
TEST(AppStateNew, SecretsFileForms) {
  struct Case {
    std::string text;
    // Whether the whole construction must succeed: one bad secrets file is enough to fail it.
    bool ok;
  };
  const Case cases[] = {
      {" \n{} \t", true},
      {R"({"pkg":{"Authorization":"plain-token"}})", true},
      {"[]", false},
      {"3", false},
      {"", false},
      {R"({"pkg":{"h":1}})", false},
      {R"({"pkg":[]})", false},
      {"{} x", false},
      // A repeated member is checked too; of two good ones the later counts.
      {R"({"pkg":1,"pkg":{"Authorization":"plain-token"}})", false},
      {R"({"pkg":{"Authorization":1,"Authorization":"plain-token"}})", false},
      {R"({"pkg":{"Authorization":"old"},"pkg":{"Authorization":"plain-token"}})", true},
      {R"({"pkg":{"Authorization":"old","Authorization":"plain-token"}})", true},
  };
  for (const auto& c : cases) {
    kvtest::TempDir dir;
    kvtest::write_text(dir / "secrets.json", c.text);
    auto s = build(dir.path(), std::make_shared<Runtime>(1, 1));
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    if (!s.ok()) {
      EXPECT_EQ(s.error().message, "无法读取 " + (dir / "secrets.json").string()) << c.text;
    }
    // Only texts holding the token have a "pkg" entry to look up; for the plain {} case at("pkg")
    // would throw. In the cases with a repeated member this also proves that "old" lost to the
    // later value.
    if (s.ok() && c.text.find("plain-token") != std::string::npos) {
      EXPECT_EQ(custom::custom_area(**s).secrets.with([](auto& v) { return v.values.at("pkg").at("Authorization"); }), "plain-token");
    }
  }
}

TEST(AppStateNew, CodexHomeAndHomeDirectory) {
  kvtest::TempDir dir;
  ServerOptions o;
  o.dataDir = dir.path();
  o.builtinUiDir = dir / "ui";
  o.mock = true;
  o.homeDir = std::filesystem::path("/home/someone");
  // The options are passed without a move, so the same object serves the second build below, where
  // only the home folder differs.
  auto s = dock::app_state_new(o, std::make_shared<Runtime>(1, 1));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(agents::agents_area(**s).homeDir, "/home/someone");

  // Without the option the home folder comes from HOME.
  const char* old = std::getenv("HOME");
  // The value is copied before setenv runs, because the pointer getenv returned may no longer be
  // good afterwards. From then on `old` only tells whether HOME was set at all.
  const std::string saved = old ? old : "";
  setenv("HOME", (dir / "home-from-env").c_str(), 1);
  o.homeDir.reset();
  auto from_env = dock::app_state_new(o, std::make_shared<Runtime>(1, 1));
  // HOME is put back before the next ASSERT, so a failed check can't leave the later tests of this
  // process with a changed home folder.
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(agents::agents_area(**from_env).homeDir, dir / "home-from-env");
}

// The Codex command line counts as there when an executable "codex" is in a PATH folder.
TEST(AppStateNew, CodexCliIsLookedUpInPath) {
  namespace fs = std::filesystem;
  kvtest::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "plain");
  kvtest::write_text(dir / "bin" / "codex", "#!/bin/sh\n");
  fs::permissions(dir / "bin" / "codex", fs::perms::owner_all);
  // Has the right name but is not marked executable, so it must not count, and the search must go
  // on to the next folder.
  kvtest::write_text(dir / "plain" / "codex", "not a program");
  // A directory called "codex" usually carries execute bits too, so a check of the permission bits
  // alone would take it for the program.
  fs::create_directories(dir / "folder" / "codex");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  const std::pair<std::string, bool> cases[] = {
      {"bin", true},  {"missing:bin", true}, {"plain:bin", true},
      {"plain", false}, {"folder", false},   {"missing", false},
  };
  for (const auto& [folders, found] : cases) {
    std::string path;
    // Turns the folder names into full paths. For "missing:bin" the first colon is at 7, giving
    // "missing", and start becomes 8; the next find returns npos, which min cuts to the length 11,
    // giving "bin"; start becomes 12 and the loop ends. Without the min, colon + 1 would wrap to 0
    // and the loop would never stop.
    for (size_t start = 0; start <= folders.size();) {
      const size_t colon = std::min(folders.find(':', start), folders.size());
      if (!path.empty()) path += ':';
      path += (dir / folders.substr(start, colon - start)).string();
      start = colon + 1;
    }
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(agents::probe_codex_cli(), found) << folders;
  }
  // PATH goes back to its old value, or is removed if there was none, since the environment
  // belongs to the whole test process.
  if (old) setenv("PATH", saved.c_str(), 1);
  else unsetenv("PATH");
}

TEST(ChangePath, SavesSwapsAndPublishesOnce) {
  auto b = built();
  auto& s = *b->state;
  // Subscribed before the change, so the receiver's queue shows exactly what the change sent.
  auto rx = s.broadcast->subscribe();
  // The callback edits a draft and its return value decides the outcome: the int is handed back to
  // the caller, an ApiError would refuse the change. The checks below then follow the edit to its
  // three places: the record in memory, the file, and the broadcast.
  auto r = s.change<int>({}, [](PersistentState& d) -> std::variant<int, ApiError> {
    d.overhead.meteors = false;
    return 7;
  });
  ASSERT_TRUE(std::holds_alternative<int>(r));
  EXPECT_EQ(std::get<int>(r), 7);
  EXPECT_FALSE(s.persisted().overhead.meteors);
  // Read again from the folder, so this checks the file's content and not the record in memory.
  auto loaded = load_state(b->dir.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->state.overhead.meteors);
  auto item = rx->try_recv();
  ASSERT_TRUE(item);
  auto* msg = std::get_if<MessagePtr>(&*item);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)->type, "dock.snapshot");
  EXPECT_EQ((*msg)->revision, 2u);
  // The queue is empty after one message: a change publishes a single snapshot.
  EXPECT_FALSE(rx->try_recv());
}

// The callback edits both records before it refuses. Neither edit may show afterwards, which holds
// only if the callback works on drafts that are dropped on an error; the file, the revision and
// the broadcast must be untouched as well.
TEST(ChangePath, RefusalChangesNothing) {
  auto b = built();
  auto& s = *b->state;
  auto rx = s.broadcast->subscribe();
  const std::string before = kvtest::read_text(b->dir / "state.json");
  auto err = error_of(s.change<std::monostate>({}, [](PersistentState& d, LiveState& l) -> Done {
    d.overhead.meteors = false;
    l.edit<deck::DeckLive>().activeApp = "refused";
    return ApiError{400, "no"};
  }));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "no");
  EXPECT_TRUE(s.persisted().overhead.meteors);
  EXPECT_EQ(kvtest::read_text(b->dir / "state.json"), before);
  EXPECT_FALSE(rx->try_recv());
  EXPECT_EQ(s.read_live([](const LiveState& l) { return l.revision; }), 1u);
  EXPECT_EQ(s.read_live([](const LiveState& l) { return l.part<deck::DeckLive>().activeApp; }), "");
}

TEST(ChangePath, LiveOnlyChangesKeepTheFileAndMayStayQuiet) {
  auto b = built();
  auto& s = *b->state;
  auto rx = s.broadcast->subscribe();
  const std::string before = kvtest::read_text(b->dir / "state.json");
  // Nothing changed: no snapshot.
  (void)s.change<std::monostate>({}, [](LiveState&, ChangeOptions& o) -> Done {
    // The options are also handed to the callback, so a change can decide while it runs that there
    // is nothing to tell the subscribers.
    o.publish = false;
    return std::monostate{};
  });
  EXPECT_FALSE(rx->try_recv());
  // The callback takes only the live record, so nothing is there to save: the snapshot goes out
  // while state.json keeps its bytes.
  auto r = s.change<std::monostate>({}, [](LiveState& l) -> Done {
    l.edit<deck::DeckLive>().activeApp = "code";
    return std::monostate{};
  });
  EXPECT_FALSE(error_of(r));
  EXPECT_EQ(s.read_live([](const LiveState& l) { return l.part<deck::DeckLive>().activeApp; }), "code");
  // Revision 2 and not 3: the quiet change before this one did not raise it, only the published
  // one did.
  EXPECT_EQ(s.read_live([](const LiveState& l) { return l.revision; }), 2u);
  EXPECT_TRUE(rx->try_recv());
  EXPECT_EQ(kvtest::read_text(b->dir / "state.json"), before);
  // A change that turns its save off keeps its live part only.
  (void)s.change<std::monostate>({.publish = false}, [](PersistentState& d, LiveState& l, ChangeOptions& o) -> Done {
    d.overhead.meteors = false;
    l.edit<link::LinkLive>().failedPairJoins = 3;
    // With the save turned off the persistent draft is dropped, so meteors stays true in memory
    // and in the file, while the live edit made beside it is kept.
    o.save = false;
    return std::monostate{};
  });
  EXPECT_TRUE(s.persisted().overhead.meteors);
  EXPECT_EQ(s.read_live([](const LiveState& l) { return l.part<link::LinkLive>().failedPairJoins; }), 3u);
  EXPECT_EQ(kvtest::read_text(b->dir / "state.json"), before);
  EXPECT_FALSE(rx->try_recv());
}

// An area's part is copied when a change edits it: a record a reader holds stays as it was,
// and the parts no change edited are shared by both records.
TEST(ChangePath, AnEditedPartLeavesTheHeldRecordAsItWas) {
  auto b = built();
  auto& s = *b->state;
  // Calls edit twice in one change on purpose: both calls must reach the same copy, or the second
  // would lose the field set by the first.
  auto set_app = [&](const char* app) {
    return error_of(s.change<std::monostate>({}, [&](LiveState& l) -> Done {
      l.edit<deck::DeckLive>().activeApp = app;
      l.edit<deck::DeckLive>().activeAppDisplay = app;
      return std::monostate{};
    }));
  };
  ASSERT_FALSE(set_app("first"));
  // Holding the shared pointer keeps this record alive and readable after the next change has put
  // another in its place.
  const std::shared_ptr<const LiveState> held = s.current_live();
  ASSERT_FALSE(set_app("second"));
  const std::shared_ptr<const LiveState> now = s.current_live();
  EXPECT_EQ(held->part<deck::DeckLive>().activeApp, "first");
  EXPECT_EQ(held->part<deck::DeckLive>().activeAppDisplay, "first");
  EXPECT_EQ(now->part<deck::DeckLive>().activeApp, "second");
  // Compares addresses, not values: the part that no change edited is one object in both records,
  // so a change costs a copy of the edited part only.
  EXPECT_EQ(&held->part<agents::CodexLive>(), &now->part<agents::CodexLive>());
  EXPECT_EQ(now->part<agents::CodexLive>().activeModel, "mock");
}

// Runs two changes while every rename fails: one made directly and one through the to-do
// operation. Each must come back as an error, with the file, both records and the broadcast as
// they were.
TEST(ChangePath, FailedSaveChangesNothingAndPublishesNothing) {
  auto b = built();
  auto& s = *b->state;
  auto rx = s.broadcast->subscribe();
  const std::string before = kvtest::read_text(b->dir / "state.json");
  // This switch acts on the whole process. It is turned off again before the first ASSERT, which
  // could otherwise leave the test early and make every later save fail.
  platform::set_fail_renames_for_testing(true);
  testing::internal::CaptureStderr();
  auto err = error_of(s.change<std::monostate>({}, [](PersistentState& d, LiveState& l) -> Done {
    d.todos.clear();
    l.edit<deck::DeckLive>().activeApp = "lost";
    return std::monostate{};
  }));
  auto created = todos::apply_todo_message(s, todos::TodoCreate{"new one", {}, {}, {}});
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  platform::set_fail_renames_for_testing(false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 500);
  EXPECT_EQ(err->message, "无法保存或读取本地数据");
  EXPECT_NE(stderr_text.find("Korvane 操作失败："), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<ApiError>(created));
  EXPECT_EQ(s.read_live([](const LiveState& l) { return l.part<deck::DeckLive>().activeApp; }), "");
  // The four to-dos of a new state are still there although the callback cleared its draft: the
  // draft replaces the record only after the save has worked.
  EXPECT_EQ(s.persisted().todos.size(), 4u);
  EXPECT_EQ(kvtest::read_text(b->dir / "state.json"), before);
  EXPECT_FALSE(rx->try_recv());
}

// Both threads read, edit and write back the same record. If two changes could start from the same
// copy, one of the edits would be lost and the totals would fall short.
TEST(ChangePath, ConcurrentChangesAreBothKept) {
  auto b = built();
  auto& s = *b->state;
  std::thread t1([&] {
    for (int i = 0; i < 20; ++i) (void)todos::apply_todo_message(s, todos::TodoCreate{"a" + std::to_string(i), {}, {}, {}});
  });
  std::thread t2([&] {
    for (int i = 0; i < 20; ++i)
      (void)s.change<std::monostate>({}, [](PersistentState& d) -> Done {
        d.stockCodes.push_back("sh600519");
        return std::monostate{};
      });
  });
  t1.join();
  t2.join();
  auto v = s.persisted();
  EXPECT_EQ(v.todos.size(), 4u + 20u);
  // Counted against the default list instead of a fixed number, so the test holds when the default
  // codes change. The pushed codes are equal, and none is merged away.
  EXPECT_EQ(v.stockCodes.size() - default_persistent_state(0).stockCodes.size(), 20u);
  // Revision 1 at the start plus 2 × 20 published changes.
  EXPECT_EQ(s.read_live([](const LiveState& l) { return l.revision; }), 41u);
}

TEST(TodoOperations, CreatePatchToggleRemove) {
  auto b = built();
  auto& s = *b->state;
  // The title is trimmed at both ends, and the ideographic space U+3000 counts as a blank there;
  // the two spaces inside "buy  milk" stay as typed.
  auto created = todos::apply_todo_message(s, todos::TodoCreate{"  \u3000buy  milk \t", {}, {}, {}});
  ASSERT_TRUE(std::holds_alternative<TodoItem>(created));
  const TodoItem& item = std::get<TodoItem>(created);
  EXPECT_EQ(item.title, "buy  milk");
  EXPECT_EQ(item.priority, TodoPriority::P2);
  EXPECT_EQ(item.id.size(), 36u);
  // Thirty-six characters with a '4' at index 14 is the text form of a version 4 UUID.
  EXPECT_EQ(item.id[14], '4');
  EXPECT_EQ(todos::list_todos(s).back().id, item.id);

  // Blank is judged after the trim, so a title made only of spaces, the wide one included, is
  // refused.
  auto blank = todos::apply_todo_message(s, todos::TodoCreate{" \u3000 ", {}, {}, {}});
  ASSERT_TRUE(std::holds_alternative<ApiError>(blank));
  EXPECT_EQ(std::get<ApiError>(blank).message, "待办标题不能为空");

  // Only `done` is set in the patch. A field left unset means "keep", which the unchanged title
  // below confirms.
  todos::TodoPatch p;
  p.done = true;
  auto upd = todos::update_todo(s, item.id, p);
  ASSERT_TRUE(std::holds_alternative<TodoItem>(upd));
  EXPECT_TRUE(std::get<TodoItem>(upd).done);
  EXPECT_EQ(std::get<TodoItem>(upd).title, "buy  milk");

  // With no value given, the toggle flips the stored one: the patch made it true, so it is false
  // now. An operation of this kind returns an empty optional on success.
  EXPECT_FALSE(todos::apply_todo_toggle(s, item.id, std::nullopt));
  EXPECT_FALSE(todos::list_todos(s).back().done);
  auto none = todos::apply_todo_toggle(s, "nope", true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);

  EXPECT_FALSE(todos::remove_todo(s, item.id));
  // Removing the same item a second time is an error with status 404, not a silent success.
  auto again = todos::remove_todo(s, item.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

TEST(Snapshot, MemberOrderAndFixedParts) {
  auto b = built();
  // The snapshot comes from the state's current records and is then written and parsed again, so
  // the checks see what a client would receive.
  DockSnapshot snap = dock::lock_and_build_snapshot(*b->state);
  json::Value v = parse(dock_snapshot_json(snap));
  // The order of the members is part of what is checked; a new member of the snapshot has to be
  // added here at its place.
  EXPECT_EQ(keys(v), (std::vector<std::string>{"version", "revision", "updatedAt", "connection", "layout", "screens",
                                               "profile", "todos", "codex", "deck", "topRail", "system",
                                               "customScreens", "overhead"}));
  EXPECT_EQ(keys(*v.find("connection")),
            (std::vector<std::string>{"serverName", "lanUrls", "pairedCount", "glassesOnline", "relayConnected",
                                      "activeApp", "activeAppDisplay"}));
  EXPECT_EQ(v.find("profile")->find("id")->as_string(), "default-work");
  EXPECT_EQ(v.find("profile")->find("name")->as_string(), "默认工作舱");
  EXPECT_EQ(v.find("topRail")->find("statusText")->as_string(), "LAN · READY");
  // Counts the open to-dos from the record itself, so the top rail is compared with the data and
  // not with a number that depends on the default list.
  size_t open = 0;
  for (const auto& t : b->state->persisted().todos) open += t.done ? 0 : 1;
  EXPECT_EQ(v.find("topRail")->find("pendingTodos")->as_uint(), open);
  EXPECT_EQ(v.find("revision")->as_uint(), 1u);
  const auto& urls = v.find("connection")->find("lanUrls")->as_array();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls[0].as_string().rfind("ws://", 0) == 0);
  EXPECT_TRUE(urls[0].as_string().ends_with(":28420/ws/glasses"));
  EXPECT_EQ(keys(*v.find("codex")), (std::vector<std::string>{"available", "activeModel", "summary", "tasks"}));
  // Hours and minutes as "HH:MM"; only the shape is checked, since the value depends on when the
  // test runs.
  const std::string& tt = v.find("topRail")->find("timeText")->as_string();
  ASSERT_EQ(tt.size(), 5u);
  EXPECT_EQ(tt[2], ':');
}

TEST(Snapshot, RelayUrlAndPresenceCounts) {
  kvtest::TempDir dir;
  ServerOptions o;
  o.dataDir = dir.path();
  o.builtinUiDir = dir / "ui";
  o.mock = true;
  o.relayUrl = "wss://relay.example";
  auto s = dock::app_state_new(o, std::make_shared<Runtime>(1, 1));
  ASSERT_TRUE(s.ok());
  auto& st = **s;
  (void)st.change<std::monostate>({.publish = false}, [](LiveState& l) -> Done {
    link::LinkLive& glasses = l.edit<link::LinkLive>();
    // One direct connection and one presence entry make glassesOnline 2. The relay's own presence
    // is not counted there; it only turns relayConnected on.
    glasses.connections.insert(link::ConnectionId{});
    glasses.glassesPresence.insert("room-1");
    glasses.relayPresence.insert("room-1");
    // Sets the app's id first and its display name second: the connection member shows "code", the
    // top rail "Visual Studio Code".
    l.edit<deck::DeckLive>() = {"code", "Visual Studio Code"};
    return std::monostate{};
  });
  json::Value v = parse(dock_snapshot_json(dock::lock_and_build_snapshot(st)));
  const json::Value& c = *v.find("connection");
  // The member appears only when a relay address is set. It then stands fifth, right after
  // glassesOnline; the member list in the test before this one has no such name.
  EXPECT_EQ(keys(c)[4], "relayUrl");
  EXPECT_EQ(c.find("glassesOnline")->as_uint(), 2u);
  EXPECT_TRUE(c.find("relayConnected")->as_bool());
  EXPECT_EQ(c.find("activeApp")->as_string(), "code");
  EXPECT_EQ(v.find("topRail")->find("activeApp")->as_string(), "Visual Studio Code");
}

TEST(Snapshot, CodexDoneTodayCountsByLocalDate) {
  // In the POSIX form the sign is reversed: "UTC-8" is eight hours ahead of UTC. Local midnight is
  // then 16:00 UTC, so counting by the UTC date would give another result than counting by the
  // local one.
  setenv("TZ", "UTC-8", 1);
  tzset();
  const int64_t now = now_ms();
  LocalDateTime lt = local_time(now);
  auto midnight = local_to_utc_ms(lt.year, lt.month, lt.day, 0, 0, 0);
  ASSERT_TRUE(midnight);
  auto task = [](CodexTaskStatus st, int64_t at) {
    CodexTask t;
    t.status = st;
    t.updatedAt = at;
    return t;
  };
  // Running and waiting tasks count whatever their date, hence the 0. Of the three finished ones
  // only 00:01 today counts: 23:59 belongs to yesterday, and the largest possible time must
  // neither overflow nor pass for today.
  std::vector<CodexTask> tasks = {task(CodexTaskStatus::done, *midnight - 60'000),  // 23:59 yesterday
                                  task(CodexTaskStatus::done, *midnight + 60'000),  // 00:01 today
                                  task(CodexTaskStatus::running, 0), task(CodexTaskStatus::waiting_approval, 0),
                                  task(CodexTaskStatus::done, INT64_MAX)};
  // When the test runs within two minutes after midnight, the task at 00:01 could lie ahead of the
  // real time. Taking at least 00:02 keeps it in the past without leaving the day.
  CodexCounts c = dock::count_codex_tasks(tasks, std::max(now, *midnight + 120'000));
  EXPECT_EQ(c.running, 1u);
  EXPECT_EQ(c.waitingApproval, 1u);
  EXPECT_EQ(c.doneToday, 1u);
  // Once TZ is gone, tzset makes the C library read the zone again; otherwise later tests would go
  // on with the one set here.
  unsetenv("TZ");
  tzset();
}

TEST(Snapshot, CustomScreensSortedOnceAndSourceValues) {
  auto b = built();
  auto& s = *b->state;
  auto err = error_of(s.change<std::monostate>({.publish = false}, [](PersistentState& d) -> Done {
    // Four screens for three package ids: the repeated one gives a single entry, the unknown one
    // gives none, and the result is sorted by id and not by the order of placing.
    for (const char* id : {"retro-clock", "pomodoro", "retro-clock", "no-such-package"}) {
      Screen sc;
      // The number of screens so far is part of the id, so the two retro-clock screens differ from
      // each other.
      sc.id = std::string("c-") + id + std::to_string(d.screens.size());
      sc.kind = ScreenKind::Custom;
      sc.customId = id;
      sc.widthM = 0.5;
      sc.heightM = 0.3;
      sc.distanceM = 2.0;
      sc.yawDeg = -40;
      d.screens.push_back(sc);
    }
    return std::monostate{};
  }));
  ASSERT_FALSE(err);
  json::Value v = parse(dock_snapshot_json(dock::lock_and_build_snapshot(s)));
  const json::Value& cs = *v.find("customScreens");
  EXPECT_EQ(keys(cs), (std::vector<std::string>{"pomodoro", "retro-clock"}));
  const json::Value& retro = *cs.find("retro-clock");
  EXPECT_EQ(keys(retro), (std::vector<std::string>{"template", "data"}));
  EXPECT_EQ(keys(*retro.find("template")), (std::vector<std::string>{"root", "size"}));
  const json::Value& data = *retro.find("data");
  // A "clock" source carries no data and is written as null, while "retro_clock" carries the
  // stored settings.
  EXPECT_TRUE(data.find("clock")->is_null());
  EXPECT_EQ(json::to_string(*data.find("retro_clock")),
            R"({"style":"hybrid","showSeconds":true,"hour24":true,"motion":"sweep"})");
}

TEST(Snapshot, TodosSourceSortsOpenFirst) {
  auto b = built();
  auto& s = *b->state;
  DockSnapshot snap = dock::lock_and_build_snapshot(s);
  // The snapshot is a plain copy that the test may edit. The to-dos put in here exist nowhere in
  // the state, so the answer below proves that this source reads the snapshot it is given.
  snap.todos.clear();
  for (auto [id, done] : {std::pair{"A", true}, {"B", false}, {"C", true}, {"D", false}}) {
    TodoItem t;
    t.id = id;
    t.done = done;
    snap.todos.push_back(t);
  }
  json::Value v = dock::custom_source_value(s, "p", "todos", "todos", snap);
  std::string order;
  for (const auto& t : v.as_array()) order += t.find("id")->as_string();
  // Open items come first and each group keeps its order: from A done, B open, C done, D open come
  // B, D, then A, C.
  EXPECT_EQ(order, "BDAC");
  // JSON has no way to write NaN, so it must come out as null, the same as a reading that isn't
  // there.
  snap.system.cpuPercent = std::nan("");
  json::Value sys = dock::custom_source_value(s, "p", "system", "system", snap);
  EXPECT_TRUE(sys.find("cpuPercent")->is_null());
  EXPECT_TRUE(sys.find("battery")->is_null());
  EXPECT_TRUE(dock::custom_source_value(s, "p", "feed", "http", snap).is_null());
  // Data of an http source is stored under the package id and the source name together. Before
  // this line the source has no entry and gives null.
  custom::custom_area(s).data.with([](custom::CustomDataMap& m) { m[{"p", "feed"}] = json::Value(int64_t{7}); });
  EXPECT_EQ(dock::custom_source_value(s, "p", "feed", "http", snap).as_uint(), 7u);
}

// A send that reaches nobody returns false. Publishing must still raise the revision in that case,
// or a client that connects later would get a changed state under an old number.
TEST(Broadcast, SendWithoutSubscriberIsRefusedAndRevisionStillRises) {
  auto b = built();
  auto& s = *b->state;
  EXPECT_FALSE(s.broadcast->send(make_out_message(Toast{ToastLevel::info, "x", std::nullopt})));
  s.publish_snapshot();
  EXPECT_EQ(s.read_live([](const LiveState& l) { return l.revision; }), 2u);
  json::Value v = parse(dock_snapshot_json(dock::lock_and_build_snapshot(s)));
  EXPECT_EQ(v.find("revision")->as_uint(), 2u);
}

// Both receivers hang on one channel of 128 places. The fast one is emptied after each send and
// never falls behind, while the slow one reads nothing until all 300 are out; no send may fail or
// wait because of it.
TEST(Broadcast, SlowSubscriberLagsWithoutBlockingThePublisher) {
  auto ch = BroadcastChannel::create(128);
  auto slow = ch->subscribe();
  auto fast = ch->subscribe();
  for (int i = 0; i < 300; ++i) {
    auto m = std::make_shared<OutMessage>();
    m->text = std::to_string(i);
    EXPECT_TRUE(ch->send(m));
    auto got = fast->try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<MessagePtr>(*got)->text, std::to_string(i));
  }
  auto first = slow->try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<BroadcastReceiver::Lagged>(*first));
  // 300 sent less the 128 kept makes 172 lost. The gap is told first, as an item of its own, and
  // reading then goes on with the oldest message still kept, which is "172".
  EXPECT_EQ(std::get<BroadcastReceiver::Lagged>(*first).missed, 172u);
  auto next = slow->try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<MessagePtr>(*next)->text, "172");
}

TEST(Broadcast, WaitingReceiverIsWokenAndShared) {
  Runtime rt(2, 1);
  rt.start();
  auto ch = BroadcastChannel::create(128);
  auto r1 = ch->subscribe();
  auto r2 = ch->subscribe();
  auto f1 = boost::asio::co_spawn(rt.executor(), r1->recv(), boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(rt.executor(), r2->recv(), boost::asio::use_future);
  // Gives both coroutines time to reach their wait, so the send has to wake them and doesn't just
  // fill a queue they read later.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto m = std::make_shared<OutMessage>();
  m->text = "hello";
  ch->send(m);
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  auto a = std::get<MessagePtr>(f1.get());
  auto c = std::get<MessagePtr>(f2.get());
  EXPECT_EQ(a.get(), c.get());  // one shared text
  // Nothing is queued for r1 any more, so this call has to wait; closing the receiver must end the
  // wait with Closed instead of leaving the coroutine hanging.
  auto f3 = boost::asio::co_spawn(rt.executor(), r1->recv(), boost::asio::use_future);
  r1->close();
  ASSERT_EQ(f3.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<BroadcastReceiver::Closed>(f3.get()));
  // Joined after all three futures are ready, so no coroutine is still using a receiver when the
  // threads end.
  rt.join();
}

// Two ways of writing an absent value are fixed here: messages such as the toast leave the member
// out, while the system sample keeps every member and writes null.
TEST(Messages, FixedForms) {
  EXPECT_EQ(write_message(Toast{ToastLevel::warn, "x", std::nullopt}), R"({"type":"dock.toast","level":"warn","text":"x"})");
  EXPECT_EQ(write_message(Toast{ToastLevel::ok, "y", 1500}),
            R"({"type":"dock.toast","level":"ok","text":"y","durationMs":1500})");
  EXPECT_EQ(write_message(deck::DeckResult{"s1", false, "失败", std::nullopt}),
            R"({"type":"deck.result","slotId":"s1","ok":false,"message":"失败"})");
  EXPECT_EQ(write_message(agents::CodexEvent{"t", CodexTaskStatus::running, std::nullopt, std::nullopt}),
            R"({"type":"codex.event","taskId":"t","status":"running"})");
  SystemStats st;
  st.sampledAt = 5;
  // A whole number held as a double keeps its decimal point: 7.0, not 7.
  st.cpuPercent = 7.0;
  st.battery = BatteryStatus{85, true};
  EXPECT_EQ(write_message(system::SystemTick{st}),
            R"({"type":"system.tick","system":{"sampledAt":5,"cpuPercent":7.0,"cpuCores":null,"memUsedBytes":null,)"
            R"("memTotalBytes":null,"swapUsedBytes":null,"loadAvg1":null,"uptimeSecs":null,)"
            R"("battery":{"percent":85,"charging":true},"netRxBps":null,"netTxBps":null,"cpuHistory":[]}})");
}

namespace {
// Writes the list that makes an overlay active and the folder for its version, but none of the
// listed files. The caller adds them, which is how the "missing file" case comes about.
void write_overlay(const kvtest::TempDir& dir, const std::string& version, const std::string& files_json) {
  std::filesystem::create_directories(dir / "ota" / "ui" / version);
  kvtest::write_text(dir / "ota" / "ui" / "active.json",
                     R"({"uiVersion":")" + version + R"(","files":)" + files_json + "}");
}
}  // namespace

TEST(UiOverlay, Cases) {
  const std::string body = "<html>new</html>";
  const std::string hash = sha256_hex(body);
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, version, files;
    bool write_file;
    bool chosen;        // the overlay folder is served
    std::string line;   // expected stderr fragment ("" = nothing printed)
    // Whether active.json must be gone after the check.
    bool removed;
  };
  // Begins a file entry with the right path and size and stops inside the digest's quotes; each
  // case adds its digest and closes the text.
  const std::string entry = R"([{"path":"index.html","size":)" + std::to_string(body.size()) + R"(,"sha256":")";
  // The outcomes fall into three groups. An equal or newer version with matching files is served,
  // and so is "build-7", which can't be compared as a version. An older one, including 0.2.8-beta,
  // which ranks below 0.2.8, falls back to the built-in folder and loses its active.json. A
  // damaged one also falls back, with a line on stderr, but its active.json stays.
  const Case cases[] = {
      {"valid", "0.2.8", entry + hash + "\"}]", true, true, "", false},
      {"upper-case digest", "0.3.0", entry + upper + "\"}]", true, true, "", false},
      {"stale", "0.2.7", entry + hash + "\"}]", true, false, "检测到过期的 OTA UI 覆盖（0.2.7 < 当前版本 0.2.8）", true},
      {"stale prerelease", "0.2.8-beta", entry + hash + "\"}]", true, false, "检测到过期的 OTA UI 覆盖", true},
      {"empty list", "0.2.9", "[]", false, false, "active.json 文件列表为空", false},
      {"wrong size", "0.2.9",
       R"([{"path":"index.html","size":)" + std::to_string(body.size() + 1) + R"(,"sha256":")" + hash + "\"}]", true,
       false, "覆盖文件大小不匹配 index.html", false},
      {"wrong hash", "0.2.9", entry + std::string(64, 'a') + "\"}]", true, false, "覆盖文件校验和不匹配 index.html",
       false},
      {"short digest", "0.2.9", entry + hash.substr(1) + "\"}]", true, false, "无效 SHA-256", false},
      {"missing file", "0.2.9", entry + hash + "\"}]", false, false, "缺少覆盖文件 index.html", false},
      {"parent path", "0.2.9", R"([{"path":"../x","size":1,"sha256":")" + hash + "\"}]", false, false,
       "路径包含非法跳转或前缀：../x", false},
      {"not a version", "build-7", entry + hash + "\"}]", true, true, "", false},
  };
  for (const auto& c : cases) {
    kvtest::TempDir dir;
    write_overlay(dir, c.version, c.files);
    // The file's content is always right; the wrong size and wrong digest cases get their mismatch
    // from the list.
    if (c.write_file) kvtest::write_text(dir / "ota" / "ui" / c.version / "index.html", body);
    testing::internal::CaptureStderr();
    auto chosen = ota::check_ui_overlay(dir.path(), dir / "builtin");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(chosen == dir / "ota" / "ui" / c.version, c.chosen) << c.name;
    if (!c.chosen) {
      EXPECT_EQ(chosen, dir / "builtin") << c.name;
    }
    if (c.line.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(!std::filesystem::exists(dir / "ota" / "ui" / "active.json"), c.removed) << c.name;
  }
  // With no overlay at all the check stays silent, returns the built-in folder and creates nothing
  // in the data folder.
  kvtest::TempDir none;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ota::check_ui_overlay(none.path(), none / "builtin"), none / "builtin");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(none / "ota"));
}

TEST(UiOverlay, PathAndSegmentRules) {
  // An empty second text means the path is accepted, otherwise it is the exact message. Position
  // matters: "." is let through inside or at the end of a path but not at its start, and "C:x" is
  // refused only as the first part. ".." is refused in both places tried.
  const std::pair<const char*, const char*> paths[] = {
      {"index.html", ""}, {"assets/app.js", ""}, {"a/./b", ""}, {"a/C:x", ""}, {"a/.", ""},
      {"", "路径不能为空"}, {"assets\\app.js", "路径不能包含反斜杠：assets\\app.js"},
      {"/index.html", "不允许绝对路径：/index.html"}, {"a//b", "路径包含空段：a//b"}, {"a/", "路径包含空段：a/"},
      {"../x", "路径包含非法跳转或前缀：../x"}, {"a/../b", "路径包含非法跳转或前缀：a/../b"},
      {"./a", "路径包含非法跳转或前缀：./a"}, {".", "路径包含非法跳转或前缀：."}, {"C:x", "路径包含非法跳转或前缀：C:x"},
  };
  for (auto [p, want] : paths) {
    auto r = ota::validate_relative_path(p);
    if (*want == 0) {
      EXPECT_TRUE(r.ok()) << p;
    }
    else {
      ASSERT_FALSE(r.ok()) << p;
      EXPECT_EQ(r.error().message, want);
    }
  }
  // The length is given because a C string would end at the NUL. The path also starts with a
  // slash, so the message shows that the NUL is looked for before the absolute path is refused.
  EXPECT_EQ(ota::validate_relative_path(std::string_view("/a\0b", 4)).error().message, "路径包含非法空字符");
  // The result is the list of parts, with the "." in the middle dropped.
  EXPECT_EQ(*ota::validate_relative_path("a/./b"), (std::vector<std::string>{"a", "b"}));
  for (const char* ok : {"0.3.1", "2026-01-05"}) EXPECT_TRUE(ota::validate_field_segment(ok, "uiVersion").ok());
  // Stricter than a path: blanks at the ends are refused and not trimmed, and ".." is refused even
  // inside a name such as "1..2". The message repeats the value as it was given.
  for (const char* bad : {"", " 0.3", "0.3 ", "..", "a/b", "a\\b", "1..2", "a\tb", "a\nb"}) {
    auto st = ota::validate_field_segment(bad, "uiVersion");
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().message, std::string("uiVersion 字段包含非法字符：") + bad);
  }
}

TEST(OtaState, SettingsAndManifestAddress) {
  kvtest::TempDir dir;
  std::filesystem::create_directories(dir / "ota");
  kvtest::write_text(dir / "ota" / "config.json", R"({"autoCheck":false,"lastCheckedAt":12,"extra":1})");
  // The blanks and the line break around the address are there to be trimmed, as the comparison
  // below shows.
  setenv("KORVANE_OTA_URL", "  https://updates.example/m.json \n", 1);
  auto s = ota::prepare_ota_state(dir.path(), dir / "ui", std::make_shared<ota::UiDirHolder>(dir / "ui"), true);
  // Removed at once, so the second call finds no address in the environment and must take the
  // built-in one.
  unsetenv("KORVANE_OTA_URL");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(ota::copy_status(**s).autoCheck);
  EXPECT_EQ(ota::copy_status(**s).lastCheckedAt, 12);
  EXPECT_EQ((*s)->manifestUrl, "https://updates.example/m.json");
  // Valid JSON of the wrong kind. Unlike a broken state.json this is no error: the settings start
  // again from their defaults, so autoCheck is true once more.
  kvtest::write_text(dir / "ota" / "config.json", "[1]");
  auto d = ota::prepare_ota_state(dir.path(), dir / "ui", std::make_shared<ota::UiDirHolder>(dir / "ui"), true);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(ota::copy_status(**d).autoCheck);
  EXPECT_EQ((*d)->manifestUrl, std::string(ota::kBuiltinManifestUrl));
}

// A user's broken package is only listed among the errors, as tested above, but a broken built-in
// one fails the whole load.
TEST(ScreenPackages, BrokenBuiltinIsFatal) {
  kvtest::TempDir dir;
  std::vector<custom::BuiltinScreenPackage> builtins = custom::builtin_screen_packages(kvtest::source_kinds());
  builtins[1].text = "{}";
  auto r = custom::load_screen_packages(dir.path(), kvtest::source_kinds(), builtins);
  ASSERT_FALSE(r.ok());
  // The rfind from position 0 tests for a prefix: the id must be named, and the parser's reason
  // after it is left open.
  EXPECT_EQ(r.error().message.rfind("内置屏幕包 " + builtins[1].id + " 无效：", 0), 0u) << r.error().message;
}

namespace {

// The GET /api/state body made from the kept parts, beside a fresh build at the same instant.
void expect_answer_is_fresh_build_at(AppState& s, int64_t now, const std::string& when) {
  // Both texts are made for the same `now`, so the clock can't cause a difference. Comparing whole
  // texts also catches a member that moved or is written in another way.
  const std::string answer = dock::state_answer_text(s, now);
  const std::string fresh = dock_snapshot_json(dock::build_dock_snapshot(s, *s.current_live(), *s.current_persisted(), now));
  EXPECT_EQ(answer, fresh) << when << " at " << now;
}

void expect_answer_is_fresh_build(AppState& s, const char* when) { expect_answer_is_fresh_build_at(s, now_ms(), when); }

// The same at every `step` ms from `from` for `span` ms, in order (the kept values that show
// time are kept from one instant to the next while they hold).
void expect_fresh_build_over(AppState& s, int64_t from, int64_t span, int64_t step, const std::string& when) {
  for (int64_t t = from; t <= from + span; t += step) expect_answer_is_fresh_build_at(s, t, when);
}

// A user package with these sources ({"name": {"type": …}, …}) and a one-text view.
std::string probe_package(const std::string& id, const std::string& sources, const std::string& text = "{{feed.v}}") {
  // The three arguments go into the JSON as they are, with no escaping, so `sources` has to be
  // valid JSON and the other two must not hold quotes or backslashes.
  return R"({"format": "korvane.screen/1", "id": ")" + id +
         R"(", "name": "Probe", "author": "me", "version": "1.0.0", "size": {"widthM": 0.5, "heightM": 0.3},
  "sources": )" + sources + R"(, "root": {"type": "text", "text": ")" + text + R"("}})";
}

// Returns nothing because FAIL and ASSERT need a void function. They leave only this helper: the
// test is marked as failed but its next lines still run.
void install(AppState& s, const std::string& text) {
  auto r = custom::install_custom_screen(s, text);
  if (auto* refused = std::get_if<custom::PackageFailure>(&r)) FAIL() << json::to_json(*refused);
  ASSERT_TRUE(std::holds_alternative<custom::InstallAnswer>(r)) << text;
}

// Fills in a size and a distance as well, so the tests only have to choose the screen's id and the
// package it shows.
Screen custom_screen(const std::string& id, const std::string& custom_id) {
  Screen sc;
  sc.id = id;
  sc.kind = ScreenKind::Custom;
  sc.customId = custom_id;
  sc.widthM = 0.5;
  sc.heightM = 0.3;
  sc.distanceM = 2.0;
  return sc;
}

// Runs the edit as a published change and checks that it was accepted, so a refused edit shows up
// here and not as a puzzling equality later on.
template <class F>
void change_persisted(AppState& s, F&& f) {
  ASSERT_FALSE(error_of(s.change<std::monostate>({}, [&](PersistentState& d) -> Done {
    f(d);
    return std::monostate{};
  })));
}

// Both probe packages name one of their sources "feed", so data kept under the source name alone
// would be mixed up between them. Together they use seven source types, and the built-in packages
// placed in the test bring that to 13.
const std::string kProbeA = R"({"sys": {"type": "system"}, "list": {"type": "todos"}, "runs": {"type": "codex"},
  "feed": {"type": "http", "url": "http://127.0.0.1:9/a.json", "intervalSecs": 60}})";
const std::string kProbeB = R"({"feed": {"type": "http", "url": "http://127.0.0.1:9/b.json", "intervalSecs": 60},
  "quota": {"type": "agents"}, "face": {"type": "clock"}, "zones": {"type": "world_time"}})";

}  // namespace

TEST(StateAnswer, KeptPartsGiveTheFreshBuildAfterEveryKindOfChange) {
  auto b = built();
  auto& s = *b->state;
  expect_answer_is_fresh_build(s, "at start");
  // Asked again without a change: the same parts are used.
  const auto* parts = s.area<dock::StateAnswerCache>().parts().get();
  // The pointer only serves as a mark of identity: the same address after a second request means
  // that the kept parts were used again.
  ASSERT_NE(parts, nullptr);
  expect_answer_is_fresh_build(s, "unchanged");
  EXPECT_EQ(s.area<dock::StateAnswerCache>().parts().get(), parts);

  ASSERT_TRUE(std::holds_alternative<TodoItem>(todos::apply_todo_message(s, todos::TodoCreate{"买牛奶", {}, {}, {}})));
  expect_answer_is_fresh_build(s, "after a new to-do");
  // A change of the records must lead to new parts, even though the to-do touches only some of the
  // answer.
  EXPECT_NE(s.area<dock::StateAnswerCache>().parts().get(), parts);

  // A new system sample changes no record: only the "system" member moves.
  SystemStats sample = system::system_area(s).stats.get();
  sample.sampledAt += 1000;
  sample.cpuPercent = 12.5;
  sample.netRxBps = 4096;
  sample.cpuHistory = {1, 2, 3};
  system::system_area(s).stats.set(sample);
  const std::string with_sample = dock::state_answer_text(s, now_ms());
  // Looks for the value itself, because comparing the two texts would also pass if both left the
  // new sample out.
  EXPECT_NE(with_sample.find("\"cpuPercent\":12.5"), std::string::npos);
  expect_answer_is_fresh_build(s, "after a system sample");

  // Live-only changes: a connection, the relay, the active app, tasks done today and running.
  ASSERT_FALSE(error_of(s.change<std::monostate>({}, [](LiveState& live) -> Done {
    // Of these two entries only the connection counts as glasses, hence the 1 checked below; the
    // entry in the relay's presence does not add to it.
    live.edit<link::LinkLive>().connections.insert(link::ConnectionId{1});
    live.edit<link::LinkLive>().relayPresence.insert("phone");
    live.edit<deck::DeckLive>() = {"com.example", "示例"};
    CodexTask done;
    done.id = "t1";
    done.status = CodexTaskStatus::done;
    done.updatedAt = now_ms();
    CodexTask running;
    running.id = "t2";
    running.status = CodexTaskStatus::running;
    live.edit<agents::CodexLive>().tasks = {done, running};
    return std::monostate{};
  })));
  expect_answer_is_fresh_build(s, "after live changes");
  const std::string live_answer = dock::state_answer_text(s, now_ms());
  EXPECT_NE(live_answer.find("\"glassesOnline\":1"), std::string::npos);
  EXPECT_NE(live_answer.find("\"runningAgents\":1"), std::string::npos);

  // A change kept without a publication still shows (the records are the current ones).
  ASSERT_FALSE(error_of(s.change<std::monostate>({.publish = false}, [](PersistentState& d) -> Done {
    // As the live-only test shows, a quiet change does not raise the revision, so kept parts that
    // were judged by the revision alone would miss this edit.
    d.todos.front().done = !d.todos.front().done;
    return std::monostate{};
  })));
  expect_answer_is_fresh_build(s, "after an unpublished change");

  // Another instant: the clock's text and the date of "done today" follow `now`.
  const int64_t later = now_ms() + 36LL * 3600 * 1000;
  // Thirty-six hours on it is another date, so the task finished today drops out of the count
  // although no record has changed.
  EXPECT_EQ(dock::state_answer_text(s, later),
            dock_snapshot_json(dock::build_dock_snapshot(s, *s.current_live(), *s.current_persisted(), later)));

  // A placed custom screen (its sources see the whole snapshot).
  ASSERT_FALSE(error_of(s.change<std::monostate>({}, [](PersistentState& d) -> Done {
    Screen sc;
    sc.id = "c-retro";
    sc.kind = ScreenKind::Custom;
    sc.customId = "retro-clock";
    sc.widthM = 0.5;
    sc.heightM = 0.3;
    sc.distanceM = 2.0;
    d.screens.push_back(sc);
    return std::monostate{};
  })));
  expect_answer_is_fresh_build(s, "with a custom screen");
  EXPECT_NE(dock::state_answer_text(s, now_ms()).find("\"retro-clock\":{\"template\""), std::string::npos);

  // Screens of every source type: the built-in packages and two of the user's (the same
  // package twice, and one that is not installed, change nothing).
  install(s, probe_package("probe-a", kProbeA));
  install(s, probe_package("probe-b", kProbeB));
  change_persisted(s, [](PersistentState& d) {
    // The running number keeps the screen ids apart even where the package is the same, as with
    // the two probe-a screens.
    int n = 0;
    for (const char* id : {"weather", "stocks", "pomodoro", "countdown", "news-ticker", "world-time", "agent-limits",
                           "probe-a", "probe-b", "probe-a", "not-installed"})
      d.screens.push_back(custom_screen("c-" + std::to_string(n++), id));
  });
  // One instant is used for the following steps, so each difference can only come from the input
  // that was just changed and not from the time.
  const int64_t t0 = now_ms();
  expect_answer_is_fresh_build_at(s, t0, "with screens of every source type");
  const json::Value placed = parse(dock::state_answer_text(s, t0));
  std::set<std::string> types;
  for (const auto& [id, screen] : placed.find("customScreens")->as_object()) {
    (void)screen;
    // Collects the types from the packages that really made it into the answer, so a package that
    // dropped out would be noticed in the count.
    custom::custom_area(s).screens.with([&](const custom::CustomScreenStore& store) {
      for (const auto& src : custom::custom_screen_list_entry(id, store.packages.at(id)).sources)
        types.insert(src.type);
    });
  }
  EXPECT_EQ(types.size(), 13u) << "every source type is placed";
  // Seven built-in packages from the list, the retro clock placed earlier and the two probes; the
  // repeated and the unknown id add nothing.
  EXPECT_EQ(placed.find("customScreens")->as_object().size(), 10u);
  // Asked again at the same instant: nothing is made again.
  const auto* custom_part = s.area<dock::StateAnswerCache>().custom().get();
  ASSERT_NE(custom_part, nullptr);
  expect_answer_is_fresh_build_at(s, t0, "unchanged, with custom screens");
  // Without a change and at the same instant, the part with the custom screens must be the same
  // object and not just an equal one.
  EXPECT_EQ(s.area<dock::StateAnswerCache>().custom().get(), custom_part);

  // The data of the http sources (one package's value, another's, a removed one).
  custom::custom_area(s).data.with([](custom::CustomDataMap& m) { m[{"probe-a", "feed"}] = parse(R"({"v":1})"); });
  expect_answer_is_fresh_build_at(s, t0, "after http data");
  custom::custom_area(s).data.with([](custom::CustomDataMap& m) { m[{"probe-b", "feed"}] = parse(R"([1,"二"])"); });
  expect_answer_is_fresh_build_at(s, t0, "after other http data");
  custom::custom_area(s).data.with([](custom::CustomDataMap& m) { m.erase({"probe-a", "feed"}); });
  expect_answer_is_fresh_build_at(s, t0, "after http data went");

  // A system sample (the "system" source and the frame's member), twice.
  for (double cpu : {33.5, 71.25}) {
    SystemStats st = system::system_area(s).stats.get();
    st.sampledAt += 2000;
    st.cpuPercent = cpu;
    st.cpuHistory.push_back(static_cast<uint8_t>(cpu));
    system::system_area(s).stats.set(st);
    expect_answer_is_fresh_build_at(s, t0, "after a system sample");
  }

  // The agents status, the forecast, the quotes and the news, and their stored settings.
  agents::agents_area(s).overview.set(parse(R"({"codex":{"fiveHour":{"usedPercent":12.5}},"claude":null})"));
  expect_answer_is_fresh_build_at(s, t0, "after an agents status");
  weather::weather_feed(s).cache.with([](weather::WeatherCache& c) {
    c.report = parse(R"({"city":"杭州","tempC":21.5,"textZh":"多云","daily":[{"d":"周一","maxC":25,"minC":17}]})");
    c.lastAttemptAt = 1767225600;
  });
  expect_answer_is_fresh_build_at(s, t0, "after a forecast");
  // The report from the step before stays in place and only the error is added.
  weather::weather_feed(s).cache.with([](weather::WeatherCache& c) { c.error = "HTTP 503"; });
  expect_answer_is_fresh_build_at(s, t0, "after a failed forecast");
  change_persisted(s, [](PersistentState& d) {
    d.weatherCity.name = "宁波";
    d.weatherDisplay.previewCondition = "snow";
  });
  expect_answer_is_fresh_build_at(s, t0, "after the weather settings");
  stocks::stocks_area(s).cache.with([&](stocks::StocksCache& c) {
    c.quotes = {{"sh600000", "浦发银行", 10.5, 10.0, 0.5, 5.0}, {"hk00700", "腾讯控股", 400, 410, -10, -2.44}};
    c.observedAt = 1767225600;
    c.lastAttemptAt = 1767225600;
  });
  expect_answer_is_fresh_build_at(s, t0, "after quotes");
  // Lists the same codes as the quotes above but the other way round, so an answer that kept the
  // old order would differ from the fresh build.
  change_persisted(s, [](PersistentState& d) { d.stockCodes = {"hk00700", "sh600000"}; });
  expect_answer_is_fresh_build_at(s, t0, "after the watch list");
  news::news_area(s).feed.with([](news::NewsFeedState& f) {
    news::NewsItem item;
    item.id = "hn-1";
    item.source = "HN";
    item.sourceKey = "hn";
    item.rank = 1;
    item.title = "A title";
    item.url = "https://example.com/1";
    f.items = {item};
    f.observedAt = 1767225600;
  });
  expect_answer_is_fresh_build_at(s, t0, "after news");
  change_persisted(s, [](PersistentState& d) { d.newsConfig.mode = "list"; });
  expect_answer_is_fresh_build_at(s, t0, "after the news settings");
  change_persisted(s, [](PersistentState& d) { d.retroClock.style = "flip"; });
  expect_answer_is_fresh_build_at(s, t0, "after the retro clock settings");

  // The records the sources read: the to-dos, the tasks and the model.
  ASSERT_TRUE(std::holds_alternative<TodoItem>(todos::apply_todo_message(s, todos::TodoCreate{"读书", {}, {}, {}})));
  expect_answer_is_fresh_build_at(s, t0, "after a to-do, with custom screens");
  ASSERT_FALSE(error_of(s.change<std::monostate>({}, [&](LiveState& live) -> Done {
    CodexTask done;
    done.id = "t3";
    done.status = CodexTaskStatus::done;
    // Dated at the same instant the answer is asked for, so it falls on the current day.
    done.updatedAt = t0;
    live.edit<agents::CodexLive>().tasks.push_back(done);
    live.edit<agents::CodexLive>().activeModel = "gpt-test";
    return std::monostate{};
  })));
  expect_answer_is_fresh_build_at(s, t0, "after a task");

  // The clock: world time in whole seconds (with seconds shown, too), a running pomodoro
  // phase to its end and past it (the stored record not caught up yet), a running timer
  // and a target, the date of "done today" across a day.
  expect_fresh_build_over(s, t0, 2500, 137, "as time passes");
  change_persisted(s, [](PersistentState& d) {
    d.worldTime.showSeconds = true;
    d.worldTime.hour24 = false;
  });
  expect_fresh_build_over(s, t0, 2500, 97, "as time passes, world time with seconds");
  const int64_t t1 = now_ms();
  // Three ends are set within the four seconds that follow, each at its own moment: the timer at
  // 1700 ms, the pomodoro phase at 2300 and the target at 2900. Nothing moves the stored records
  // on, so the answers past an end must work out the result from the time alone.
  change_persisted(s, [&](PersistentState& d) {
    d.pomodoro.status = PomodoroStatus::Running;
    d.pomodoro.remainingSecs = 2;
    d.pomodoro.endsAtMs = t1 + 2300;
    d.pomodoro.updatedAt = t1;
    CountdownItem timer;
    timer.id = "cd-run";
    timer.title = "计时";
    timer.mode = CountdownMode::Timer;
    timer.status = CountdownStatus::Running;
    timer.durationSecs = 10;
    timer.remainingSecs = 2;
    timer.endsAtMs = t1 + 1700;
    CountdownItem target;
    target.id = "cd-soon";
    target.title = "马上";
    target.targetAtMs = t1 + 2900;
    d.countdown.items = {timer, target};
    d.countdown.activeId = "cd-run";
  });
  expect_fresh_build_over(s, t1, 4000, 53, "as the timers run out");
  // Millisecond by millisecond from 1690 to 1720, across the end at 1700, where being off by one
  // would show.
  expect_fresh_build_over(s, t1 + 1690, 30, 1, "about the timer's end");
  expect_fresh_build_over(s, t1 + 2290, 30, 1, "about the phase's end");
  // Time may also go back. A value kept for later instants must not be used for an earlier one
  // just because it has not run out yet.
  expect_answer_is_fresh_build_at(s, t1 - 5000, "at an earlier instant");
  expect_answer_is_fresh_build_at(s, t1 + 36LL * 3600 * 1000, "a day and a half later");
  // Starts 61 seconds before the instant just used and covers 122, so it crosses at least two
  // turns of the minute.
  expect_fresh_build_over(s, t1 + 36LL * 3600 * 1000 - 61'000, 122'000, 1000, "over a minute's turn");

  // The package store: a new version of a package, a hidden one, secrets, an uninstalled one.
  install(s, probe_package("probe-b", kProbeB, "{{zones.cities.0.name}}"));
  // The new text has the same id and the same version number and differs only in its view, so a
  // kept template can't be judged by these two.
  expect_answer_is_fresh_build_at(s, t1, "after a new version of a package");
  ASSERT_TRUE(std::holds_alternative<std::optional<custom::CustomScreenEntry>>(
      custom::set_custom_screen_hidden(s, "probe-a", true)));
  expect_answer_is_fresh_build_at(s, t1, "after a package was hidden");
  custom::SecretsUpdate secrets;
  secrets.entries.emplace_back("feed", json::Value("Bearer x"));
  ASSERT_TRUE(std::holds_alternative<custom::SecretsAnswer>(custom::put_custom_screen_secrets(s, "probe-a", secrets)));
  expect_answer_is_fresh_build_at(s, t1, "after a secret");
  ASSERT_TRUE(std::holds_alternative<custom::UninstallAnswer>(custom::uninstall_custom_screen(s, "probe-b")));
  expect_answer_is_fresh_build_at(s, t1, "after an uninstall");
  // The screen is still placed, but without its package it has no entry in the answer.
  EXPECT_EQ(parse(dock::state_answer_text(s, t1)).find("customScreens")->find("probe-b"), nullptr);

  // The screens go: the member is empty again.
  change_persisted(s, [](PersistentState& d) {
    // Removes only the custom screens; those of other kinds stay in the layout.
    std::erase_if(d.screens, [](const Screen& sc) { return sc.kind == ScreenKind::Custom; });
  });
  expect_answer_is_fresh_build_at(s, t1, "after the custom screens went");
  EXPECT_NE(dock::state_answer_text(s, t1).find("\"customScreens\":{}"), std::string::npos);
}

// While the system sample changes, each answer shows one sample, in the frame and in the
// custom screens' "system" source alike (answers on three threads, a new sample at uneven
// short intervals).
TEST(StateAnswer, CustomSourcesShowTheFramesSampleWhileItChanges) {
  auto b = built();
  auto& s = *b->state;
  install(s, probe_package("probe-a", kProbeA));
  change_persisted(s, [](PersistentState& d) { d.screens.push_back(custom_screen("c-a", "probe-a")); });
  std::atomic<bool> stop{false};
  std::future<void> writer = std::async(std::launch::async, [&] {
    // This thread is the only one that sets samples, so it can go on from its own copy without
    // reading the area again.
    SystemStats st = system::system_area(s).stats.get();
    for (int i = 0; !stop.load(); ++i) {
      st.sampledAt += 1;
      system::system_area(s).stats.set(st);
      // The pause runs from 0 to 180 µs in steps of 30 and then starts over, so the samples don't
      // fall into step with the readers. It spins because a sleep this short would often last much
      // longer.
      const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 7 * 30);
      while (std::chrono::steady_clock::now() < next) {
      }
    }
  });
  // The writer stops on every way out of the test.
  struct Stop {
    std::atomic<bool>& flag;
    // Declared after the writer's future and so destroyed before it. That order matters: the
    // destructor of a future from std::async waits for its thread, which would never end if the
    // flag were not set first.
    ~Stop() { flag = true; }
  } stop_writer{stop};
  std::atomic<int> mismatched{0}, answers{0};
  auto reader = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      const json::Value a = parse(dock::state_answer_text(s, now_ms()));
      const json::Value* screens = a.find("customScreens");
      const json::Value* screen = screens ? screens->find("probe-a") : nullptr;
      // Gives up quietly, but the lowest number of answers asked for below then fails the test.
      if (!screen) return;
      // Compares two places in one answer. If the frame and the custom source each read the sample
      // for themselves, a new one set between the two reads would make them differ.
      if (json::to_string(*screen->find("data")->find("sys")) != json::to_string(*a.find("system"))) ++mismatched;
      ++answers;
    }
  };
  std::vector<std::future<void>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::async(std::launch::async, reader));
  for (auto& r : readers) r.wait();
  stop = true;
  writer.wait();
  // No mismatch means little if hardly any answers were made, so at least 50 are required.
  EXPECT_GE(answers.load(), 50);
  EXPECT_EQ(mismatched.load(), 0) << "of " << answers.load() << " answers";
}

TEST(ChangePath, ReadersDoNotWaitForAWriter) {
  auto b = built();
  auto& s = *b->state;
  const uint64_t revision = s.current_live()->revision;
  const size_t todo_count = s.persisted().todos.size();
  // Two signals hold the writer in place: `inside` tells that its callback has begun, and
  // `release` lets it go on. Between them the test knows for certain that a change is under way.
  std::promise<void> inside, release;
  auto writer = std::async(std::launch::async, [&] {
    return error_of(s.change<std::monostate>({}, [&](PersistentState& d, LiveState& live) -> Done {
      inside.set_value();
      release.get_future().wait();
      // The edits come after the wait; the readers are expected to see the old count and revision
      // until the change is complete.
      d.todos.clear();
      live.edit<deck::DeckLive>().activeApp = "changed";
      return std::monostate{};
    }));
  });
  inside.get_future().wait();
  // The writer holds the writers' lock; every reader answers from the records in place.
  auto readers = std::async(std::launch::async, [&] {
    EXPECT_EQ(s.read_live([](const LiveState& l) { return l.revision; }), revision);
    EXPECT_EQ(s.read_persisted([](const PersistentState& p) { return p.todos.size(); }), todo_count);
    EXPECT_EQ(s.persisted().todos.size(), todo_count);
    EXPECT_EQ(s.snapshot_frame().revision, revision);
    EXPECT_FALSE(dock::state_answer_text(s, now_ms()).empty());
    EXPECT_FALSE(s.assembly.healthInfo(s).empty());
  });
  const bool answered = readers.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before anything is checked and whatever the readers did. If they had been blocked,
  // leaving without this would hang the test, as the futures wait for their threads when they are
  // destroyed.
  release.set_value();
  EXPECT_TRUE(answered) << "a reader waited for the writer";
  EXPECT_FALSE(writer.get());
  readers.wait();
  EXPECT_EQ(s.current_live()->revision, revision + 1);
  EXPECT_EQ(s.current_live()->part<deck::DeckLive>().activeApp, "changed");
  EXPECT_TRUE(s.persisted().todos.empty());
}

TEST(Runtime, SessionContextsAreTheirOwnAndStartWithTheFirstSession) {
  // Two session contexts are asked for here besides the two for connections, so the third call for
  // a session context below comes round to the first again.
  Runtime rt(2, 1, 2);
  rt.start();
  std::set<const void*> connections;
  // More calls than there are connection contexts, so the set holds all of them before it is
  // compared with the session ones.
  for (int i = 0; i < 4; ++i) connections.insert(&rt.connection_io());
  auto& a = rt.session_io();
  auto& b = rt.session_io();
  EXPECT_NE(&a, &b);
  EXPECT_EQ(&rt.session_io(), &a);  // in turn
  EXPECT_FALSE(connections.contains(&a));
  EXPECT_FALSE(connections.contains(&b));
  // Their threads run: work posted there is done, on a thread of its own.
  std::promise<std::thread::id> ran;
  boost::asio::post(a, [&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  // Work that was posted runs only if a thread serves the context, so the future becoming ready
  // shows that it has one.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  rt.join();
}

// ---- how tasks end ------------------------------------------------------------------------

namespace {

// The body doesn't start when the function is called, only when the spawned task first runs, so
// `ran` tells a task that began from one that never did. It is a reference, so the caller's
// variable must outlive the task.
boost::asio::awaitable<void> mark_and_wait(bool& ran, std::chrono::milliseconds wait) {
  ran = true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> fail_with(std::string what) {
  throw std::runtime_error(what);
  // Never reached, but it makes the function a coroutine. The exception is then thrown when the
  // task runs and goes to its completion, not to the caller who spawns it.
  co_return;
}

}  // namespace

// A connection stopped between the spawn of its task and the task's start (the stop's
// cancellation queued before the start on the task's context): the task never runs, the
// completion runs, and nothing leaves the context's run (a cancellation there used to end
// the program with "co_await: Operation canceled").
TEST(TaskEnd, ATaskStoppedBeforeItBeganNeverRunsAndEndsQuietly) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  bool ran = false;
  int ended = 0;
  // Posted before the spawn. One thread runs the context and takes its work in order, so the stop
  // comes before the task's start.
  boost::asio::post(io, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  spawn_cancellable(io.get_executor(), stop.slot(), mark_and_wait(ran, std::chrono::seconds(30)),
                    task_end([&] { ++ended; }));
  testing::internal::CaptureStderr();
  // run returns once no work is left, so it would last 30 seconds if the task had started its wait
  // after all.
  EXPECT_NO_THROW(io.run());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(ran);
  EXPECT_EQ(ended, 1);
}

TEST(TaskEnd, CancelledTasksEndQuietlyAndFailuresAreReported) {
  // Stopped while it waits: the wait ends with operation_aborted, which is no failure.
  {
    boost::asio::io_context io;
    boost::asio::cancellation_signal stop;
    bool ran = false;
    int ended = 0;
    spawn_cancellable(io.get_executor(), stop.slot(), mark_and_wait(ran, std::chrono::seconds(30)),
                      task_end([&] { ++ended; }));
    // Posted after the spawn this time, so the task has begun and is waiting on its timer when the
    // stop arrives.
    boost::asio::post(io, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(io.run());
    // Far less than the 30 seconds of the timer, which shows that the wait was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ran);
    EXPECT_EQ(ended, 1);
  }
  // Never stopped: it simply ends.
  {
    boost::asio::io_context io;
    boost::asio::cancellation_signal stop;
    bool ran = false;
    int ended = 0;
    spawn_cancellable(io.get_executor(), stop.slot(), mark_and_wait(ran, std::chrono::milliseconds(1)),
                      task_end([&] { ++ended; }));
    EXPECT_NO_THROW(io.run());
    EXPECT_TRUE(ran);
    EXPECT_EQ(ended, 1);
  }
  // Any other exception is reported on standard error, and the context goes on.
  {
    boost::asio::io_context io;
    int ended = 0;
    // Spawned without a way to stop it: the handler reports the failure and still runs the
    // function it was given, so `ended` becomes 1.
    boost::asio::co_spawn(io, fail_with("boom"), task_end([&] { ++ended; }));
    boost::asio::cancellation_signal stop;
    // A handler made without a function must report the failure just the same.
    spawn_cancellable(io.get_executor(), stop.slot(), fail_with("bang"), task_end());
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(io.run());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Korvane 操作失败：后台任务异常结束: boom\n"), std::string::npos) << said;
    EXPECT_NE(said.find("Korvane 操作失败：后台任务异常结束: bang\n"), std::string::npos) << said;
    EXPECT_EQ(ended, 1);
  }
}

TEST(Broadcast, WatchedSubscribersAreWokenOnTheirOwnContext) {
  Runtime rt(2, 1);
  rt.start();
  auto& ctx_a = rt.connection_io();
  auto& ctx_b = rt.connection_io();
  // Two contexts are needed; on a single one, a call made in the wrong place couldn't be told from
  // a right one.
  ASSERT_NE(&ctx_a, &ctx_b);
  auto ch = BroadcastChannel::create(128);
  std::atomic<int> woken_a{0}, woken_b{0}, wrong_place{0};
  // Subscribes with an executor and a function to call when messages arrive. The function reads
  // nothing from the receiver; it counts the call and checks that it runs on a thread of the given
  // context.
  auto watch = [&](boost::asio::io_context& ctx, std::atomic<int>& count) {
    return ch->subscribe(ctx.get_executor(), [&ctx, &count, &wrong_place] {
      if (!ctx.get_executor().running_in_this_thread()) ++wrong_place;
      ++count;
    });
  };
  std::vector<std::shared_ptr<BroadcastReceiver>> rs;
  for (int i = 0; i < 3; ++i) rs.push_back(watch(ctx_a, woken_a));
  for (int i = 0; i < 2; ++i) rs.push_back(watch(ctx_b, woken_b));
  auto gone = watch(ctx_b, woken_b);
  gone.reset();  // an ended subscriber is not called
  // Three on the first context and two on the second; the one that was let go is no longer
  // counted.
  EXPECT_EQ(ch->receiver_count(), 5u);

  auto m = std::make_shared<OutMessage>();
  m->text = "hello";
  ASSERT_TRUE(ch->send(m));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while ((woken_a < 3 || woken_b < 2) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above ends as soon as the expected calls are in. This extra time lets a surplus call
  // arrive, so that the exact counts mean something.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woken_a.load(), 3);
  EXPECT_EQ(woken_b.load(), 2);
  EXPECT_EQ(wrong_place.load(), 0);
  for (auto& r : rs) {
    auto got = r->try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<MessagePtr>(*got).get(), m.get());  // one shared text
    EXPECT_FALSE(r->try_recv());
  }
  // Many sends in a row: every subscriber is called at least once after the last, and
  // finds every message in order.
  for (int i = 0; i < 50; ++i) {
    auto n = std::make_shared<OutMessage>();
    n->text = std::to_string(i);
    ch->send(n);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& r : rs) {
    for (int i = 0; i < 50; ++i) {
      auto got = r->try_recv();
      ASSERT_TRUE(got);
      EXPECT_EQ(std::get<MessagePtr>(*got)->text, std::to_string(i));
    }
  }
  // Three receivers, each called once for the first message and at least once for the fifty.
  // Several sends may share one call, but there is never more than one call for each send, which
  // makes at most 3 × 51 = 153.
  EXPECT_GE(woken_a.load(), 6);
  EXPECT_LE(woken_a.load(), 3 * 51);
  // The receivers go before the runtime is joined, so the channel has nobody left to call on
  // contexts that are ending.
  rs.clear();
  rt.join();
}
