// The deck's pages and slots, the built-in pixel icons and the application-picture
// cache: the rules as tables, then the endpoints on the real server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "deck/app_icons.hpp"
#include "deck/deck.hpp"
#include "deck/area.hpp"
#include "deck/icons.hpp"
#include "json/record.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- the pixel-icon set ------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> kIconTable = {
    {"bolt", "Macro"},  {"calendar", "Agenda"}, {"chrome", "Browser"}, {"codex", "Codex"},
    {"cursor", "Cursor"}, {"figma", "Design"}, {"finder", "Files"},    {"globe", "Web"},
    {"mic", "Voice"},   {"music", "Music"},     {"notes", "Notes"},    {"sync", "Sync"},
    {"terminal", "Terminal"}, {"todo", "Todo"}, {"wechat", "Chat"},    {"window", "Layout"},
};

// The map is walked in step with kIconTable, so the table must list the names in the order the
// dictionary yields them. The size check has to be an ASSERT: with more icons than table rows,
// kIconTable[i] would read past its end.
TEST(IconSet, SixteenNamedGridsOfTwentyFourByTwentyFour) {
  auto loaded = kv::deck::load_builtin_icons();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const kv::deck::IconDictionary& d = **loaded;
  EXPECT_EQ(d.size, 24u);
  ASSERT_EQ(d.icons.size(), kIconTable.size());
  size_t i = 0;
  for (const auto& [name, icon] : d.icons) {
    EXPECT_EQ(name, kIconTable[i].first);
    EXPECT_EQ(icon.label, kIconTable[i].second);
    ASSERT_EQ(icon.grid.size(), 24u) << name;
    size_t lit = 0;
    for (const auto& row : icon.grid) {
      EXPECT_EQ(row.size(), 24u) << name;
      EXPECT_EQ(row.find_first_not_of(".+#"), std::string::npos) << name;
      // A cell is lit when it is '+' or '#', that is, anything but a dot. The row
      // "............###........." holds 21 dots and so adds 24 - 21 = 3.
      lit += 24 - static_cast<size_t>(std::count(row.begin(), row.end(), '.'));
    }
    // A grid has 24 * 24 = 576 cells, and at least 41 of them must be lit.
    EXPECT_GT(lit, 40u) << name << " is (nearly) blank";
    ++i;
  }
  // No two drawings are the same picture.
  for (auto a = d.icons.begin(); a != d.icons.end(); ++a)
    for (auto b = std::next(a); b != d.icons.end(); ++b) EXPECT_NE(a->second.grid, b->second.grid) << a->first;
}

// Pins one drawing cell by cell, where the test above only checks shape and alphabet. Redrawing
// the bolt means changing this table too.
TEST(IconSet, BoltIsTheDrawnBolt) {
  const std::vector<std::string> bolt = {
      "........................", "............###.........", "...........###..........",
      "..........###...........", ".........###............", "........###.............",
      ".......###..............", "......###...............", ".....###................",
      "....###############.....", "....###############.....", "............###.........",
      "...........###..........", "..........###...........", ".........###............",
      "........###.............", ".......###..............", "......###...............",
      ".....###................", "....###.................", "........................",
      "........................", "........................", "........................"};
  auto loaded = kv::deck::load_builtin_icons();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)->icons.at("bolt").grid, bolt);
}

// The name list must match the dictionary in order as well as in content. The lookup is
// case-sensitive, and it does not accept the "custom:" prefix, which the deck validation handles
// as a separate form.
TEST(IconSet, NameListIsTheSet) {
  auto loaded = kv::deck::load_builtin_icons();
  ASSERT_TRUE(loaded.ok());
  auto names = kv::deck::builtin_icon_names();
  ASSERT_EQ(names.size(), (*loaded)->icons.size());
  size_t i = 0;
  for (const auto& [name, icon] : (*loaded)->icons) EXPECT_EQ(names[i++], name);
  EXPECT_TRUE(kv::deck::is_builtin_icon_name("mic"));
  EXPECT_FALSE(kv::deck::is_builtin_icon_name("Mic"));
  EXPECT_FALSE(kv::deck::is_builtin_icon_name("custom:mic"));
}

// The built-in set with one change, as text.
std::string altered_set(const std::function<void(kv::deck::IconDictionary&)>& change) {
  // The text is parsed afresh on each call, so the change made for one case never carries over
  // into the next.
  auto d = kv::deck::deserialize_icon_dictionary(kv::deck::builtin_icon_text());
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns a string.
  EXPECT_TRUE(d.ok());
  change(*d);
  return kv::json::to_json(*d);
}

