// The persisted state: records and their JSON forms, "state.json" (first start, repair,
// migration, load failures, atomic save), screen fitting, defaults and the desktop preferences.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "storage/defaults.hpp"
#include "storage/fitting.hpp"
#include "storage/prefs.hpp"
#include "storage/records.hpp"
#include "storage/state_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using kvtest::read_text;
using kvtest::TempDir;
using kvtest::write_text;

// Times in these tests are milliseconds since the epoch. A fixed start time makes values derived
// from it predictable: the new-year countdown built from it under UTC0 must aim at 1767225600000,
// which is 18489600000 ms or 214 days later.
constexpr int64_t kJune2025 = 1748736000000;  // 2025-06-01T00:00:00Z

// ---- helpers ------------------------------------------------------------------------------------

std::string state_text(const kv::PersistentState& st) {
  // Serializing can fail, for instance on a NaN field, so the result is checked before it is used.
  // The check is an EXPECT because GoogleTest's fatal ASSERT macros work only in functions
  // returning void; after a failure the caller goes on with an empty string.
  auto t = kv::serialize_state(st);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : std::string();
}

// One first-start state for the whole run, so that texts built from it compare equal.
const kv::PersistentState& fixed_default() {
  // Built on the first call and then shared. It carries clock-derived values such as the to-dos'
  // updatedAt and the countdown target, so a second call to the builder with another time would
  // give text that no longer compares equal byte for byte.
  static const kv::PersistentState st = kv::default_persistent_state(kJune2025);
  return st;
}
std::string default_text() { return state_text(fixed_default()); }
// Parsed anew on each call, so a test can edit its copy without changing what the next case starts
// from. The ordered JSON type keeps members in the order of the text, which matters because
// several tests compare dumps and key lists literally.
oj default_doc() { return oj::parse(default_text()); }

// Reads a record from text as the state file would (repeated keys folded); "" when it reads.
template <class T>
std::string error_of(std::string_view text, kv::json::Mode mode = kv::json::Mode::State) {
  // The mode decides what happens to a repeated key. State text folds repeats before the reader
  // sees them, so the last value wins; request text keeps them, so the reader can answer with
  // "duplicate field". Both halves are needed: passing the mode to read_value alone would leave
  // nothing to report after folding.
  auto doc = kv::json::parse(
      text, kv::json::ParseOptions{mode == kv::json::Mode::State ? kv::json::DuplicateKeys::Fold
                                                                  : kv::json::DuplicateKeys::Keep});
  // Text that is not JSON gets a "syntax: " prefix, so a test that expects a reader's message
  // cannot pass by accident on a case whose text is malformed.
  if (!doc) return "syntax: " + doc.error().message;
  auto r = kv::json::read_value<T>(*doc, mode);
  return r.ok() ? std::string() : r.error().message;
}

// The counterpart of error_of for text that must read. On failure it records the error and returns
// a value-initialized T, so the test carries on and its later comparisons fail too; T must
// therefore be default-constructible.
template <class T>
T read_ok(std::string_view text) {
  auto doc = kv::json::parse(text, kv::json::ParseOptions{kv::json::DuplicateKeys::Fold});
  EXPECT_TRUE(doc.ok()) << text;
  if (!doc) return T{};
  auto r = kv::json::read_value<T>(*doc);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : T{};
}

// Three marks that together show whether a file was touched. Replacing a file by renaming a new
// one over it gives it another inode even when the bytes are the same, and writing in place
// changes the modification time, so a needless rewrite of identical content is still noticed.
struct FileId {
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const FileId&) const = default;
};

FileId file_id(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The cast to int64_t comes before the multiplication, so the product is formed in 64 bits.
  // Present-day seconds are about 1.7e9, giving about 1.7e18 nanoseconds, well below the limit of
  // about 9.2e18.
  return FileId{st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, read_text(p)};
}

// Puts the file's modification time well in the past, so that any rewrite shows.
void age_file(const fs::path& p) {
  // Without this step a rewrite within the file system's timestamp resolution could leave the same
  // time behind. Call it after writing the file and before taking file_id, since the changed time
  // is part of the identity.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(48));
}

// The mask keeps the permission bits together with set-user-id, set-group-id and sticky, and drops
// the file type. An expected 0600 therefore also says that none of the special bits are set.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Returns a set because directory iteration has no defined order. Hidden names are included, so
// comparing the whole set with {"state.json"} also proves that no temporary file, backup or log
// was left beside it.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

bool has_tmp_file(const fs::path& dir) {
  // Looks at the prefix alone, which is broader than the exact name pattern used for cleaning at
  // program start. Any leftover whose name begins with ".tmp" counts, whatever its length.
  for (const auto& n : names_in(dir))
    if (n.rfind(".tmp", 0) == 0) return true;
  return false;
}

// Makes renames fail for as long as the object lives, to reach the error paths of atomic saves.
// The switch is global to the process, and the destructor turns it off instead of restoring an
// earlier value, so two guards must not overlap. Tests that need renames again put the guard in
// its own block.
class FailRenames {
 public:
  FailRenames() { kv::platform::set_fail_renames_for_testing(true); }
  ~FailRenames() { kv::platform::set_fail_renames_for_testing(false); }
};

// Sets or removes one environment variable for a scope and puts the former value back afterwards.
// A null value means "unset", which differs from an empty string; the folder tests rely on that
// difference. Several guards in one block are undone in reverse order of construction.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string at once, because the pointer from getenv may stop
    // being valid when setenv changes the environment. The optional keeps "was not set" apart from
    // "was set but empty", so the destructor can restore either.
    if (const char* o = std::getenv(name)) old_ = o;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class Tz {
 public:
  // The member is constructed before this body runs, so tzset already sees the new TZ value.
  // Without the tzset call the C library could go on using the zone it had read earlier.
  explicit Tz(const char* tz) : env_("TZ", tz) { tzset(); }
  ~Tz() { tzset(); }

 private:
  EnvVar env_;
};

// The default size and distance give the angles behind most numbers in the fitting tests. Half the
// width is atan(0.4 / 2.0), about 11.31 degrees, and half the height is atan(0.2 / 2.0), about
// 5.71 degrees. The arguments are yaw, pitch, distance, width and height, in that order.
kv::Screen make_screen(double yaw, double pitch, double d = 2.0, double w = 0.8, double h = 0.4,
                       kv::ScreenKind kind = kv::ScreenKind::Note, const char* id = "s") {
  kv::Screen s;
  s.id = id;
  s.kind = kind;
  s.yawDeg = yaw;
  s.pitchDeg = pitch;
  s.distanceM = d;
  s.widthM = w;
  s.heightM = h;
  return s;
}

// Spells out all thirteen members of a screen, with nulls where there is no value. A missing
// member would itself cause a rewrite at load, which would hide what a repair case is about. A
// "deck" or "status" kind still gets its null page index or widget list filled in by the repair.
oj screen_json(double yaw, double pitch, const char* kind = "note", const char* id = "s") {
  return oj{{"id", id},        {"slot", "free"}, {"kind", kind},       {"title", nullptr},
            {"yawDeg", yaw},   {"pitchDeg", pitch}, {"distanceM", 2.0}, {"widthM", 0.8},
            {"heightM", 0.4},  {"deckPageIndex", nullptr}, {"noteText", nullptr}, {"customId", nullptr},
            {"widgets", nullptr}};
}

const char* const kTodo =
    R"({"id": "t", "title": "x", "done": false, "priority": "p2", "tag": "", "note": "", "source": "local", "updatedAt": 1})";

// ---- first start ----------------------------------------------------------------------------------

TEST(FirstStart, WritesTheFirstStartStateFile) {
  TempDir tmp;
  // None of these folders exist yet, so the load has to create the whole chain before it can save.
  const fs::path data = tmp / "a" / "b" / "Korvane";
  // The two clock readings bracket the load. The default to-dos are stamped with the time of the
  // call, which the test cannot know exactly, so their updatedAt is checked to lie between the
  // two.
  const int64_t before = kv::now_ms();
  auto loaded = kv::load_state(data);
  const int64_t after = kv::now_ms();
  // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
  // successful result. The same pattern is used throughout these tests.
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  EXPECT_EQ(loaded->path, data / "state.json");
  EXPECT_EQ(names_in(data), std::set<std::string>{"state.json"});

  const std::string text = read_text(data / "state.json");
  EXPECT_EQ(text.rfind("{\n  \"todos\": [\n    {\n      \"id\": \"todo-1\",\n      \"title\": \"完成科瓦恩 M0 联调\",\n", 0),
            0u)
      << text.substr(0, 120);
  ASSERT_GE(text.size(), 3u);
  // The last three bytes show that the closing brace stands on its own line and is followed by a
  // single line feed.
  EXPECT_EQ(text.substr(text.size() - 3), "\n}\n");

  // The fifteen members in table order.
  oj doc = oj::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"todos", "deck", "layout", "screens", "devices", "hiddenCustom",
                                            "weatherCity", "stockCodes", "pomodoro", "countdown", "retroClock",
                                            "newsConfig", "weatherDisplay", "worldTime", "overhead"}));

  // The sample to-dos.
  const char* const ids[] = {"todo-1", "todo-2", "todo-3", "todo-4"};
  const char* const titles[] = {"完成科瓦恩 M0 联调", "整理眼镜交互测试记录", "复核桌面工作舱快捷键", "准备周会演示材料"};
  const char* const prios[] = {"p1", "p2", "p2", "p3"};
  const char* const tags[] = {"DEV", "QA", "OPS", "周会"};
  const char* const notes[] = {"验证左右下三区投影", "补充配对与回中体验", "核对默认的应用与命令", "记录已完成的功能和后续计划"};
  ASSERT_EQ(doc["todos"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const oj& t = doc["todos"][i];
    std::vector<std::string> tkeys;
    for (const auto& [k, v] : t.items()) tkeys.push_back(k);
    EXPECT_EQ(tkeys, (std::vector<std::string>{"id", "title", "done", "priority", "tag", "note", "source", "updatedAt"}));
    EXPECT_EQ(t["id"], ids[i]);
    EXPECT_EQ(t["title"], titles[i]);
    EXPECT_EQ(t["done"], false);
    EXPECT_EQ(t["priority"], prios[i]);
    EXPECT_EQ(t["tag"], tags[i]);
    EXPECT_EQ(t["note"], notes[i]);
    EXPECT_EQ(t["source"], "local");
    EXPECT_GE(t["updatedAt"].get<int64_t>(), before);
    EXPECT_LE(t["updatedAt"].get<int64_t>(), after);
  }

  // The deck.
  const oj& deck = doc["deck"];
  EXPECT_EQ(deck["activePageIndex"], 0);
  EXPECT_EQ(deck["iconVersion"], "");
  ASSERT_EQ(deck["pages"].size(), 2u);
  EXPECT_EQ(deck["pages"][0]["id"], "page-dev");
  EXPECT_EQ(deck["pages"][0]["name"], "开发");
  EXPECT_EQ(deck["pages"][1]["id"], "page-efficiency");
  EXPECT_EQ(deck["pages"][1]["name"], "效率与AI");
  int n = 0;
  for (const auto& page : deck["pages"]) {
    EXPECT_EQ(page["rows"], 2);
    EXPECT_EQ(page["cols"], 4);
    ASSERT_EQ(page["slots"].size(), 8u);
    // The running number n continues over both pages while i starts again at 0, so the second page
    // holds ids slot-8 to slot-15 but indexes 0 to 7.
    for (size_t i = 0; i < 8; ++i, ++n) {
      const oj& s = page["slots"][i];
      EXPECT_EQ(s["id"], "slot-" + std::to_string(n));
      EXPECT_EQ(s["index"], i);
      // Slots that open a program carry a match name equal to their target. For the other action
      // types the member must be missing altogether and not null, because an empty matchApp is
      // left out when a slot is written.
      if (s["actionType"] == "open_app") {
        EXPECT_EQ(s["matchApp"], s["target"]) << s.dump();
      } else {
        EXPECT_FALSE(s.contains("matchApp")) << s.dump();
      }
    }
  }
  // Expected contents of one deck slot. The sixteen rows cover both pages in order. A null target
  // marks an address that is checked only for its https scheme.
  struct SlotRow {
    const char* label;
    const char* icon;
    const char* source;
    const char* action;
    const char* target;  // nullptr: a documentation address
  };
  const SlotRow rows[16] = {
      {"文件资源管理器", "finder", "preset", "open_app", "explorer"},
      {"Edge", "globe", "preset", "open_app", "msedge"},
      {"终端", "terminal", "preset", "open_app", "wt"},
      {"记事本", "notes", "preset", "open_app", "notepad"},
      {"计算器", "bolt", "preset", "open_app", "calc"},
      {"设置", "window", "preset", "open_url", "ms-settings:"},
      {"VS Code", "cursor", "preset", "open_app", "code"},
      {"任务管理器", "sync", "preset", "open_app", "taskmgr"},
      {"项目文档", "globe", "preset", "open_url", nullptr},
      {"检查目录", "terminal", "preset", "shell", "pwd"},
      {"编写工作摘要", "codex", "preset", "codex_macro", "请根据当前工作区的 Git 状态整理简短工作摘要。"},
      {"日历", "calendar", "app", "open_app", "Calendar"},
      {"待办", "todo", "app", "open_app", "Reminders"},
      {"Codex 文档", "globe", "preset", "open_url", nullptr},
      {"查看分支", "sync", "preset", "shell", "git status --short --branch"},
      {"梳理下一步", "bolt", "preset", "codex_macro", "请阅读当前项目的 README 并列出三项后续工作。"},
  };
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    // Row i belongs to page i / 8 at position i % 8. Row 11, for example, is position 3 of the
    // second page, one of the two slots whose icon source is "app".
    const oj& s = deck["pages"][i / 8]["slots"][i % 8];
    EXPECT_EQ(s["label"], rows[i].label);
    EXPECT_EQ(s["icon"], rows[i].icon);
    EXPECT_EQ(s["iconSource"], rows[i].source);
    EXPECT_EQ(s["actionType"], rows[i].action);
    if (rows[i].target) {
      EXPECT_EQ(s["target"], rows[i].target);
    } else {
      const std::string url = s["target"];
      EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    }
  }
  EXPECT_NE(text.find("            \"actionType\": \"open_url\",\n"
                      "            \"target\": \"ms-settings:\"\n"
                      "          },\n"),
            std::string::npos);
  const oj& slot0 = deck["pages"][0]["slots"][0];
  // The full dump fixes the member order within a slot, which the field-by-field comparison above
  // would not notice.
  EXPECT_EQ(slot0.dump(), R"({"id":"slot-0","index":0,"label":"文件资源管理器","icon":"finder","iconSource":"preset","actionType":"open_app","target":"explorer","matchApp":"explorer"})");
  EXPECT_EQ(deck["pages"][0]["slots"][5].dump(),
            R"({"id":"slot-5","index":5,"label":"设置","icon":"window","iconSource":"preset","actionType":"open_url","target":"ms-settings:"})");
  const oj& page2 = deck["pages"][1]["slots"];
  EXPECT_EQ(page2[3]["iconSource"], "app");
  EXPECT_EQ(page2[4]["iconSource"], "app");
  EXPECT_EQ(page2[0]["iconSource"], "preset");
  EXPECT_EQ(page2[2]["target"], "请根据当前工作区的 Git 状态整理简短工作摘要。");
  EXPECT_EQ(page2[6]["target"], "git status --short --branch");
  for (int i : {0, 5}) {
    const std::string url = page2[i]["target"];
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  }

  // Layout, empty lists and screens, as written.
  EXPECT_NE(text.find("  \"layout\": {\n"
                      "    \"fovYawMaxDeg\": 60.0,\n"
                      "    \"fovPitchMaxDeg\": 30.0,\n"
                      "    \"centerClearHalfYawDeg\": 20.0,\n"
                      "    \"centerClearPitchMinDeg\": -10.0,\n"
                      "    \"centerClearPitchMaxDeg\": 12.0,\n"
                      "    \"headGain\": 1.0,\n"
                      "    \"snapDeg\": 4,\n"
                      "    \"dwellEnabled\": false,\n"
                      "    \"dwellMs\": 850,\n"
                      "    \"recenterMode\": \"gravity\",\n"
                      "    \"centerClearBlank\": false\n"
                      "  },\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  \"devices\": [],\n  \"hiddenCustom\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("    {\n"
                      "      \"id\": \"scr-deck\",\n"
                      "      \"slot\": \"free\",\n"
                      "      \"kind\": \"deck\",\n"
                      "      \"title\": null,\n"
                      "      \"yawDeg\": 0.0,\n"
                      "      \"pitchDeg\": -16.0,\n"
                      "      \"distanceM\": 1.9,\n"
                      "      \"widthM\": 0.604,\n"
                      "      \"heightM\": 0.382,\n"
                      "      \"deckPageIndex\": 0,\n"
                      "      \"noteText\": null,\n"
                      "      \"customId\": null,\n"
                      "      \"widgets\": null\n"
                      "    },\n"),
            std::string::npos);
  ASSERT_EQ(doc["screens"].size(), 4u);
  const char* const screen_ids[] = {"scr-todo", "scr-codex", "scr-deck", "scr-status"};
  const double yaws[] = {-32.0, 32.0, 0.0, 0.0};
  const double pitches[] = {0.0, 0.0, -16.0, 16.0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(doc["screens"][i]["id"], screen_ids[i]);
    // The numbers are fetched as double because comparing JSON values directly would treat 0 and
    // 0.0 as equal kinds of number without saying so; the written form with its ".0" is checked
    // separately in the raw text.
    EXPECT_EQ(doc["screens"][i]["yawDeg"].get<double>(), yaws[i]);
    EXPECT_EQ(doc["screens"][i]["pitchDeg"].get<double>(), pitches[i]);
  }
  EXPECT_EQ(doc["screens"][3]["deckPageIndex"], nullptr);
  // The status screen lists its four widgets explicitly from the first start. A null list here
  // would be filled in at the next load and so make the second start rewrite the file.
  EXPECT_EQ(doc["screens"][3]["widgets"], oj::parse(R"(["cpu","mem","battery","net"])"));
  EXPECT_EQ(doc["screens"][0]["widthM"].get<double>(), 0.88);
  EXPECT_EQ(doc["screens"][3]["heightM"].get<double>(), 0.16);

  // The panel settings take their defaults.
  EXPECT_EQ(doc["weatherCity"].dump(),
            R"({"name":"上海","admin1":"上海市","country":"中国","latitude":31.22222,"longitude":121.45806,"timezone":"Asia/Shanghai"})");
  EXPECT_EQ(doc["stockCodes"].dump(), R"(["sh000001","hkHSI","usAAPL","usNVDA"])");
  EXPECT_EQ(doc["retroClock"].dump(), R"({"style":"hybrid","showSeconds":true,"hour24":true,"motion":"sweep"})");
  EXPECT_EQ(doc["newsConfig"].dump(),
            R"({"sources":["aihot","hn","v2ex"],"customFeeds":[],"mode":"marquee","speed":"normal","rotateSecs":8,"maxItems":20})");
  EXPECT_EQ(doc["weatherDisplay"].dump(),
            R"({"style":"classic","windowFrame":"casement","animate":true,"previewCondition":null})");
  EXPECT_EQ(doc["overhead"].dump(),
            R"({"enabled":true,"minPitchDeg":22.0,"meteors":true,"meteorDensity":"normal","constellations":true,"constellationLines":true,"constellationLabels":true,"ufo":true,"ufoBeamMode":"auto","ufoAbductTarget":"cow","beamTriggerAt":0})");
  // Whole-number doubles keep their ".0" in the file, while integer fields such as stdOffsetMins
  // have none. The distinction matters on reading: a floating-point literal is accepted for a
  // double but refused for an integer.
  EXPECT_NE(text.find("\"minPitchDeg\": 22.0,"), std::string::npos);
  EXPECT_NE(text.find("\"lonDeg\": -74.0\n"), std::string::npos);
  EXPECT_NE(text.find("\"stdOffsetMins\": -300,"), std::string::npos);
  EXPECT_EQ(doc["worldTime"]["cities"].size(), 4u);
  EXPECT_EQ(doc["worldTime"]["cities"][2].dump(),
            R"({"id":"london","name":"伦敦","code":"LON","timezone":"Europe/London","stdOffsetMins":0,"dstRule":"eu","lonDeg":-0.1})");
  EXPECT_EQ(doc["worldTime"]["cities"][0]["dstRule"], nullptr);
  EXPECT_EQ(doc["pomodoro"]["endsAtMs"], nullptr);
  EXPECT_EQ(doc["pomodoro"]["label"], "深度专注");
  EXPECT_EQ(doc["countdown"]["activeId"], "cd-newyear");

  // What load_state gave is what the file holds.
  auto reread = kv::json::read_text<kv::PersistentState>(text, kv::json::Mode::State);
  ASSERT_TRUE(std::holds_alternative<kv::PersistentState>(reread));
  EXPECT_EQ(std::get<kv::PersistentState>(reread), loaded->state);
}

