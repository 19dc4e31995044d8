// The updater against a loopback release server and temporary data folders: manifest
// rules, the check and its guard, downloads, the UI overlay, program patching with real
// bsdiff patches, the staged program and the replacement script.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.hpp"
#include "ota/apply.hpp"
#include "ota/bspatch.hpp"
#include "ota/check.hpp"
#include "ota/download.hpp"
#include "ota/manifest.hpp"
#include "ota/ota_state.hpp"
#include "ota/overlay.hpp"
#include "ota/staged.hpp"
#include "platform/process.hpp"
#include "platform/update_script.hpp"
#include "server/runtime.hpp"
#include "ota/area.hpp"
#include "server/app_state.hpp"
#include "server/shell_hooks.hpp"
#include "support/await.hpp"
#include "support/fake_update_server.hpp"
#include "support/test_server.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
using namespace kv::ota;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Starts the coroutine on the runtime's executor and blocks the calling thread on the future until
// it ends, so an exception thrown inside comes out of get(). References handed to the coroutine
// stay valid because the caller waits here. Call it from the test thread: blocking one of the
// runtime's own threads could leave none to run the coroutine.
template <class T>
T run(server::Runtime& rt, boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(rt.executor(), std::move(aw), boost::asio::use_future).get();
}

// Every file below `root` except the "ota" folder, with its content.
std::map<std::string, std::string> files_outside_ota(const fs::path& root) {
  // Keys are paths relative to root, so two snapshots of the same folder compare directly with ==.
  // A root that does not exist gives an empty map.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    // Compares just the first path component: "ota/config.json" is left out, while a folder named
    // "ota" deeper down, such as "ui/ota", is still recorded.
    if (*rel.begin() == "ota") {
      // Keeps the iterator from descending into the skipped folder. Its entries would fail the
      // same first-component test anyway, so this saves the walk and does not change the result.
      it.disable_recursion_pending();
      continue;
    }
    // Folders get a marker value instead of content, so a stray empty folder also makes two
    // snapshots differ.
    out[rel.string()] = it->is_regular_file() ? kvtest::read_text(it->path()) : "<dir>";
  }
  return out;
}

// A data folder, a served UI folder and a program file, with an updater state that checks
// the manifest of the fake release server.
struct Fixture {
  // Members are destroyed in reverse order: the state goes first, then the runtime and the server,
  // and the temporary folders last. Keep the folders on top, so that the paths held by the state
  // outlive it.
  kvtest::TempDir data;
  kvtest::TempDir home;  // holds the built-in UI and the program
  kvtest::FakeUpdateServer server;
  server::Runtime rt{1, 2};
  std::shared_ptr<OtaState> state;

  Fixture() {
    // The runtime must be running before check() or apply() is used; run() would otherwise wait
    // for a coroutine that no thread executes.
    rt.start();
    fs::create_directories(home / "ui");
    // These exact bytes matter: the program tests compute their "from" digest from the same text,
    // so a change here must be made there too.
    kvtest::write_text(home / "program", "old program bytes");
    auto s = prepare_ota_state(data.path(), home / "ui", std::make_shared<UiDirHolder>(home / "ui"), true);
    state = std::move(s).value();
    // Set after prepare_ota_state, so it replaces whatever address the state was prepared with.
    // The server's base address is known only at run time.
    state->manifestUrl = server.base() + "/ota-manifest.json";
    state->programPath = home / "program";
  }
  ~Fixture() {
    // Let a running apply task finish before the runtime goes.
    for (int i = 0; i < 500 && state->taskPermit.available() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stop and join come before the members are destroyed, so that no runtime thread still uses
    // the state, the server or the folders while they go.
    rt.stop();
    rt.join();
  }
  // Replaces the served manifest. A test may call it again with an edited document, and the next
  // check then reads the new one.
  void manifest(const ojson& m) { server.set("/ota-manifest.json", m.dump()); }
  CheckAnswer check() { return run(rt, ota_run_check(rt, *state)); }
  // For checks that the guard lets through. A refused or unreachable manifest also lands here, as
  // a status whose phase is error; the ApiError alternative stands for a check that was not
  // allowed to start. If that comes back, std::get throws and ends the test.
  OtaStatus check_ok() {
    auto a = check();
    EXPECT_TRUE(std::holds_alternative<OtaStatus>(a));
    return std::get<OtaStatus>(a);
  }
  // Starts the apply task and waits until it has ended.
  OtaStatus apply() {
    // The answer must be a status for the wait below to make sense. The streamed ApiError text is
    // evaluated only when the expectation fails, which is when the variant holds that alternative.
    auto a = start_ota_apply(rt, state);
    EXPECT_TRUE(std::holds_alternative<OtaStatus>(a)) << std::get<server::ApiError>(a).message;
    // Polls for at least 1000 x 5 ms, about 5 s. Only ready and error count as ends, so calling
    // this when the last check said up_to_date would run into the timeout. A second apply on the
    // same fixture relies on start_ota_apply having replaced the earlier ready phase before it
    // returns.
    for (int i = 0; i < 1000; ++i) {
      OtaStatus st = copy_status(*state);
      // The end phase can be visible while the task still holds its permit. Waiting for the permit
      // as well lets the caller start another check or apply at once without being refused as
      // busy.
      if (st.phase == OtaPhase::ready || st.phase == OtaPhase::error) {
        while (state->taskPermit.available() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return st;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "apply did not end";
    return copy_status(*state);
  }
};

// Size and digest are both derived from the body, so the entry describes that content exactly:
// "12345" gives size 5. Tests that need a mismatch serve other bytes or edit the entry afterwards.
ojson ui_entry(const std::string& path, const std::string& body) {
  return ojson{{"path", path}, {"size", body.size()}, {"sha256", sha256_hex(body)}};
}

// The smallest manifest that passes the checks: no UI files and no platforms, so a test adds just
// the part it is about. The default version is one step above the running 0.2.8, and it also
// serves as uiVersion, which names the overlay folder ota/ui/0.2.9.
ojson base_manifest(const std::string& base, const std::string& version = "0.2.9") {
  return ojson{{"schema", 1}, {"version", version}, {"notes", "  "}, {"uiVersion", version},
               {"uiBaseUrl", base + "/ui/"}, {"uiFiles", ojson::array()}, {"platforms", ojson::object()}};
}

// Runs the script through the shell and expects exit status 0 within 20 s; the captured error
// output is printed when the command fails.
std::string run_sh(const std::string& script) {
  platform::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  auto r = platform::run_process(c, {std::chrono::seconds(20), 4096});
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r->status && r->status->success()) << r->err;
  return r->out;
}

// Makes a BSDIFF40 patch with the bsdiff tool.
std::string make_patch(const fs::path& dir, const std::string& from, const std::string& to) {
  // The three file names are fixed, so a second call with the same folder overwrites them. That is
  // fine because the patch is returned as a string and nobody reads the files later.
  kvtest::write_text(dir / "from.bin", from);
  kvtest::write_text(dir / "to.bin", to);
  // Needs the bsdiff command on the PATH. The quotes keep a folder name with blanks in one
  // argument.
  run_sh("bsdiff '" + (dir / "from.bin").string() + "' '" + (dir / "to.bin").string() + "' '" +
         (dir / "p.bsdiff").string() + "'");
  return kvtest::read_text(dir / "p.bsdiff");
}

// Repeatable content in which variants resemble each other, as two builds of one program do. The
// variant is multiplied by i / 977, which is 0 for the first 977 bytes, so these are equal in all
// variants. At i = 977 the base value is 127987 & 0xff = 243, giving 244 for variant 1 and 245 for
// variant 2.
std::string program_bytes(int variant) {
  std::string s;
  for (int i = 0; i < 40000; ++i) s.push_back(static_cast<char>((i * 131 + (i / 977) * variant) & 0xff));
  return s;
}

}  // namespace

// ---- versions, settings and the landed readers --------------------------------------------------

TEST(OtaVersion, ReaderAndOrder) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t major, minor, patch;
    bool pre;
  };
  // The accepted rows show the tolerance: surrounding blanks, repeated v or V in front, and a
  // build part after "+" that is dropped. A "-" part sets the prerelease flag, also when a build
  // part follows. Exactly three numeric parts are needed, and each must fit in 64 bits:
  // 18446744073709551615 is read, one more is refused.
  const Case cases[] = {
      {"1.2.3", true, 1, 2, 3, false},         {"v1.2.3", true, 1, 2, 3, false},
      {"vVv1.2.3", true, 1, 2, 3, false},      {"  V1.2.3 ", true, 1, 2, 3, false},
      {"1.2.3+build.7", true, 1, 2, 3, false}, {"1.2.3-beta.1", true, 1, 2, 3, true},
      {"1.2.3-rc+5", true, 1, 2, 3, true},     {"18446744073709551615.0.1234567890123456789", true, UINT64_MAX, 0, 1234567890123456789ull, false},
      {"1.2", false, 0, 0, 0, false},          {"1.2.3.4", false, 0, 0, 0, false},
      {"1..3", false, 0, 0, 0, false},         {"1.2.x", false, 0, 0, 0, false},
      {"", false, 0, 0, 0, false},             {"18446744073709551616.0.0", false, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    // The ASSERT settles whether a value must exist; rows expected to be refused then skip the
    // field checks, which would read an empty optional.
    auto v = read_version(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->prerelease, c.pre) << c.text;
  }
  const std::tuple<const char*, const char*, bool> pairs[] = {
      {"V0.2.9", "0.2.8", true},   {"0.2.8", "0.2.8-beta.1", true}, {"0.2.8-rc.1", "0.2.8", false},
      {" 0.2.8 ", "0.2.8", false}, {"0.2.8+build.7", "0.2.8", false}, {"0.2.8.1", "0.2.8", true},
      {"0.2", "0.2.8", true},      {"0.2.7", "0.2.8", false},        {"vv0.3.0", "0.2.8", true},
  };
  for (auto [a, b, want] : pairs) EXPECT_EQ(version_is_newer(a, b), want) << a << " vs " << b;
}

TEST(OtaSettings, FileRulesAndStatusForm) {
  // One bad value discards the whole file, not just its field: a repeated key, a wrong type, a
  // fractional time or blank text all give the defaults. A missing key keeps its default, an
  // unknown key such as "x" is ignored, and a negative lastCheckedAt is accepted.
  const std::pair<const char*, OtaConfig> cases[] = {
      {R"({"autoCheck":false})", OtaConfig{false, std::nullopt, std::nullopt}},
      {R"({"autoCheck":false,"ignoredVersion":"0.3.0","lastCheckedAt":-5,"x":[1]})", OtaConfig{false, "0.3.0", -5}},
      {R"({"autoCheck":false,"autoCheck":false})", OtaConfig{}},
      {R"({"autoCheck":"no"})", OtaConfig{}},
      {R"({"lastCheckedAt":1.5})", OtaConfig{}},
      {"  ", OtaConfig{}},
      {"", OtaConfig{}},
  };
  for (const auto& [text, want] : cases) {
    OtaConfig c = parse_ota_config(text);
    EXPECT_EQ(c.autoCheck, want.autoCheck) << text;
    EXPECT_EQ(c.ignoredVersion, want.ignoredVersion) << text;
    EXPECT_EQ(c.lastCheckedAt, want.lastCheckedAt) << text;
  }
  kvtest::TempDir dir;
  // The data folder is empty at this point, so saving has to create "ota" itself. The comparison
  // fixes the key order, the two-blank indent and the final line break.
  ASSERT_TRUE(save_ota_config(dir.path(), OtaConfig{true, "0.3.0", -12}).ok());
  EXPECT_EQ(kvtest::read_text(dir / "ota" / "config.json"),
            "{\n  \"autoCheck\": true,\n  \"ignoredVersion\": \"0.3.0\",\n  \"lastCheckedAt\": -12\n}\n");

  OtaStatus st;
  // Fixes the text the client receives: the order of the keys, absent optionals written as null
  // instead of being left out, and progress as 0.0 rather than 0.
  EXPECT_EQ(serialize_ota_status(st),
            R"({"phase":"idle","currentVersion":"0.2.8","latestVersion":null,"notes":null,"mode":"none",)"
            R"("progress":0.0,"downloadBytes":0,"fullBytes":0,"savedBytes":0,"changedFiles":0,"totalFiles":0,)"
            R"("restartRequired":false,"reloadRequired":false,"fallbackUrl":null,"error":null,"autoCheck":true,)"
            R"("ignoredVersion":null,"lastCheckedAt":null})");
  OtaState s;
  // Progress is clamped to the range 0 to 1: 1.5 is stored as 1.0 and, below, -0.2 as 0.0. The
  // phase is set in the same call.
  set_ota_progress(s, OtaPhase::verifying, 1.5);
  EXPECT_EQ(s.status.get().progress, 1.0);
  EXPECT_EQ(s.status.get().phase, OtaPhase::verifying);
  set_ota_progress(s, OtaPhase::patching, -0.2);
  EXPECT_EQ(s.status.get().progress, 0.0);
  EXPECT_TRUE(std::string(kBuiltinManifestUrl).ends_with("/ota-manifest.json"));
}

TEST(OtaOverlay, RepeatedVersionInActiveRecordFallsBack) {
  kvtest::TempDir dir;
  const std::string body = "<html>";
  // Folder, file, size (6 bytes) and digest all agree with the record, so the repeated key is the
  // one thing left that can cause the fallback.
  fs::create_directories(dir / "ota" / "ui" / "0.3.0");
  kvtest::write_text(dir / "ota" / "ui" / "0.3.0" / "index.html", body);
  const std::string files = R"([{"path":"index.html","size":6,"sha256":")" + sha256_hex(body) + "\"}]";
  kvtest::write_text(dir / "ota" / "ui" / "active.json",
                     R"({"uiVersion":"0.3.0","uiVersion":"0.3.0","files":)" + files + "}");
  testing::internal::CaptureStderr();
  // The fallback is returned as the path that was passed in; the "builtin" folder does not even
  // exist here. The reason goes to stderr, which is why the call is wrapped in a capture.
  EXPECT_EQ(check_ui_overlay(dir.path(), dir / "builtin"), dir / "builtin");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("active.json 解析失败: duplicate field `uiVersion`"), std::string::npos) << err;
  // The counterpart: the same record without the repeated key selects the overlay and prints
  // nothing, which proves that the first result came from the repetition.
  kvtest::write_text(dir / "ota" / "ui" / "active.json", R"({"uiVersion":"0.3.0","files":)" + files + "}");
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_ui_overlay(dir.path(), dir / "builtin"), dir / "ota" / "ui" / "0.3.0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- the manifest --------------------------------------------------------------------------------

