// The installed applications: the name rules, the scan over a folder tree of desktop
// entries, a picked program file, and the endpoints with their cache and the shell's
// file picker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deck/installed_apps.hpp"
#include "server/shell_hooks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(AppNames, CleanDisplayName) {
  // The result is the trimmed name, or nullopt when the name can't be shown. Trimming covers
  // Unicode blanks as well: U+3000 before 微信 goes, like the tab after it. A placeholder opening
  // with ${ or $( rejects the whole name, while a dollar sign followed by a space is kept. Control
  // characters reject it even in the middle, as do U+FFFD and bytes that aren't UTF-8. The literal
  // for a, 0x01, b is split in two because the hex escape would otherwise swallow the b.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Foo  ", "Foo"},          {"\u3000微信\t", "微信"}, {"", std::nullopt},
      {"   ", std::nullopt},       {"${X}", std::nullopt},   {"$(Y) app", std::nullopt},
      {"$ sign", "$ sign"},        {"a\x01" "b", std::nullopt}, {"a\u0085b", std::nullopt},
      {"bad\uFFFD", std::nullopt}, {"\xff", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kv::deck::clean_display_name(in), out) << in;
}

TEST(AppNames, ExtensionsAndNoise) {
  // The extension is passed without its dot and compared without regard to case.
  EXPECT_TRUE(kv::deck::has_extension("/x/FOO.DESKTOP", "desktop"));
  EXPECT_TRUE(kv::deck::has_extension("a.b.lnk", "lnk"));
  // A name that is nothing but a dot and letters counts as a stem, so it has no extension.
  EXPECT_FALSE(kv::deck::has_extension("/x/.lnk", "lnk"));
  EXPECT_FALSE(kv::deck::has_extension("/x/lnk", "lnk"));
  EXPECT_FALSE(kv::deck::has_extension("/x/..", "."));
  EXPECT_FALSE(kv::deck::has_extension("foo.url", "lnk"));
  for (const char* noisy : {"uninstall foo", "卸载foo", "foo help", "helper", "foo website", "readme", "license key"})
    EXPECT_TRUE(kv::deck::is_noise_name(noisy)) << noisy;
  // The space matters: readme is noise, read me is not, which is why "Read Me" survives the scan
  // below.
  EXPECT_FALSE(kv::deck::is_noise_name("read me"));
  // Lowering reaches beyond ASCII and goes letter by letter: the last sigma of ΣΑΣ becomes σ, not
  // the word-final ς, and ß stays as it is.
  EXPECT_EQ(kv::deck::lower_text("ÄBC Straße ΣΑΣ Привет"), "äbc straße σασ привет");
  // App ids are built from this hash, so a change to these fixed results would change the ids too.
  EXPECT_EQ(kv::deck::fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(kv::deck::fnv1a_hex("a"), "af63dc4c8601ec8c");
}

// A user folder and a system folder of desktop entries.
struct AppTree {
  // Must stay the first member: the two paths below are initialised from it in declaration order.
  kvtest::TempDir root;
  fs::path user = root / "home" / "applications";
  fs::path system = root / "usr" / "applications";

  // Static, so a test can write an entry without building a tree. The extra text lands after the
  // Exec line and must hold whole lines, as in "NoDisplay=true\n".
  static void entry(const fs::path& p, const std::string& name, const std::string& extra = "") {
    fs::create_directories(p.parent_path());
    kvtest::write_text(p, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n" + extra);
  }

  std::vector<kv::platform::AppFolder> folders() const { return {{user, "user"}, {system, "system"}}; }
};

// Joining name and source lets one comparison check order, spelling and which folder won.
std::vector<std::string> names_of(const std::vector<kv::deck::InstalledApp>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.displayName + "/" + a.source);
  return out;
}

TEST(AppScan, UserFirstNoiseDepthAndDuplicates) {
  AppTree t;
  t.entry(t.user / "foo.desktop", "Foo");
  t.entry(t.system / "other-foo.desktop", "foo");  // same name, lower case: the user's wins
  t.entry(t.user / "zoom.desktop", "Zoom");
  t.entry(t.user / "alpha.desktop", "alpha");
  t.entry(t.user / "beta.desktop", "  Beta  ");
  t.entry(t.user / "uninstall.desktop", "Uninstall Foo");
  t.entry(t.user / "u2.desktop", "卸载Foo");
  t.entry(t.user / "h1.desktop", "Foo Help");
  t.entry(t.user / "h2.desktop", "Helper");
  t.entry(t.user / "w.desktop", "Foo Website");
  t.entry(t.user / "r1.desktop", "README");
  t.entry(t.user / "r2.desktop", "Read Me");
  t.entry(t.user / "v.desktop", "${Variable}");
  // Two folders below the root is still scanned; the entry three folders down is left out.
  t.entry(t.user / "A" / "B" / "deep.desktop", "Deep Two");
  t.entry(t.user / "A" / "B" / "C" / "deeper.desktop", "Deep Three");
  t.entry(t.user / ".hidden" / "h.desktop", "Hidden Folder");
  t.entry(t.user / ".dot.desktop", "Dot File");
  // Left out of the result, although has_extension itself accepts upper case.
  t.entry(t.user / "FOO2.DESKTOP", "Upper Ext");
  t.entry(t.user / "link.url", "Not An Entry");
  // "Bar.desktop" sorts before the folder "Tool", so the entry beside the folder wins.
  t.entry(t.system / "Bar.desktop", "Bar");
  t.entry(t.system / "Tool" / "bar.desktop", "bar");
  t.entry(t.system / "nodisplay.desktop", "Quiet", "NoDisplay=true\n");

  auto apps = kv::deck::scan_installed_apps(t.folders());
  // User apps come before system apps, and each group is sorted without regard to case: plain byte
  // order would put "alpha" after "Zoom".
  EXPECT_EQ(names_of(apps), (std::vector<std::string>{"alpha/user", "Beta/user", "Deep Two/user", "Foo/user",
                                                       "Read Me/user", "Zoom/user", "Bar/system"}));
  for (const auto& a : apps) {
    // For a desktop entry the target is the entry file itself, not the command in its Exec line.
    EXPECT_EQ(a.target, a.path);
    EXPECT_FALSE(a.hasIcon);
    EXPECT_EQ(a.name, a.displayName);
    EXPECT_EQ(a.matchApp, a.displayName);
    EXPECT_EQ(a.aliases, std::vector<std::string>{a.displayName});
    EXPECT_EQ(a.id.size(), 16u);
    // The id depends on the resolved, lowercased path and not on the name. fs::canonical needs the
    // file to exist, so the tree must still be alive here.
    EXPECT_EQ(a.id, kv::deck::fnv1a_hex(kv::deck::lower_text(fs::canonical(a.path).string())));
  }
  // Index 3 is Foo; the path proves that the user's file was kept and not other-foo.desktop.
  EXPECT_EQ(apps[3].path, (t.user / "foo.desktop").string());
}

TEST(AppScan, PickedFiles) {
  kvtest::TempDir dir;
  const fs::path exe = dir / "App.AppImage";
  kvtest::write_text(exe, "#!/bin/sh\n");
  // owner_all includes the execute bit. The run.bat file below doesn't get this step and is
  // refused.
  fs::permissions(exe, fs::perms::owner_all);
  auto picked = kv::deck::read_picked_app(exe);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->displayName, "App");
  EXPECT_EQ(picked->source, "user");
  EXPECT_EQ(picked->target, exe.string());

  AppTree::entry(dir / "viewer.desktop", "图片查看器");
  auto entry = kv::deck::read_picked_app(dir / "viewer.desktop");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->displayName, "图片查看器");

  kvtest::write_text(dir / "run.bat", "echo");
  EXPECT_FALSE(kv::deck::read_picked_app(dir / "run.bat").has_value());
  // A folder and a missing path both give an empty result instead of an exception.
  EXPECT_FALSE(kv::deck::read_picked_app(dir.path()).has_value());
  EXPECT_FALSE(kv::deck::read_picked_app(dir / "missing").has_value());
  std::error_code ec;
  // The source follows the resolved path, so this runs only where /bin/sh leads into /usr. With
  // the error code, a failed lookup yields an empty path and skips the check.
  if (fs::canonical("/bin/sh", ec).string().starts_with("/usr/")) {
    EXPECT_EQ(kv::deck::read_picked_app("/bin/sh")->source, "system");
  }
}