TEST(FirstStart, SecondStartLeavesTheFileUntouched) {
  TempDir tmp;
  auto first = kv::load_state(tmp.path());
  ASSERT_TRUE(first.ok()) << first.error().full();
  const fs::path file = tmp / "state.json";
  age_file(file);
  // The identity is taken after ageing and before the second load. If the load saved again, even
  // with equal bytes, the inode or the modification time would differ.
  const FileId id = file_id(file);
  auto second = kv::load_state(tmp.path());
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_EQ(file_id(file), id);
  EXPECT_EQ(second->state, first->state);
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});
}

TEST(FirstStart, FileAndFolderModes) {
  TempDir tmp;
  const fs::path data = tmp / "new" / "data";
  ASSERT_TRUE(kv::load_state(data).ok());
  EXPECT_EQ(mode_of(data), 0700u);
  // The intermediate folder is private too, not just the last one, since the whole chain was
  // created by the load.
  EXPECT_EQ(mode_of(tmp / "new"), 0700u);
  EXPECT_EQ(mode_of(data / "state.json"), 0600u);

  // A file that had looser permissions is replaced by one that has 0600.
  ::chmod((data / "state.json").c_str(), 0644);
  auto loaded = kv::load_state(data);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(kv::save_state(loaded->path, loaded->state).ok());
  EXPECT_EQ(mode_of(data / "state.json"), 0600u);
}

TEST(FirstStart, FailedFirstSaveLeavesNoFile) {
  TempDir tmp;
  // With renames failing, the first save cannot finish, so the load reports an error instead of
  // handing out a state that is not on disk. The folder must be empty afterwards: no state file
  // and no temporary file.
  FailRenames guard;
  auto loaded = kv::load_state(tmp.path());
  EXPECT_FALSE(loaded.ok());
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(FirstStart, DataDirectoryThatCannotBeCreated) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  // A plain file stands where a folder is needed, so creating the data directory fails in the
  // operating system. The "os error" part of the text shows that the system's reason reaches the
  // caller.
  auto loaded = kv::load_state(tmp / "file" / "data");
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().full().find("os error"), std::string::npos) << loaded.error().full();
}

TEST(FirstStart, StateFileThatIsAFolder) {
  TempDir tmp;
  fs::create_directory(tmp / "state.json");
  auto loaded = kv::load_state(tmp.path());
  ASSERT_FALSE(loaded.ok());
  // A folder in place of the file is reported with the system's error but without the "cannot
  // read" heading that unreadable contents get. The folder must also survive, so the load does not
  // clear the way for itself.
  EXPECT_EQ(loaded.error().full().find("无法读取"), std::string::npos) << loaded.error().full();
  EXPECT_NE(loaded.error().full().find("os error"), std::string::npos) << loaded.error().full();
  EXPECT_TRUE(fs::is_directory(tmp / "state.json"));
}

// ---- the JSON form of the whole state ------------------------------------------------------------------

TEST(StateForm, WriteAndReadBackGiveAnEqualRecord) {
  // Each edit below picks a value that a careless writer or reader would lose: extremes of integer
  // types, absent against empty values, characters that need escaping, and doubles without a short
  // decimal form. The record must come back equal.
  kv::PersistentState st = kv::default_persistent_state(kJune2025);
  st.todos[1].updatedAt = -5;
  st.todos[1].source = kv::TodoSource::AppleReminders;
  st.todos[2].title = "引号 \" 反斜杠 \\ 换行 \n 制表 \t \x01";
  st.deck.pages[0].slots[0].matchApp.reset();
  st.devices.push_back({"p1", std::string(64, 'a'), "眼镜", kv::RelayBinding{"wss://relay", "room", "tok"}});
  st.devices.push_back({"p2", "t2", "", std::nullopt});
  st.hiddenCustom = {"pkg.a", ""};
  st.screens[0].title = "t";
  // An empty widget list is a value of its own and must not turn into "no list": the first is
  // written as [], the second as null.
  st.screens[0].widgets = std::vector<kv::ScreenWidget>{};
  st.screens[1].yawDeg = 0.1 + 0.2;
  st.screens[1].customId = "c";
  st.weatherCity.admin1.reset();
  st.weatherCity.latitude = 31.0;
  // The smallest 64-bit signed value here and the largest unsigned one for maxItems below are
  // exact only if integers do not pass through a double, which holds whole numbers exactly only up
  // to 2^53.
  st.pomodoro.endsAtMs = std::numeric_limits<int64_t>::min();
  st.countdown.items[0].targetAtMs.reset();
  st.newsConfig.customFeeds.push_back({"名字", "https://example.org/feed"});
  st.newsConfig.maxItems = std::numeric_limits<uint64_t>::max();
  st.worldTime.cities.clear();
  st.overhead.beamTriggerAt = -5;
  st.layout.snapDeg = 255;
  st.layout.headGain = 1e-7;

  const std::string text = state_text(st);
  auto back = kv::json::read_text<kv::PersistentState>(text, kv::json::Mode::State);
  ASSERT_TRUE(std::holds_alternative<kv::PersistentState>(back)) << std::get<kv::json::TextReadError>(back).message;
  EXPECT_EQ(std::get<kv::PersistentState>(back), st);
  // Writing the record that was read gives the same bytes again. Loading and saving can then be
  // repeated without the file drifting, for instance in how a double is printed.
  EXPECT_EQ(state_text(std::get<kv::PersistentState>(back)), text);

  EXPECT_NE(text.find("\"cities\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"widgets\": []\n"), std::string::npos);
  EXPECT_NE(text.find("\"latitude\": 31.0,"), std::string::npos);
  EXPECT_NE(text.find("\"admin1\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"headGain\": 1e-7,"), std::string::npos);
  // 0.1 + 0.2 is not the double nearest to 0.3, so seventeen digits are needed to bring back the
  // same value. Rounding to 0.3 would break the equality checked above.
  EXPECT_NE(text.find("\"yawDeg\": 0.30000000000000004,"), std::string::npos);
  EXPECT_NE(text.find("\"title\": \"引号 \\\" 反斜杠 \\\\ 换行 \\n 制表 \\t \\u0001\","), std::string::npos);
  EXPECT_NE(text.find("      \"deviceName\": \"\"\n    }\n"), std::string::npos);  // no relay member
  EXPECT_NE(text.find("      \"relay\": {\n        \"url\": \"wss://relay\",\n        \"roomId\": \"room\",\n"
                      "        \"token\": \"tok\"\n      }\n"),
            std::string::npos);
}

TEST(StateForm, EmptyListsAreWrittenOnOneLine) {
  // The emptied lists must appear as [] on the line of their key, without a line break inside,
  // both at the top level and nested in "deck".
  kv::PersistentState st = kv::default_persistent_state(kJune2025);
  st.deck.pages.clear();
  st.todos.clear();
  st.screens.clear();
  const std::string text = state_text(st);
  EXPECT_EQ(text.rfind("{\n  \"todos\": [],\n  \"deck\": {\n    \"activePageIndex\": 0,\n    \"iconVersion\": \"\",\n"
                       "    \"pages\": []\n  },\n",
                       0),
            0u)
      << text.substr(0, 200);
  EXPECT_NE(text.find("\n  \"screens\": [],\n  \"devices\": [],\n  \"hiddenCustom\": [],\n"), std::string::npos);
}

TEST(StateForm, MissingOptionalMembersTakeTheirDefaults) {
  oj doc = default_doc();
  for (const char* k : {"hiddenCustom", "weatherCity", "stockCodes", "pomodoro", "countdown", "retroClock", "newsConfig",
                        "weatherDisplay", "worldTime", "overhead"})
    doc.erase(k);
  const int64_t before = kv::now_ms();
  auto st = read_ok<kv::PersistentState>(doc.dump());
  EXPECT_TRUE(st.hiddenCustom.empty());
  EXPECT_EQ(st.weatherCity, kv::default_weather_city());
  EXPECT_EQ(st.stockCodes, kv::default_stock_codes());
  EXPECT_GE(st.pomodoro.updatedAt, before);
  EXPECT_GE(st.countdown.updatedAt, before);
  EXPECT_EQ(st.retroClock, kv::default_retro_clock_config());
  EXPECT_EQ(st.newsConfig, kv::default_news_config());
  EXPECT_EQ(st.weatherDisplay, kv::default_weather_display_config());
  EXPECT_EQ(st.worldTime, kv::default_world_time_config());
  EXPECT_EQ(st.overhead, kv::default_overhead_config());
  // Written back, all fifteen members are there in table order.
  oj back = oj::parse(state_text(st));
  std::vector<std::string> keys;
  for (const auto& [k, v] : back.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 15u);
  EXPECT_EQ(keys[5], "hiddenCustom");
  EXPECT_EQ(keys[14], "overhead");
}

TEST(StateForm, RequiredMembersAndTypes) {
  // One broken document: an edit to a fresh default document and the exact message expected from
  // the reader.
  struct Case {
    std::string name;
    std::function<void(oj&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no devices", [](oj& d) { d.erase("devices"); }, "missing field `devices`"},
      {"no todos and devices", [](oj& d) { d.erase("todos"); d.erase("devices"); }, "missing field `todos`"},
      {"Todos spelled with a capital", [](oj& d) { d["Todos"] = d["todos"]; d.erase("todos"); }, "missing field `todos`"},
      {"no deck", [](oj& d) { d.erase("deck"); }, "missing field `deck`"},
      {"no layout", [](oj& d) { d.erase("layout"); }, "missing field `layout`"},
      {"weatherCity null", [](oj& d) { d["weatherCity"] = nullptr; }, "invalid type: null, expected struct City"},
      {"hiddenCustom null", [](oj& d) { d["hiddenCustom"] = nullptr; }, "invalid type: null, expected a sequence"},
      {"hiddenCustom [1]", [](oj& d) { d["hiddenCustom"] = oj::array({1}); }, "invalid type: integer `1`, expected a string"},
      {"stockCodes {}", [](oj& d) { d["stockCodes"] = oj::object(); }, "invalid type: map, expected a sequence"},
      {"pomodoro null", [](oj& d) { d["pomodoro"] = nullptr; }, "invalid type: null, expected struct PomodoroState"},
      {"overhead null", [](oj& d) { d["overhead"] = nullptr; }, "invalid type: null, expected struct OverheadConfig"},
      {"todos {}", [](oj& d) { d["todos"] = oj::object(); }, "invalid type: map, expected a sequence"},
      {"todos null", [](oj& d) { d["todos"] = nullptr; }, "invalid type: null, expected a sequence"},
      {"devices {}", [](oj& d) { d["devices"] = oj::object(); }, "invalid type: map, expected a sequence"},
      {"screens {}", [](oj& d) { d["screens"] = oj::object(); }, "invalid type: map, expected a sequence"},
      {"third screen without heightM", [](oj& d) { d["screens"][2].erase("heightM"); }, "missing field `heightM`"},
  };
  for (const auto& c : cases) {
    oj doc = default_doc();
    c.edit(doc);
    EXPECT_EQ(error_of<kv::PersistentState>(doc.dump()), c.error) << c.name;
  }
}

// ---- records -------------------------------------------------------------------------------------------

struct RecordCase {
  std::string (*read)(std::string_view, kv::json::Mode);
  std::string text;
  std::string error;  // "" when the text reads
};

void run_record_cases(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text, kv::json::Mode::State), c.error) << c.text;
}

// Returns the sample to-do with one member changed. The value is JSON text, so a string needs its
// own quotes: "P1" is passed as R"("P1")". An empty value removes the member. Setting an existing
// key keeps its position, so dumps stay comparable.
std::string todo_with(const std::string& key, const std::string& value) {
  oj t = oj::parse(kTodo);
  if (value.empty()) t.erase(key);
  else t[key] = oj::parse(value);
  return t.dump();
}

TEST(Records, TodoItem) {
  auto T = &error_of<kv::TodoItem>;
  auto L = &error_of<std::vector<kv::TodoItem>>;
  // The array form gives the members by position. This one stops before updatedAt, which has no
  // default, so seven elements are too few.
  const std::string seven = R"(["t", "x", false, "p2", "", "", "local"])";
  // The messages separate two failures. "Invalid type" is a wrong kind of JSON value, including a
  // floating-point literal for an integer, even a whole one such as 1e12. "Invalid value" is an
  // integer outside the range: 9223372036854775808 is one above the largest i64, while
  // 9223372036854775807 reads.
  run_record_cases({
      {T, kTodo, ""},
      {T, todo_with("tag", ""), "missing field `tag`"},
      {T, todo_with("note", ""), "missing field `note`"},
      {T, R"({"id": "t", "done": false, "priority": "p2", "tag": "", "source": "local", "updatedAt": 1})",
       "missing field `title`"},
      {T, todo_with("tag", "null"), "invalid type: null, expected a string"},
      {T, todo_with("priority", R"("P1")"), "unknown variant `P1`, expected one of `p1`, `p2`, `p3`"},
      {T, todo_with("priority", R"({"p3": 1})"), "invalid type: integer `1`, expected unit"},
      {T, todo_with("priority", R"({})"), "invalid value: map, expected map with a single key"},
      {T, todo_with("priority", "null"), "invalid type: null, expected string or map"},
      {T, todo_with("source", R"("jira")"),
       "unknown variant `jira`, expected one of `local`, `obsidian`, `notion`, `apple_reminders`"},
      {T, todo_with("done", "1"), "invalid type: integer `1`, expected a boolean"},
      {T, todo_with("done", R"("true")"), "invalid type: string \"true\", expected a boolean"},
      {T, todo_with("updatedAt", "-5"), ""},
      {T, todo_with("updatedAt", "1.5"), "invalid type: floating point `1.5`, expected i64"},
      {T, todo_with("updatedAt", "1e12"), "invalid type: floating point `1000000000000.0`, expected i64"},
      {T, todo_with("updatedAt", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {T, todo_with("updatedAt", "9223372036854775807"), ""},
      {T, todo_with("extra", "[1]"), ""},
      {T, R"(["t", "x", false, "p2", "", "", "local", 1])", ""},
      {T, seven, "invalid length 7, expected struct TodoItem with 8 elements"},
      {T, R"(["t", "x", false, "p2", "", "", "local", 1, 2])", "invalid length 9, expected fewer elements in array"},
      {T, R"("x")", "invalid type: string \"x\", expected struct TodoItem"},
      {L, "[]", ""},
      {L, "{}", "invalid type: map, expected a sequence"},
      {L, "null", "invalid type: null, expected a sequence"},
      {L, std::string("[") + kTodo + ", " + todo_with("done", "null") + ", " + kTodo + "]",
       "invalid type: null, expected a boolean"},
  });
  // An enumeration may also be given as an object with the variant as its sole key and null as its
  // value. It is written back as a plain string, so the long form does not survive a save.
  auto t = read_ok<kv::TodoItem>(todo_with("priority", R"({"p3": null})"));
  EXPECT_EQ(t.priority, kv::TodoPriority::P3);
  EXPECT_EQ(kv::json::to_json(t),
            R"({"id":"t","title":"x","done":false,"priority":"p3","tag":"","note":"","source":"local","updatedAt":1})");
  t = read_ok<kv::TodoItem>(todo_with("updatedAt", "-5"));
  EXPECT_EQ(t.updatedAt, -5);
  EXPECT_NE(kv::json::to_json(t).find("\"updatedAt\":-5}"), std::string::npos);
  // The array and object forms lead to equal records. After that, nothing tells which form was
  // read; writing gives the object form.
  EXPECT_EQ(read_ok<kv::TodoItem>(R"(["t", "x", false, "p2", "", "", "local", 1])"), read_ok<kv::TodoItem>(kTodo));
  EXPECT_EQ(kv::json::to_json(read_ok<kv::TodoItem>(todo_with("extra", "1"))), kv::json::to_json(read_ok<kv::TodoItem>(kTodo)));
}

TEST(Records, Deck) {
  auto D = &error_of<kv::DeckState>;
  auto P = &error_of<kv::DeckPage>;
  auto S = &error_of<kv::DeckSlot>;
  // Leaves out both iconSource and matchApp, the two members of a slot that may be missing in the
  // object form.
  const std::string slot = R"({"id": "s", "index": 0, "label": "l", "icon": "i", "actionType": "open_app", "target": "x"})";
  // Reading checks each value on its own and not how values relate: an active page index of 5 with
  // two pages reads without error. In the array form a slot needs all eight elements, with null
  // for a missing match name, although the object form may omit that member.
  run_record_cases({
      {D, R"({"activePageIndex": 5, "pages": [{"id": "a", "name": "n", "rows": 0, "cols": 1, "slots": []}, {"id": "b", "name": "m", "rows": 1, "cols": 1, "slots": []}]})", ""},
      {D, R"({"activePageIndex": 0, "iconVersion": null, "pages": []})", "invalid type: null, expected a string"},
      {D, R"({"pages": []})", "missing field `activePageIndex`"},
      {D, R"({"activePageIndex": 0})", "missing field `pages`"},
      {D, R"({"activePageIndex": -1, "pages": []})", "invalid value: integer `-1`, expected u64"},
      {D, R"({"activePageIndex": 1.0, "pages": []})", "invalid type: floating point `1.0`, expected u64"},
      {D, R"([0, "", []])", ""},
      {D, R"([0])", "invalid length 1, expected struct DeckState with 3 elements"},
      {D, R"([0, "", [], 1])", "invalid length 4, expected fewer elements in array"},
      {D, "null", "invalid type: null, expected struct DeckState"},
      {P, R"({"id": "a", "name": "n", "rows": -2, "cols": 1, "slots": []})", "invalid value: integer `-2`, expected u64"},
      {P, R"({"id": "a", "name": "n", "rows": 2, "cols": "4", "slots": []})", "invalid type: string \"4\", expected u64"},
      {P, R"({"id": "a", "name": "n", "rows": 2, "cols": 4})", "missing field `slots`"},
      {P, R"(["a", "n", 2, 4])", "invalid length 4, expected struct DeckPage with 5 elements"},
      {P, R"(["a", "n", 2, 4, [], 1])", "invalid length 6, expected fewer elements in array"},
      {S, slot, ""},
      {S, R"({"id": "s", "index": 0, "label": "l", "icon": "i", "target": "x"})", "missing field `actionType`"},
      {S, R"({"id": "s", "index": 0, "label": "l", "icon": "i", "iconSource": null, "actionType": "shell", "target": "x"})",
       "invalid type: null, expected string or map"},
      {S, R"({"id": "s", "index": 0, "label": "l", "icon": "i", "actionType": "run", "target": "x"})",
       "unknown variant `run`, expected one of `open_app`, `open_url`, `shell`, `codex_macro`, `hotkey`"},
      {S, R"({"id": "s", "index": 0, "label": "l", "icon": "i", "actionType": "hotkey", "target": "x", "matchApp": 3})",
       "invalid type: integer `3`, expected a string"},
      {S, R"(["s", 0, "l", "i", "app", "open_app", "x", null])", ""},
      {S, R"(["s", 0, "l", "i", "app", "open_app", "x"])", "invalid length 7, expected struct DeckSlot with 8 elements"},
      {S, R"(["s", 0, "l", "i", null, "open_app", "x", null])", "invalid type: null, expected string or map"},
      {S, "true", "invalid type: boolean `true`, expected struct DeckSlot"},
      {D, R"({"activePageIndex": 0, "pages": [{"id": "a", "name": "n", "rows": 1, "cols": 1, "slots": [{"id": "s"}]}]})",
       "missing field `index`"},
  });
  auto deck = read_ok<kv::DeckState>(R"({"activePageIndex": 5, "extra": 1, "pages": [{"id": "a", "name": "n", "rows": 0, "cols": 1, "slots": [], "x": 2}]})");
  EXPECT_EQ(deck.iconVersion, "");
  EXPECT_EQ(deck.activePageIndex, 5u);
  EXPECT_EQ(kv::json::to_json(deck), R"({"activePageIndex":5,"iconVersion":"","pages":[{"id":"a","name":"n","rows":0,"cols":1,"slots":[]}]})");
  auto s = read_ok<kv::DeckSlot>(slot);
  // A missing iconSource means "app", not "preset". An explicit null is an error, as the table
  // above shows, so omission and null are not interchangeable here.
  EXPECT_EQ(s.iconSource, kv::DeckIconSource::App);
  EXPECT_FALSE(s.matchApp.has_value());
  EXPECT_EQ(kv::json::to_json(s), R"({"id":"s","index":0,"label":"l","icon":"i","iconSource":"app","actionType":"open_app","target":"x"})");
  // A null matchApp reads as absent and is then not written, so the dump has no such member. The
  // unknown "y" disappears in the same way.
  s = read_ok<kv::DeckSlot>(R"({"id": "s", "index": 0, "label": "l", "icon": "i", "iconSource": {"preset": null}, "actionType": "hotkey", "target": "x", "matchApp": null, "y": 0})");
  EXPECT_EQ(s.iconSource, kv::DeckIconSource::Preset);
  EXPECT_EQ(kv::json::to_json(s), R"({"id":"s","index":0,"label":"l","icon":"i","iconSource":"preset","actionType":"hotkey","target":"x"})");
  s = read_ok<kv::DeckSlot>(R"(["s", 0, "l", "i", "preset", "open_app", "x", "x"])");
  EXPECT_EQ(s.matchApp, std::optional<std::string>("x"));
  deck = read_ok<kv::DeckState>(R"([0, "", []])");
  EXPECT_EQ(deck, kv::DeckState{});
}

// The relay of a device is optional in both forms: an array of three elements reads, and a fourth
// may be null. Once a relay is given, its three members are all required. When several members of
// a device are missing, the first in table order is named.
TEST(Records, PairedDevice) {
  auto P = &error_of<kv::PairedDevice>;
  auto L = &error_of<std::vector<kv::PairedDevice>>;
  run_record_cases({
      {P, R"({"pairId": "p", "deviceToken": "t", "deviceName": "n"})", ""},
      {P, R"({"pairId": "p", "deviceName": "n"})", "missing field `deviceToken`"},
      {P, R"({"deviceToken": "t"})", "missing field `pairId`"},
      {P, R"({"pairId": "p", "deviceToken": "t", "deviceName": null})", "invalid type: null, expected a string"},
      {P, R"({"pairId": "p", "deviceToken": "t", "deviceName": "n", "relay": {}})", "missing field `url`"},
      {P, R"({"pairId": "p", "deviceToken": "t", "deviceName": "n", "relay": {"url": "u", "token": "k"}})",
       "missing field `roomId`"},
      {P, R"({"pairId": "p", "deviceToken": "t", "deviceName": "n", "relay": "u"})",
       "invalid type: string \"u\", expected struct RelayBinding"},
      {P, R"({"pairId": "p", "deviceToken": "t", "deviceName": "n", "relay": ["u", "r"]})",
       "invalid length 2, expected struct RelayBinding with 3 elements"},
      {P, R"({"pairId": "p", "deviceToken": "t", "deviceName": "n", "relay": ["u", "r", "t", "x"]})",
       "invalid length 4, expected fewer elements in array"},
      {P, R"(["p", "t", "n"])", ""},
      {P, R"(["p", "t"])", "invalid length 2, expected struct PairedDevice with 4 elements"},
      {P, R"(["p", "t", "n", null, 1])", "invalid length 5, expected fewer elements in array"},
      {P, R"(7)", "invalid type: integer `7`, expected struct PairedDevice"},
      {L, "[]", ""},
      {L, "{}", "invalid type: map, expected a sequence"},
  });
  auto d = read_ok<kv::PairedDevice>(R"({"pairId": "p", "deviceToken": "t", "deviceName": "n", "relay": null})");
  EXPECT_FALSE(d.relay.has_value());
  EXPECT_EQ(kv::json::to_json(d), R"({"pairId":"p","deviceToken":"t","deviceName":"n"})");
  // Members may come in any order in the text. Writing puts them back into the fixed order, inside
  // the nested relay as well.
  d = read_ok<kv::PairedDevice>(
      R"({"relay": {"token": "k", "roomId": "r", "url": "u", "x": 1}, "pairId": "p", "deviceToken": "t", "deviceName": "n"})");
  EXPECT_EQ(kv::json::to_json(d),
            R"({"pairId":"p","deviceToken":"t","deviceName":"n","relay":{"url":"u","roomId":"r","token":"k"}})");
  // Two devices with the same pair id both stay, so the reader does not look for duplicates. The
  // second shows a relay in array form nested within a device in array form.
  auto two = read_ok<std::vector<kv::PairedDevice>>(R"([["p", "t", "n"], ["p", "t", "m", ["u", "r", "k"]]])");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].relay, std::optional<kv::RelayBinding>(kv::RelayBinding{"u", "r", "k"}));
}