TEST(OtaManifest, ReaderRules) {
  const std::string h(64, 'a');
  // An object left open on purpose. It holds the required fields, and each row appends its own
  // part together with the closing brace.
  const std::string head = R"({"schema":1,"version":"0.2.9","uiVersion":"0.2.9","uiBaseUrl":"https://x.example/")";
  // Each row is an input with the exact message expected. Note the difference between null and
  // missing: "notes":null is refused here, although a manifest without notes is read. An empty
  // message, as for text after the closing brace, means that only the refusal is checked.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"schema":1,"version":"0.2.9","uiVersion":"0.2.9"})", "missing field `uiBaseUrl`"},
      {R"({"schema":1,"version":"1","version":"2","uiVersion":"a","uiBaseUrl":""})", "duplicate field `version`"},
      {head + R"(,"notes":null})", "invalid type: null, expected a string"},
      {head + R"(,"uiFiles":[{"path":"a","size":12.0,"sha256":"x"}]})", "invalid type: floating point `12.0`, expected u64"},
      {head + R"(,"uiFiles":[{"path":"a","size":-1,"sha256":"x"}]})", "invalid value: integer `-1`, expected u64"},
      {head + R"(,"schema":1})", "duplicate field `schema`"},
      {R"({"schema":4294967296,"version":"1","uiVersion":"a","uiBaseUrl":""})", "invalid value: integer `4294967296`, expected u32"},
      {head + R"(,"platforms":{"linux-x64":{"patches":[{"patchUrl":"p","patchSha256":"x"}]}}})", "missing field `patchSize`"},
      {head + R"(,"platforms":{"macos-arm64":{"binarySize":"1"}}})", "invalid type: string \"1\", expected u64"},
      {head + "} x", ""},
  };
  for (const auto& [text, want] : bad) {
    auto r = read_manifest(text);
    ASSERT_FALSE(r.ok()) << text;
    if (!want.empty()) {
      EXPECT_EQ(r.error().message, want) << text;
    }
  }
  // What the reader tolerates: unknown keys, null for the optional asset and fallbackUrl, and
  // blanks at the end. A repeated platform name is also allowed, unlike a repeated field, because
  // platforms is read as a map and not as a fixed set of fields.
  auto m = read_manifest(head + R"(,"extra":{"a":[1]},"uiFiles":[{"path":"a","size":1,"sha256":"x","asset":null}],)"
                                R"("platforms":{"linux-x64":{},"linux-x64":{"binarySize":7,"fallbackUrl":null,)"
                                R"("patches":[{"patchUrl":"p","patchSha256":"s","patchSize":0}]}}} )");
  ASSERT_TRUE(m.ok()) << m.error().message;
  // Missing text fields come back as empty strings, while missing optional ones come back without
  // a value. The fromVersion and fromSha256 of a patch follow the first rule, so find_patch has to
  // cope with empty strings.
  EXPECT_EQ(m->publishedAt, "");
  EXPECT_EQ(m->notes, "");
  EXPECT_FALSE(m->uiFiles[0].asset.has_value());
  ASSERT_EQ(m->platforms.size(), 1u);
  const PlatformEntry& p = m->platforms.at("linux-x64");
  EXPECT_EQ(p.binarySize, 7u);  // the later repeat wins
  EXPECT_FALSE(p.fallbackUrl.has_value());
  EXPECT_EQ(p.patches[0].fromVersion, "");
  EXPECT_EQ(p.patches[0].fromSha256, "");
  // An entry without an asset is written without that key instead of with null. This text ends
  // without a line break, unlike config.json.
  EXPECT_EQ(write_active_overlay(ActiveUiOverlay{"v", m->uiFiles}),
            "{\n  \"uiVersion\": \"v\",\n  \"files\": [\n    {\n      \"path\": \"a\",\n      \"size\": 1,\n"
            "      \"sha256\": \"x\"\n    }\n  ]\n}");
  (void)h;
}

TEST(OtaManifest, LoopbackAndPatchChoice) {
  const std::pair<const char*, bool> urls[] = {
      {"http://127.0.0.1:9/x", true}, {"https://[::1]/m", true},       {"http://LocalHost/m", true},
      {"http://[::1", false},          {"http://u@127.0.0.1/", false}, {"ftp://127.0.0.1/", false},
      {"http://127.0.0.2/", false},    {"http:///x", false},
  };
  for (auto [u, want] : urls) EXPECT_EQ(is_loopback_url(u), want) << u;

  const std::string d1(64, 'a'), d2(64, 'b');
  PlatformEntry p;
  // The order of the list is part of the test. For digest d2, the entry "first" wins over the
  // earlier "by-version", because a matching digest beats a matching version. "second" holds the
  // same digest in upper case and loses only by its place.
  p.patches = {PatchEntry{"0.2.8", "", "by-version", d1, 0}, PatchEntry{"", d2, "first", d1, 0},
               PatchEntry{"", std::string(64, 'B'), "second", d1, 0}, PatchEntry{"0.2.8", d1, "own-digest", d1, 0}};
  EXPECT_EQ(find_patch(&p, d2, "0.2.8")->patchUrl, "first");
  // No entry has the digest "ccc...", so the version decides and 0.2.8 finds "by-version". With
  // 0.2.7 neither matches and the result is empty; a null platform entry also gives an empty
  // result.
  EXPECT_EQ(find_patch(&p, std::string(64, 'c'), "0.2.8")->patchUrl, "by-version");
  EXPECT_FALSE(find_patch(&p, std::string(64, 'c'), "0.2.7").has_value());
  EXPECT_FALSE(find_patch(nullptr, d2, "0.2.8").has_value());
}

// ---- downloads -------------------------------------------------------------------------------------