// Each case breaks one thing in an otherwise valid set. A wrong icon count or size gives the
// message for the whole dictionary, while a bad row count, row length or cell character gives a
// message that ends in the name of the icon concerned.
TEST(IconSet, LoaderRefusesBrokenSets) {
  struct Case {
    const char* what;
    std::function<void(kv::deck::IconDictionary&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"17 icons", [](auto& d) { d.icons["zebra"] = d.icons["bolt"]; }, "无效的内置图标字典"},
      {"size 32", [](auto& d) { d.size = 32; }, "无效的内置图标字典"},
      {"short row", [](auto& d) { d.icons["mic"].grid[5].pop_back(); }, "无效的内置图标：mic"},
      {"bad cell", [](auto& d) { d.icons["mic"].grid[0][0] = 'x'; }, "无效的内置图标：mic"},
      {"23 rows", [](auto& d) { d.icons["todo"].grid.pop_back(); }, "无效的内置图标：todo"},
  };
  for (const auto& c : cases) {
    auto r = kv::deck::load_icon_dictionary(altered_set(c.change));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
  // The label is not part of what the loader insists on: an empty one still loads.
  EXPECT_TRUE(kv::deck::load_icon_dictionary(altered_set([](auto& d) { d.icons["mic"].label.clear(); })).ok());
  // The first text has no icons member; the second names "size" twice and has an empty icon map,
  // far from the sixteen required.
  EXPECT_FALSE(kv::deck::load_icon_dictionary(R"({"size":24})").ok());
  EXPECT_FALSE(kv::deck::load_icon_dictionary(R"({"size":24,"size":24,"icons":{}})").ok());
}

// ---- deck rules --------------------------------------------------------------------------

kv::DeckSlot slot(std::string id, uint64_t index, std::string icon = "bolt") {
  kv::DeckSlot s;
  s.id = std::move(id);
  s.index = index;
  s.label = "L";
  s.icon = std::move(icon);
  s.actionType = kv::DeckActionType::Shell;
  return s;
}

// Builds the page as given, without checks, so that the tables can hold grids and slots that break
// the rules. The page name is fixed to "P" because no case here depends on it.
kv::DeckPage page(std::string id, uint64_t rows, uint64_t cols, std::vector<kv::DeckSlot> slots) {
  return kv::DeckPage{std::move(id), "P", rows, cols, std::move(slots)};
}

// The active index is not compared with the page count, which lets a case such as one page with
// active 1 be written down.
kv::DeckState deck_of(std::vector<kv::DeckPage> pages, uint64_t active = 0) {
  kv::DeckState d;
  d.activePageIndex = active;
  d.pages = std::move(pages);
  return d;
}

// The expected value is the first message only, so cases with two faults fix the order of the
// checks. A second page with a repeated id and a 0x0 grid reports the id, and a slot with a
// repeated index and an unknown icon reports the slot.
TEST(DeckRules, ValidateMessagesInOrder) {
  auto icons = kv::deck::load_builtin_icons();
  ASSERT_TRUE(icons.ok());
  const std::string no_page = "请配置至少一页 Deck，并选择有效的当前页";
  const std::string dup_page = "Deck 分页 ID 重复";
  const std::string bad_grid = "Deck 行列数无效";
  const std::string bad_slot = "Deck 槽位 ID 或索引无效";
  const std::string bad_icon = "Deck 图标 ID 无效";
  struct Case {
    const char* what;
    kv::DeckState deck;
    std::optional<std::string> message;
  };
  // A 3x4 grid has 12 cells, so index 11 is the last one allowed and 12 is refused. UINT64_MAX
  // rows by 2 columns must be refused rather than wrap around. Slot ids are unique over the whole
  // deck but indexes only within their page. An empty page id counts like any other, so two of
  // them clash.
  const std::vector<Case> cases = {
      {"no pages", deck_of({}), no_page},
      {"active == count", deck_of({page("a", 1, 1, {})}, 1), no_page},
      {"one empty page", deck_of({page("a", 1, 1, {})}), std::nullopt},
      {"rows 0", deck_of({page("a", 0, 4, {})}), bad_grid},
      {"cols 0", deck_of({page("a", 4, 0, {})}), bad_grid},
      {"cells overflow", deck_of({page("a", UINT64_MAX, 2, {})}), bad_grid},
      {"duplicate page before its grid", deck_of({page("a", 1, 1, {}), page("a", 0, 0, {})}), dup_page},
      {"two empty page ids", deck_of({page("", 1, 1, {}), page("", 1, 1, {})}), dup_page},
      {"3x4 takes 11", deck_of({page("a", 3, 4, {slot("s", 11)})}), std::nullopt},
      {"3x4 refuses 12", deck_of({page("a", 3, 4, {slot("s", 12)})}), bad_slot},
      {"same slot id across pages", deck_of({page("a", 1, 1, {slot("s", 0)}), page("b", 1, 1, {slot("s", 0)})}),
       bad_slot},
      {"same index across pages", deck_of({page("a", 1, 1, {slot("s", 0)}), page("b", 1, 1, {slot("t", 0)})}),
       std::nullopt},
      {"same index on a page", deck_of({page("a", 2, 2, {slot("s", 1), slot("t", 1)})}), bad_slot},
      {"repeated index before a bad icon", deck_of({page("a", 2, 2, {slot("s", 1), slot("t", 1, "nope")})}),
       bad_slot},
      {"repeated id and index out of range", deck_of({page("a", 1, 1, {slot("s", 0), slot("s", 7)})}), bad_slot},
      {"custom: alone", deck_of({page("a", 1, 2, {slot("s", 0, "custom:")})}), std::nullopt},
      {"custom:anything", deck_of({page("a", 1, 2, {slot("s", 0, "custom:some/thing")})}), std::nullopt},
      {"Custom:", deck_of({page("a", 1, 2, {slot("s", 0, "Custom:x")})}), bad_icon},
      {"custom without colon", deck_of({page("a", 1, 2, {slot("s", 0, "custom")})}), bad_icon},
      {"empty icon", deck_of({page("a", 1, 2, {slot("s", 0, "")})}), bad_icon},
      {"upper-case built-in", deck_of({page("a", 1, 2, {slot("s", 0, "Bolt")})}), bad_icon},
  };
  // validate_deck returns an optional message, so nullopt in the table means that the deck is
  // accepted.
  for (const auto& c : cases) EXPECT_EQ(kv::deck::validate_deck(c.deck, **icons), c.message) << c.what;
}

// Reading is lenient about some fields and strict about others. The unknown "color" is dropped, a
// null matchApp becomes absent, a missing iconSource becomes App and a missing iconVersion becomes
// empty. Writing then uses a fixed member order, spells out those defaults and leaves out an
// absent matchApp, which is why the text differs from the input.
TEST(DeckRules, JsonFormAndReading) {
  const char* body =
      R"({"activePageIndex":0,"pages":[{"id":"p","name":"N","rows":1,"cols":2,"slots":[)"
      R"({"id":"a","index":0,"label":"A","icon":"bolt","actionType":"shell","target":"x","matchApp":null,"color":"red"},)"
      R"({"id":"b","index":1,"label":"B","icon":"mic","iconSource":"preset","actionType":"open_app","target":"t","matchApp":"M"}]}]})";
  auto read = kv::json::read_text<kv::DeckState>(body);
  ASSERT_TRUE(std::holds_alternative<kv::DeckState>(read));
  const auto& deck = std::get<kv::DeckState>(read);
  EXPECT_EQ(deck.iconVersion, "");
  EXPECT_FALSE(deck.pages[0].slots[0].matchApp.has_value());
  EXPECT_EQ(deck.pages[0].slots[0].iconSource, kv::DeckIconSource::App);
  EXPECT_EQ(kv::deck::serialize_deck_state(deck),
            R"({"activePageIndex":0,"iconVersion":"","pages":[{"id":"p","name":"N","rows":1,"cols":2,"slots":[)"
            R"({"id":"a","index":0,"label":"A","icon":"bolt","iconSource":"app","actionType":"shell","target":"x"},)"
            R"({"id":"b","index":1,"label":"B","icon":"mic","iconSource":"preset","actionType":"open_app","target":"t","matchApp":"M"}]}]})");
  // Refused in turn: no activePageIndex, a negative one, a fractional one, a repeated key, and a
  // page without its slots member.
  for (const char* bad : {R"({"pages":[]})", R"({"activePageIndex":-1,"pages":[]})",
                          R"({"activePageIndex":0.5,"pages":[]})",
                          R"({"activePageIndex":0,"activePageIndex":0,"pages":[]})",
                          R"({"activePageIndex":0,"pages":[{"id":"p","name":"N","rows":1,"cols":1}]})"}) {
    EXPECT_TRUE(std::holds_alternative<kv::json::TextReadError>(kv::json::read_text<kv::DeckState>(bad))) << bad;
  }
}

// ---- the application-picture cache ----------------------------------------------------------

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before the caller asks for its size or time.
  std::ofstream(p, std::ios::binary) << bytes;
}