// Every member of the layout has a default, so {} and a shortened array read; a shortened array
// fills the remaining members with their defaults. Too many elements are still an error. The snap
// value is an 8-bit integer, so 256 and -4 are out of range and 8.0 is of the wrong kind.
TEST(Records, LayoutConfig) {
  auto L = &error_of<kv::LayoutConfig>;
  run_record_cases({
      {L, "{}", ""},
      {L, R"({"snapDeg": 8})", ""},
      {L, R"({"snapDeg": 8.0})", "invalid type: floating point `8.0`, expected u8"},
      {L, R"({"snapDeg": 256})", "invalid value: integer `256`, expected u8"},
      {L, R"({"snapDeg": -4})", "invalid value: integer `-4`, expected u8"},
      {L, R"({"dwellMs": 0})", ""},
      {L, R"({"dwellMs": -1})", "invalid value: integer `-1`, expected u64"},
      {L, R"({"dwellMs": 850.5})", "invalid type: floating point `850.5`, expected u64"},
      {L, R"({"recenterMode": "Full"})", "unknown variant `Full`, expected `gravity` or `full`"},
      {L, R"({"recenterMode": null})", "invalid type: null, expected string or map"},
      {L, R"({"recenterMode": {}})", "invalid value: map, expected map with a single key"},
      {L, R"({"headGain": null})", "invalid type: null, expected f64"},
      {L, R"({"dwellEnabled": 0})", "invalid type: integer `0`, expected a boolean"},
      {L, R"([60.0, 30.0])", ""},
      {L, R"([60, 30, 20, -10, 12, 1, 4, false, 850, "gravity", false, 1])",
       "invalid length 12, expected fewer elements in array"},
      {L, R"("x")", "invalid type: string \"x\", expected struct LayoutConfig"},
  });
  EXPECT_EQ(read_ok<kv::LayoutConfig>("{}"), kv::default_layout_config());
  // Names from the older layout are treated as unknown members and ignored, so this text gives the
  // plain defaults.
  EXPECT_EQ(read_ok<kv::LayoutConfig>(R"({"leftYawDeg": -40, "topRailEnabled": false})"), kv::default_layout_config());
  auto l = read_ok<kv::LayoutConfig>(R"({"fovYawMaxDeg": 90, "recenterMode": {"full": null}})");
  EXPECT_EQ(l.fovYawMaxDeg, 90.0);
  EXPECT_EQ(l.recenterMode, kv::RecenterMode::Full);
  EXPECT_EQ(kv::json::to_json(l),
            R"({"fovYawMaxDeg":90.0,"fovPitchMaxDeg":30.0,"centerClearHalfYawDeg":20.0,"centerClearPitchMinDeg":-10.0,"centerClearPitchMaxDeg":12.0,"headGain":1.0,"snapDeg":4,"dwellEnabled":false,"dwellMs":850,"recenterMode":"full","centerClearBlank":false})");
  // Request text refuses a repeated key; the state document keeps the last value.
  EXPECT_EQ(error_of<kv::LayoutConfig>(R"({"snapDeg": 4, "headGain": 2, "snapDeg": 5})", kv::json::Mode::Request),
            "duplicate field `snapDeg`");
  EXPECT_EQ(read_ok<kv::LayoutConfig>(R"({"snapDeg": 4, "headGain": 2, "snapDeg": 5})").snapDeg, 5);
  l = read_ok<kv::LayoutConfig>(R"([100, 20])");
  EXPECT_EQ(l.fovYawMaxDeg, 100.0);
  EXPECT_EQ(l.fovPitchMaxDeg, 20.0);
  EXPECT_EQ(l.dwellMs, 850u);
}

TEST(Records, Screen) {
  auto S = &error_of<kv::Screen>;
  // Holds the seven members a screen must have. Anything added through the lambda comes after
  // them, so a key given again there overrides the base value once repeats are folded.
  const std::string base = R"("id": "s", "kind": "note", "yawDeg": 0, "pitchDeg": 0, "distanceM": 2, "widthM": 0.8, "heightM": 0.4)";
  // Puts the comma in only when there is something to add; a trailing comma would make the text
  // invalid JSON and the case would fail on syntax instead of on the field being tested.
  auto with = [&](const std::string& extra) { return "{" + base + (extra.empty() ? "" : ", " + extra) + "}"; };
  run_record_cases({
      {S, with(""), ""},
      {S, with(R"("slot": null)"), ""},
      {S, with(R"("slot": "Top_left")"),
       "unknown variant `Top_left`, expected one of `free`, `top_left`, `top_center`, `top_right`, `middle_left`, `middle_right`, `bottom`"},
      {S, R"({"id": "s", "yawDeg": 0, "pitchDeg": 0, "distanceM": 2, "widthM": 0.8, "heightM": 0.4})", "missing field `kind`"},
      {S, R"({"id": "s", "kind": null, "yawDeg": 0, "pitchDeg": 0, "distanceM": 2, "widthM": 0.8, "heightM": 0.4})",
       "invalid type: null, expected string or map"},
      {S, R"({"id": "s", "kind": "Note", "yawDeg": 0, "pitchDeg": 0, "distanceM": 2, "widthM": 0.8, "heightM": 0.4})",
       "unknown variant `Note`, expected one of `todo`, `codex`, `deck`, `status`, `note`, `custom`"},
      {S, with(R"("deckPageIndex": 2)"), ""},
      {S, with(R"("deckPageIndex": 2.0)"), "invalid type: floating point `2.0`, expected u64"},
      {S, with(R"("deckPageIndex": -1)"), "invalid value: integer `-1`, expected u64"},
      {S, with(R"("widgets": "cpu")"), "invalid type: string \"cpu\", expected a sequence"},
      {S, with(R"("widgets": ["gpu"])"), "unknown variant `gpu`, expected one of `cpu`, `mem`, `battery`, `net`"},
      {S, with(R"("widgets": [null])"), "invalid type: null, expected string or map"},
      {S, with(R"("title": 1)"), "invalid type: integer `1`, expected a string"},
      {S, with(R"("yawDeg": null)"), "invalid type: null, expected f64"},
      {S, R"(["s1", null, "note", null, 0, 0, 1.5, 0.5, 0.3])", ""},
      {S, R"(["s1", null, "note", null, 0, 0, 1.5, 0.5])", "invalid length 8, expected struct Screen with 13 elements"},
      {S, R"(["s1", null, "note", null, 0, 0, 1.5, 0.5, 0.3, null, null, null, null, 1])",
       "invalid length 14, expected fewer elements in array"},
      {S, "null", "invalid type: null, expected struct Screen"},
  });
  // "kind" and "yawDeg" are already in the base text, so this relies on the last value winning:
  // the kind becomes status and the yaw -32. A null slot reads as free, and repeated widgets are
  // kept as given, without removing duplicates.
  auto s = read_ok<kv::Screen>(with(R"("slot": null, "title": null, "widgets": ["cpu", "cpu"], "kind": {"status": null}, "yawDeg": -32)"));
  EXPECT_EQ(s.slot, kv::ScreenSlot::Free);
  EXPECT_EQ(s.kind, kv::ScreenKind::Status);
  EXPECT_EQ(s.widgets, (std::optional<std::vector<kv::ScreenWidget>>({kv::ScreenWidget::Cpu, kv::ScreenWidget::Cpu})));
  EXPECT_EQ(kv::json::to_json(s),
            R"({"id":"s","slot":"free","kind":"status","title":null,"yawDeg":-32.0,"pitchDeg":0.0,"distanceM":2.0,"widthM":0.8,"heightM":0.4,"deckPageIndex":null,"noteText":null,"customId":null,"widgets":["cpu","cpu"]})");
  s = read_ok<kv::Screen>(with(R"("widgets": [], "slot": {"bottom": null})"));
  EXPECT_EQ(s.slot, kv::ScreenSlot::Bottom);
  EXPECT_NE(kv::json::to_json(s).find("\"widgets\":[]"), std::string::npos);
  // Nine elements are the shortest array that reads, because heightM is the ninth member and the
  // last one required. The four after it are then absent.
  s = read_ok<kv::Screen>(R"(["s1", null, "note", null, 0, 0, 1.5, 0.5, 0.3])");
  EXPECT_EQ(s.id, "s1");
  EXPECT_EQ(s.kind, kv::ScreenKind::Note);
  EXPECT_EQ(s.slot, kv::ScreenSlot::Free);
  EXPECT_EQ(s.distanceM, 1.5);
  EXPECT_FALSE(s.title || s.deckPageIndex || s.noteText || s.customId || s.widgets);
}