TEST(OtaDownload, LimitsStatusesAndAddresses) {
  kvtest::FakeUpdateServer srv;
  auto client = server::HttpClient::create([] {
                  server::HttpClientOptions o;
                  o.connect_timeout = std::chrono::seconds(15);
                  o.total_timeout = std::chrono::seconds(20);
                  o.user_agent = "Korvane-OTA/0.2.8";
                  o.max_addresses = 8;
                  // Lets redirects go to the loopback address alone. The colon at the end of the
                  // prefix matters: without it, a host such as 127.0.0.1.example would pass too.
                  o.allow_redirect = [](const std::string& u) { return u.rfind("http://127.0.0.1:", 0) == 0; };
                  return o;
                }())
                    .value();
  const uint64_t mib = 1024 * 1024;
  // The limit is inclusive: a body of exactly 2 MiB is accepted and one byte more is refused.
  srv.set("/exact", std::string(2 * mib, 'x'));
  srv.set("/over", std::string(2 * mib + 1, 'x'));
  // The last field leaves out the Content-Length, so the excess can be noticed only while the body
  // is being read. The message is the same as for an announced length.
  srv.set("/over-unannounced", kvtest::FakeAnswer{200, std::string(2 * mib + 1, 'x'), {}, true});
  srv.set("/forbidden", kvtest::FakeAnswer{403, "no", {}, false});
  // A chain in which /hop/0 leads to /hop/1 and so on up to /hop/9. From /hop/2 seven redirects
  // reach the end, which succeeds. From /hop/0 the seventh arrives at /hop/7, whose own redirect
  // is the eighth and is reported as HTTP 302.
  for (int i = 0; i < 9; ++i)
    srv.set("/hop/" + std::to_string(i), kvtest::FakeAnswer{302, "", {{"Location", "/hop/" + std::to_string(i + 1)}}, false});
  srv.set("/hop/9", "end");
  // The client's redirect rule refuses this target, so the 301 answer itself becomes the result
  // and example.com is not contacted.
  srv.set("/away", kvtest::FakeAnswer{301, "", {{"Location", "http://example.com/x"}}, false});
  srv.set("/to-exact", kvtest::FakeAnswer{307, "", {{"Location", srv.base() + "/exact"}}, false});

  EXPECT_EQ(kvtest::run_await(ota_download(client, srv.base() + "/exact", 2 * mib))->size(), 2 * mib);
  EXPECT_EQ(kvtest::run_await(ota_download(client, srv.base() + "/to-exact", 2 * mib))->size(), 2 * mib);
  const std::pair<std::string, std::string> fails[] = {
      {"/over", "响应超过限制（2 MB）"},
      {"/over-unannounced", "响应超过限制（2 MB）"},
      {"/forbidden", "HTTP 403"},
      {"/missing", "HTTP 404"},
      {"/hop/0", "HTTP 302"},  // the eighth redirect is handed back
      {"/away", "HTTP 301"},
  };
  for (const auto& [path, want] : fails) {
    auto r = kvtest::run_await(ota_download(client, srv.base() + path, 2 * mib));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().full(), want) << path;
  }
  EXPECT_EQ(kvtest::run_await(ota_download(client, srv.base() + "/hop/2", 2 * mib)).value(), "end");
  // The first address is checked as well, not just redirect targets: plain http to another machine
  // is refused with a message of its own before any request.
  EXPECT_EQ(kvtest::run_await(ota_download(client, "http://example.com/x", mib)).error().message, "不允许的请求地址：http://example.com/x");
  // Expects a failed connection on port 1. The message names the address, and the lower-level
  // error is kept apart as the cause instead of being joined to the text.
  auto refused = kvtest::run_await(ota_download(client, "http://127.0.0.1:1/x", mib));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "请求 http://127.0.0.1:1/x 失败");
  EXPECT_NE(refused.error().cause, nullptr);

  const std::tuple<const char*, const char*, const char*> joins[] = {
      {"https://x.example/ui/", "/assets/app.js", "https://x.example/ui/assets/app.js"},
      {"https://x.example/ui///", "///a.js", "https://x.example/ui/a.js"},
      {"https://x.example/ui", "https://cdn.example/a.js", "https://cdn.example/a.js"},
      {"https://x.example/ui", "HTTPS://cdn.example/a.js", "https://x.example/ui/HTTPS://cdn.example/a.js"},
  };
  for (auto [b, r, want] : joins) EXPECT_EQ(join_base_url(b, r).value(), want) << r;
  // With an empty base the joined text is "/a.js", which is not an address that may be downloaded,
  // so an error is returned instead of that string.
  EXPECT_EQ(join_base_url("", "a.js").error().message, "不允许的下载地址：/a.js");
}

// ---- the check and its guard --------------------------------------------------------------------

TEST(OtaCheck, RefusedManifestsLeaveEverythingElseAlone) {
  // edit receives both the manifest and the fixture: most rows change the document, while a few
  // replace the server's answer directly.
  struct Case {
    const char* name;
    std::function<void(ojson&, Fixture&)> edit;
    std::string error;
  };
  const std::string h = sha256_hex("x");
  const Case cases[] = {
      {"traversal", [&](ojson& m, Fixture&) { m["uiFiles"] = {{{"path", "../../evil"}, {"size", 1}, {"sha256", h}}}; },
       "路径包含非法跳转或前缀：../../evil"},
      {"backslash", [&](ojson& m, Fixture&) { m["uiFiles"] = {{{"path", "a\\..\\b"}, {"size", 1}, {"sha256", h}}}; },
       "路径不能包含反斜杠：a\\..\\b"},
      {"absolute", [&](ojson& m, Fixture&) { m["uiFiles"] = {{{"path", "/etc/passwd"}, {"size", 1}, {"sha256", h}}}; },
       "不允许绝对路径：/etc/passwd"},
      {"asset traversal",
       [&](ojson& m, Fixture&) { m["uiFiles"] = {{{"path", "a"}, {"size", 1}, {"sha256", h}, {"asset", "/x/../../y"}}}; },
       "路径包含非法跳转或前缀：x/../../y"},
      {"bad uiVersion", [&](ojson& m, Fixture&) { m["uiVersion"] = "../0.2.9"; }, "uiVersion 字段包含非法字符：../0.2.9"},
      {"bad version", [&](ojson& m, Fixture&) { m["version"] = "0.2.9 "; }, "version 字段包含非法字符：0.2.9 "},
      {"schema 2", [&](ojson& m, Fixture&) { m["schema"] = 2; }, "不支持的 OTA 清单版本 2"},
      {"duplicate path",
       [&](ojson& m, Fixture&) {
         m["uiFiles"] = {{{"path", "a"}, {"size", 1}, {"sha256", h}}, {{"path", "a"}, {"size", 1}, {"sha256", h}}};
       },
       "uiFiles 存在重复路径 a"},
      {"bad digest", [&](ojson& m, Fixture&) { m["uiFiles"] = {{{"path", "a"}, {"size", 1}, {"sha256", "zz"}}}; },
       "uiFiles「a」的 sha256 无效"},
      {"bad base", [&](ojson& m, Fixture&) {
         m["uiBaseUrl"] = "http://example.com/ui";
         m["uiFiles"] = {{{"path", "a"}, {"size", 1}, {"sha256", h}}};
       }, "uiBaseUrl 地址无效"},
      {"empty patch url", [&](ojson& m, Fixture&) {
         // The platform named here is not the running one. Its patches are validated all the same,
         // so one bad entry refuses the manifest for everybody.
         m["platforms"] = {{"other", {{"patches", {{{"patchUrl", " "}, {"patchSha256", h}, {"patchSize", 1}}}}}}};
       }, "平台 other 的 patchUrl 不能为空"},
      {"404", [&](ojson&, Fixture& f) { f.server.set("/ota-manifest.json", kvtest::FakeAnswer{404, "", {}, false}); },
       "线上暂未发布更新清单（HTTP 404）"},
      {"over 2 MiB",
       [&](ojson& m, Fixture& f) {
         // The notes alone fill the 2 MiB, so the rest of the JSON pushes the answer over the
         // limit. The row serves the document itself, because the loop below does not do so for
         // it.
         m["notes"] = std::string(2 * 1024 * 1024, 'n');
         f.server.set("/ota-manifest.json", m.dump());
       },
       "响应超过限制（2 MB）"},
      {"not json", [&](ojson&, Fixture& f) { f.server.set("/ota-manifest.json", "{"); }, "OTA 清单 JSON 解析失败"},
  };
  for (const auto& c : cases) {
    Fixture f;
    kvtest::write_text(f.data / "state.json", "{}");
    kvtest::write_text(f.home / "ui" / "index.html", "<old>");
    ojson m = base_manifest(f.server.base());
    // Served once before the edit, and again after it for rows that change the document. The three
    // rows named in the condition have already put their own answer on the server, and a second
    // call would overwrite it.
    f.manifest(m);
    c.edit(m, f);
    if (std::string(c.name) != "404" && std::string(c.name) != "over 2 MiB" && std::string(c.name) != "not json")
      f.manifest(m);
    // Snapshots are taken after the setup and before the check, so a difference later can come
    // only from the check or from the refused apply.
    const auto before_data = files_outside_ota(f.data.path());
    const auto before_home = files_outside_ota(f.home.path());
    OtaStatus st = f.check_ok();
    EXPECT_EQ(st.phase, OtaPhase::error) << c.name;
    EXPECT_EQ(st.error.value_or(""), c.error) << c.name;
    EXPECT_TRUE(st.lastCheckedAt.has_value()) << c.name;
    // With no plan stored, start_ota_apply has nothing to work on and answers with an ApiError,
    // which is alternative 1 of the variant.
    EXPECT_FALSE(f.state->lastPlan.get().has_value()) << c.name;
    EXPECT_EQ(start_ota_apply(f.rt, f.state).index(), 1u) << c.name;
    EXPECT_EQ(files_outside_ota(f.data.path()), before_data) << c.name;
    EXPECT_EQ(files_outside_ota(f.home.path()), before_home) << c.name;
    // Only the settings file was written.
    std::vector<std::string> in_ota;
    // config.json is there because even a failed check records its time in lastCheckedAt.
    for (const auto& e : fs::recursive_directory_iterator(f.data / "ota")) in_ota.push_back(e.path().filename());
    EXPECT_EQ(in_ota, std::vector<std::string>{"config.json"}) << c.name;
  }
}