// ---- endpoints ---------------------------------------------------------------------------------

class FakeHooks : public kv::server::ShellHooks {
 public:
  // An empty pick plays a picker that returned no file.
  explicit FakeHooks(std::optional<fs::path> pick) : pick_(std::move(pick)) {}
  kv::Result<bool> autostart_is_enabled() override { return false; }
  kv::Status set_autostart(bool) override { return {}; }
  void apply_theme(const std::string&) override {}
  bool restart_for_update() override { return false; }
  bool focus_route(const std::optional<std::string>&) override { return false; }
  bool can_pick_executable() override { return true; }
  std::optional<fs::path> pick_executable() override { return pick_; }

 private:
  std::optional<fs::path> pick_;
};

TEST(AppEndpoints, InstalledListIsCachedUntilRefreshed) {
  AppTree t;
  t.entry(t.user / "one.desktop", "One");
  ::setenv("XDG_DATA_HOME", (t.root / "home").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (t.root / "usr").c_str(), 1);
  // The variables are set before the server exists, so its scan finds the temporary tree and not
  // the machine's own applications.
  kvtest::TestServer server;
  auto list = [&](const std::string& query) {
    auto r = server.get("/api/apps/installed" + query);
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    std::vector<std::string> names;
    for (const auto& a : j["apps"]) names.push_back(a["name"]);
    return std::make_pair(j, names);
  };
  auto [first, names] = list("");
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["canBrowse"], false);
  EXPECT_EQ(names, std::vector<std::string>{"One"});
  const json& app = first["apps"][0];
  EXPECT_EQ(app.size(), 9u);
  // Key order is checked on the raw text, since nlohmann::json sorts object keys when it parses.
  std::string text = server.get("/api/apps/installed").body;
  EXPECT_LT(text.find("\"id\""), text.find("\"displayName\""));
  EXPECT_LT(text.find("\"path\""), text.find("\"hasIcon\""));

  t.entry(t.system / "two.desktop", "Two");
  // The new entry stays unseen: the answer still comes from the cache. The next three values,
  // "True", "yes" and empty, don't refresh either.
  EXPECT_EQ(list("").second, std::vector<std::string>{"One"});
  EXPECT_EQ(list("?refresh=True").second, std::vector<std::string>{"One"});
  EXPECT_EQ(list("?refresh=yes").second, std::vector<std::string>{"One"});
  EXPECT_EQ(list("?refresh=").second, std::vector<std::string>{"One"});
  // The value is decoded and trimmed before the comparison, so " true " counts.
  EXPECT_EQ(list("?refresh=%20true%20").second, (std::vector<std::string>{"One", "Two"}));
  t.entry(t.user / "three.desktop", "Three");
  // Three precedes Two because user apps come first, not because of the alphabet alone.
  EXPECT_EQ(list("?refresh=1&other=x").second, (std::vector<std::string>{"One", "Three", "Two"}));
  auto twice = server.get("/api/apps/installed?refresh=1&refresh=1");
  EXPECT_EQ(twice.status, 400);
  // rfind with position 0 tests only for a prefix, leaving the rest of the message free.
  EXPECT_EQ(twice.body.rfind("Failed to deserialize query string: ", 0), 0u);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
}