// Minutes and counts are unsigned 32-bit values, so 4294967296, which is 2^32, is refused, while 0
// and 1000 read: the reader applies the type's range and no narrower one. Enumeration names must
// match exactly, with underscore and lower case.
TEST(Records, Pomodoro) {
  auto P = &error_of<kv::PomodoroState>;
  run_record_cases({
      {P, "{}", ""},
      {P, R"({"endsAtMs": null})", ""},
      {P, R"({"endsAtMs": 1.5e12})", "invalid type: floating point `1500000000000.0`, expected i64"},
      {P, R"({"status": "done"})", "unknown variant `done`, expected one of `idle`, `running`, `paused`"},
      {P, R"({"phase": "Focus"})", "unknown variant `Focus`, expected one of `focus`, `short_break`, `long_break`"},
      {P, R"({"phase": "short-break"})", "unknown variant `short-break`, expected one of `focus`, `short_break`, `long_break`"},
      {P, R"({"phase": {"long_break": 1}})", "invalid type: integer `1`, expected unit"},
      {P, R"({"phase": {}})", "invalid value: map, expected map with a single key"},
      {P, R"({"focusMins": -1})", "invalid value: integer `-1`, expected u32"},
      {P, R"({"focusMins": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {P, R"({"focusMins": 25.0})", "invalid type: floating point `25.0`, expected u32"},
      {P, R"({"focusMins": "25"})", "invalid type: string \"25\", expected u32"},
      {P, R"({"focusMins": 0, "cyclesBeforeLong": 1000})", ""},
      {P, R"({"label": null})", "invalid type: null, expected a string"},
      {P, R"({"label": ""})", ""},
      {P, "null", "invalid type: null, expected struct PomodoroState"},
      {P, "[50]", ""},
      {P, R"([25, 5, 15, 4, "", "focus", "idle", 1500, null, 0, 1, 0, 1])", "invalid length 13, expected fewer elements in array"},
  });
  const int64_t before = kv::now_ms();
  auto p = read_ok<kv::PomodoroState>(R"({"focusMins": 50, "x": 1})");
  EXPECT_EQ(p.focusMins, 50u);
  // Setting focusMins to 50 does not change remainingSecs, which keeps its own default of 1500, or
  // 25 times 60. Members are filled in independently, and nothing is recalculated while reading.
  EXPECT_EQ(p.remainingSecs, 1500u);
  EXPECT_GE(p.updatedAt, before);
  EXPECT_EQ(read_ok<kv::PomodoroState>(R"({"phase": {"long_break": null}})").phase, kv::PomodoroPhase::LongBreak);
  EXPECT_EQ(read_ok<kv::PomodoroState>("[50]").focusMins, 50u);
  EXPECT_EQ(kv::json::to_json(kv::default_pomodoro_state(1234)),
            R"({"focusMins":25,"shortBreakMins":5,"longBreakMins":15,"cyclesBeforeLong":4,"label":"深度专注","phase":"focus","status":"idle","remainingSecs":1500,"endsAtMs":null,"completedCycles":0,"cycleIndex":1,"updatedAt":1234})");
}

// Fields backed by an enumeration refuse unknown names, such as the status "stopped" of a
// countdown item. The clock style is a plain string, so "neon" reads and is kept; code that uses
// the style must be ready for unknown words.
TEST(Records, CountdownAndRetroClock) {
  auto C = &error_of<kv::CountdownConfig>;
  auto I = &error_of<kv::CountdownItem>;
  auto R = &error_of<kv::RetroClockConfig>;
  run_record_cases({
      {C, "{}", ""},
      {C, R"({"items": [{"id": "a"}]})", "missing field `title`"},
      {C, R"({"activeId": null})", "invalid type: null, expected a string"},
      {C, R"({"items": null})", "invalid type: null, expected a sequence"},
      {C, "7", "invalid type: integer `7`, expected struct CountdownConfig"},
      {I, R"({"id": "a", "title": "t", "mode": {"timer": null}})", ""},
      {I, R"({"id": "a", "title": "t", "mode": "Timer"})", "unknown variant `Timer`, expected `target` or `timer`"},
      {I, R"({"id": "a", "title": "t", "mode": "target", "status": "done"})", ""},
      {I, R"({"id": "a", "title": "t", "status": "stopped"})",
       "unknown variant `stopped`, expected one of `idle`, `running`, `paused`, `done`"},
      {I, R"({"id": "a", "title": "t", "durationSecs": -5})", "invalid value: integer `-5`, expected u64"},
      {I, R"({"id": "a", "title": "t", "durationSecs": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {I, R"({"id": "a", "title": "t", "durationSecs": 9e2})", "invalid type: floating point `900.0`, expected u64"},
      {I, R"(["a"])", "invalid length 1, expected struct CountdownItem with 8 elements"},
      {I, R"(["a", "t"])", ""},
      {I, R"(["a", "t", "timer", null, 1, 1, null, "idle", 1])", "invalid length 9, expected fewer elements in array"},
      {I, "null", "invalid type: null, expected struct CountdownItem"},
      {R, "{}", ""},
      {R, R"({"style": "neon"})", ""},
      {R, R"({"showSeconds": 1})", "invalid type: integer `1`, expected a boolean"},
      {R, R"({"hour24": null})", "invalid type: null, expected a boolean"},
      {R, R"(["flip", false, false, "tick", 1])", "invalid length 5, expected fewer elements in array"},
  });
  // The active id is not checked against the items, and leaving out "items" brings both default
  // entries. An empty list, in contrast, is kept as empty while the active id still takes its
  // default.
  auto c = read_ok<kv::CountdownConfig>(R"({"activeId": "nothing"})");
  EXPECT_EQ(c.activeId, "nothing");
  ASSERT_EQ(c.items.size(), 2u);
  EXPECT_EQ(c.items[1].id, "cd-quick");
  c = read_ok<kv::CountdownConfig>(R"({"items": []})");
  EXPECT_EQ(c.activeId, "cd-newyear");
  EXPECT_TRUE(c.items.empty());
  auto item = read_ok<kv::CountdownItem>(R"({"id": "a", "title": "t"})");
  // Only id and title are required in a countdown item. The rest becomes target mode, no target
  // time, zero durations and idle, and the two-element array below gives the same record.
  EXPECT_EQ(item, (kv::CountdownItem{"a", "t", kv::CountdownMode::Target, std::nullopt, 0, 0, std::nullopt,
                                     kv::CountdownStatus::Idle}));
  EXPECT_EQ(read_ok<kv::CountdownItem>(R"(["a", "t"])"), item);
  EXPECT_EQ(kv::json::to_json(item),
            R"({"id":"a","title":"t","mode":"target","targetAtMs":null,"durationSecs":0,"remainingSecs":0,"endsAtMs":null,"status":"idle"})");
  EXPECT_EQ(read_ok<kv::RetroClockConfig>(R"({"style": "neon"})").style, "neon");
  EXPECT_EQ(read_ok<kv::RetroClockConfig>("{}"), kv::default_retro_clock_config());
}

// A coordinate may be written as an integer: 31 reads as a double and comes back as 31.0. A string
// "31" is refused, so there is no conversion from text. The display settings' style is free text
// and an unknown word is kept.
TEST(Records, WeatherRecords) {
  auto C = &error_of<kv::City>;
  auto W = &error_of<kv::WeatherDisplayConfig>;
  run_record_cases({
      {C, R"({"name": "x", "latitude": 31, "longitude": 121, "timezone": "z"})", ""},
      {C, R"({"Name": "x", "latitude": 31, "longitude": 121, "timezone": "z"})", "missing field `name`"},
      {C, R"({"name": "x", "timezone": "z"})", "missing field `latitude`"},
      {C, R"({"name": null, "latitude": 31, "longitude": 121, "timezone": "z"})", "invalid type: null, expected a string"},
      {C, R"({"name": "x", "latitude": "31", "longitude": 121, "timezone": "z"})", "invalid type: string \"31\", expected f64"},
      {C, R"(["上海", null, null, 31.22222, 121.45806, "Asia/Shanghai"])", ""},
      {C, R"(["上海"])", "invalid length 1, expected struct City with 6 elements"},
      {C, R"(["上海", null, null, 31.22222, 121.45806, "Asia/Shanghai", 1])", "invalid length 7, expected fewer elements in array"},
      {C, "null", "invalid type: null, expected struct City"},
      {W, "{}", ""},
      {W, R"({"animate": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {W, R"({"style": null})", "invalid type: null, expected a string"},
      {W, R"({"previewCondition": null})", ""},
      {W, "true", "invalid type: boolean `true`, expected struct WeatherDisplayConfig"},
  });
  // The name is given twice. State reading takes the last one, "y", and the unknown "extra" is
  // gone when the record is written. The optional regional names are written as null when absent,
  // not left out.
  auto c = read_ok<kv::City>(R"({"name": "x", "name": "y", "latitude": 31, "longitude": 121, "timezone": "z", "extra": 1})");
  EXPECT_EQ(c.name, "y");
  EXPECT_EQ(kv::json::to_json(c), R"({"name":"y","admin1":null,"country":null,"latitude":31.0,"longitude":121.0,"timezone":"z"})");
  auto w = read_ok<kv::WeatherDisplayConfig>(R"({"animate": false, "style": "weird"})");
  EXPECT_EQ(kv::json::to_json(w), R"({"style":"weird","windowFrame":"casement","animate":false,"previewCondition":null})");
}

// Offsets are signed 32-bit minutes, so 3000000000 exceeds the limit of 2147483647, and 480.0 is
// refused for being a floating-point literal. In the array form the daylight-saving rule must be
// present, if only as null, since lonDeg comes after it and is required.
TEST(Records, WorldTime) {
  auto C = &error_of<kv::WorldCity>;
  auto W = &error_of<kv::WorldTimeConfig>;
  const std::string city = R"({"id": "x", "name": "n", "code": "C", "timezone": "z", "stdOffsetMins": -300, "lonDeg": 121})";
  run_record_cases({
      {C, city, ""},
      {C, R"({"id": "x", "name": "n", "code": "C", "timezone": "z", "stdOffsetMins": 480.0, "lonDeg": 1})",
       "invalid type: floating point `480.0`, expected i32"},
      {C, R"({"id": "x", "name": "n", "code": "C", "timezone": "z", "stdOffsetMins": 3000000000, "lonDeg": 1})",
       "invalid value: integer `3000000000`, expected i32"},
      {C, R"({"id": "x", "name": "n", "code": "C", "timezone": "z", "stdOffsetMins": 0})", "missing field `lonDeg`"},
      {C, R"(["tokyo", "东京", "TYO", "Asia/Tokyo", 540, null, 139.7])", ""},
      {C, R"(["tokyo", "东京", "TYO", "Asia/Tokyo", 540])", "invalid length 5, expected struct WorldCity with 7 elements"},
      {C, R"(["tokyo", "东京", "TYO", "Asia/Tokyo", 540, null, 139.7, 1])", "invalid length 8, expected fewer elements in array"},
      {W, "{}", ""},
      {W, R"({"cities": null})", "invalid type: null, expected a sequence"},
      {W, R"({"cities": [{"id": "x"}]})", "missing field `name`"},
      {W, "1", "invalid type: integer `1`, expected struct WorldTimeConfig"},
  });
  auto c = read_ok<kv::WorldCity>(city);
  EXPECT_EQ(kv::json::to_json(c),
            R"({"id":"x","name":"n","code":"C","timezone":"z","stdOffsetMins":-300,"dstRule":null,"lonDeg":121.0})");
  // Leaving "cities" out gives the four default cities, while an empty list further down stays
  // empty. The rule name "mars" is accepted too: the reader treats the rule as free text.
  auto w = read_ok<kv::WorldTimeConfig>(R"({"hour24": false})");
  EXPECT_EQ(w.cities, kv::default_world_time_config().cities);
  EXPECT_EQ(w.style, "cards");
  EXPECT_FALSE(w.hour24);
  w = read_ok<kv::WorldTimeConfig>(R"({"cities": []})");
  EXPECT_TRUE(w.cities.empty());
  EXPECT_EQ(kv::json::to_json(w), R"({"cities":[],"style":"cards","hour24":true,"showSeconds":false})");
  EXPECT_EQ(read_ok<kv::WorldCity>(R"({"id": "x", "name": "n", "code": "C", "timezone": "z", "stdOffsetMins": 0, "dstRule": "mars", "lonDeg": 0})").dstRule,
            std::optional<std::string>("mars"));
  const auto& d = kv::default_world_time_config();
  ASSERT_EQ(d.cities.size(), 4u);
  EXPECT_EQ(d.cities[3], kv::make_world_city("new-york", "纽约", "NYC", "America/New_York", -300, "us", -74.0));
  EXPECT_EQ(d.cities[1], kv::make_world_city("tokyo", "东京", "TYO", "Asia/Tokyo", 540, std::nullopt, 139.7));
}

// The rotation time spans the full unsigned 32-bit range: 4294967295 reads and the next number
// does not. Source names, mode and speed are strings without a fixed list. A custom feed needs
// both name and address, in either form.
TEST(Records, NewsAndStocks) {
  auto N = &error_of<kv::NewsConfig>;
  run_record_cases({
      {N, "{}", ""},
      {N, R"({"rotateSecs": 8.0})", "invalid type: floating point `8.0`, expected u32"},
      {N, R"({"rotateSecs": -1})", "invalid value: integer `-1`, expected u32"},
      {N, R"({"rotateSecs": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {N, R"({"rotateSecs": 4294967295})", ""},
      {N, R"({"customFeeds": [{"name": "n"}]})", "missing field `url`"},
      {N, R"({"customFeeds": [["n"]]})", "invalid length 1, expected struct CustomNewsFeed with 2 elements"},
      {N, R"({"customFeeds": [["n", "u", "x"]]})", "invalid length 3, expected fewer elements in array"},
      {N, R"({"customFeeds": ["n"]})", "invalid type: string \"n\", expected struct CustomNewsFeed"},
      {N, R"({"sources": ["hn", 1]})", "invalid type: integer `1`, expected a string"},
      {N, R"({"mode": null})", "invalid type: null, expected a string"},
      {N, R"([["hn"], [], "marquee", "normal", 8, 20, 1])", "invalid length 7, expected fewer elements in array"},
      {N, "null", "invalid type: null, expected struct NewsConfig"},
  });
  auto n = read_ok<kv::NewsConfig>(R"({"mode": "carousel", "sources": ["aihot", "nope"]})");
  EXPECT_EQ(kv::json::to_json(n),
            R"({"sources":["aihot","nope"],"customFeeds":[],"mode":"carousel","speed":"normal","rotateSecs":8,"maxItems":20})");
  // A one-element array sets the sources; the other members take their defaults, which the item
  // limit of 20 confirms.
  EXPECT_EQ(read_ok<kv::NewsConfig>(R"([["hn"]])").sources, std::vector<std::string>{"hn"});
  EXPECT_EQ(read_ok<kv::NewsConfig>(R"([["hn"]])").maxItems, 20u);
  // Request text refuses a repeated key; the state document keeps the last value.
  EXPECT_EQ(error_of<kv::NewsConfig>(R"({"mode": "marquee", "mode": "carousel"})", kv::json::Mode::Request),
            "duplicate field `mode`");
  EXPECT_EQ(read_ok<kv::NewsConfig>(R"({"mode": "marquee", "mode": "carousel"})").mode, "carousel");
}

// The trigger time is an integer even for zero, so 0.0 is refused, while a negative value is
// allowed. Eleven elements make up the full array form, and a twelfth is an error.
TEST(Records, OverheadConfig) {
  auto O = &error_of<kv::OverheadConfig>;
  run_record_cases({
      {O, "{}", ""},
      {O, R"({"beamTriggerAt": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {O, R"({"beamTriggerAt": 0.0})", "invalid type: floating point `0.0`, expected i64"},
      {O, R"({"beamTriggerAt": null})", "invalid type: null, expected i64"},
      {O, R"({"beamTriggerAt": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {O, R"({"beamTriggerAt": -5})", ""},
      {O, R"({"ufo": null})", "invalid type: null, expected a boolean"},
      {O, R"([true, 22, true, "normal", true, true, true, true, "auto", "cow", 0])", ""},
      {O, R"([true, 22, true, "normal", true, true, true, true, "auto", "cow", 0, 1])",
       "invalid length 12, expected fewer elements in array"},
  });
  auto o = read_ok<kv::OverheadConfig>(R"({"ufo": false, "minPitchDeg": 30, "meteorDensity": "storm", "beamTriggerAt": -5})");
  EXPECT_EQ(kv::json::to_json(o),
            R"({"enabled":true,"minPitchDeg":30.0,"meteors":true,"meteorDensity":"storm","constellations":true,"constellationLines":true,"constellationLabels":true,"ufo":false,"ufoBeamMode":"auto","ufoAbductTarget":"cow","beamTriggerAt":-5})");
  EXPECT_EQ(read_ok<kv::OverheadConfig>(R"([true, 22, true, "normal", true, true, true, true, "auto", "cow", 0])"),
            kv::default_overhead_config());
  EXPECT_EQ(error_of<kv::OverheadConfig>(R"({"ufo": true, "ufo": false})", kv::json::Mode::Request), "duplicate field `ufo`");
}

TEST(Records, LegacyForm) {
  auto S = &error_of<kv::LegacyState>;
  auto L = &error_of<kv::LegacyLayout>;
  const std::string deck = R"({"activePageIndex": 0, "pages": []})";
  run_record_cases({
      {S, R"({"todos": [], "deck": )" + deck + R"(, "devices": []})", ""},
      {S, R"({"todos": [], "deck": )" + deck + R"(, "devices": [], "layout": null})",
       "invalid type: null, expected struct LegacyLayout"},
      {S, R"({"todos": null, "deck": )" + deck + R"(, "devices": []})", "invalid type: null, expected a sequence"},
      {S, R"({"todos": [], "deck": )" + deck + R"(, "devices": null})", "invalid type: null, expected a sequence"},
      {S, R"({"todos": [], "deck": )" + deck + R"(})", "missing field `devices`"},
      {S, R"([[], )" + deck + R"(, {}])", "invalid length 3, expected struct LegacyState with 4 elements"},
      {S, R"([[], )" + deck + R"(, {}, [], 1])", "invalid length 5, expected fewer elements in array"},
      {S, R"([[], )" + deck + R"(, {}, []])", ""},
      {S, R"("old")", "invalid type: string \"old\", expected struct LegacyState"},
      {L, R"({"dwellMs": -1})", "invalid value: integer `-1`, expected u64"},
      {L, R"({"dwellMs": 850.0})", "invalid type: floating point `850.0`, expected u64"},
      {L, R"({"leftYawDeg": null})", "invalid type: null, expected f64"},
      {L, R"([1, 2, 3, 4, true, 5, false, 6, "full", 1])", "invalid length 10, expected fewer elements in array"},
  });
  // Two angles are given and the rest of the older layout comes from its defaults. The state read
  // below has no layout at all and gets the default one, including the enabled top rail.
  auto l = read_ok<kv::LegacyLayout>(R"({"leftYawDeg": -40, "rightYawDeg": 30})");
  EXPECT_EQ(l.leftYawDeg, -40.0);
  EXPECT_EQ(l.rightYawDeg, 30.0);
  EXPECT_EQ(l.deckPitchDeg, -16.0);
  EXPECT_EQ(l.dwellMs, 850u);
  auto st = read_ok<kv::LegacyState>(R"({"todos": [], "deck": )" + deck + R"(, "devices": []})");
  EXPECT_EQ(st.layout.topRailPitchDeg, 16.0);
  EXPECT_TRUE(st.layout.topRailEnabled);
}

// ---- the repair rules at load ----------------------------------------------------------------------------

struct Loaded {
  kv::Result<kv::LoadedState> result;
  bool rewritten;
  oj file;
};

// Writes the document as "state.json", loads it, and tells whether the file was rewritten.
Loaded load_doc(const TempDir& tmp, const std::string& text) {
  const fs::path file = tmp / "state.json";
  // The order matters: write, age, take the identity, load, take it again. Ageing after the first
  // identity would make every load look like a rewrite.
  write_text(file, text);
  age_file(file);
  const FileId before = file_id(file);
  auto r = kv::load_state(tmp.path());
  const FileId after = file_id(file);
  // The third argument turns exceptions off. If the file does not hold JSON, the result is a
  // discarded value, so a test of a refused file can still look at the load's error.
  oj parsed = oj::parse(after.bytes, nullptr, false);
  return Loaded{std::move(r), !(before == after), parsed};
}

TEST(Repair, Rules) {
  // One damaged or unusual document: the edit, whether the file must be rewritten, and checks on
  // the loaded state and on the file.
  struct Case {
    std::string name;
    std::function<void(oj&)> edit;
    bool rewritten;
    std::function<void(const kv::PersistentState&, const oj& file)> check;
  };
  // The table shows the limits at load. A horizontal field of view of 20 or 170 stays, whereas 10
  // and 170.5 go back to 60; a vertical one of 7.5 or 61 goes back to 30. A value outside is
  // replaced by the default and not moved to the nearest limit.
  const std::vector<Case> cases = {
      {"fovYawMaxDeg 10 becomes 60", [](oj& d) { d["layout"]["fovYawMaxDeg"] = 10.0; }, true,
       [](const kv::PersistentState& s, const oj& f) {
         EXPECT_EQ(s.layout.fovYawMaxDeg, 60.0);
         EXPECT_EQ(f["layout"]["fovYawMaxDeg"].get<double>(), 60.0);
       }},
      {"fovYawMaxDeg 170 stays", [](oj& d) { d["layout"]["fovYawMaxDeg"] = 170.0; }, false,
       [](const kv::PersistentState& s, const oj&) { EXPECT_EQ(s.layout.fovYawMaxDeg, 170.0); }},
      {"fovYawMaxDeg 20 stays", [](oj& d) { d["layout"]["fovYawMaxDeg"] = 20.0; }, true,  // the screens move inside
       [](const kv::PersistentState& s, const oj&) { EXPECT_EQ(s.layout.fovYawMaxDeg, 20.0); }},
      {"fovYawMaxDeg 170.5 becomes 60", [](oj& d) { d["layout"]["fovYawMaxDeg"] = 170.5; }, true,
       [](const kv::PersistentState& s, const oj&) { EXPECT_EQ(s.layout.fovYawMaxDeg, 60.0); }},
      {"fovPitchMaxDeg 61 becomes 30", [](oj& d) { d["layout"]["fovPitchMaxDeg"] = 61.0; }, true,
       [](const kv::PersistentState& s, const oj&) { EXPECT_EQ(s.layout.fovPitchMaxDeg, 30.0); }},
      {"fovPitchMaxDeg 7.5 becomes 30", [](oj& d) { d["layout"]["fovPitchMaxDeg"] = 7.5; }, true,
       [](const kv::PersistentState& s, const oj&) { EXPECT_EQ(s.layout.fovPitchMaxDeg, 30.0); }},
      {"fovPitchMaxDeg missing is written back",
       [](oj& d) { d["layout"].erase("fovPitchMaxDeg"); }, true,
       [](const kv::PersistentState& s, const oj& f) {
         // The member was missing, so the state is the same as with the default written out. The
         // file is still rewritten so that the member appears in it.
         EXPECT_EQ(s.layout.fovPitchMaxDeg, 30.0);
         EXPECT_EQ(f["layout"]["fovPitchMaxDeg"].get<double>(), 30.0);
       }},
      {"pitch limit 20 reset by a screen in the zone",
       [](oj& d) {
         // With a limit of 20 there are 10 degrees between the bottom of the centre zone at -10
         // and the edge of the view. A screen of this size needs about 11.4, so it would not fit
         // below. Setting the limit back to 30 first makes the place at -16 available.
         d["layout"]["fovPitchMaxDeg"] = 20.0;
         d["screens"] = oj::array({screen_json(-40, 0, "note", "a"), screen_json(0, 0, "note", "b")});
       },
       true,
       [](const kv::PersistentState& s, const oj&) {
         EXPECT_EQ(s.layout.fovPitchMaxDeg, 30.0);
         ASSERT_EQ(s.screens.size(), 2u);
         EXPECT_EQ(s.screens[1].pitchDeg, -16.0);  // moved below, with the limit of 30
         EXPECT_EQ(s.screens[1].yawDeg, 0.0);
       }},
      {"pitch limit 20 kept when no screen is in the zone",
       [](oj& d) {
         d["layout"]["fovPitchMaxDeg"] = 20.0;
         // At yaw -40 and 40 with a half width of about 11.3 degrees, the inner edges lie near
         // 28.7, outside the zone's 20. Nothing needs to move, so the narrow limit is kept and the
         // file is not touched.
         d["screens"] = oj::array({screen_json(-40, 0, "note", "a"), screen_json(40, 5, "note", "b")});
       },
       false, [](const kv::PersistentState& s, const oj&) { EXPECT_EQ(s.layout.fovPitchMaxDeg, 20.0); }},
      {"pitch limit 20 kept without screens",
       [](oj& d) {
         d["layout"]["fovPitchMaxDeg"] = 20.0;
         d["screens"] = oj::array();
       },
       false, [](const kv::PersistentState& s, const oj&) { EXPECT_EQ(s.layout.fovPitchMaxDeg, 20.0); }},
      {"pitch limit 20 kept when the zone is empty",
       [](oj& d) {
         d["layout"]["fovPitchMaxDeg"] = 20.0;
         // A half width of 0 leaves the zone without area. The screen at 0/0 is then not inside
         // it, so neither the screen nor the limit changes.
         d["layout"]["centerClearHalfYawDeg"] = 0.0;
         d["screens"] = oj::array({screen_json(0, 0)});
       },
       false, [](const kv::PersistentState& s, const oj&) { EXPECT_EQ(s.layout.fovPitchMaxDeg, 20.0); }},
      {"thirty screens become 24",
       [](oj& d) {
         d["screens"] = oj::array();
         // All thirty screens are well clear of the zone, so their number is the only thing to
         // repair. The first 24 stay, s0 to s23, and the rest are dropped from both state and
         // file.
         for (int i = 0; i < 30; ++i) d["screens"].push_back(screen_json(-40, 0, "note", ("s" + std::to_string(i)).c_str()));
       },
       true,
       [](const kv::PersistentState& s, const oj& f) {
         ASSERT_EQ(s.screens.size(), 24u);
         EXPECT_EQ(s.screens[23].id, "s23");
         EXPECT_EQ(f["screens"].size(), 24u);
       }},
      {"status widgets filled",
       [](oj& d) { d["screens"] = oj::array({screen_json(-40, 0, "status")}); }, true,
       [](const kv::PersistentState& s, const oj& f) {
         // The null widget list of a status screen is replaced by the full list and saved. The
         // next case shows that an empty list is respected as a choice.
         EXPECT_EQ(s.screens[0].widgets, std::optional<std::vector<kv::ScreenWidget>>(kv::all_screen_widgets()));
         EXPECT_EQ(f["screens"][0]["widgets"], oj::parse(R"(["cpu","mem","battery","net"])"));
       }},
      {"empty status widgets kept",
       [](oj& d) {
         oj s = screen_json(-40, 0, "status");
         s["widgets"] = oj::array();
         d["screens"] = oj::array({s});
       },
       false,
       [](const kv::PersistentState& s, const oj&) {
         EXPECT_EQ(s.screens[0].widgets, std::optional<std::vector<kv::ScreenWidget>>(std::vector<kv::ScreenWidget>{}));
       }},
      {"deck page index 5 with two pages becomes 1",
       [](oj& d) {
         oj s = screen_json(-40, 0, "deck");
         s["deckPageIndex"] = 5;
         d["screens"] = oj::array({s});
       },
       true,
       [](const kv::PersistentState& s, const oj& f) {
         // Two pages allow the indexes 0 and 1, so 5 is lowered to the last page and not reset to
         // the first.
         EXPECT_EQ(s.screens[0].deckPageIndex, std::optional<uint64_t>(1));
         EXPECT_EQ(f["screens"][0]["deckPageIndex"], 1);
       }},
      {"deck screen without page index gets 0",
       [](oj& d) { d["screens"] = oj::array({screen_json(-40, 0, "deck")}); }, true,
       [](const kv::PersistentState& s, const oj&) { EXPECT_EQ(s.screens[0].deckPageIndex, std::optional<uint64_t>(0)); }},
      {"deck without pages gives 0",
       [](oj& d) {
         oj s = screen_json(-40, 0, "deck");
         s["deckPageIndex"] = 3;
         d["screens"] = oj::array({s});
         // Without pages there is no last page to lower the index to. The page count must be
         // tested for zero, because 0 - 1 in unsigned arithmetic would wrap to a huge index; the
         // expected result is 0.
         d["deck"]["pages"] = oj::array();
       },
       true,
       [](const kv::PersistentState& s, const oj&) { EXPECT_EQ(s.screens[0].deckPageIndex, std::optional<uint64_t>(0)); }},
      {"page index of other kinds untouched",
       [](oj& d) {
         oj s = screen_json(-40, 0, "note");
         // The index is out of range for the two pages, but this screen is a note. The rule
         // applies to deck screens only, so the 9 stays and nothing is written.
         s["deckPageIndex"] = 9;
         d["screens"] = oj::array({s});
       },
       false,
       [](const kv::PersistentState& s, const oj&) { EXPECT_EQ(s.screens[0].deckPageIndex, std::optional<uint64_t>(9)); }},
      {"missing slot written back as free",
       [](oj& d) { d["screens"][1].erase("slot"); }, true,
       [](const kv::PersistentState& s, const oj& f) {
         EXPECT_EQ(s.screens[1].slot, kv::ScreenSlot::Free);
         EXPECT_EQ(f["screens"][1]["slot"], "free");
       }},
      {"null slot written back as free",
       [](oj& d) { d["screens"][2]["slot"] = nullptr; }, true,
       [](const kv::PersistentState&, const oj& f) { EXPECT_EQ(f["screens"][2]["slot"], "free"); }},
      {"screen in the array form is rewritten",
       [](oj& d) { d["screens"] = oj::parse(R"([["s1", "free", "note", null, -40, 0, 2.0, 0.8, 0.4]])"); }, true,
       [](const kv::PersistentState&, const oj& f) { EXPECT_TRUE(f["screens"][0].is_object()); }},
      {"screen in the zone is moved out",
       [](oj& d) { d["screens"] = oj::array({screen_json(10, 5)}); }, true,
       [](const kv::PersistentState& s, const oj&) {
         // The screen keeps its yaw and is moved to whichever free side is nearest: above at 18 is
         // 13 degrees away, below at -16 is 21 away, and to the right at 32 is 22 away.
         EXPECT_EQ(s.screens[0].yawDeg, 10.0);
         EXPECT_EQ(s.screens[0].pitchDeg, 18.0);
       }},
      {"unknown members alone do not rewrite",
       [](oj& d) {
         // Extra names at the top level, in the layout and in a to-do do not count as a reason to
         // save. They stay in the file until something else causes a write.
         d["theme"] = "dark";
         d["layout"]["leftYawDeg"] = 1;
         d["todos"][0]["extra"] = oj::array({1});
       },
       false, [](const kv::PersistentState&, const oj&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, so a file or backup from one case cannot affect the next.
    TempDir tmp;
    oj doc = default_doc();
    c.edit(doc);
    Loaded l = load_doc(tmp, doc.dump(2));
    ASSERT_TRUE(l.result.ok()) << l.result.error().full();
    EXPECT_EQ(l.rewritten, c.rewritten);
    c.check(l.result->state, l.file);
    // The file now holds exactly the loaded state whenever it was rewritten.
    if (l.rewritten) {
      EXPECT_EQ(read_text(tmp / "state.json"), state_text(l.result->state));
    }
    // And the next start changes nothing.
    age_file(tmp / "state.json");
    // Repair has to settle in a single pass. If a repaired file were repaired again at the next
    // start, the program would rewrite it each time; the same check also covers the files that
    // were left alone.
    const FileId id = file_id(tmp / "state.json");
    auto again = kv::load_state(tmp.path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(file_id(tmp / "state.json"), id);
    EXPECT_EQ(again->state, l.result->state);
    EXPECT_FALSE(has_tmp_file(tmp.path()));
  }
}

TEST(Repair, ClampDeckPageIndices) {
  kv::DeckState deck;
  deck.pages.resize(3);
  std::vector<kv::Screen> screens = {make_screen(0, 0, 2, 0.8, 0.4, kv::ScreenKind::Deck),
                                     make_screen(0, 0, 2, 0.8, 0.4, kv::ScreenKind::Deck),
                                     make_screen(0, 0, 2, 0.8, 0.4, kv::ScreenKind::Custom)};
  screens[0].deckPageIndex = 2;
  // The largest unsigned value guards against arithmetic on the index: adding 1 to it would wrap
  // to 0 and make it look valid. With three pages it must become 2, while the custom screen's 7 is
  // not looked at.
  screens[1].deckPageIndex = std::numeric_limits<uint64_t>::max();
  screens[2].deckPageIndex = 7;
  kv::clamp_deck_page_indices(screens, deck);
  EXPECT_EQ(screens[0].deckPageIndex, std::optional<uint64_t>(2));
  EXPECT_EQ(screens[1].deckPageIndex, std::optional<uint64_t>(2));
  EXPECT_EQ(screens[2].deckPageIndex, std::optional<uint64_t>(7));
}

// ---- tolerated input -------------------------------------------------------------------------------------

TEST(Tolerated, UnknownMembersAreDroppedAtTheNextSave) {
  TempDir tmp;
  oj doc = default_doc();
  doc["theme"] = "dark";
  doc["deck"]["pages"][0]["slots"][0]["extra"] = {{"a", 1}};
  doc["worldTime"]["cities"][0]["population"] = 24;
  doc["overhead"]["sun"] = true;
  Loaded l = load_doc(tmp, doc.dump(2));
  ASSERT_TRUE(l.result.ok()) << l.result.error().full();
  // Loading leaves the unknown members on disk; the explicit save below is what drops them.
  // Afterwards the file equals the default text exactly, so no trace of them is left at any depth.
  EXPECT_FALSE(l.rewritten);
  ASSERT_TRUE(kv::save_state(l.result->path, l.result->state).ok());
  const std::string text = read_text(tmp / "state.json");
  for (const char* gone : {"\"theme\"", "\"extra\"", "\"population\"", "\"sun\""})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  EXPECT_EQ(text, default_text());
}

TEST(Tolerated, RepeatedLayoutTakesItsLastValue) {
  TempDir tmp;
  std::string text = default_text();
  const std::string tail = "\n}\n";
  ASSERT_EQ(text.substr(text.size() - tail.size()), tail);
  // Cuts off the closing brace so that a second "layout" can be appended as text. A JSON object in
  // memory cannot hold the same key twice, so the document has to be put together by hand.
  text.erase(text.size() - tail.size());
  text += ",\n  \"layout\": {\"fovYawMaxDeg\": 100, \"snapDeg\": 6}\n}\n";
  Loaded l = load_doc(tmp, text);
  ASSERT_TRUE(l.result.ok()) << l.result.error().full();
  EXPECT_EQ(l.result->state.layout.fovYawMaxDeg, 100.0);
  EXPECT_EQ(l.result->state.layout.snapDeg, 6);
  // The second layout lacks "fovPitchMaxDeg", so the file is rewritten, with "layout" in its place.
  EXPECT_TRUE(l.rewritten);
  std::vector<std::string> keys;
  for (const auto& [k, v] : l.file.items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 15u);
  // The repeated member keeps the position of its first appearance, third in the list, but takes
  // its value from the last. The two objects are not merged: what the second one lacks comes from
  // the defaults.
  EXPECT_EQ(keys[2], "layout");
  EXPECT_EQ(l.file["layout"]["fovYawMaxDeg"].get<double>(), 100.0);
}

TEST(Tolerated, EnumerationsAsOneMemberObjects) {
  TempDir tmp;
  oj doc = default_doc();
  // The double braces build an object with one member whose value is null, the long spelling of an
  // enumeration. Six different enumerations are given this way in one document.
  doc["layout"]["recenterMode"] = {{"full", nullptr}};
  doc["todos"][0]["priority"] = {{"p3", nullptr}};
  doc["screens"][0]["kind"] = {{"note", nullptr}};
  doc["screens"][0]["slot"] = {{"top_left", nullptr}};
  doc["pomodoro"]["phase"] = {{"long_break", nullptr}};
  doc["deck"]["pages"][0]["slots"][0]["actionType"] = {{"shell", nullptr}};
  Loaded l = load_doc(tmp, doc.dump(2));
  ASSERT_TRUE(l.result.ok()) << l.result.error().full();
  const auto& st = l.result->state;
  EXPECT_EQ(st.layout.recenterMode, kv::RecenterMode::Full);
  EXPECT_EQ(st.todos[0].priority, kv::TodoPriority::P3);
  EXPECT_EQ(st.screens[0].kind, kv::ScreenKind::Note);
  EXPECT_EQ(st.screens[0].slot, kv::ScreenSlot::TopLeft);
  EXPECT_EQ(st.pomodoro.phase, kv::PomodoroPhase::LongBreak);
  EXPECT_EQ(st.deck.pages[0].slots[0].actionType, kv::DeckActionType::Shell);
  // Saving turns the long spelling into plain names. The test saves explicitly so that this holds
  // whether or not the load itself wrote the file.
  ASSERT_TRUE(kv::save_state(l.result->path, st).ok());
  oj back = oj::parse(read_text(tmp / "state.json"));
  EXPECT_EQ(back["layout"]["recenterMode"], "full");
  EXPECT_EQ(back["todos"][0]["priority"], "p3");
  EXPECT_EQ(back["screens"][0]["slot"], "top_left");
}

// ---- load failures ----------------------------------------------------------------------------------------

TEST(LoadFailure, UnreadableFilesAreLeftAsTheyAre) {
  struct Case {
    std::string name;
    std::string text;
    std::string cause;  // "" when only the main message is checked
  };
  // Returns the default document as text after one edit, so that each row differs from a readable
  // file in one respect.
  auto edited = [](const std::function<void(oj&)>& f) {
    oj d = default_doc();
    f(d);
    return d.dump(2);
  };
  std::string out_of_range = default_text();
  const auto at = out_of_range.find("\"headGain\": 1.0,");
  ASSERT_NE(at, std::string::npos);
  // Replaces the fifteen characters up to the comma, which stays in place. The number is patched
  // in as text because 1e999 is beyond the largest double, about 1.8e308, and so cannot be set as
  // a value in the document.
  out_of_range.replace(at, 15, "\"headGain\": 1e999");
  const std::vector<Case> cases = {
      {"empty file", "", ""},
      {"whitespace only", " \n", ""},
      {"byte-order mark", "\xEF\xBB\xBF" + default_text(), ""},
      {"trailing text", default_text() + "x", ""},
      {"two documents", default_text() + "{}", ""},
      {"not JSON", "state", ""},
      {"cut short", default_text().substr(0, 500), ""},
      {"missing devices", edited([](oj& d) { d.erase("devices"); }), "missing field `devices`"},
      {"weatherCity null", edited([](oj& d) { d["weatherCity"] = nullptr; }), "invalid type: null, expected struct City"},
      {"integer field given 8.0", edited([](oj& d) { d["layout"]["snapDeg"] = 8.0; }),
       "invalid type: floating point `8.0`, expected u8"},
      {"wrong enumeration name", edited([](oj& d) { d["layout"]["recenterMode"] = "Full"; }),
       "unknown variant `Full`, expected `gravity` or `full`"},
      {"wrong priority", edited([](oj& d) { d["todos"][2]["priority"] = "P1"; }),
       "unknown variant `P1`, expected one of `p1`, `p2`, `p3`"},
      {"todos spelled Todos", edited([](oj& d) { d["Todos"] = d["todos"]; d.erase("todos"); }), "missing field `todos`"},
      {"null screens", edited([](oj& d) { d["screens"] = nullptr; }), "invalid type: null, expected a sequence"},
      {"headGain null", edited([](oj& d) { d["layout"]["headGain"] = nullptr; }), "invalid type: null, expected f64"},
      {"number out of range", out_of_range, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp / "state.json";
    write_text(file, c.text);
    age_file(file);
    const FileId before = file_id(file);
    auto r = kv::load_state(tmp.path());
    ASSERT_FALSE(r.ok());
    // The main message names the file, and the reason hangs below it as the cause. The two are
    // checked apart, because full() joins them with ": " and callers may show only one.
    EXPECT_EQ(r.error().message, "无法读取 " + file.string());
    ASSERT_TRUE(r.error().cause != nullptr);
    EXPECT_FALSE(r.error().cause->message.empty());
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().cause->message, c.cause);
    }
    EXPECT_EQ(r.error().full(), r.error().message + ": " + r.error().cause->full());
    // A file that cannot be read is neither replaced by defaults nor renamed. The user's data
    // stays as it was, and no backup or temporary file appears beside it.
    EXPECT_EQ(file_id(file), before);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});
  }
}

TEST(LoadFailure, ReadErrorAfterTheFileWasOpened) {
  // Reading the process's own memory from offset 0 opens fine and then fails with EIO.
  TempDir tmp;
  fs::create_symlink("/proc/self/mem", tmp / "state.json");
  auto r = kv::load_state(tmp.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "无法读取 " + (tmp / "state.json").string());
  ASSERT_TRUE(r.error().cause != nullptr);
  EXPECT_EQ(r.error().cause->message, "Input/output error (os error 5)");
  // The link itself must still be there: a failed read must not end in a default state being saved
  // over it.
  EXPECT_TRUE(fs::is_symlink(tmp / "state.json"));
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});
}

// ---- migration of the older form -------------------------------------------------------------------------

oj legacy_doc() {
  // Takes to-dos and deck from the shared default state, so tests can compare the migrated parts
  // with fixed_default(). Having no "screens" member is what sets this older document apart. Its
  // angles are chosen so that fitting leaves the resulting screens where they are.
  oj d = default_doc();
  oj old;
  old["todos"] = d["todos"];
  old["deck"] = d["deck"];
  old["layout"] = {{"centerClearHalfYawDeg", 20.0}, {"leftYawDeg", -40.0}, {"rightYawDeg", 36.0},
                   {"deckPitchDeg", -18.0},         {"topRailEnabled", true}, {"topRailPitchDeg", 20.0},
                   {"dwellEnabled", true},          {"dwellMs", 1200},        {"recenterMode", "full"}};
  old["devices"] = oj::array({{{"pairId", "p"}, {"deviceToken", "tok"}, {"deviceName", "眼镜"},
                               {"relay", {{"url", "wss://r"}, {"roomId", "room"}, {"token", "k"}}}}});
  return old;
}

TEST(Migration, OlderDocumentIsMigrated) {
  TempDir tmp;
  const oj old = legacy_doc();
  const std::string old_text = old.dump(2);
  const int64_t before = kv::now_ms();
  Loaded l = load_doc(tmp, old_text);
  ASSERT_TRUE(l.result.ok()) << l.result.error().full();
  EXPECT_TRUE(l.rewritten);
  const auto& st = l.result->state;
  const kv::PersistentState& def = fixed_default();
  EXPECT_EQ(st.todos, def.todos);
  // Compares the to-dos as text too, so their order, timestamps and number formats come through
  // unchanged.
  EXPECT_EQ(kv::json::to_json(st.todos), old["todos"].dump());
  EXPECT_EQ(st.deck, def.deck);
  ASSERT_EQ(st.devices.size(), 1u);
  EXPECT_EQ(st.devices[0].relay, std::optional<kv::RelayBinding>(kv::RelayBinding{"wss://r", "room", "k"}));

  // The older layout's angles do not go into the new layout; they become positions of screens. The
  // dwell settings and the recentring mode carry over, and so does the zone's half width, which
  // here equals the default of 20.
  kv::LayoutConfig want = kv::default_layout_config();
  want.dwellEnabled = true;
  want.dwellMs = 1200;
  want.recenterMode = kv::RecenterMode::Full;
  EXPECT_EQ(st.layout, want);

  ASSERT_EQ(st.screens.size(), 4u);
  EXPECT_EQ(st.screens[0].id, "scr-todo");
  // The left and right angles place the first two screens, the deck pitch the third and the rail
  // pitch the fourth. All four positions lie clear of the centre zone and inside the field of
  // view, so the fitting step keeps the numbers.
  EXPECT_EQ(st.screens[0].yawDeg, -40.0);
  EXPECT_EQ(st.screens[1].yawDeg, 36.0);
  EXPECT_EQ(st.screens[2].pitchDeg, -18.0);
  EXPECT_EQ(st.screens[2].deckPageIndex, std::optional<uint64_t>(0));
  EXPECT_EQ(st.screens[3].pitchDeg, 20.0);
  EXPECT_EQ(st.screens[3].widgets, std::optional<std::vector<kv::ScreenWidget>>(kv::all_screen_widgets()));

  EXPECT_TRUE(st.hiddenCustom.empty());
  EXPECT_EQ(st.weatherCity, kv::default_weather_city());
  EXPECT_EQ(st.stockCodes, kv::default_stock_codes());
  EXPECT_GE(st.pomodoro.updatedAt, before);
  EXPECT_GE(st.countdown.updatedAt, before);
  EXPECT_EQ(st.newsConfig, kv::default_news_config());
  EXPECT_EQ(st.worldTime, kv::default_world_time_config());
  EXPECT_EQ(st.overhead, kv::default_overhead_config());

  // The file holds the current form; the older text is kept once beside it.
  EXPECT_EQ(read_text(tmp / "state.json"), state_text(st));
  // The backup holds the original bytes, not a re-serialized version, so anything the migration
  // drops can still be found there.
  EXPECT_EQ(read_text(tmp / "state.json.legacy"), old_text);
  EXPECT_EQ(mode_of(tmp / "state.json.legacy"), 0600u);
  EXPECT_EQ(mode_of(tmp / "state.json"), 0600u);
  EXPECT_FALSE(has_tmp_file(tmp.path()));

  // The next start reads the current form and changes nothing.
  age_file(tmp / "state.json");
  const FileId id = file_id(tmp / "state.json");
  auto again = kv::load_state(tmp.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(file_id(tmp / "state.json"), id);
}

TEST(Migration, EveryMigrationKeepsTheTextItReplaces) {
  TempDir tmp;
  const int64_t t = 1798723501000;  // 2026-12-31 13:25:01 UTC
  // Writes a document, migrates it at the given time and checks that the file now holds the new
  // form. The backups are left alone between calls, so their names build up as over several
  // starts.
  auto migrate = [&](const std::string& text, int64_t now) {
    write_text(tmp / "state.json", text);
    auto r = kv::load_state(tmp.path(), now);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(read_text(tmp / "state.json"), state_text(r->state));
  };
  const std::string first = legacy_doc().dump(2);
  oj doc = legacy_doc();
  doc["todos"] = oj::array();
  const std::string second = doc.dump();
  doc["devices"] = oj::array();
  const std::string third = doc.dump();
  doc["deck"]["pages"] = oj::array();
  const std::string fourth = doc.dump(1);

  migrate(first, t);
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"state.json", "state.json.legacy"}));
  // The same text again needs no second copy.
  migrate(first, t + 5000);
  // Other text goes beside the first copy under the time of its migration; a name already
  // taken gets a counter; nothing older is overwritten.
  migrate(second, t);
  // 999 ms later is still the same second, so the stamp is equal to the one before and this copy
  // gets "-2". The fourth text, at the same time again, gets "-3".
  migrate(third, t + 999);
  migrate(fourth, t);
  // Text that a stamped copy already holds is not kept again either.
  migrate(second, t + 60000);
  EXPECT_EQ(names_in(tmp.path()),
            (std::set<std::string>{"state.json", "state.json.legacy", "state.json.legacy-20261231T132501Z",
                                   "state.json.legacy-20261231T132501Z-2", "state.json.legacy-20261231T132501Z-3"}));
  EXPECT_EQ(read_text(tmp / "state.json.legacy"), first);
  EXPECT_EQ(read_text(tmp / "state.json.legacy-20261231T132501Z"), second);
  EXPECT_EQ(read_text(tmp / "state.json.legacy-20261231T132501Z-2"), third);
  EXPECT_EQ(read_text(tmp / "state.json.legacy-20261231T132501Z-3"), fourth);
  EXPECT_EQ(mode_of(tmp / "state.json.legacy-20261231T132501Z-3"), 0600u);
  EXPECT_FALSE(has_tmp_file(tmp.path()));
}

TEST(Migration, TakenStampedNameGetsACounter) {
  TempDir tmp;
  // The plain backup name is already used by other text, so the migration moves on to a stamped
  // name. With the time 0 that name is known in advance, and a folder sits on it. The counter must
  // then start at 2, for a folder as well as for a file.
  write_text(tmp / "state.json.legacy", "older");
  // The stamped name is taken, by a folder here.
  fs::create_directory(tmp / "state.json.legacy-19700101T000000Z");
  const std::string text = legacy_doc().dump();
  write_text(tmp / "state.json", text);
  auto r = kv::load_state(tmp.path(), 0);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(read_text(tmp / "state.json.legacy-19700101T000000Z-2"), text);
}

TEST(Migration, UtcStamps) {
  // Milliseconds are cut to whole seconds downwards and not towards zero: 999 belongs to second 0,
  // but -1 belongs to the second before the epoch. The other cases cover a leap day and the last
  // millisecond of a year.
  struct Case {
    int64_t ms;
    const char* stamp;
  } cases[] = {
      {0, "19700101T000000Z"},
      {999, "19700101T000000Z"},
      {-1, "19691231T235959Z"},
      {951868799000, "20000229T235959Z"},
      {1798723501000, "20261231T132501Z"},
      {1798761599999, "20261231T235959Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::utc_stamp(c.ms), c.stamp) << c.ms;
}

TEST(Migration, CentreZoneHalfWidth) {
  struct Case {
    double old_value;
    double migrated;
  };
  // The sign is dropped first and the result is then held to at most 170, so -400 becomes 170 and
  // not 0. Values within the range pass through unchanged.
  const Case cases[] = {{-25.0, 25.0}, {400.0, 170.0}, {-400.0, 170.0}, {0.0, 0.0}, {12.5, 12.5}, {170.0, 170.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_value);
    TempDir tmp;
    oj old = legacy_doc();
    old["layout"]["centerClearHalfYawDeg"] = c.old_value;
    Loaded l = load_doc(tmp, old.dump());
    ASSERT_TRUE(l.result.ok()) << l.result.error().full();
    EXPECT_EQ(l.result->state.layout.centerClearHalfYawDeg, c.migrated);
  }
  kv::LegacyState legacy;
  // JSON cannot express NaN or infinity, so these cases skip the file and call the migration
  // function directly. Values that are not finite become 0; for negative infinity this differs
  // from a merely large number, which would become 170.
  legacy.layout.centerClearHalfYawDeg = std::nan("");
  EXPECT_EQ(kv::migrate_legacy_state(legacy).layout.centerClearHalfYawDeg, 0.0);
  legacy.layout.centerClearHalfYawDeg = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(kv::migrate_legacy_state(legacy).layout.centerClearHalfYawDeg, 0.0);
}

TEST(Migration, DefaultLayoutAndShapes) {
  struct Case {
    std::string name;
    std::string text;
    size_t screens;
  };
  oj no_layout = legacy_doc();
  no_layout.erase("layout");
  oj no_rail = legacy_doc();
  no_rail["layout"]["topRailEnabled"] = false;
  oj as_array = oj::array({legacy_doc()["todos"], legacy_doc()["deck"], legacy_doc()["layout"], legacy_doc()["devices"]});
  const std::vector<Case> cases = {
      {"without layout", no_layout.dump(), 4},
      {"without the top rail", no_rail.dump(), 3},
      {"array form", as_array.dump(), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Loaded l = load_doc(tmp, c.text);
    ASSERT_TRUE(l.result.ok()) << l.result.error().full();
    ASSERT_EQ(l.result->state.screens.size(), c.screens);
    // Without the top rail the status screen is not made, so the deck screen is the last of three.
    EXPECT_EQ(l.result->state.screens.back().id, c.screens == 4 ? "scr-status" : "scr-deck");
    EXPECT_EQ(l.result->state.layout.fovYawMaxDeg, 60.0);
    EXPECT_EQ(l.result->state.layout.fovPitchMaxDeg, 30.0);
  }
  // Without a layout, the screens are those of the first start.
  TempDir tmp;
  Loaded l = load_doc(tmp, no_layout.dump());
  ASSERT_TRUE(l.result.ok());
  EXPECT_EQ(l.result->state.screens, kv::default_persistent_state(kJune2025).screens);
}

TEST(Migration, ScreensAreFittedAndDeckScreenClamped) {
  TempDir tmp;
  oj old = legacy_doc();
  old["layout"]["leftYawDeg"] = -10.0;  // inside the centre zone
  old["layout"]["rightYawDeg"] = 300.0;  // outside the field of view
  old["deck"]["pages"] = oj::array();
  Loaded l = load_doc(tmp, old.dump());
  ASSERT_TRUE(l.result.ok()) << l.result.error().full();
  const auto& s = l.result->state.screens;
  ASSERT_EQ(s.size(), 4u);
  // Builds the expected result from the same size and the same fitting function. The half height
  // is atan(0.315 / 2.15), about 8.3 degrees, so the place below the zone is -10 - 8.3, rounded
  // outward to -19. That is nearer than the 32 degrees it would take to clear the left side.
  kv::Screen todo = make_screen(-10.0, 0.0, 2.15, 0.88, 0.63, kv::ScreenKind::Todo, "scr-todo");
  kv::fit_screen_to_layout(todo, kv::default_layout_config());
  EXPECT_EQ(s[0], todo);
  EXPECT_EQ(s[0].yawDeg, -10.0);  // moved below the zone, the nearest free place
  EXPECT_EQ(s[0].pitchDeg, -19.0);
  // The tiny allowance covers rounding in the trigonometric functions. The requested yaw of 300
  // must end with the screen's outer edge within the 60-degree limit.
  EXPECT_LE(s[1].yawDeg, 60.0 - kv::half_width_deg(0.88, 2.15) + 1e-9);
  EXPECT_EQ(s[2].deckPageIndex, std::optional<uint64_t>(0));
}

TEST(Migration, UnreadableOlderDocuments) {
  struct Case {
    std::string name;
    std::string text;
    std::string cause;
  };
  oj no_devices = legacy_doc();
  no_devices.erase("devices");
  oj bad_layout = legacy_doc();
  bad_layout["layout"]["dwellMs"] = -1;
  // These texts are valid JSON but have no "screens" member, so they are judged as older
  // documents. Their errors therefore name the older record types and come under the migration
  // message, not the reading one.
  const std::vector<Case> cases = {
      {"string", R"("state")", "invalid type: string \"state\", expected struct LegacyState"},
      {"number", "42", "invalid type: integer `42`, expected struct LegacyState"},
      {"null", "null", "invalid type: null, expected struct LegacyState"},
      {"true", "true", "invalid type: boolean `true`, expected struct LegacyState"},
      {"empty object", "{}", "missing field `todos`"},
      {"no devices", no_devices.dump(), "missing field `devices`"},
      {"three elements", "[[], {\"activePageIndex\": 0, \"pages\": []}, {}]",
       "invalid length 3, expected struct LegacyState with 4 elements"},
      {"bad dwell time", bad_layout.dump(), "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp / "state.json";
    write_text(file, c.text);
    age_file(file);
    const FileId before = file_id(file);
    auto r = kv::load_state(tmp.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "无法迁移 " + file.string());
    ASSERT_TRUE(r.error().cause != nullptr);
    EXPECT_EQ(r.error().cause->message, c.cause);
    // Nothing may be written before the older document has been read completely: the file keeps
    // its identity and there is no backup yet.
    EXPECT_EQ(file_id(file), before);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});
  }
}

TEST(Migration, FailedSaveLeavesTheOlderFile) {
  TempDir tmp;
  const std::string text = legacy_doc().dump();
  const fs::path file = tmp / "state.json";
  write_text(file, text);
  {
    // The block ends the guard before the checks below. With renames failing, the migrated state
    // cannot be stored, so the older text has to stay in place for the next attempt.
    FailRenames guard;
    EXPECT_FALSE(kv::load_state(tmp.path()).ok());
  }
  EXPECT_EQ(read_text(file), text);
  EXPECT_FALSE(has_tmp_file(tmp.path()));
}

// ---- saving ----------------------------------------------------------------------------------------------

TEST(Save, FailedRenameLeavesTheOldFile) {
  TempDir tmp;
  auto loaded = kv::load_state(tmp.path());
  ASSERT_TRUE(loaded.ok());
  const std::string old_text = read_text(loaded->path);
  kv::PersistentState changed = loaded->state;
  changed.todos.clear();
  {
    // The guard covers just this one save. It has to be gone before the second save further down,
    // which shows that a failure leaves nothing behind that would block a later success.
    FailRenames guard;
    auto s = kv::save_state(loaded->path, changed);
    ASSERT_FALSE(s.ok());
    EXPECT_FALSE(s.error().full().empty());
  }
  EXPECT_EQ(read_text(loaded->path), old_text);
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});
  // Once renames work again, the change is saved.
  ASSERT_TRUE(kv::save_state(loaded->path, changed).ok());
  EXPECT_EQ(read_text(loaded->path), state_text(changed));
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});
}