uint64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005. Dropping the
  // nanosecond part would make the records built from this value disagree with the file's full
  // time.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

// An application folder, its source icon file and a record + picture files for one slot.
struct IconFixture {
  // Must stay the first member: app and icns are built from it, and members are initialised in the
  // order of their declaration.
  kvtest::TempDir outside;
  fs::path app = outside / "Demo.app";
  fs::path icns = outside / "demo.icns";

  IconFixture() {
    fs::create_directories(app);
    write_file(icns, "icon-source");
  }

  // The modification time is read when this is called, so a record describes the icon file as it
  // is at that moment and goes out of date once the file is rewritten. The literal 11 is the byte
  // length of "icon-source", the text the constructor writes; changing that text means changing
  // the number.
  kv::deck::AppIconRecord record(const std::string& slot_id, const std::string& target, const std::string& hash) const {
    return kv::deck::AppIconRecord{slot_id, target, app.string(), icns.string(), mtime_ns(icns), 11, hash};
  }
};

// Each slot gets index 0, so two of them on one page would fail validate_deck. That does not
// matter to the cache tests, which hand the pages straight to the sync.
kv::DeckSlot app_slot(std::string id, std::string target, std::optional<std::string> match = std::nullopt) {
  kv::DeckSlot s = slot(std::move(id), 0);
  s.iconSource = kv::DeckIconSource::App;
  s.actionType = kv::DeckActionType::OpenApp;
  s.target = std::move(target);
  s.matchApp = std::move(match);
  return s;
}