TEST(OtaCheck, PlansAndGuard) {
  Fixture f;
  const std::string index = "<html>new</html>", app = "app();";
  kvtest::write_text(f.home / "ui" / "index.html", "<html>old</html>");
  kvtest::write_text(f.home / "ui" / "app.js", app);
  // A file that the manifest does not list. It must not be counted, so totalFiles stays at 2
  // below.
  kvtest::write_text(f.home / "ui" / ".DS_Store", "junk");
  ojson m = base_manifest(f.server.base());
  m["notes"] = " 新界面 ";
  m["uiFiles"] = {ui_entry("index.html", index), ui_entry("app.js", app)};
  // Makes a digest whose first 10 characters are lower case and the rest upper case. If digests
  // were compared as plain text, app.js would count as changed and changedFiles would be 2.
  m["uiFiles"][1]["sha256"] = sha256_hex(app).substr(0, 10) + [&] {
    std::string up = sha256_hex(app).substr(10);
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
  }();
  f.manifest(m);

  OtaStatus st = f.check_ok();
  EXPECT_EQ(st.phase, OtaPhase::available);
  EXPECT_EQ(st.mode, OtaMode::ui_delta);
  EXPECT_EQ(st.latestVersion, "0.2.9");
  EXPECT_EQ(st.notes, " 新界面 ");
  // The new index has 16 bytes and app.js has 6. Only the index differs, so 16 bytes are
  // downloaded out of 22 in full and 6 are saved.
  EXPECT_EQ(st.downloadBytes, index.size());
  EXPECT_EQ(st.fullBytes, index.size() + app.size());
  EXPECT_EQ(st.savedBytes, app.size());
  EXPECT_EQ(st.changedFiles, 1u);
  EXPECT_EQ(st.totalFiles, 2u);
  EXPECT_TRUE(st.reloadRequired);
  EXPECT_FALSE(st.restartRequired);
  // The time is written to config.json and not just held in the status, so the minimum distance
  // between automatic checks survives a restart.
  EXPECT_EQ(read_ota_config(f.data.path()).lastCheckedAt, st.lastCheckedAt);

  // The permit held elsewhere, then an update running with the permit free.
  {
    // The permit is held for this block alone and comes back at the closing brace. The phase test
    // that follows needs a free permit, or it would get the "busy" message of this case instead.
    auto held = f.state->taskPermit.try_acquire();
    auto a = f.check();
    ASSERT_EQ(a.index(), 1u);
    EXPECT_EQ(std::get<server::ApiError>(a).status, 409);
    EXPECT_EQ(std::get<server::ApiError>(a).message, "正在检查或应用更新，请稍后再试");
    auto b = start_ota_apply(f.rt, f.state);
    EXPECT_EQ(std::get<server::ApiError>(b).message, "已有更新任务正在进行");
  }
  // The phase blocks a check on its own even when the permit is free, and with a different
  // message. It is set back afterwards so that the later checks can run.
  set_ota_progress(*f.state, OtaPhase::verifying, 0.5);
  auto a = f.check();
  ASSERT_EQ(a.index(), 1u);
  EXPECT_EQ(std::get<server::ApiError>(a).message, "正在下载或安装更新，请稍后再试");
  set_ota_progress(*f.state, OtaPhase::available, 0);

  // A failed check keeps the earlier values and plan.
  f.server.set("/ota-manifest.json", kvtest::FakeAnswer{500, "", {}, false});
  st = f.check_ok();
  EXPECT_EQ(st.phase, OtaPhase::error);
  EXPECT_EQ(st.error, "HTTP 500");
  EXPECT_EQ(st.mode, OtaMode::ui_delta);
  EXPECT_EQ(st.downloadBytes, index.size());
  // Copied out of the state before use. The plan of the earlier successful check is still there
  // after the failure, along with the mode and the sizes.
  const std::optional<UpdatePlan> plan = f.state->lastPlan.get();
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->changed.size(), 1u);

  // Not newer: nothing to do even though a file differs.
  m["version"] = "0.2.8";
  // 0.2.8 equals the running version, so the check ends as up_to_date although index.html still
  // differs from the manifest. The version is decided first and the file comparison does not
  // override it.
  f.manifest(m);
  st = f.check_ok();
  EXPECT_EQ(st.phase, OtaPhase::up_to_date);
  EXPECT_EQ(st.mode, OtaMode::none);
  EXPECT_EQ(st.progress, 1.0);
  EXPECT_EQ(st.totalFiles, 1u);
  // Applying when nothing is to be done is not an error: the status comes back unchanged and no
  // task has to be awaited.
  EXPECT_EQ(std::get<OtaStatus>(start_ota_apply(f.rt, f.state)).phase, OtaPhase::up_to_date);

  // Offline: only loopback manifests are checked.
  f.state->network = false;
  // An address off this machine with the network switched off. The check still ends as a normal
  // status with an error text, not as an ApiError.
  f.state->manifestUrl = "https://releases.example/ota-manifest.json";
  EXPECT_EQ(f.check_ok().error, "离线模式：未启用联网更新检查");
  // The times are counted from the check just made, which stored its own time. Two minutes later
  // the last argument decides; one second later the check is not due even with true.
  EXPECT_FALSE(ota_auto_check_due(*f.state, now_ms() + 120000, false));
  EXPECT_TRUE(ota_auto_check_due(*f.state, now_ms() + 120000, true));
  EXPECT_FALSE(ota_auto_check_due(*f.state, now_ms() + 1000, true));  // checked less than a minute ago
  // Works on a copy and stores it back, which leaves the other settings as they are. With
  // autoCheck off, the call that was due above no longer is.
  OtaConfig off = f.state->settings.get();
  off.autoCheck = false;
  f.state->settings.set(off);
  EXPECT_FALSE(ota_auto_check_due(*f.state, now_ms() + 120000, true));
}

TEST(OtaCheck, ProgramVerdicts) {
  struct Case {
    const char* name;
    ojson platforms;
    OtaMode mode;
    uint64_t download, full;
  };
  // The digest of the program file that Fixture writes, so "same digest" means the installed
  // program is already the released one.
  const std::string d = sha256_hex("old program bytes");
  const std::string other(64, 'e');
  const ojson patch = {{"fromSha256", d}, {"patchUrl", "p.bsdiff"}, {"patchSha256", other}, {"patchSize", 30}};
  // The rows assume that the tests run as linux-x64. The one UI file has 5 bytes and is unchanged,
  // so it adds nothing to a delta but counts in a full size: 100 + 5 = 105. With a patch the
  // download is its 30 bytes. A given fullPackageSize replaces that sum, hence 10. A manifest that
  // names only other platforms needs the full package; one that names none does not.
  const Case cases[] = {
      {"no platforms", ojson::object(), OtaMode::none, 0, 0},
      {"other platform only", {{"windows-x64", ojson::object()}}, OtaMode::full_fallback, 5, 5},
      {"same digest", {{"linux-x64", {{"binarySha256", d}}}}, OtaMode::none, 0, 0},
      {"empty entry", {{"linux-x64", ojson::object()}}, OtaMode::none, 0, 0},
      {"fallback only", {{"linux-x64", {{"fallbackUrl", "https://x/full"}, {"binarySize", 100}}}}, OtaMode::full_fallback, 105, 105},
      {"patch", {{"linux-x64", {{"binarySha256", other}, {"binarySize", 100}, {"patches", {patch}}}}}, OtaMode::binary_delta, 30, 105},
      {"patch, full size given",
       {{"linux-x64", {{"binarySha256", other}, {"fullPackageSize", 10}, {"patches", {patch}}}}}, OtaMode::binary_delta, 30, 10},
  };
  for (const auto& c : cases) {
    Fixture f;
    ojson m = base_manifest(f.server.base());
    m["uiFiles"] = {ui_entry("index.html", "12345")};
    m["platforms"] = c.platforms;
    kvtest::write_text(f.home / "ui" / "index.html", "12345");
    f.manifest(m);
    OtaStatus st = f.check_ok();
    EXPECT_EQ(st.mode, c.mode) << c.name;
    EXPECT_EQ(st.downloadBytes, c.download) << c.name;
    EXPECT_EQ(st.fullBytes, c.full) << c.name;
    EXPECT_EQ(st.restartRequired, c.mode == OtaMode::binary_delta || c.mode == OtaMode::full_fallback) << c.name;
    // A full package cannot be applied from here, so the request is refused with 400. The last
    // check makes sure that the refusal gave the permit back; otherwise later checks would be
    // refused as busy.
    if (c.mode == OtaMode::full_fallback) {
      auto a = start_ota_apply(f.rt, f.state);
      ASSERT_EQ(a.index(), 1u);
      EXPECT_EQ(std::get<server::ApiError>(a).status, 400);
      EXPECT_EQ(std::get<server::ApiError>(a).message, "当前版本无可用的增量补丁，请通过完整安装包更新");
      EXPECT_EQ(f.state->taskPermit.available(), 1u);
    }
  }
}

// ---- the UI update from check to commit --------------------------------------------------------