TEST(Save, SaveIntoAMissingFolderFails) {
  TempDir tmp;
  // Saving the state does not create folders; load_state does that beforehand. The preferences
  // differ here: their save creates the missing parents.
  auto s = kv::save_state(tmp / "missing" / "state.json", kv::default_persistent_state(kJune2025));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().full().find("os error"), std::string::npos);
}

TEST(Save, NonFiniteDoubleIsRefused) {
  const double bad_values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
  for (double bad : bad_values) {
    // Four places in different records are tried with each of the three values, twelve cases in
    // all, because the refusal has to reach nested records and not just the screens.
    for (int where = 0; where < 4; ++where) {
      SCOPED_TRACE(where);
      TempDir tmp;
      auto loaded = kv::load_state(tmp.path());
      ASSERT_TRUE(loaded.ok());
      const std::string old_text = read_text(loaded->path);
      kv::PersistentState st = loaded->state;
      switch (where) {
        case 0: st.screens[0].yawDeg = bad; break;
        case 1: st.layout.headGain = bad; break;
        case 2: st.weatherCity.latitude = bad; break;
        case 3: st.overhead.minPitchDeg = bad; break;
      }
      auto s = kv::save_state(loaded->path, st);
      // JSON has no notation for NaN or infinity. The save must fail before it replaces the file,
      // since writing null there would produce a state that cannot be loaded again: null is
      // refused for a double.
      EXPECT_FALSE(s.ok());
      EXPECT_FALSE(kv::serialize_state(st).ok());
      EXPECT_EQ(read_text(loaded->path), old_text);
      EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});
    }
  }
}