TEST(AppEndpoints, BrowseThroughTheShellsPicker) {
  {
    // Without shell hooks the endpoint still answers 200 and reports the picker as unavailable.
    kvtest::TestServer server;
    auto r = server.request("POST", "/api/apps/browse", "ignored");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"available":false,"app":null})");
  }
  kvtest::TempDir dir;
  const fs::path exe = dir / "Tool.bin";
  kvtest::write_text(exe, "#!/bin/sh\n");
  fs::permissions(exe, fs::perms::owner_all);
  // The first element spells out the pair type, which the braced ones after it convert to. The
  // cases are a program, no pick, and a file that isn't an app.
  for (auto [pick, expect_app] : {std::pair<std::optional<fs::path>, bool>{exe, true},
                                  {std::nullopt, false}, {dir / "notes.txt", false}}) {
    // Creates only notes.txt; the program already exists and keeps its permissions.
    if (pick && !fs::exists(*pick)) kvtest::write_text(*pick, "text");
    kvtest::TestServerOptions opts;
    // The pick is copied into the closure, so each round's server gets its own hooks.
    opts.configure = [pick = pick](kv::server::ServerOptions& o) { o.shellHooks = std::make_shared<FakeHooks>(pick); };
    kvtest::TestServer server(opts);
    auto r = server.request("POST", "/api/apps/browse");
    ASSERT_EQ(r.status, 200);
    json j = json::parse(r.body);
    EXPECT_EQ(j["available"], true);
    if (expect_app) {
      EXPECT_EQ(j["app"]["displayName"], "Tool");
      EXPECT_EQ(j["app"]["source"], "user");
    } else {
      // A null app with available true means the picker ran but gave nothing usable.
      EXPECT_TRUE(j["app"].is_null()) << r.body;
    }
    EXPECT_EQ(json::parse(server.get("/api/apps/installed").body)["canBrowse"], true);
  }
}

TEST(AppEndpoints, PreviewIconAnswers) {
  kvtest::TestServer server;
  // Missing, empty, blank and NUL-containing targets are all refused as bad requests, before the
  // 404 that a well-formed target without an icon gets.
  for (const char* q : {"", "?target=", "?target=%20%20", "?target=a%00b"}) {
    auto r = server.get(std::string("/api/apps/icon") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(json::parse(r.body)["message"], "缺少有效的应用目标") << q;
  }
  auto r = server.get("/api/apps/icon?target=firefox");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"ok":false,"message":"未找到应用图标"})");
}

}  // namespace