TEST(OtaApply, UiDeltaCommitsTheOverlay) {
  Fixture f;
  const std::string index = "<html>new</html>", app = "app();", css = "body{}";
  kvtest::write_text(f.home / "ui" / "index.html", "<html>old</html>");
  fs::create_directories(f.home / "ui" / "css");
  kvtest::write_text(f.home / "ui" / "css" / "app.css", css);
  kvtest::write_text(f.home / "ui" / "app.js", app);
  ojson m = base_manifest(f.server.base());
  m["uiFiles"] = {ui_entry("index.html", index), ui_entry("app.js", app), ui_entry("css/app.css", css),
                  ui_entry("img/logo.svg", "<svg/>")};
  // asset says where the file is fetched and path says where it is stored. Joined to the base
  // address it becomes /ui/cdn/logo-1.svg, while the file ends up as img/logo.svg.
  m["uiFiles"][3]["asset"] = "/cdn/logo-1.svg";
  f.manifest(m);
  // Just the two changed files are served. If the update asked for app.js or the style sheet, it
  // would get 404 and fail, so success shows that these were copied from the local folder.
  f.server.set("/ui/index.html", index);
  f.server.set("/ui/cdn/logo-1.svg", "<svg/>");
  // Two changes: index.html has other content and the logo is not there yet.
  EXPECT_EQ(f.check_ok().changedFiles, 2u);

  OtaStatus st = f.apply();
  ASSERT_EQ(st.phase, OtaPhase::ready) << st.error.value_or("");
  EXPECT_EQ(st.progress, 1.0);
  const fs::path overlay = f.data / "ota" / "ui" / "0.2.9";
  // The shared holder already points to the overlay, so the new UI is served without a restart.
  EXPECT_EQ(f.state->uiDir->get(), overlay);
  EXPECT_EQ(kvtest::read_text(overlay / "index.html"), index);
  EXPECT_EQ(kvtest::read_text(overlay / "app.js"), app);
  EXPECT_EQ(kvtest::read_text(overlay / "css" / "app.css"), css);
  EXPECT_EQ(kvtest::read_text(overlay / "img" / "logo.svg"), "<svg/>");
  EXPECT_EQ(kvtest::read_text(f.home / "ui" / "index.html"), "<html>old</html>");  // the served copy untouched
  // The record lists all four files, unchanged ones included, because the next start verifies the
  // whole overlay against it. The asset is kept as the manifest wrote it.
  auto active = read_active_overlay(kvtest::read_text(f.data / "ota" / "ui" / "active.json"));
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->files.size(), 4u);
  EXPECT_EQ(active->files[3].asset, "/cdn/logo-1.svg");
  // The next start serves the overlay.
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_ui_overlay(f.data.path(), f.home / "ui"), overlay);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The same version again: replaced in place, no staging or backup folders left.
  st = f.apply();
  ASSERT_EQ(st.phase, OtaPhase::ready) << st.error.value_or("");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(f.data / "ota" / "ui")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.2.9", "active.json"}));
}