TEST(Save, SerializedFormEndsWithOneLineFeed) {
  auto text = kv::serialize_state(kv::default_persistent_state(kJune2025));
  ASSERT_TRUE(text.ok());
  ASSERT_GE(text->size(), 2u);
  EXPECT_EQ(text->back(), '\n');
  // The character before the final line feed must not be another one, so the text ends with
  // exactly one. The checks below rule out carriage returns and tabs, which leaves spaces for
  // indentation.
  EXPECT_NE((*text)[text->size() - 2], '\n');
  EXPECT_EQ(text->front(), '{');
  EXPECT_EQ(text->find('\r'), std::string::npos);
  EXPECT_EQ(text->find('\t'), std::string::npos);
}

// ---- whole-file replacement and reading ---------------------------------------------------------------

TEST(Files, AtomicReplace) {
  TempDir tmp;
  const fs::path f = tmp / "f.json";
  ASSERT_TRUE(kv::platform::atomic_replace(f, "one").ok());
  EXPECT_EQ(read_text(f), "one");
  EXPECT_EQ(mode_of(f), 0600u);
  std::string big(100000, 'x');
  // Two distinct bytes sit on either side of offset 8192 in otherwise uniform content. If a write
  // done in pieces lost or repeated a byte at such a boundary, the comparison would show it; with
  // x alone only the length would.
  big[8191] = 'y';
  big[8192] = 'z';
  ASSERT_TRUE(kv::platform::atomic_replace(f, big).ok());
  EXPECT_EQ(read_text(f), big);
  ASSERT_TRUE(kv::platform::atomic_replace(f, "").ok());
  EXPECT_EQ(read_text(f), "");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"f.json"});

  kv::platform::ReplaceOptions none;
  // With no attempts allowed, the function gives up before it creates a temporary file. This
  // reaches the "too many" error without having to fill the folder with colliding names.
  none.max_attempts = 0;
  auto s = kv::platform::atomic_replace(f, "two", none);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "too many temporary files exist");

  // A folder in place of the file: the rename fails and nothing is left behind.
  fs::create_directory(tmp / "dir");
  write_text(tmp / "dir" / "inner", "keep");
  // The system refuses to rename a file over a folder. The temporary file already exists by then,
  // so the name check below confirms that it was removed.
  EXPECT_FALSE(kv::platform::atomic_replace(tmp / "dir", "x").ok());
  EXPECT_EQ(read_text(tmp / "dir" / "inner"), "keep");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"dir", "f.json"}));

  // A missing folder is an error of the system.
  auto missing = kv::platform::atomic_replace(tmp / "no" / "f", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos) << missing.error().message;

  kv::platform::ReplaceOptions prefixed;
  prefixed.rename_error_prefix = "rename: ";
  // Lives until the end of the test, so whatever should succeed has to come before it. The prefix
  // goes in front of the rename error so that callers can tell that step apart.
  FailRenames guard;
  auto failed = kv::platform::atomic_replace(f, "three", prefixed);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("rename: ", 0), 0u);
  EXPECT_EQ(read_text(f), "");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"dir", "f.json"}));
}

TEST(Files, ReadFileAndCreateDirs) {
  TempDir tmp;
  auto missing = kv::platform::read_file(tmp / "none");
  EXPECT_EQ(missing.status, kv::platform::ReadStatus::NotFound);
  write_text(tmp / "f", std::string(20000, 'a'));
  auto ok = kv::platform::read_file(tmp / "f");
  EXPECT_EQ(ok.status, kv::platform::ReadStatus::Ok);
  EXPECT_EQ(ok.bytes, std::string(20000, 'a'));
  // The limit of 100 bytes is below the file's 20000. The result is a failure with no bytes, not
  // the first 100: a shortened document could otherwise be taken for a complete one.
  auto capped = kv::platform::read_file(tmp / "f", 100);
  EXPECT_EQ(capped.status, kv::platform::ReadStatus::Failed);
  EXPECT_TRUE(capped.bytes.empty());
  auto folder = kv::platform::read_file(tmp.path());
  EXPECT_EQ(folder.status, kv::platform::ReadStatus::Failed);
  EXPECT_FALSE(folder.error.empty());
  write_text(tmp / "empty", "");
  // An empty file is read successfully and gives no bytes, so callers must look at the status to
  // tell it from a missing file.
  auto empty = kv::platform::read_file(tmp / "empty");
  EXPECT_EQ(empty.status, kv::platform::ReadStatus::Ok);
  EXPECT_TRUE(empty.bytes.empty());

  ASSERT_TRUE(kv::platform::create_dirs(tmp / "x" / "y" / "z").ok());
  EXPECT_TRUE(fs::is_directory(tmp / "x" / "y" / "z"));
  EXPECT_EQ(mode_of(tmp / "x"), 0700u);
  EXPECT_TRUE(kv::platform::create_dirs(tmp / "x" / "y").ok());  // already there
  // Joining with an empty last part leaves a trailing slash on the path. Creating the folders must
  // cope with that and with folders that are already there.
  EXPECT_TRUE(kv::platform::create_dirs(tmp / "x" / "y" / "w" / "").ok());
  EXPECT_TRUE(fs::is_directory(tmp / "x" / "y" / "w"));
  EXPECT_FALSE(kv::platform::create_dirs(tmp / "f").ok());         // a file of that name
  EXPECT_FALSE(kv::platform::create_dirs(tmp / "f" / "sub").ok());  // a file on the way
  EXPECT_EQ(kv::platform::os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Files, RoamingFolder) {
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/srv/conf");
    EXPECT_EQ(kv::platform::roaming_app_data(), std::optional<fs::path>("/srv/conf"));
  }
  {
    // An empty variable counts as unset, so the folder falls back to .config below the home
    // directory. HOME is set here as well, so that the result does not depend on who runs the
    // test.
    EnvVar xdg("XDG_CONFIG_HOME", "");
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(kv::platform::roaming_app_data(), std::optional<fs::path>("/home/u/.config"));
  }
}