// Computes the expected version independently of the cache code: 64-bit FNV-1a over "id:hash;" for
// each entry, so s1/h1 and s2/h2 hash the text "s1:h1;s2:h2;". Order changes the result, so
// callers list the entries sorted by slot id.
std::string fnv_version(const std::vector<std::pair<std::string, std::string>>& entries) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&](const std::string& s) {
    // Taking the bytes as unsigned keeps values from 0x80 up from being sign-extended into the
    // upper bits of the hash.
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  };
  for (const auto& [k, v] : entries) add(k + ":" + v + ";");
  char buf[16];
  // The mask keeps the low 48 bits, which are exactly 12 hex digits, padded with zeros. With the
  // terminator that takes 13 of the 16 bytes in buf.
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(h & 0xffffffffffffULL));
  return buf;
}

// One sync has to decide three things separately: which pictures are returned, which records stay
// in the index and which files stay on disk. A record can survive without yielding a picture, as
// s3 and s4 do.
TEST(AppIconCache, SyncKeepsUsablePicturesAndPrunes) {
  IconFixture fx;
  kvtest::TempDir data;
  const fs::path dir = data / "app-icons";
  // 512 bytes is the one length the sync takes: 32 * 32 cells at 16 levels need 4 bits each, so
  // 1024 / 2 bytes.
  const std::string pack(512, '\x11');
  write_file(dir / "h1.pack", pack);
  write_file(dir / "h1.png", "PNG-1");
  write_file(dir / "h2.pack", pack);
  write_file(dir / "h2.png", "PNG-2");
  write_file(dir / "h3.pack", std::string(100, 'x'));  // wrong length
  write_file(dir / "h3.png", "PNG-3");
  write_file(dir / "stale.png", "old");
  write_file(dir / "abc.def.png", "old");
  write_file(dir / "KEEP.PNG", "upper-case extension");
  write_file(dir / "notes.txt", "other");
  std::vector<kv::deck::AppIconRecord> records = {
      fx.record("s1", "Demo", "h1"),
      fx.record("s2", "Other", "h2"),      // usable through matchApp
      fx.record("s3", "Short", "h3"),      // pack of the wrong length
      fx.record("gone", "Demo", "h1"),     // slot no longer in the deck
      fx.record("s4", "Blank", "abc.def"), // slot without candidates keeps its record
  };
  write_file(dir / "index.json", kv::deck::write_app_icon_index(records));

  // Names are trimmed before they are compared, so "  Demo " finds the record for "Demo". s2 finds
  // nothing under its target "Nope" and falls back to matchApp. The blank target of s4 leaves it
  // no name to look for.
  std::vector<kv::DeckPage> pages = {
      page("p", 2, 4,
           {app_slot("s1", "  Demo "), app_slot("s2", "Nope", " Other "), app_slot("s3", "Short"),
            app_slot("s4", "   ")}),
      page("q", 1, 1, {app_slot("s1", "Other")}),  // a later slot with the same id is skipped
  };
  kv::DeckSlot preset = app_slot("s5", "Demo");
  preset.iconSource = kv::DeckIconSource::Preset;
  pages[1].slots.push_back(preset);

  kv::deck::AppIconIndex index = kv::deck::sync_app_icon_cache(data.path(), pages);
  // Only s1 and s2 yield pictures; s3 has a matching record, but its pack is 100 bytes long.
  ASSERT_EQ(index.icons.size(), 2u);
  EXPECT_EQ(index.icons.at("s1").hash, "h1");
  EXPECT_EQ(index.icons.at("s1").png, "PNG-1");
  // Base64 turns each started group of 3 bytes into 4 characters: 512 bytes make 171 groups and
  // 684 characters. Three bytes of 0x11 split into the 6-bit values 4, 17, 4, 17, which read
  // "ERER".
  EXPECT_EQ(index.icons.at("s1").data.size(), 684u);
  EXPECT_EQ(index.icons.at("s1").data.substr(0, 4), "ERER");
  EXPECT_EQ(index.icons.at("s2").hash, "h2");
  EXPECT_EQ(index.version, fnv_version({{"s1", "h1"}, {"s2", "h2"}}));
  EXPECT_EQ(index.version.size(), 12u);

  auto kept = kv::deck::read_app_icon_index(dir / "index.json");
  // Five records went in and only "gone" is dropped, because no slot has that id any more. The
  // others keep their order.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].slot_id, "s1");
  EXPECT_EQ(kept[1].slot_id, "s2");
  EXPECT_EQ(kept[2].slot_id, "s3");
  EXPECT_EQ(kept[3].slot_id, "s4");
  // A picture file stays as long as a kept record names its hash, even when it cannot be used, as
  // with h3.pack. The hash is the file name up to the last dot, so "abc.def.png" belongs to the
  // record of s4. Files without a lower-case .png or .pack ending are left alone.
  EXPECT_TRUE(fs::exists(dir / "h1.png"));
  EXPECT_TRUE(fs::exists(dir / "h3.pack"));
  EXPECT_TRUE(fs::exists(dir / "abc.def.png"));
  EXPECT_FALSE(fs::exists(dir / "stale.png"));
  EXPECT_TRUE(fs::exists(dir / "KEEP.PNG"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  const std::string text = kvtest::read_text(dir / "index.json");
  // The index is indented by two spaces, with slot_id written ahead of hash.
  EXPECT_EQ(text.substr(0, 8), "[\n  {\n  ");
  EXPECT_LT(text.find("\"slot_id\""), text.find("\"hash\""));

  // A changed source file takes the picture away at the next run.
  write_file(fx.icns, "icon-source, now longer");
  // The new text is longer than the recorded 11 bytes, so the change shows in the size even if the
  // file system's clock is too coarse to show it in the time.
  kv::deck::AppIconIndex after = kv::deck::sync_app_icon_cache(data.path(), pages);
  EXPECT_TRUE(after.icons.empty());
  EXPECT_EQ(after.version, "");
  // The records outlive the lost picture; pruning looks at the slots of the deck and not at
  // whether the source still matches.
  EXPECT_EQ(kv::deck::read_app_icon_index(dir / "index.json").size(), 4u);
}

// A sync without an index returns an empty result and still leaves a valid "[]" file behind.
TEST(AppIconCache, MissingOrDamagedIndexIsEmpty) {
  kvtest::TempDir data;
  std::vector<kv::DeckPage> pages = {page("p", 1, 1, {app_slot("s1", "Demo")})};
  EXPECT_EQ(kv::deck::sync_app_icon_cache(data.path(), pages), kv::deck::AppIconIndex{});
  EXPECT_EQ(kvtest::read_text(data / "app-icons" / "index.json"), "[]\n");
  // One record without its other fields makes the whole index count as empty. The sync then
  // replaces it with "[]" and removes x.pack, since no record names that file any more.
  write_file(data / "app-icons" / "index.json", R"([{"slot_id":"s1"}])");
  write_file(data / "app-icons" / "x.pack", "p");
  EXPECT_TRUE(kv::deck::sync_app_icon_cache(data.path(), pages).icons.empty());
  EXPECT_EQ(kvtest::read_text(data / "app-icons" / "index.json"), "[]\n");
  EXPECT_FALSE(fs::exists(data / "app-icons" / "x.pack"));

  // An index that already holds what the sync would write is not written again.
  struct stat before {}, after {};
  ASSERT_EQ(::stat((data / "app-icons" / "index.json").c_str(), &before), 0);
  EXPECT_TRUE(kv::deck::sync_app_icon_cache(data.path(), pages).icons.empty());
  ASSERT_EQ(::stat((data / "app-icons" / "index.json").c_str(), &after), 0);
  // Putting a new file in place of the old one would give the path another inode number, so an
  // equal number shows that the file was left where it was.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// ---- on the real server ------------------------------------------------------------------

// Waits until the picture refresh that a deck replacement starts has finished, so that no
// task still holds the server state when the test ends: until the state has no more
// holders than `before`, its holder count before the replacement.
void settle(const kvtest::TestServer& server, long before) {
  // Polls for at most 300 * 10 ms, about 3 seconds, and then returns either way without reporting
  // a failure.
  for (int i = 0; i < 300 && server.state().use_count() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The active index 1 is the last of the two pages, and "client-value" is there to show that the
// server does not take iconVersion from the client.
const char* kTwoPageDeck =
    R"({"activePageIndex":1,"iconVersion":"client-value","pages":[)"
    R"({"id":"p1","name":"One","rows":2,"cols":2,"slots":[{"id":"a","index":0,"label":"A","icon":"bolt","actionType":"shell","target":"true"}]},)"
    R"({"id":"p2","name":"Two","rows":1,"cols":1,"slots":[]}]})";

TEST(DeckServer, PutClampsDeckScreensAndAnswersTheStoredDeck) {
  kvtest::TestServer server;
  auto state = server.state();
  // Prepares the screens before the deck is replaced: the existing deck screens point at page 5,
  // deck-2 has no page index, and a note screen carries 9. error_of yields a value only when the
  // change was refused.
  ASSERT_TRUE(!kv::server::error_of(state->change<std::monostate>({}, [](kv::PersistentState& draft) -> kv::server::Done {
    for (auto& s : draft.screens) {
      if (s.kind != kv::ScreenKind::Deck) continue;
      s.deckPageIndex = 5;
    }
    kv::Screen extra;
    extra.id = "deck-2";
    extra.kind = kv::ScreenKind::Deck;
    draft.screens.push_back(extra);
    kv::Screen note;
    note.id = "note-1";
    note.kind = kv::ScreenKind::Note;
    note.deckPageIndex = 9;
    draft.screens.push_back(note);
    return std::monostate{};
  })).has_value());

  // The extra one allows for the holder that server.state() hands out while settle reads the
  // count; the local state is already counted.
  const long before = state.use_count() + 1;
  auto put = server.send_json("PUT", "/api/deck", kTwoPageDeck);
  ASSERT_EQ(put.status, 200) << put.body;
  settle(server, before);
  json answer = json::parse(put.body);
  // No picture is cached for this deck, so the version is empty whatever the client sent.
  EXPECT_EQ(answer["iconVersion"], "");
  EXPECT_EQ(answer["activePageIndex"], 1);
  EXPECT_FALSE(answer.contains("ok"));
  auto stored = state->persisted();
  EXPECT_EQ(stored.deck.iconVersion, "");
  EXPECT_EQ(stored.deck.pages.size(), 2u);
  for (const auto& s : stored.screens) {
    if (s.kind == kv::ScreenKind::Deck) {
      // 5 points at the last page; a deck screen without an index gets page 0.
      EXPECT_EQ(s.deckPageIndex, std::optional<uint64_t>(s.id == "deck-2" ? 0 : 1)) << s.id;
    }
    // Only deck screens are clamped. The note keeps 9, although the deck has just two pages.
    if (s.kind == kv::ScreenKind::Note) {
      EXPECT_EQ(s.deckPageIndex, std::optional<uint64_t>(9));
    }
  }
  auto get = server.get("/api/deck");
  EXPECT_EQ(get.status, 200);
  // Compares the raw text, so the PUT must answer exactly what a later GET does, down to the
  // member order.
  EXPECT_EQ(get.body, put.body);
}

// Three stages can refuse a PUT: a body that reads well but breaks a deck rule gets 400 with the
// rule's message, a body that does not fit the type gets 422, and one not sent as JSON gets 415.
// None of them may touch the stored deck.
TEST(DeckServer, PutRefusals) {
  kvtest::TestServer server;
  auto before = server.state()->persisted().deck;
  auto bad = server.send_json("PUT", "/api/deck",
                              R"({"activePageIndex":0,"pages":[{"id":"p","name":"N","rows":0,"cols":1,"slots":[]}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body), json::parse(R"({"ok":false,"message":"Deck 行列数无效"})"));
  auto unreadable = server.send_json("PUT", "/api/deck", R"({"pages":[]})");
  EXPECT_EQ(unreadable.status, 422);
  EXPECT_EQ(unreadable.body.rfind("Failed to deserialize the JSON body into the target type", 0), 0u);
  // The same text is accepted in the test above through send_json, so the refusal concerns how the
  // body is sent and not what it says.
  EXPECT_EQ(server.request("PUT", "/api/deck", kTwoPageDeck).status, 415);
  EXPECT_EQ(server.state()->persisted().deck, before);
}

TEST(DeckServer, PageTurnsAndRefusesOutOfRange) {
  kvtest::TestServer server;
  auto state = server.state();
  const long before = state.use_count() + 1;
  ASSERT_EQ(server.send_json("PUT", "/api/deck",
                             R"({"activePageIndex":0,"pages":[{"id":"p","name":"N","rows":1,"cols":1,"slots":[]}]})")
                .status,
            200);
  // Subscribing has to wait until the refresh started by the PUT is over; otherwise its snapshot
  // could turn up in the queue and break the check that a refused page turn publishes nothing.
  settle(server, before);
  auto rx = state->broadcast->subscribe();
  // The deck has a single page, so 0 is the only valid index and 1 is the first one out of range.
  auto err = kv::deck::apply_deck_page(*state, 1);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->status, 400);
  EXPECT_EQ(err->message, "Deck 页码超出范围");
  EXPECT_FALSE(rx->try_recv().has_value());

  // No value means success. Page 0 is already the active one, and turning to it still publishes a
  // snapshot.
  EXPECT_FALSE(kv::deck::apply_deck_page(*state, 0).has_value());
  // try_recv is called once without a wait, so the snapshot must be queued by the time
  // apply_deck_page returns.
  auto item = rx->try_recv();
  ASSERT_TRUE(item.has_value());
  auto* msg = std::get_if<kv::server::MessagePtr>(&*item);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ((*msg)->type, "dock.snapshot");
  EXPECT_EQ(state->persisted().deck.activePageIndex, 0u);
}

TEST(DeckServer, IconsAnswerTheSetInNameOrder) {
  kvtest::TestServer server;
  auto r = server.get("/api/icons");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/json"));
  json body = json::parse(r.body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body["size"], 24);
  // The parsed object sorts its keys, so the order is read from the text.
  EXPECT_EQ(r.body.rfind(R"({"size":24,"icons":{"bolt":{"label":"Macro","grid":[")", 0), 0u);
  EXPECT_LT(r.body.find("\"bolt\""), r.body.find("\"calendar\""));
  EXPECT_LT(r.body.find("\"wechat\""), r.body.find("\"window\""));
  // The quoted name "bolt" takes 6 characters and the colon one more, so the icon's object starts
  // 7 after it. This also shows that label comes before grid and that there are no spaces.
  EXPECT_EQ(r.body.find("{\"label\":\"Macro\",\"grid\":["), r.body.find("\"bolt\"") + 7);
  EXPECT_EQ(body["icons"].size(), 16u);
}

// Follows the version through both ways it can change: the sync at server start, seen in
// /api/deck, /api/state and the picture payload, and the background refresh after a PUT, seen in a
// broadcast snapshot.
TEST(DeckServer, CachedPictureVersionReachesTheDeckAndThePayload) {
  IconFixture fx;
  const std::string pack(512, 'P');
  // "slot-11" is an application slot of the default deck; "pic" is not in it yet.
  kvtest::TestServerOptions opts;
  opts.files = {{"app-icons/hh.pack", pack},
                {"app-icons/hh.png", "\x89PNG-start"},
                {"app-icons/old.pack", pack},
                {"app-icons/old.png", "old"},
                {"app-icons/index.json",
                 kv::deck::write_app_icon_index({fx.record("slot-11", "Calendar", "hh"), fx.record("pic", "Demo", "old")})}};
  kvtest::TestServer server(opts);
  const fs::path dir = server.data_dir() / "app-icons";
  // Only slot-11 counts, because the deck has no "pic" slot at start; the hashed text is
  // "slot-11:hh;".
  const std::string at_start = fnv_version({{"slot-11", "hh"}});
  EXPECT_EQ(json::parse(server.get("/api/deck").body)["iconVersion"], at_start);
  EXPECT_EQ(json::parse(server.get("/api/state").body)["deck"]["iconVersion"], at_start);
  json payload = json::parse(server.get("/api/icons/app").body);
  EXPECT_EQ(payload["version"], at_start);
  EXPECT_EQ(payload["size"], 32);
  EXPECT_EQ(payload["levels"], 16);
  EXPECT_EQ(payload["icons"].size(), 1u);
  EXPECT_EQ(payload["icons"]["slot-11"]["hash"], "hh");
  EXPECT_EQ(payload["icons"]["slot-11"]["data"].get<std::string>().size(), 684u);
  auto png = server.get("/api/icons/app/slot-11.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("content-type"), std::optional<std::string>("image/png"));
  EXPECT_EQ(png.body, "\x89PNG-start");
  EXPECT_FALSE(fs::exists(dir / "old.png"));  // its slot was not in the deck at start

  // A new deck: the background refresh picks up the pictures of its slots and publishes.
  kvtest::write_text(dir / "index.json",
                     kv::deck::write_app_icon_index({fx.record("pic", "Demo", "ha"), fx.record("pic.png", "Demo", "hb")}));
  // The new index and pictures must be on disk before the PUT, since the PUT starts the refresh
  // that reads them.
  kvtest::write_text(dir / "ha.pack", pack);
  kvtest::write_text(dir / "ha.png", "first");
  kvtest::write_text(dir / "hb.pack", pack);
  kvtest::write_text(dir / "hb.png", "second");
  // Subscribed ahead of the PUT, so a snapshot published before the loop starts is still waiting
  // in the queue.
  auto rx = server.state()->broadcast->subscribe();
  // No extra one is added here, because the count is taken through server.state() itself, just as
  // settle takes it.
  const long before = server.state().use_count();
  const char* deck =
      R"({"activePageIndex":0,"iconVersion":"x","pages":[{"id":"p","name":"N","rows":1,"cols":2,"slots":[)"
      R"({"id":"pic","index":0,"label":"Demo","icon":"bolt","iconSource":"app","actionType":"open_app","target":"Demo"},)"
      R"({"id":"pic.png","index":1,"label":"Demo","icon":"bolt","iconSource":"app","actionType":"open_app","target":"Demo"}]}]})";
  auto put = server.send_json("PUT", "/api/deck", deck);
  ASSERT_EQ(put.status, 200);
  // The answer does not wait for the refresh: it carries the version known so far, neither the
  // client's "x" nor the new one.
  EXPECT_EQ(json::parse(put.body)["iconVersion"], at_start);
  const std::string expected = fnv_version({{"pic", "ha"}, {"pic.png", "hb"}});
  std::string published;
  // Snapshots with another version do not end the loop. Only an empty queue costs a sleep, so the
  // limit is about 200 * 20 ms, or 4 seconds.
  for (int i = 0; i < 200 && published != expected; ++i) {
    auto item = rx->try_recv();
    if (!item) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (auto* m = std::get_if<kv::server::MessagePtr>(&*item); m && (*m)->type == "dock.snapshot")
      published = json::parse((*m)->text)["payload"]["deck"]["iconVersion"];
  }
  EXPECT_EQ(published, expected);
  EXPECT_EQ(json::parse(server.get("/api/deck").body)["iconVersion"], expected);
  // Exactly one ".png" is cut from the path to get the slot id: "pic.png" asks for slot "pic", and
  // "pic.png.png" for slot "pic.png".
  EXPECT_EQ(server.get("/api/icons/app/pic.png").body, "first");
  EXPECT_EQ(server.get("/api/icons/app/pic.png.png").body, "second");
  // The rewritten index no longer names hh, so the refresh pruned its files.
  EXPECT_FALSE(fs::exists(dir / "hh.png"));
  // The ending is case-sensitive and is judged before the slot: ".PNG" gives 415 although "pic"
  // has a picture. A bare ".png" passes that check and gives 404, since it leaves an empty slot
  // id.
  auto upper = server.get("/api/icons/app/pic.PNG");
  EXPECT_EQ(upper.status, 415);
  EXPECT_EQ(json::parse(upper.body), json::parse(R"({"ok":false,"message":"仅支持 .png 预览"})"));
  auto empty = server.get("/api/icons/app/.png");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(json::parse(empty.body)["message"], "图标不存在");
  EXPECT_EQ(server.get("/api/icons/app/slot-11.png").status, 404);
  settle(server, before);
}

}  // namespace