TEST(OtaApply, BadDownloadsCommitNothing) {
  const std::string index = "<html>new</html>";
  struct Case {
    const char* name;
    std::string served;
    std::function<void(ojson&)> edit;
    std::string error;
  };
  const std::string good = sha256_hex(index);
  // Each row passes the check and fails in the apply. For "bad hash" the served text has the same
  // 16 bytes in length, so the size test passes and the digest has to catch it. One added
  // character gives 17 bytes and fails on size first. An empty served text means that nothing is
  // put on the server, hence the 404.
  const Case cases[] = {
      {"bad hash", "<html>NEW</html>", [](ojson&) {},
       "UI 文件「index.html」SHA-256 校验失败：期望 " + good + "，实际 " + sha256_hex("<html>NEW</html>")},
      {"bad size", index + "!", [](ojson&) {}, "UI 文件「index.html」大小校验失败：期望 16 字节，实际 17 字节"},
      {"missing file", "", [](ojson&) {}, "下载 UI 文件「index.html」失败: HTTP 404"},
      // Offline, a file that lies on another machine is not fetched at all.
      {"offline", index, [](ojson& m) { m["uiFiles"][0]["asset"] = "https://cdn.example/index.html"; },
       "离线模式：无法下载更新资源"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Set before the check. The manifest lies on loopback and can still be read offline, so the
    // refusal comes later, at the file on another host.
    f.state->network = std::string(c.name) != "offline";
    kvtest::write_text(f.home / "ui" / "index.html", "<old>");
    ojson m = base_manifest(f.server.base());
    m["uiFiles"] = {ui_entry("index.html", index)};
    c.edit(m);
    f.manifest(m);
    if (!c.served.empty()) f.server.set("/ui/index.html", c.served);
    ASSERT_EQ(f.check_ok().mode, OtaMode::ui_delta);
    OtaStatus st = f.apply();
    EXPECT_EQ(st.phase, OtaPhase::error) << c.name;
    EXPECT_EQ(st.error.value_or(""), c.error) << c.name;
    // Not even the parent folder of the overlays is left after a failure, and the served folder
    // has not changed. The plan remains, so the update can be tried again without a new check.
    EXPECT_FALSE(fs::exists(f.data / "ota" / "ui")) << c.name;
    EXPECT_EQ(f.state->uiDir->get(), f.home / "ui") << c.name;
    EXPECT_TRUE(f.state->lastPlan.get().has_value()) << c.name;
    if (!f.state->network) {
      // The manifest is the one request made: the apply stopped before asking for any file.
      EXPECT_EQ(f.server.requests(), std::vector<std::string>{"/ota-manifest.json"});
    }
  }
}

// The resident memory of this process in bytes.
uint64_t resident_bytes() {
  // Reads the Linux process status, where the line looks like "VmRSS:   1234 kB". The 6 characters
  // of the label are cut off, stoull skips the blanks and stops at the unit, and the factor turns
  // KiB into bytes. Without such a line the result is 0.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The "实际 N 字节" of a size refusal.
uint64_t actual_bytes(const std::string& error) {
  // The number follows directly after the mark, and stoull stops at the first character that is
  // not a digit. size() counts bytes, as find() does, so the multi-byte characters need no special
  // care. A text without the mark gives 0, which the callers' lower bounds reject.
  const std::string mark = "实际 ";
  const size_t at = error.find(mark);
  if (at == std::string::npos) return 0;
  return std::stoull(error.substr(at + mark.size()));
}

// Files served far larger than the sizes their entries declare: each download stops as
// soon as it passes its declared size (one buffer past it at most), nothing of it is held
// in memory, and nothing is committed.
TEST(OtaApply, DownloadsStopPastTheirDeclaredSizes) {
  constexpr uint64_t kBuffer = 16 * 1024;  // the most the library hands over at once
  // Created once, before the memory is measured, so it counts equally in both readings and does
  // not show up as growth.
  const std::string huge(30 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    bool announced;  // served with its Content-Length
  };
  for (const Case& c : {Case{"unannounced length", false}, Case{"announced length", true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    kvtest::write_text(f.home / "ui" / "index.html", "<old>");
    // Twenty entries that claim 16 bytes each, all served from one 30 MiB answer.
    f.server.set("/ui/huge", kvtest::FakeAnswer{200, huge, {}, !c.announced});
    ojson m = base_manifest(f.server.base());
    m["uiFiles"] = ojson::array();
    // All entries claim 16 bytes but share one asset. Holding each answer in full would take 20 x
    // 30 MiB, which the memory bound below would reveal.
    for (int i = 0; i < 20; ++i) {
      ojson e = ui_entry("f" + std::to_string(i), std::string(16, 'y'));
      e["asset"] = "/huge";
      m["uiFiles"].push_back(e);
    }
    f.manifest(m);
    ASSERT_EQ(f.check_ok().changedFiles, 20u);

    // Measured after the check, so the difference covers the apply alone.
    const uint64_t before = resident_bytes();
    OtaStatus st = f.apply();
    const uint64_t after = resident_bytes();
    ASSERT_EQ(st.phase, OtaPhase::error);
    const std::string error = st.error.value_or("");
    EXPECT_EQ(error.rfind("UI 文件「f0」大小校验失败：期望 16 字节，实际 ", 0), 0u) << error;
    const uint64_t actual = actual_bytes(error);
    // With a Content-Length the refusal reports the announced size, 31457280 bytes. Without one it
    // reports what had arrived when the limit was passed: at least 17 and at most 16 + 16384 =
    // 16400 bytes.
    if (c.announced) {
      EXPECT_EQ(actual, huge.size()) << error;
    } else {
      EXPECT_GT(actual, 16u) << error;
      EXPECT_LE(actual, 16 + kBuffer) << error;
    }
    // The bound of 20 MiB lies below the size of a single answer, so keeping even one of them in
    // memory would fail, while ordinary allocations have room.
    EXPECT_LT(after, before + 20 * 1024 * 1024) << "grew by " << (after - before) / 1024 << " KiB";
    // Refused at the first file: the others are never asked for.
    const auto asked = f.server.requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/ui/huge"), 1);
    EXPECT_FALSE(fs::exists(f.data / "ota" / "ui"));
    EXPECT_FALSE(fs::exists(f.data / "ota" / "downloads"));
    EXPECT_EQ(f.state->uiDir->get(), f.home / "ui");
  }
}

// The downloads that an update cut short by a crash left behind are gone at the next start.
TEST(OtaApply, LeftDownloadsAreRemovedAtStart) {
  kvtest::TempDir data, ui;
  fs::create_directories(data / "ota" / "downloads");
  fs::create_directories(data / "ota" / "other");
  kvtest::write_text(data / "ota" / "downloads" / "0", "part of a file");
  kvtest::write_text(data / "ota" / "other" / "kept", "x");
  // Preparing the state does the cleaning, before any check or apply runs. Just the downloads
  // folder goes; the folder beside it shows that "ota" is not emptied as a whole.
  auto s = prepare_ota_state(data.path(), ui.path(), std::make_shared<UiDirHolder>(ui.path()), true);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(fs::exists(data / "ota" / "downloads"));
  EXPECT_TRUE(fs::exists(data / "ota" / "other" / "kept"));
}

// A patch served longer than its declared size is stopped there too.
TEST(OtaApply, PatchStopsPastItsDeclaredSize) {
  Fixture f;
  kvtest::write_text(f.home / "program", "old program bytes");
  f.server.set("/ui/p.bsdiff", kvtest::FakeAnswer{200, std::string(8 * 1024 * 1024, 'p'), {}, true});
  ojson m = base_manifest(f.server.base());
  // The declared patch size is 30 bytes while 8 MiB are served without a length. The digest is a
  // filler: the size is refused first, so it does not matter here. The relative patch address is
  // joined to the UI base address, which is why the file is served under /ui/.
  m["platforms"] = {{"linux-x64",
                     {{"binarySha256", std::string(64, 'e')},
                      {"patches",
                       {{{"fromSha256", sha256_hex("old program bytes")}, {"patchUrl", "p.bsdiff"},
                         {"patchSha256", std::string(64, 'a')}, {"patchSize", 30}}}}}}};
  f.manifest(m);
  ASSERT_EQ(f.check_ok().mode, OtaMode::binary_delta);
  OtaStatus st = f.apply();
  ASSERT_EQ(st.phase, OtaPhase::error);
  const std::string error = st.error.value_or("");
  EXPECT_EQ(error.rfind("补丁大小校验失败：期望 30 字节，实际 ", 0), 0u) << error;
  EXPECT_GT(actual_bytes(error), 30u);
  // One buffer past the limit at most: 30 + 16384 = 16414 bytes.
  EXPECT_LE(actual_bytes(error), 30u + 16 * 1024);
  EXPECT_FALSE(fs::exists(f.data / "ota" / "staged"));
}

TEST(OtaOverlay, StagingRefusals) {
  kvtest::TempDir data, root;
  kvtest::write_text(root / "a.txt", "edited");
  const UiFileEntry a{"a.txt", 1, sha256_hex("x"), std::nullopt};
  // After the version come the full file list, the unchanged files to copy from the root, and the
  // downloaded ones. Here a.txt counts as unchanged, but its local content no longer has the
  // recorded digest, so it must not be copied into a new overlay.
  auto r = stage_ui_overlay(data.path(), root.path(), "0.3.0", {a}, {a}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "本地 UI 文件「a.txt」校验不匹配");
  // The parent folder was created, but the unfinished staging folder in it has been removed again.
  // The last line of the test checks the same after all the refusals.
  EXPECT_TRUE(fs::is_empty(data / "ota" / "ui"));
  r = stage_ui_overlay(data.path(), root.path(), "1..2", {}, {}, {});
  EXPECT_EQ(r.error().message, "uiVersion 字段包含非法字符：1..2");
  // The path is checked again at this point, so staging does not rely on the manifest check having
  // run before it.
  r = stage_ui_overlay(data.path(), root.path(), "0.3.0", {}, {}, {DownloadedFile{{"/abs", 1, "", {}}, "x"}});
  EXPECT_EQ(r.error().message, "不允许绝对路径：/abs");
  r = stage_ui_overlay(data.path(), root.path(), "0.3.0", {}, {UiFileEntry{"gone.txt", 1, "", {}}}, {});
  EXPECT_EQ(r.error().message.rfind("复制未变更 UI 文件失败 gone.txt", 0), 0u);
  EXPECT_TRUE(fs::is_empty(data / "ota" / "ui"));
}

// ---- the program update ---------------------------------------------------------------------------

TEST(OtaPatch, AppliesBsdiffPatchesAndChecksEveryBound) {
  kvtest::TempDir dir;
  // The new file is 4 bytes longer than the old one, so the patch also has to carry bytes that
  // have no counterpart in the old file.
  const std::string from = program_bytes(1), to = program_bytes(3) + "tail";
  const std::string patch = make_patch(dir.path(), from, to);
  EXPECT_EQ(apply_bspatch(from, patch).value(), to);
  EXPECT_EQ(apply_bspatch("x", make_patch(dir.path(), "x", "fresh")).value(), "fresh");

  // The header is 32 bytes long, so 31 bytes are refused as no patch at all; so is a different
  // magic.
  EXPECT_EQ(read_bsdiff_header(patch.substr(0, 31)).error().message, "not a valid patch");
  EXPECT_EQ(read_bsdiff_header("BSDIFF41" + patch.substr(8)).error().message, "not a valid patch");
  // Writes a 64-bit number into the header, lowest byte first. Offset 8 holds the length of the
  // control block, 16 that of the diff block and 24 the size of the new file.
  auto with_header = [&](int at, uint64_t v) {
    std::string p = patch;
    for (int i = 0; i < 8; ++i) p[static_cast<size_t>(at + i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return p;
  };
  EXPECT_EQ(read_bsdiff_header(with_header(8, 1ull << 40)).error().message, "patch corrupted");
  // A diff block as long as the whole patch cannot fit behind the header and the control block.
  // The next line sets the sign bit, which the format reads as -5, and negative lengths are
  // refused too.
  EXPECT_EQ(read_bsdiff_header(with_header(16, patch.size())).error().message, "patch corrupted");
  EXPECT_EQ(read_bsdiff_header(with_header(8, (1ull << 63) | 5)).error().message, "patch corrupted");
  EXPECT_FALSE(apply_bspatch(from, patch.substr(0, patch.size() - 20)).ok());  // truncated extra block
  EXPECT_FALSE(apply_bspatch(from, with_header(24, to.size() + 100)).ok());      // new size beyond the blocks
  // One byte less than the blocks produce: a write past the end of the new file must be refused,
  // not cut off.
  EXPECT_EQ(apply_bspatch(from, with_header(24, to.size() - 1)).error().message.rfind("patch corrupted", 0), 0u);
  // The third argument caps the size of the new file. The header announces more than 40000 bytes,
  // so a cap of 100 refuses it.
  EXPECT_EQ(apply_bspatch(from, patch, 100).error().message, "the new file is too large");
}

TEST(OtaApply, ProgramDeltaStagesTheNewProgram) {
  Fixture f;
  const std::string from = program_bytes(1), to = program_bytes(2);
  kvtest::write_text(f.home / "program", from);
  const std::string patch = make_patch(f.home.path(), from, to);
  f.server.set("/ui/patches/from-0.2.8.bsdiff", patch);
  f.server.set("/ui/patches/cut.bsdiff", patch.substr(0, patch.size() / 2));
  ojson m = base_manifest(f.server.base());
  // bytes is used for its length alone, as the declared patch size. Each row can thus declare a
  // size that fits what its address serves and fail at the later step it is meant for.
  auto platform = [&](const std::string& url, const std::string& bytes, const std::string& digest) {
    return ojson{{"linux-x64",
                  {{"binarySha256", sha256_hex(to)},
                   {"binarySize", to.size()},
                   {"patches", {{{"fromSha256", sha256_hex(from)}, {"patchUrl", url}, {"patchSha256", digest},
                                 {"patchSize", bytes.size()}}}},
                   {"fallbackUrl", "https://releases.example/full.tar.gz"}}}};
  };
  struct Case {
    const char* name;
    std::string url, bytes, digest;
    std::string error_prefix;  // "" = ready
  };
  const std::string cut = patch.substr(0, patch.size() / 2);
  // The good row must stay last: it creates the staged folder, whose absence is checked after each
  // failing row. The truncated patch declares its own size and digest, so both checks pass and the
  // patch header has to reveal the missing part. Its address starts with a slash, which the join
  // removes.
  const Case cases[] = {
      {"wrong patch hash", "patches/from-0.2.8.bsdiff", patch, std::string(64, '0'),
       "补丁 SHA-256 校验失败：期望 " + std::string(64, '0') + "，实际 " + sha256_hex(patch)},
      {"truncated patch", "/patches/cut.bsdiff", cut, sha256_hex(cut), "解析 bsdiff 补丁头失败: patch corrupted"},
      {"good", "patches/from-0.2.8.bsdiff", patch, sha256_hex(patch), ""},
  };
  for (const auto& c : cases) {
    m["platforms"] = platform(c.url, c.bytes, c.digest);
    f.manifest(m);
    OtaStatus st = f.check_ok();
    ASSERT_EQ(st.mode, OtaMode::binary_delta) << c.name;
    EXPECT_EQ(st.fallbackUrl, "https://releases.example/full.tar.gz");
    EXPECT_EQ(st.downloadBytes, c.bytes.size()) << c.name;
    EXPECT_FALSE(st.reloadRequired) << c.name;
    st = f.apply();
    if (c.error_prefix.empty()) {
      ASSERT_EQ(st.phase, OtaPhase::ready) << st.error.value_or("");
    } else {
      EXPECT_EQ(st.phase, OtaPhase::error) << c.name;
      EXPECT_EQ(st.error.value_or("").rfind(c.error_prefix, 0), 0u) << c.name << ": " << st.error.value_or("");
      EXPECT_FALSE(fs::exists(f.data / "ota" / "staged")) << c.name;
    }
  }
  const fs::path staged = f.data / "ota" / "staged";
  EXPECT_EQ(kvtest::read_text(staged / "korvane-panel.new"), to);
  EXPECT_EQ(kvtest::read_text(f.home / "program"), from);  // the running program is only read
  auto rec = read_staged_binary(kvtest::read_text(staged / "staged.json"));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->version, "0.2.9");
  EXPECT_EQ(rec->stagedPath, (staged / "korvane-panel.new").string());
  EXPECT_EQ(rec->targetExe, (f.home / "program").string());
  EXPECT_EQ(rec->sha256, sha256_hex(to));
  EXPECT_EQ(rec->size, to.size());
  EXPECT_FALSE(fs::exists(f.data / "ota" / "ui"));  // no UI files in this release

  // A result that is not the manifest's program is never staged.
  kvtest::TempDir other;
  // The patch stores differences that are added to the old bytes, so another old byte gives
  // another new byte. The patch itself is intact and applies without an error; the digest of the
  // result is what catches the wrong base.
  std::string changed_base = from;
  changed_base[100] = static_cast<char>(changed_base[100] ^ 0x5a);
  kvtest::write_text(other / "program", changed_base);
  auto wrong = apply_bsdiff_patch(other / "program", patch, sha256_hex(to), other.path(), "0.2.9", 0);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message.rfind("合成程序 SHA-256 校验失败：期望 " + sha256_hex(to), 0), 0u);
  // Right base and right digest, but a declared size one byte too large: the size is checked in
  // its own right.
  auto size = apply_bsdiff_patch(f.home / "program", patch, sha256_hex(to), other.path(), "0.2.9", to.size() + 1);
  EXPECT_EQ(size.error().message, "合成程序大小校验失败：期望 " + std::to_string(to.size() + 1) + " 字节，实际 " +
                                      std::to_string(to.size()) + " 字节");
  EXPECT_EQ(apply_bsdiff_patch(other / "none", patch, "", other.path(), "1", 0).error().message,
            "读取旧程序失败 " + (other / "none").string());
  EXPECT_EQ(apply_bsdiff_patch(other / "program", "short", "", other.path(), "1", 0).error().full(),
            "解析 bsdiff 补丁头失败: not a valid patch");
  std::string damaged = patch;
  // The header stays valid, so this gets past the header check and fails while unpacking, with a
  // message different from the one for a bad header.
  damaged[32] = 'X';  // the control block's bzip2 magic
  auto bad = apply_bsdiff_patch(f.home / "program", damaged, sha256_hex(to), other.path(), "0.2.9", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "应用 bsdiff 补丁失败");
  // None of the refused calls above has left a folder behind, not even an empty one.
  EXPECT_FALSE(fs::exists(other / "ota"));
}

// ---- the staged program and the restart --------------------------------------------------------

TEST(OtaRestart, WindowsScriptText) {
  // Compared as text, so the script is checked on other systems too. It waits until the process
  // has gone, moves the new program over the old one, copies if the move fails, removes the
  // record, starts the program and finally deletes itself. The line ends must be CR LF.
  const std::string want =
      "@echo off\r\nsetlocal\r\nset \"PID=%~1\"\r\nset \"SRC=%~2\"\r\nset \"DST=%~3\"\r\nset \"META=%~4\"\r\n"
      ":waitloop\r\ntasklist /FI \"PID eq %PID%\" 2>NUL | findstr /R \"\\<%PID%\\>\" >NUL\r\n"
      "if not errorlevel 1 (\r\n  timeout /t 1 /nobreak >NUL\r\n  goto waitloop\r\n)\r\n"
      "move /Y \"%SRC%\" \"%DST%\" >NUL 2>&1\r\nif errorlevel 1 (\r\n  copy /Y \"%SRC%\" \"%DST%\" >NUL\r\n"
      "  del /F /Q \"%SRC%\" >NUL 2>&1\r\n)\r\ndel /F /Q \"%META%\" >NUL 2>&1\r\nstart \"\" \"%DST%\"\r\ndel \"%~f0\"\r\n";
  EXPECT_EQ(platform::windows_replace_script(), want);
  EXPECT_EQ(platform::windows_replace_script().size(), 411u);
}

TEST(OtaRestart, StagedRecordChecks) {
  kvtest::TempDir data, home;
  const fs::path exe = home / "korvane-panel";
  kvtest::write_text(exe, "old");
  const fs::path dir = staged_dir(data.path());
  // Nothing staged: the same program restarts, no script.
  auto none = prepare_update_restart(data.path(), exe);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(stage_binary(data.path(), "0.2.9", exe, "new program").ok());
  // The second call has to replace both the program and its record; a record left from the first
  // would no longer match the size and the digest.
  ASSERT_TRUE(stage_binary(data.path(), "0.2.9", exe, "newer program").ok());  // replaces the first
  EXPECT_EQ(kvtest::read_text(dir / "korvane-panel.new"), "newer program");
  const std::string good = kvtest::read_text(dir / "staged.json");
  EXPECT_EQ(good, "{\n  \"version\": \"0.2.9\",\n  \"stagedPath\": \"" + (dir / "korvane-panel.new").string() +
                      "\",\n  \"targetExe\": \"" + exe.string() + "\",\n  \"sha256\": \"" +
                      sha256_hex("newer program") + "\",\n  \"size\": 13\n}\n");

  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Builds a compact record by hand, so single fields can be wrong. The reader must not depend on
  // the layout that stage_binary writes.
  auto record = [&](const std::string& staged_path, const std::string& target, const std::string& digest, uint64_t size) {
    return "{\"version\":\"0.2.9\",\"stagedPath\":\"" + staged_path + "\",\"targetExe\":\"" + target +
           "\",\"sha256\":\"" + digest + "\",\"size\":" + std::to_string(size) + "}";
  };
  const std::string src = (dir / "korvane-panel.new").string();
  // Has the same bytes as the staged program, so size and digest match and the place of the file
  // is the one reason left to refuse it.
  kvtest::write_text(home / "elsewhere", "newer program");
  const std::pair<std::string, std::string> refused[] = {
      {"{}", "staged.json 解析失败: missing field `version`"},
      {record(src, exe.string(), sha256_hex("newer program"), 13) + "x", ""},
      {record(src, (home / "other").string(), sha256_hex("newer program"), 13), "暂存的更新目标不是当前程序"},
      {record((home / "elsewhere").string(), exe.string(), sha256_hex("newer program"), 13), "暂存的更新文件不在更新目录中"},
      {record(src, exe.string(), sha256_hex("newer program"), 14), "暂存的更新文件校验失败"},
      {record(src, exe.string(), sha256_hex("other"), 13), "暂存的更新文件校验失败"},
  };
  for (const auto& [text, want] : refused) {
    // Each round rewrites just the record. The staged program stays intact, so the last, valid
    // record below can still succeed.
    kvtest::write_text(dir / "staged.json", text);
    auto r = prepare_update_restart(data.path(), exe);
    ASSERT_FALSE(r.ok()) << text;
    if (!want.empty()) {
      EXPECT_EQ(r.error().full(), want) << text;
    }
    // The script must not be written until all checks have passed, or a refused update would leave
    // something that can be run.
    EXPECT_FALSE(fs::exists(dir / "apply-update.sh")) << text;
  }
  // The digest is in upper case, which must be accepted as equal, just as in the manifest.
  kvtest::write_text(dir / "staged.json", record(src, exe.string(), upper(sha256_hex("newer program")), 13));
  auto ok = prepare_update_restart(data.path(), exe);
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->script, dir / "apply-update.sh");
  EXPECT_EQ((*ok)->src, dir / "korvane-panel.new");
  EXPECT_EQ((*ok)->dst, exe);
  EXPECT_EQ((*ok)->meta, dir / "staged.json");
  EXPECT_EQ(kvtest::read_text(dir / "apply-update.sh"), platform::replace_script());
}

TEST(OtaRestart, ScriptReplacesTheProgramAfterItEnds) {
  kvtest::TempDir data, home;
  const fs::path exe = home / "korvane-panel";
  // The "old program" copy, and a new one that leaves a mark when it runs.
  kvtest::write_text(exe, "#!/bin/sh\nexit 0\n");
  ::chmod(exe.c_str(), 0755);
  // Writes its mark beside the file it was started from, so the mark in the home folder shows that
  // the program ran from its final place and not from the staging folder.
  const std::string next = "#!/bin/sh\necho started > \"$(dirname \"$0\")/ran\"\n";
  ASSERT_TRUE(stage_binary(data.path(), "0.2.9", exe, next).ok());
  auto job = prepare_update_restart(data.path(), exe);
  ASSERT_TRUE(job.ok() && job->has_value());

  // The process the script waits for: alive for a moment, then gone.
  platform::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"0.3"};
  auto child = platform::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(child.ok());
  // Read before the child object is moved into the thread; the moved-from object must not be asked
  // afterwards.
  const int64_t pid = child->pid();
  // The child has to be waited for while the script runs. An ended process that nobody has waited
  // for keeps its process id, so to the script it could still look alive.
  std::thread reaper([c = std::move(*child)]() mutable { (void)c.wait(); });
  const ReplaceJob& j = **job;
  // Started while the sleeper should still be alive, so the script has a process to wait for
  // before it replaces the program.
  ASSERT_TRUE(platform::start_replace_script(j.script, pid, j.src, j.dst, j.meta).ok());
  reaper.join();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(home / "ran") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(home / "ran"));
  EXPECT_EQ(kvtest::read_text(home / "ran"), "started\n");
  EXPECT_EQ(kvtest::read_text(exe), next);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The new program was staged as plain bytes, so the owner's execute bit has to be set along the
  // way for it to start.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // The script may still be finishing when the new program has left its mark, so its removal gets
  // about 2 s more.
  for (int i = 0; i < 200 && fs::exists(j.script); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(j.src));
  EXPECT_FALSE(fs::exists(j.meta));
  EXPECT_FALSE(fs::exists(j.script));
}

// ---- the endpoints, through the real server ------------------------------------------------------

namespace {

// Host hooks whose restart answers as told.
class RestartHooks : public server::ShellHooks {
 public:
  explicit RestartHooks(bool answer) : answer_(answer) {}
  Result<bool> autostart_is_enabled() override { return false; }
  Status set_autostart(bool) override { return {}; }
  void apply_theme(const std::string&) override {}
  // Counts the call before answering, so a test can tell a restart that was refused from one that
  // was never asked for.
  bool restart_for_update() override {
    ++calls;
    return answer_;
  }
  bool focus_route(const std::optional<std::string>&) override { return false; }
  bool can_pick_executable() override { return false; }
  std::optional<std::filesystem::path> pick_executable() override { return std::nullopt; }
  int calls = 0;

 private:
  bool answer_;
};

// A server whose built-in UI is a folder of its own, checking the fake release server.
struct ServedUpdater {
  // The server object is declared after the folder and the release server, so it is destroyed
  // before both of them.
  kvtest::TempDir builtin;
  kvtest::FakeUpdateServer release;
  std::unique_ptr<kvtest::TestServer> srv;

  explicit ServedUpdater(kvtest::TestServerOptions o = {}, std::shared_ptr<server::ShellHooks> hooks = nullptr) {
    kvtest::write_text(builtin / "index.html", "<html>built-in</html>");
    ::setenv("KORVANE_OTA_URL", ("  " + release.base() + "/ota-manifest.json\n").c_str(), 1);
    // The caller's own hook is copied before the option is overwritten; calling o.configure from
    // inside the new function would call itself. It runs last and can therefore override the
    // folder and the shell hooks set here.
    auto configure = o.configure;
    o.configure = [&, configure, hooks](server::ServerOptions& so) {
      so.builtinUiDir = builtin.path();
      so.shellHooks = hooks;
      if (configure) configure(so);
    };
    // The manifest address has to be in the environment while the server is built, and the
    // variable is removed right afterwards so that it does not reach other tests. Its added blanks
    // and line break are there to check the trimming.
    srv = std::make_unique<kvtest::TestServer>(std::move(o));
    ::unsetenv("KORVANE_OTA_URL");
    // A small program file, quicker to hash than the test program.
    kvtest::write_text(builtin / "program", "program");
    ota_area(*srv->state()).programPath = builtin / "program";
  }
  ~ServedUpdater() {
    // A running apply task and the automatic check end before the server goes.
    auto& s = ota_area(*srv->state());
    // Waits up to about 5 s for a running task. The handle for the automatic check is stopped
    // after that, and only if the loop was started, so most tests do not pay for the extra second.
    for (int i = 0; i < 500 && s.taskPermit.available() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (looping) {
      // The loop sees the stop within a second and lets go of the state.
      loop.abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
  }
  void start_auto_check() {
    // Remembered for the destructor, which must stop the loop and give it time before the server
    // goes.
    looping = true;
    spawn_auto_check_loop(srv->state(), loop);
  }
  server::TaskHandle loop;
  bool looping = false;
  ojson status() { return ojson::parse(srv->get("/api/ota/status").body); }
  // Polls the status until the apply task has ended.
  ojson wait_for_apply() {
    // Polls through the HTTP endpoint, as a client would, for about 5 s at least. Only ready and
    // error end the wait, so call it after an apply that really started a task.
    for (int i = 0; i < 1000; ++i) {
      ojson st = status();
      if (st["phase"] == "ready" || st["phase"] == "error") return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "apply did not end";
    return status();
  }
};

}  // namespace

TEST(OtaEndpoints, StatusAndSettings) {
  ServedUpdater u;
  EXPECT_EQ(read_manifest_url(ota_area(*u.srv->state())), u.release.base() + "/ota-manifest.json");  // trimmed
  ojson st = u.status();
  EXPECT_EQ(st["phase"], "idle");
  EXPECT_EQ(st["currentVersion"], "0.2.8");
  EXPECT_EQ(st["autoCheck"], true);
  EXPECT_TRUE(st["ignoredVersion"].is_null());
  EXPECT_TRUE(st["lastCheckedAt"].is_null());
  const fs::path config = u.srv->data_dir() / "ota" / "config.json";
  // Starting the server and reading the status write nothing; the file appears with the first
  // change.
  EXPECT_FALSE(fs::exists(config));

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The last row holds a valid autoCheck next to a bad ignoredVersion. The body is taken as a
  // whole or not at all: the status read after these requests still says true.
  const Case refused[] = {
      {"[]", 400, "请求体必须是 JSON 对象"},
      {"\"x\"", 400, "请求体必须是 JSON 对象"},
      {R"({"autoCheck":1})", 400, "autoCheck 必须是布尔值"},
      {R"({"autoCheck":false,"ignoredVersion":5})", 400, "ignoredVersion 必须是字符串或 null"},
  };
  for (const auto& c : refused) {
    auto r = u.srv->send_json("PUT", "/api/ota/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(ojson::parse(r.body)["message"], c.message) << c.body;
  }
  EXPECT_EQ(u.srv->send_json("PUT", "/api/ota/settings", "{").status, 400);  // not JSON: the body reader
  // Sent without a JSON content type, so the request is turned away even though its body is valid.
  EXPECT_EQ(u.srv->request("PUT", "/api/ota/settings", "{}").status, 415);
  EXPECT_EQ(u.status()["autoCheck"], true);  // nothing applied
  EXPECT_FALSE(fs::exists(config));

  // The version is trimmed, and lastCheckedAt is ignored: a client cannot set the time of the last
  // check, so it stays null both in the answer and in the file.
  auto r = u.srv->send_json("PUT", "/api/ota/settings", R"({"autoCheck":false,"ignoredVersion":"  0.3.0 ","lastCheckedAt":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  st = ojson::parse(r.body);
  EXPECT_EQ(st["autoCheck"], false);
  EXPECT_EQ(st["ignoredVersion"], "0.3.0");
  EXPECT_TRUE(st["lastCheckedAt"].is_null());
  EXPECT_EQ(kvtest::read_text(config), "{\n  \"autoCheck\": false,\n  \"ignoredVersion\": \"0.3.0\",\n  \"lastCheckedAt\": null\n}\n");
  // Blank text clears the ignored version. autoCheck is not in the body and keeps its earlier
  // false.
  st = ojson::parse(u.srv->send_json("PUT", "/api/ota/settings", R"({"ignoredVersion":"   "})").body);
  EXPECT_TRUE(st["ignoredVersion"].is_null());
  EXPECT_EQ(st["autoCheck"], false);
  fs::remove(config);
  EXPECT_EQ(u.srv->send_json("PUT", "/api/ota/settings", "{}").status, 200);
  EXPECT_TRUE(fs::exists(config));  // an empty change still rewrites the file

  // A settings file that cannot be written: 500, the status keeps its old copies.
  fs::remove(config);
  // A folder in the place of the file makes the write fail whatever rights the test runs with;
  // removing write permission would not stop a privileged user.
  fs::create_directories(config);
  testing::internal::CaptureStderr();
  r = u.srv->send_json("PUT", "/api/ota/settings", R"({"autoCheck":true})");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ojson::parse(r.body)["message"], "无法保存或读取本地数据");
  // The client gets a general text, while the detail goes to stderr for the operator.
  EXPECT_NE(err.find("Korvane 操作失败："), std::string::npos) << err;
  EXPECT_EQ(u.status()["autoCheck"], false);
  // Nothing of the refused change was kept: the next save writes the settings as they were.
  fs::remove_all(config);
  // An empty change writes out the settings held in memory. If the refused autoCheck:true had been
  // kept there, it would show up in the file now.
  ASSERT_EQ(u.srv->send_json("PUT", "/api/ota/settings", "{}").status, 200);
  EXPECT_EQ(kvtest::read_text(config), "{\n  \"autoCheck\": false,\n  \"ignoredVersion\": null,\n  \"lastCheckedAt\": null\n}\n");
  EXPECT_EQ(u.status()["autoCheck"], false);
}

TEST(OtaEndpoints, CheckApplyAndTheOverlayServedAtTheRoot) {
  ServedUpdater u;
  // Before any check.
  auto r = u.srv->request("POST", "/api/ota/apply");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ojson::parse(r.body)["message"], "请先检查更新");
  // A manifest that is not there yet.
  r = u.srv->request("POST", "/api/ota/check");
  // A failed check is still a successful request: status 200, with the reason in the error field.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(ojson::parse(r.body)["error"], "线上暂未发布更新清单（HTTP 404）");

  const std::string index = "<html>updated</html>";
  ojson m = base_manifest(u.release.base());
  m["uiFiles"] = {ui_entry("index.html", index)};
  u.release.set("/ota-manifest.json", m.dump());
  u.release.set("/ui/index.html", index);
  r = u.srv->request("POST", "/api/ota/check");
  ASSERT_EQ(r.status, 200);
  ojson st = ojson::parse(r.body);
  EXPECT_EQ(st["phase"], "available");
  EXPECT_EQ(st["mode"], "ui_delta");
  EXPECT_EQ(st["downloadBytes"], index.size());
  // The answer to the check and the status endpoint must show the same state, field by field.
  EXPECT_EQ(st, u.status());

  r = u.srv->request("POST", "/api/ota/apply");
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer comes back while the task is only starting, so the result has to be polled for.
  EXPECT_EQ(ojson::parse(r.body)["phase"], "downloading");
  st = u.wait_for_apply();
  ASSERT_EQ(st["phase"], "ready") << st.dump();
  EXPECT_EQ(st["progress"], 1.0);
  // The running server already serves the overlay at its root, and the built-in folder has kept
  // its old file.
  EXPECT_EQ(u.srv->get("/").body, index);
  EXPECT_EQ(kvtest::read_text(u.builtin / "index.html"), "<html>built-in</html>");

  // The same release again is up to date; apply then only says so.
  st = ojson::parse(u.srv->request("POST", "/api/ota/check").body);
  EXPECT_EQ(st["phase"], "up_to_date");
  r = u.srv->request("POST", "/api/ota/apply");
  EXPECT_EQ(ojson::parse(r.body)["phase"], "up_to_date");
}

TEST(OtaEndpoints, Restart) {
  {
    // No shell hooks were given, as in a server without the desktop application: the restart is
    // refused as not supported.
    ServedUpdater u;
    auto r = u.srv->request("POST", "/api/ota/restart");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(ojson::parse(r.body)["message"], "仅桌面 App 内支持自动重启");
  }
  for (bool answer : {false, true}) {
    // The hook's answer decides the result: true gives 200, and false gives 500. In both cases it
    // must have been asked exactly once.
    auto hooks = std::make_shared<RestartHooks>(answer);
    ServedUpdater u({}, hooks);
    auto r = u.srv->request("POST", "/api/ota/restart");
    EXPECT_EQ(hooks->calls, 1);
    if (answer) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"ok":true,"restarting":true})");
    } else {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(ojson::parse(r.body)["message"], "无法提交更新并重启应用");
    }
  }
}

TEST(OtaEndpoints, AutomaticCheckAfterTheStart) {
  // Two servers side by side: one checks about 5 s after its start, the other checked a
  // moment ago and leaves its first tick alone.
  ServedUpdater fresh;
  kvtest::TestServerOptions recent;
  // The file is in place before the server starts, so the state is prepared with a check time of
  // just now.
  recent.files = {{"ota/config.json", "{\"lastCheckedAt\":" + std::to_string(now_ms()) + "}"}};
  ServedUpdater checked(recent);
  // The manifest is newer but has no files and no platforms, so a check of it ends as up_to_date.
  // That phase serves below as the sign that the automatic check has run.
  fresh.release.set("/ota-manifest.json", base_manifest(fresh.release.base()).dump());
  checked.release.set("/ota-manifest.json", base_manifest(checked.release.base()).dump());
  fresh.start_auto_check();
  checked.start_auto_check();
  // Starting the loop must not check at once; the first request comes after the initial delay.
  EXPECT_TRUE(fresh.release.requests().empty());
  // Waits up to about 10 s, twice the delay before the first check, and stops as soon as the phase
  // shows the result.
  for (int i = 0; i < 100 && fresh.status()["phase"] != "up_to_date"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fresh.status()["phase"], "up_to_date");
  // Exactly one request in that time: the loop checked once and did not repeat it while the test
  // was polling.
  EXPECT_EQ(fresh.release.requests(), std::vector<std::string>{"/ota-manifest.json"});
  EXPECT_TRUE(checked.release.requests().empty());
  EXPECT_EQ(checked.status()["phase"], "idle");
}