// ---- fitting -----------------------------------------------------------------------------------------------

TEST(Fitting, DefaultLayoutTable) {
  const double nan = std::nan("");
  // A screen before fitting and the five numbers expected after it: yaw, pitch, distance, width
  // and height.
  struct Case {
    std::string name;
    kv::Screen in;
    double yaw, pitch, d, w, h;
  };
  // The default zone spans yaw -20 to 20 and pitch -10 to 12. A free place is the zone's edge plus
  // half the screen, rounded outward to whole degrees: -10 - 5.71 gives -16 below, 12 + 5.71 gives
  // 18 above, 20 + 11.31 gives 32 at the sides. The nearest place inside the field of view is
  // taken; from 0/0 that is below.
  const std::vector<Case> cases = {
      {"straight ahead moves below", make_screen(0, 0), 0.0, -16.0, 2.0, 0.8, 0.4},
      {"yaw 10 pitch 5 moves above", make_screen(10, 5), 10.0, 18.0, 2.0, 0.8, 0.4},
      {"yaw 25 moves right", make_screen(25, 0), 32.0, 0.0, 2.0, 0.8, 0.4},
      {"yaw 30 moves right", make_screen(30, 0), 32.0, 0.0, 2.0, 0.8, 0.4},
      {"yaw -25 moves left", make_screen(-25, 0), -32.0, 0.0, 2.0, 0.8, 0.4},
      {"pitch 16 overlaps and moves above", make_screen(0, 16), 0.0, 18.0, 2.0, 0.8, 0.4},
      {"left of the zone stays", make_screen(-32, 0), -32.0, 0.0, 2.0, 0.8, 0.4},
      {"below the zone stays", make_screen(0, -16), 0.0, -16.0, 2.0, 0.8, 0.4},
      {"far outside is clamped", make_screen(100, 50), 60.0 - std::atan(0.2) * kv::kRadToDeg,
       30.0 - std::atan(0.1) * kv::kRadToDeg, 2.0, 0.8, 0.4},
      {"yaw not a number", make_screen(nan, 0), 0.0, -16.0, 2.0, 0.8, 0.4},
      {"pitch not a number", make_screen(-40, nan), -40.0, 0.0, 2.0, 0.8, 0.4},
      {"sizes not finite", make_screen(-40, 0, nan, std::numeric_limits<double>::infinity(), nan), -40.0, 0.0, 2.0,
       0.8, 0.4},
      {"too far and too large", make_screen(0, 0, 10, 5, 5), -35.0, 0.0, 4.0, 2.0, 1.5},
      {"too near and too small", make_screen(-40, 0, 0.1, 0.01, 0.01), -40.0, 0.0, 0.8, 0.2, 0.1},
      {"fits no free place and shrinks", make_screen(0, 0, 2.0, 2.0, 1.5), -40.0, 0.0, 2.0, 1.455, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::Screen s = c.in;
    kv::fit_screen_to_layout(s, kv::default_layout_config());
    // The "far outside" expectations are computed here with arctangents, so a few units in the
    // last place are allowed. The test after this one checks the whole-degree results exactly.
    EXPECT_DOUBLE_EQ(s.yawDeg, c.yaw);
    EXPECT_DOUBLE_EQ(s.pitchDeg, c.pitch);
    EXPECT_DOUBLE_EQ(s.distanceM, c.d);
    EXPECT_DOUBLE_EQ(s.widthM, c.w);
    EXPECT_DOUBLE_EQ(s.heightM, c.h);
    EXPECT_EQ(s.id, c.in.id);
    EXPECT_EQ(s.kind, c.in.kind);
  }
}

TEST(Fitting, RoundedPlacesAreExact) {
  // The whole-degree places are exact values, not merely close ones.
  kv::Screen s = make_screen(0, 0);
  kv::fit_screen_to_layout(s, kv::default_layout_config());
  EXPECT_EQ(s.pitchDeg, -16.0);
  s = make_screen(25, 0);
  kv::fit_screen_to_layout(s, kv::default_layout_config());
  EXPECT_EQ(s.yawDeg, 32.0);
  // Two metres wide at two metres' distance has a half width of about 26.6 degrees and fits on no
  // side. The side band from 20 to 60 degrees has its middle at 40, and 2 * 2.0 * tan(20°) =
  // 1.4559 is cut down to whole millimetres, 1.455. The height already fits and stays.
  s = make_screen(0, 0, 2.0, 2.0, 1.5);
  kv::fit_screen_to_layout(s, kv::default_layout_config());
  EXPECT_EQ(s.yawDeg, -40.0);
  EXPECT_EQ(s.widthM, 1.455);
  EXPECT_EQ(s.heightM, 1.5);
}

TEST(Fitting, OtherLayouts) {
  kv::LayoutConfig wide = kv::default_layout_config();
  wide.fovYawMaxDeg = 120.0;
  kv::Screen s = make_screen(-32, 0);
  kv::fit_screen_to_layout(s, wide);
  EXPECT_EQ(s, make_screen(-32, 0));
  // At this width the screen needs a yaw of about 46 degrees to clear the zone, and its outer edge
  // then reaches about 71. The limit of 120 leaves room for that, so it is moved and keeps its
  // width; under the default limit of 60 there would be no such room.
  s = make_screen(-32, 0, 2.0, 1.9, 0.4);
  kv::fit_screen_to_layout(s, wide);
  EXPECT_EQ(s.widthM, 1.9);

  // Three ways to leave the zone without area: no width, lower edge equal to the upper one, and
  // lower edge above it. A screen straight ahead must then stay put, while the limits on distance,
  // size and field of view still apply.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    kv::LayoutConfig no_zone = kv::default_layout_config();
    if (which == 0) no_zone.centerClearHalfYawDeg = 0.0;
    if (which == 1) no_zone.centerClearPitchMinDeg = 12.0;
    if (which == 2) no_zone.centerClearPitchMinDeg = 20.0;
    s = make_screen(0, 0);
    kv::fit_screen_to_layout(s, no_zone);
    EXPECT_EQ(s, make_screen(0, 0));
    s = make_screen(100, 0, 9.0, 3.0, 0.4);
    kv::fit_screen_to_layout(s, no_zone);
    EXPECT_EQ(s.distanceM, 4.0);
    EXPECT_EQ(s.widthM, 2.0);
    // Distance 9 is lowered to 4 and width 3 to 2. The half width is then atan(1 / 4), about 14.04
    // degrees, so the yaw of 100 ends near 45.96.
    EXPECT_DOUBLE_EQ(s.yawDeg, 60.0 - kv::half_width_deg(2.0, 4.0));
  }

  // A narrow vertical limit scales both sides by one factor.
  kv::LayoutConfig low = kv::default_layout_config();
  low.fovPitchMaxDeg = 8.0;
  s = make_screen(-40, 0, 0.8, 0.8, 0.4);
  kv::clamp_screen_to_fov(s, low.fovYawMaxDeg, low.fovPitchMaxDeg);
  // The tallest screen that fits: 2 * 0.8 * tan(8°) is about 0.225 m. The height shrinks from 0.4
  // to that, and the width by the same factor from 0.8 to about 0.45, so the proportions are kept.
  // No room is left for a tilt, hence the pitch of 0.
  const double allowed_h = 2.0 * 0.8 * std::tan(8.0 * kv::kDegToRad);
  EXPECT_DOUBLE_EQ(s.heightM, allowed_h);
  EXPECT_DOUBLE_EQ(s.widthM, 0.8 * allowed_h / 0.4);
  EXPECT_DOUBLE_EQ(s.pitchDeg, 0.0);

  // Out-of-range layout values are bounded the same way.
  kv::LayoutConfig odd = kv::default_layout_config();
  odd.fovYawMaxDeg = std::nan("");
  odd.fovPitchMaxDeg = 500.0;
  // A value that is not a number takes its default, here 60 for the yaw limit, while a finite one
  // beyond the range is pulled to the nearest end, here 500 to 60 for the pitch limit. This is
  // unlike the repair at load, which resets such a limit to its default.
  const kv::FovBounds b = kv::fov_bounds(odd);
  EXPECT_EQ(b.L, 60.0);
  EXPECT_EQ(b.M, 60.0);
  EXPECT_EQ(b.O, 20.0);
  EXPECT_EQ(b.B, -10.0);
  EXPECT_EQ(b.T, 12.0);
  odd.centerClearHalfYawDeg = 500.0;
  odd.centerClearPitchMinDeg = -90.0;
  odd.centerClearPitchMaxDeg = std::nan("");
  const kv::FovBounds b2 = kv::fov_bounds(odd);
  EXPECT_EQ(b2.O, 170.0);
  EXPECT_EQ(b2.B, -60.0);
  EXPECT_EQ(b2.T, 12.0);
  odd.centerClearPitchMinDeg = 30.0;
  odd.centerClearPitchMaxDeg = 20.0;
  // The upper edge may not lie below the lower one, so it is raised from 20 to 30. The same
  // happens to the default of 12 that stands in for NaN in the next check.
  EXPECT_EQ(kv::fov_bounds(odd).T, 30.0);
  odd.centerClearPitchMaxDeg = std::nan("");
  EXPECT_EQ(kv::fov_bounds(odd).T, 30.0);
}

TEST(Fitting, MoveOutOfZoneReportsWhetherItMoved) {
  const kv::FovBounds b = kv::fov_bounds(kv::default_layout_config());
  kv::Screen s = make_screen(0, 0);
  EXPECT_TRUE(kv::move_screen_out_of_clear_zone(s, b));
  EXPECT_EQ(s.pitchDeg, -16.0);
  kv::Screen big = make_screen(0, 0, 2.0, 2.0, 1.5);
  // False means that no free place was found, and the screen must then be unchanged in every
  // field. fit_screen_to_layout depends on this, since for such a screen it still has the
  // shrinking step to do.
  EXPECT_FALSE(kv::move_screen_out_of_clear_zone(big, b));
  EXPECT_EQ(big, make_screen(0, 0, 2.0, 2.0, 1.5));
}

TEST(Fitting, FittingAFittedScreenChangesNothing) {
  // The fixed seed keeps the sequence of random numbers the same on each run. The order in which
  // the arguments of make_screen are evaluated is up to the compiler, so the resulting screens may
  // differ between builds; the property has to hold for all of them.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> angle(-200.0, 200.0), size(0.0, 6.0), dist(0.0, 6.0);
  std::vector<kv::LayoutConfig> layouts(5, kv::default_layout_config());
  // In this layout the view spans 20 degrees to each side and 8 up and down, which lies wholly
  // inside the default zone, so no screen can find a free place. The other layouts have a wide
  // view, a tall zone and fractional zone edges.
  layouts[1].fovYawMaxDeg = 20.0;
  layouts[1].fovPitchMaxDeg = 8.0;
  layouts[2].fovYawMaxDeg = 170.0;
  layouts[2].fovPitchMaxDeg = 60.0;
  layouts[2].centerClearHalfYawDeg = 60.0;
  layouts[3].centerClearHalfYawDeg = 35.5;
  layouts[3].centerClearPitchMinDeg = -25.0;
  layouts[3].centerClearPitchMaxDeg = 25.0;
  layouts[4].fovYawMaxDeg = 45.0;
  layouts[4].centerClearPitchMinDeg = -3.3;
  layouts[4].centerClearPitchMaxDeg = 4.7;
  for (const auto& layout : layouts) {
    for (int i = 0; i < 3000; ++i) {
      kv::Screen s = make_screen(angle(rng), angle(rng) / 2, dist(rng), size(rng), size(rng));
      // A third of the screens start at a whole-degree yaw, the kind of value the fitting itself
      // produces. Purely random numbers would hardly ever hit these borderline positions.
      if (i % 3 == 0) s.yawDeg = std::round(s.yawDeg);
      kv::fit_screen_to_layout(s, layout);
      kv::Screen again = s;
      kv::fit_screen_to_layout(again, layout);
      const double a[5] = {s.yawDeg, s.pitchDeg, s.distanceM, s.widthM, s.heightM};
      const double b[5] = {again.yawDeg, again.pitchDeg, again.distanceM, again.widthM, again.heightM};
      // Compares bits, not values. The == operator treats 0.0 and -0.0 as equal, but the two are
      // written differently in the file, so a sign that flipped on each load would cause endless
      // rewrites.
      ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "yaw " << s.yawDeg << " pitch " << s.pitchDeg << " d " << s.distanceM
                                                << " w " << s.widthM << " h " << s.heightM;
      ASSERT_TRUE(std::isfinite(s.yawDeg) && std::isfinite(s.pitchDeg));
      EXPECT_LE(std::fabs(s.yawDeg), layout.fovYawMaxDeg + 1e-9);
      EXPECT_LE(std::fabs(s.pitchDeg), layout.fovPitchMaxDeg + 1e-9);
    }
  }
}

TEST(Fitting, BuiltInScreens) {
  auto screens = kv::screens_from_legacy_layout(kv::default_legacy_layout(), kv::default_layout_config());
  ASSERT_EQ(screens.size(), 4u);
  // Fitting them again changes nothing: the first-start screens are already in place.
  for (auto s : screens) {
    const kv::Screen before = s;
    kv::fit_screen_to_layout(s, kv::default_layout_config());
    EXPECT_EQ(s, before);
  }
  EXPECT_EQ(screens[2].deckPageIndex, std::optional<uint64_t>(0));
  EXPECT_FALSE(screens[0].deckPageIndex.has_value());
  kv::LegacyLayout no_rail = kv::default_legacy_layout();
  no_rail.topRailEnabled = false;
  auto three = kv::screens_from_legacy_layout(no_rail, kv::default_layout_config());
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].id, "scr-deck");
  EXPECT_EQ(three[2].deckPageIndex, std::optional<uint64_t>(0));
}

// ---- defaults that read the clock and the time zone --------------------------------------------------

TEST(Defaults, CountdownUnderDifferentTimeZones) {
  // A time zone, the current time, and the title and target that the new-year countdown must get
  // from them.
  struct Case {
    const char* tz;
    int64_t now;
    const char* title;
    int64_t target;
  };
  // In POSIX notation the sign is reversed: CST-8 is eight hours ahead of UTC. Its midnight comes
  // 28800000 ms earlier, 1767225600000 - 28800000 = 1767196800000. New York is five hours behind,
  // so 18000000 ms are added. The year in the title must come from the local date, not the UTC
  // one, as the last two cases show.
  const Case cases[] = {
      {"UTC0", kJune2025, "2026 元旦", 1767225600000},
      {"CST-8", kJune2025, "2026 元旦", 1767196800000},
      {"Asia/Shanghai", kJune2025, "2026 元旦", 1767196800000},
      {"America/New_York", kJune2025, "2026 元旦", 1767243600000},
      {"EST5EDT,M3.2.0,M11.1.0", kJune2025, "2026 元旦", 1767243600000},
      // Already 2026 in the zone, still 2025 in UTC.
      {"CST-8", 1767211200000, "2027 元旦", 1798732800000},
      // Still 2025 in the zone, already 2026 in UTC.
      {"EST5", 1767236400000, "2026 元旦", 1767243600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Has to be in place before the default is built, because the target is computed from local
    // time at that moment.
    Tz zone(c.tz);
    kv::CountdownConfig cfg = kv::default_countdown_config(c.now);
    EXPECT_EQ(cfg.activeId, "cd-newyear");
    EXPECT_EQ(cfg.updatedAt, c.now);
    ASSERT_EQ(cfg.items.size(), 2u);
    EXPECT_EQ(cfg.items[0], (kv::CountdownItem{"cd-newyear", c.title, kv::CountdownMode::Target, c.target, 0, 0,
                                               std::nullopt, kv::CountdownStatus::Running}));
    EXPECT_EQ(kv::json::to_json(cfg.items[1]),
              R"({"id":"cd-quick","title":"快速计时 15 分钟","mode":"timer","targetAtMs":null,"durationSecs":900,"remainingSecs":900,"endsAtMs":null,"status":"idle"})");
  }
}

TEST(Defaults, CountdownWhenLocalMidnightIsAmbiguous) {
  // Clocks jump forward at midnight of 1 January (no such local time), or fall back at
  // 01:00 so that midnight occurs twice: the target is then thirty days ahead.
  for (const char* tz : {"AAA3BBB,J1/0,J180/0", "AAA3BBB,J180/0,J1/1"}) {
    SCOPED_TRACE(tz);
    Tz zone(tz);
    kv::CountdownConfig cfg = kv::default_countdown_config(kJune2025);
    ASSERT_EQ(cfg.items.size(), 2u);
    EXPECT_EQ(cfg.items[0].title, "2026 元旦");
    // 2592000000 ms is 30 * 24 * 60 * 60 * 1000, counted from the given time. The title still
    // names the new year, although the target is then no longer its start.
    EXPECT_EQ(cfg.items[0].targetAtMs, std::optional<int64_t>(kJune2025 + 2592000000));
  }
}

TEST(Defaults, PomodoroAndOthers) {
  EXPECT_EQ(kv::default_pomodoro_state(42).updatedAt, 42);
  const int64_t before = kv::now_ms();
  // Without an argument the current time is used, so only a lower bound can be checked; with one,
  // the value is taken as given.
  EXPECT_GE(kv::default_pomodoro_state().updatedAt, before);
  EXPECT_EQ(kv::default_app_prefs(), (kv::AppPrefs{"system", "system"}));
  const auto& l = kv::default_legacy_layout();
  EXPECT_EQ(l.leftYawDeg, -32.0);
  EXPECT_EQ(l.rightYawDeg, 32.0);
  EXPECT_EQ(l.deckPitchDeg, -16.0);
  EXPECT_EQ(l.topRailPitchDeg, 16.0);
  EXPECT_TRUE(l.topRailEnabled);
}

// ---- desktop preferences ------------------------------------------------------------------------------

TEST(Prefs, LoadCases) {
  // The text of a preferences file, or none, and the theme and locale that loading must give for
  // it.
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nothing: no file
    std::string theme, locale;
  };
  // Loading has no error result: it falls back to "system". A record that does not read is dropped
  // as a whole, so a null theme also discards the valid locale "en" next to it. A repeated key is
  // such an error here, unlike in the state file, where the last value wins.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "system", "system"},
      {"only theme", R"({"theme": "dark"})", "dark", "system"},
      {"wrong case", R"({"theme": "Dark", "locale": "zh-cn"})", "system", "system"},
      {"extra key", R"({"theme": "light", "locale": "ja", "launchAtLogin": true})", "light", "ja"},
      {"theme twice", R"({"theme": "dark", "theme": "light"})", "system", "system"},
      {"theme null", R"({"theme": null, "locale": "en"})", "system", "system"},
      {"locale number", R"({"theme": "dark", "locale": 1})", "system", "system"},
      {"trailing text", R"({"theme": "dark"} x)", "system", "system"},
      {"surrounding whitespace", " \n{\"locale\": \"fr\"}\n\t", "system", "fr"},
      {"array form", R"(["dark", "zh-TW"])", "dark", "zh-TW"},
      {"short array", R"(["light"])", "light", "system"},
      {"long array", R"(["dark", "en", "x"])", "system", "system"},
      {"string", R"("dark")", "system", "system"},
      {"not JSON", "theme=dark", "system", "system"},
      {"empty", "", "system", "system"},
      {"unsupported values", R"({"theme": "blue", "locale": "it"})", "system", "system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.text) write_text(tmp / "app-prefs.json", *c.text);
    // Remembers the listing so that the check after loading shows that no default file was created
    // and nothing was left behind. Unlike the state, unreadable preferences are neither reported
    // nor repaired.
    const auto before = names_in(tmp.path());
    kv::AppPrefs p = kv::load_app_prefs(tmp.path());
    EXPECT_EQ(p.theme, c.theme);
    EXPECT_EQ(p.locale, c.locale);
    EXPECT_EQ(names_in(tmp.path()), before);
    if (c.text) {
      EXPECT_EQ(read_text(tmp / "app-prefs.json"), *c.text);
    }
  }
  TempDir tmp;
  // A folder under the file's name and a missing data folder both give the defaults. The second
  // must not be created by mere reading.
  fs::create_directory(tmp / "app-prefs.json");
  EXPECT_EQ(kv::load_app_prefs(tmp.path()), kv::default_app_prefs());
  EXPECT_EQ(kv::load_app_prefs(tmp / "missing"), kv::default_app_prefs());
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(Prefs, SupportedLocales) {
  // The names are compared exactly, with case and region. "zh" and "en-US" are refused although
  // related names are supported, so there is no matching by language.
  for (const char* l : {"system", "zh-CN", "zh-TW", "en", "ja", "ko", "es", "de", "fr"}) {
    EXPECT_TRUE(kv::is_supported_locale(l)) << l;
    TempDir tmp;
    write_text(tmp / "app-prefs.json", std::string(R"({"locale": ")") + l + "\"}");
    EXPECT_EQ(kv::load_app_prefs(tmp.path()).locale, l);
  }
  for (const char* l : {"", "zh-cn", "EN", "en-US", "it", "zh"}) EXPECT_FALSE(kv::is_supported_locale(l)) << l;
}

TEST(Prefs, Save) {
  TempDir tmp;
  const fs::path data = tmp / "x" / "Korvane";
  ASSERT_TRUE(kv::save_app_prefs(data, kv::AppPrefs{"dark", "en"}).ok());
  EXPECT_EQ(read_text(data / "app-prefs.json"), "{\n  \"theme\": \"dark\",\n  \"locale\": \"en\"\n}\n");
  EXPECT_EQ(kv::load_app_prefs(data), (kv::AppPrefs{"dark", "en"}));
  EXPECT_EQ(names_in(data), std::set<std::string>{"app-prefs.json"});
  // Values are not checked when saved; loading falls back for them.
  ASSERT_TRUE(kv::save_app_prefs(data, kv::AppPrefs{"x\"y", "it"}).ok());
  EXPECT_EQ(read_text(data / "app-prefs.json"), "{\n  \"theme\": \"x\\\"y\",\n  \"locale\": \"it\"\n}\n");
  EXPECT_EQ(kv::load_app_prefs(data), kv::default_app_prefs());
  // A failed save leaves the previous file.
  ASSERT_TRUE(kv::save_app_prefs(data, kv::AppPrefs{"light", "ko"}).ok());
  {
    FailRenames guard;
    auto s = kv::save_app_prefs(data, kv::AppPrefs{"dark", "de"});
    ASSERT_FALSE(s.ok());
  }
  EXPECT_EQ(kv::load_app_prefs(data), (kv::AppPrefs{"light", "ko"}));
  EXPECT_EQ(names_in(data), std::set<std::string>{"app-prefs.json"});
}

TEST(Prefs, EmptyDataDirectoryIsTheCurrentFolder) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  auto saved = kv::save_app_prefs(fs::path(), kv::AppPrefs{"dark", "en"});
  const auto loaded = kv::load_app_prefs(fs::path());
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion. ASSERT_TRUE returns from the test on failure and would otherwise leave later tests
  // in a folder that is about to be removed.
  fs::current_path(before);
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_EQ(loaded, (kv::AppPrefs{"dark", "en"}));
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"app-prefs.json"});
}

TEST(Prefs, DataDir) {
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/srv/conf");
    EXPECT_EQ(kv::data_dir(), std::optional<fs::path>("/srv/conf/Korvane"));
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(kv::data_dir(), std::optional<fs::path>("/home/someone/.config/Korvane"));
  }
  {
    // A relative path in this variable is ignored and the home directory is used, so the data
    // folder does not depend on where the program was started. With neither variable set there is
    // no folder at all, and the caller gets an empty optional.
    EnvVar xdg("XDG_CONFIG_HOME", "relative/conf");
    EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(kv::data_dir(), std::optional<fs::path>("/home/someone/.config/Korvane"));
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    EXPECT_EQ(kv::data_dir(), std::nullopt);
  }
}

TEST(Prefs, WriteFileWithParent) {
  TempDir tmp;
  const fs::path file = tmp / "a" / "b" / "f.json";
  ASSERT_TRUE(kv::write_file_with_parent(file, "first, longer content").ok());
  EXPECT_EQ(read_text(file), "first, longer content");
  // The new content is shorter than the old one, so remains of the first text would show if the
  // file were overwritten in place without cutting it.
  ASSERT_TRUE(kv::write_file_with_parent(file, "2").ok());
  EXPECT_EQ(read_text(file), "2");
  // The length is given explicitly because the text starts with a zero byte; built from a plain
  // literal, the string would be empty. Content is written by length, so a zero byte does not end
  // it.
  ASSERT_TRUE(kv::write_file_creating_parent(file, std::string("\0x", 2)).ok());
  EXPECT_EQ(read_text(file), std::string("\0x", 2));
  {
    FailRenames guard;
    auto s = kv::write_file_with_parent(file, "3");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message.rfind("failed to persist temporary file: ", 0), 0u) << s.error().message;
  }
  EXPECT_EQ(read_text(file), std::string("\0x", 2));
  EXPECT_EQ(names_in(tmp / "a" / "b"), std::set<std::string>{"f.json"});
  // None of these paths names a parent folder: empty, a bare file name, and the root. They are
  // refused with a message of their own, and the bare name must not end up in the current folder,
  // as the check below the loop confirms.
  for (const char* p : {"", "f.json", "/"}) {
    auto s = kv::write_file_with_parent(p, "x");
    ASSERT_FALSE(s.ok()) << p;
    EXPECT_EQ(s.error().message, "路径缺少父目录") << p;
  }
  EXPECT_FALSE(fs::exists("f.json"));
  // A folder in the way of the parent is an error of the system.
  write_text(tmp / "plain", "x");
  EXPECT_FALSE(kv::write_file_with_parent(tmp / "plain" / "f", "x").ok());
}

// ---- the program on its data folder ----------------------------------------------------------------------

#ifndef KORVANE_PANEL_BIN
#define KORVANE_PANEL_BIN ""
#endif

// The built program, headless, on a data folder and an ephemeral port.
kv::platform::Command program_on(const fs::path& data) {
  // Port 0 asks the system for any free port, so several programs can run side by side in one
  // test. Standard output is discarded; banner and errors are read from standard error.
  kv::platform::Command cmd;
  cmd.program = KORVANE_PANEL_BIN;
  cmd.args = {"--headless"};
  cmd.extra_env = {{"KORVANE_PORT", "0"}, {"KORVANE_DATA_DIR", data.string()}};
  cmd.stdout_mode = kv::platform::OutputMode::Discard;
  return cmd;
}

// A started program that serves until the test ends; `port` is read from its banner,
// which it prints once the data folder is its own.
struct Serving {
  kv::platform::ChildProcess child;
  uint16_t port = 0;
  std::string err;
};

// Starts the program and returns once it has printed its last start line, so callers can look at
// the folder right away. An empty result means it ended or printed no address; what it said is
// then in the failure message.
std::optional<Serving> start_serving(const fs::path& data) {
  auto child = kv::platform::ChildProcess::spawn(program_on(data));
  EXPECT_TRUE(child.ok()) << child.error().full();
  if (!child) return std::nullopt;
  Serving s{std::move(child).value(), 0, {}};
  const std::string marker = "http://127.0.0.1:";
  char buf[512];
  // Output arrives in pieces of any size, so the search runs over everything collected so far and
  // finds a line that was split between two reads. A read of 0 bytes means the program closed its
  // output, which ends the loop when the start fails.
  while (s.err.find("按 Ctrl+C 停止") == std::string::npos) {
    auto n = s.child.read_stderr(buf);
    if (!n || *n == 0) break;
    s.err.append(buf, *n);
  }
  const size_t at = s.err.find(marker);
  EXPECT_NE(at, std::string::npos) << s.err;
  if (at == std::string::npos) return std::nullopt;
  // stoul stops at the first character that is not a digit, so whatever follows the port in the
  // banner does no harm.
  s.port = static_cast<uint16_t>(std::stoul(s.err.substr(at + marker.size())));
  return s;
}

kv::platform::RunOutcome run_program(const kv::platform::Command& cmd) {
  kv::platform::RunLimits limits;
  // Meant for runs that are expected to end on their own. If a program keeps serving instead, it
  // is stopped after 20 seconds and timed_out is set, which the tests check first. When it cannot
  // be started at all, an empty outcome comes back.
  limits.timeout = std::chrono::seconds(20);
  limits.max_output_bytes = 8192;
  auto out = kv::platform::run_process(cmd, limits);
  EXPECT_TRUE(out.ok()) << out.error().full();
  return out.ok() ? std::move(out).value() : kv::platform::RunOutcome{};
}

TEST(Program, OneProgramPerDataFolder) {
  TempDir data;
  auto first = start_serving(data.path());
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(data / "korvane-panel.lock"));
  // Written after the first program has finished its start-up cleaning, so it is still there when
  // the second one comes. The second must give up before it cleans, or it could delete a file that
  // the running program is just saving.
  write_text(data / ".tmpAbC123", "left by a save of the running program");

  // A second program on the same folder, on another port, stops at start.
  auto second = run_program(program_on(data.path()));
  ASSERT_FALSE(second.timed_out);
  ASSERT_TRUE(second.status);
  EXPECT_TRUE(second.status->exited);
  EXPECT_EQ(second.status->code, 1);
  const std::string says = "数据目录 " + data.path().string() + " 已被另一个正在运行的 Korvane Panel 使用";
  EXPECT_NE(second.err.find(says), std::string::npos) << second.err;
  EXPECT_EQ(second.err.rfind("Korvane Panel 启动失败：\n\n", 0), 0u) << second.err;
  const std::string log = read_text(data / "startup.log");
  EXPECT_NE(log.find(" stage=setup exe="), std::string::npos) << log;
  EXPECT_NE(log.find(says), std::string::npos) << log;
  // It touched nothing of the folder's files.
  EXPECT_TRUE(fs::exists(data / ".tmpAbC123"));

  // A program on another folder is unaffected.
  TempDir other;
  auto beside = start_serving(other.path());
  ASSERT_TRUE(beside);
  EXPECT_NE(beside->port, first->port);
  // Asks without waiting whether the program has ended. An empty answer means it is still running,
  // undisturbed by the two programs on the other folder.
  auto still = beside->child.try_wait();
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(*still);

  // Once the first program is gone, the folder can be served again.
  first->child.kill_group();
  // Waits until the process is really gone. Until then it may still hold the folder, and the next
  // start would be refused like the second one. The new start now removes the leftover file that
  // the refused one had to leave alone.
  ASSERT_TRUE(first->child.wait().ok());
  auto again = start_serving(data.path());
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(data / ".tmpAbC123"));
}

TEST(Program, StartRemovesOnlyTheTemporaryFilesOfInterruptedSaves) {
  TempDir data;
  // The pattern is ".tmp" followed by exactly six ASCII letters or digits. The list after this one
  // misses it narrowly: five or seven characters, a dash, a dot, something in front, capital
  // letters in the prefix, and a non-ASCII letter as the sixth character.
  const std::vector<std::string> stale = {".tmpAbC123", ".tmp000000", ".tmpZZZZZZ"};
  const std::vector<std::string> other = {".tmpAbC12", ".tmpAbC1234", ".tmpAb-123", ".tmpAb.123", "x.tmpAbC123",
                                          ".TMPAbC123", ".tmpAbC12\xc3\xa4", "notes.txt"};
  // The data folder and every folder in it that the program writes by atomic replaces
  // (packages, update settings and files, icon index, the Claude link's files).
  const std::vector<std::string> folders = {"",          "custom-screens", "ota",  "ota/ui", "ota/staged",
                                            "app-icons", "agents",         "bin",  "backups"};
  for (const auto& f : folders) {
    fs::create_directories(data / f);
    for (const auto& n : stale) write_text(data / f / n, "{}");
    for (const auto& n : other) write_text(data / f / n, "mine");
    // "Folder" has six letters, so the name fits the pattern. It must survive because only regular
    // files are removed; the links made below, with the ending "Link00", test the same for
    // symbolic links.
    fs::create_directory(data / f / ".tmpFolder");
  }
  write_text(data / "target", "kept");
  fs::create_symlink(data / "target", data / ".tmpLink00");
  fs::create_symlink(data / "target", data / "custom-screens" / ".tmpLink00");
  auto s = start_serving(data.path());
  ASSERT_TRUE(s);
  for (const auto& f : folders) {
    // symlink_status looks at the entry itself and does not follow links, so a name that still
    // exists as a broken link would not pass for removed.
    for (const auto& n : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(data / f / n))) << f << "/" << n;
    for (const auto& n : other) EXPECT_EQ(read_text(data / f / n), "mine") << f << "/" << n;
    EXPECT_TRUE(fs::is_directory(data / f / ".tmpFolder")) << f;
  }
  EXPECT_TRUE(fs::is_symlink(data / ".tmpLink00"));
  EXPECT_TRUE(fs::is_symlink(data / "custom-screens" / ".tmpLink00"));
  EXPECT_EQ(read_text(data / "target"), "kept");
}

// A start that fails on a file or folder of the data directory says which one.
TEST(Program, StartFailuresNameTheFileOrFolder) {
  // One way to spoil a data folder, the name that the error must mention, and the system's reason
  // for it.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    std::string name;
    std::string reason;
  };
  // A link whose target is its own relative name leads back to itself, and opening it fails with
  // error 40. The numbers belong to Linux: 21 for a folder read as a file, 17 for a file where a
  // folder has to be made, 13 for missing permission.
  const std::vector<Case> cases = {
      {"a folder as state.json", [](const fs::path& d) { fs::create_directory(d / "state.json"); }, "state.json",
       "Is a directory (os error 21)"},
      {"a folder as secrets.json", [](const fs::path& d) { fs::create_directory(d / "secrets.json"); },
       "secrets.json", "Is a directory (os error 21)"},
      {"state.json a link to itself", [](const fs::path& d) { fs::create_symlink("state.json", d / "state.json"); },
       "state.json", "Too many levels of symbolic links (os error 40)"},
      {"custom-screens a link to itself",
       [](const fs::path& d) { fs::create_symlink("custom-screens", d / "custom-screens"); }, "custom-screens",
       "Too many levels of symbolic links (os error 40)"},
      {"a file as custom-screens", [](const fs::path& d) { write_text(d / "custom-screens", "x"); }, "custom-screens",
       "File exists (os error 17)"},
      {"secrets.json without permission",
       [](const fs::path& d) {
         write_text(d / "secrets.json", "{}");
         fs::permissions(d / "secrets.json", fs::perms::none);
       },
       "secrets.json", "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    // The superuser reads any file whatever its permissions.
    if (c.reason.find("os error 13") != std::string::npos && ::geteuid() == 0) continue;
    TempDir data;
    c.spoil(data.path());
    auto out = run_program(program_on(data.path()));
    ASSERT_FALSE(out.timed_out) << c.what;
    ASSERT_TRUE(out.status) << c.what;
    EXPECT_EQ(out.status->code, 1) << c.what;
    // The full path comes first, then the reason. A bare system message such as "Permission
    // denied" would not tell the user which file to look at.
    const std::string named = (data / c.name).string() + ": " + c.reason;
    EXPECT_NE(out.err.find(named), std::string::npos) << c.what << "\n" << out.err;
  }
}

// "custom-screens" is private like every other folder of the data directory, also when
// an earlier version made it readable by others.
TEST(Program, PackageFolderIsPrivate) {
  // The folder's mode once the program has made or opened it (its start line may come
  // before the data is loaded).
  auto settled_mode = [](const fs::path& folder, unsigned before) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      struct stat st {};
      const bool there = ::stat(folder.c_str(), &st) == 0;
      if ((there && (st.st_mode & 07777) != before) || std::chrono::steady_clock::now() > give_up)
        return there ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  TempDir fresh;
  auto first = start_serving(fresh.path());
  ASSERT_TRUE(first);
  // The folder does not exist yet, so 0 stands for "nothing there" and the first mode seen ends
  // the wait.
  EXPECT_EQ(settled_mode(fresh / "custom-screens", 0u), 0700u);
  TempDir earlier;
  fs::create_directory(earlier / "custom-screens");
  // Set in a separate step because the mode of a newly created folder also depends on the umask.
  // The wait below compares with exactly 0755 and would end too early if the folder started out
  // different.
  fs::permissions(earlier / "custom-screens", static_cast<fs::perms>(0755));
  write_text(earlier / "custom-screens" / "mine.txt", "kept");
  auto second = start_serving(earlier.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(settled_mode(earlier / "custom-screens", 0755u), 0700u);
  EXPECT_EQ(read_text(earlier / "custom-screens" / "mine.txt"), "kept");
}

TEST(Program, FileSizeLimitFailsTheSaveInsteadOfEndingTheProgram) {
  TempDir data;
  // 512 bytes at most per file: far less than the first-start state.
  kv::platform::Command cmd = program_on(data.path());
  // The limit is set in a shell and inherited through exec, which replaces the shell, so the exit
  // status seen is the program's own. The argument after the script becomes $0, which avoids
  // quoting the path inside it. The environment from program_on stays in force.
  cmd.args = {"-c", "ulimit -f 1 && exec \"$0\" --headless", KORVANE_PANEL_BIN};
  cmd.program = "/bin/sh";
  auto out = run_program(cmd);
  ASSERT_FALSE(out.timed_out);
  ASSERT_TRUE(out.status);
  // Going over the file size limit raises SIGXFSZ, whose default action ends the process. A normal
  // exit with code 1 shows that the write failed with an error instead, which leaves the program
  // able to report it and to remove its temporary file.
  EXPECT_TRUE(out.status->exited) << "signal " << out.status->signal;
  EXPECT_EQ(out.status->code, 1);
  EXPECT_NE(out.err.find("File too large (os error 27)"), std::string::npos) << out.err;
  EXPECT_FALSE(fs::exists(data / "state.json"));
  EXPECT_FALSE(has_tmp_file(data.path()));
}

}  // namespace
