#include "deck/app_icons.hpp"

#include "deck/area.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <system_error>

#include <boost/asio/co_spawn.hpp>

#include "json/record.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "server/app_state.hpp"
#include "server/runtime.hpp"
#include "server/task_end.hpp"

namespace kv::json {
template <>
struct RecordDef<kv::deck::AppIconRecord> {
  using R = kv::deck::AppIconRecord;
  static constexpr std::string_view name = "Record";
  static R init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("slot_id", &R::slot_id), required("target", &R::target), required("app_path", &R::app_path),
      required("icns_path", &R::icns_path), required("icns_mtime", &R::icns_mtime),
      required("icns_size", &R::icns_size), required("hash", &R::hash));
};
template <>
struct RecordDef<kv::deck::AppIconRef> {
  static constexpr auto fields =
      std::make_tuple(required("hash", &kv::deck::AppIconRef::hash), required("data", &kv::deck::AppIconRef::data));
};
template <>
struct RecordDef<kv::deck::AppIconsPayload> {
  using P = kv::deck::AppIconsPayload;
  static constexpr auto fields = std::make_tuple(required("version", &P::version), required("size", &P::size),
                                                 required("levels", &P::levels), required("icons", &P::icons));
};
}  // namespace kv::json

KV_JSON_DECLARE_CODEC(kv::deck::AppIconRecord);
KV_JSON_DEFINE_CODEC(kv::deck::AppIconRecord)
KV_JSON_DEFINE_WRITER(kv::deck::AppIconRef)
KV_JSON_DEFINE_WRITER(kv::deck::AppIconsPayload)

namespace kv::deck {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr size_t kMaxIndexBytes = 16 << 20;
constexpr size_t kMaxPictureBytes = 16 << 20;

void fnv_add(uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> read_whole(const fs::path& p) {
  auto r = platform::read_file(p, kMaxPictureBytes);
  if (r.status != platform::ReadStatus::Ok) return std::nullopt;
  return std::move(r.bytes);
}

// Size and modification time (nanoseconds since the epoch) of an existing entry; the time
// is absent when it lies before the epoch.
struct EntryStamp {
  uint64_t size = 0;
  std::optional<uint64_t> mtime_ns;
};
std::optional<EntryStamp> stamp_of(const std::string& path) {
  const auto st = platform::stamp_of(path);
  if (!st) return std::nullopt;
  EntryStamp s;
  s.size = st->size;
  if (st->mtime_sec >= 0) {
    unsigned __int128 ns = static_cast<unsigned __int128>(st->mtime_sec) * 1000000000u +
                           static_cast<unsigned __int128>(st->mtime_nsec);
    if (ns <= UINT64_MAX) s.mtime_ns = static_cast<uint64_t>(ns);
  }
  return s;
}

// The picture of a record, when the record still matches the candidate and its files.
std::optional<AppIconEntry> usable_entry(const AppIconRecord& rec, const std::string& candidate, const fs::path& dir) {
  if (rec.target != candidate) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(rec.app_path, ec)) return std::nullopt;
  auto st = stamp_of(rec.icns_path);
  if (!st || st->size != rec.icns_size) return std::nullopt;
  if (!st->mtime_ns || *st->mtime_ns != rec.icns_mtime) return std::nullopt;
  auto pack = read_whole(dir / (rec.hash + ".pack"));
  if (!pack) return std::nullopt;
  auto png = read_whole(dir / (rec.hash + ".png"));
  if (!png) return std::nullopt;
  if (pack->size() != kPackBytes) return std::nullopt;
  return AppIconEntry{rec.hash, base64(*pack), std::move(*png)};
}

bool takes_part(const DeckSlot& slot) {
  return slot.iconSource == DeckIconSource::App && slot.actionType == DeckActionType::OpenApp;
}

std::vector<std::string> candidates_of(const DeckSlot& slot) {
  std::vector<std::string> out;
  std::string target(text::trim(text::lossy_utf8(slot.target)));
  if (!target.empty()) out.push_back(target);
  if (slot.matchApp) {
    std::string m(text::trim(text::lossy_utf8(*slot.matchApp)));
    if (!m.empty() && m != target) out.push_back(std::move(m));
  }
  return out;
}

void report_save_failure(const std::string& what) { std::cerr << "保存应用图标缓存失败：" << what << std::endl; }

// Writes the kept records and deletes the picture files that none of them names.
// `current` is the index as read (nothing when it could not be read).
void save_and_prune(const fs::path& dir, const std::vector<AppIconRecord>& kept, const std::optional<std::string>& current) {
  if (auto st = platform::create_dirs(dir); !st.ok()) return report_save_failure(st.error().full());
  // An index that already holds these bytes is left as it is (every start syncs it).
  const std::string text = write_app_icon_index(kept);
  if (current != text) {
    if (auto st = platform::atomic_replace(dir / "index.json", text); !st.ok())
      return report_save_failure(st.error().full());
  }
  std::set<std::string> hashes;
  for (const auto& r : kept) hashes.insert(r.hash);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return report_save_failure(platform::os_error_text(ec.value()));
  std::vector<fs::path> doomed;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext != "png" && ext != "pack") continue;
    if (!hashes.contains(name.substr(0, dot))) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) (void)platform::remove_path(p);  // a failed delete is left for the next run
}

}  // namespace

std::string app_icon_version_of(const std::map<std::string, AppIconEntry>& icons) {
  if (icons.empty()) return {};
  uint64_t h = kFnvOffset;
  for (const auto& [slot, entry] : icons) {
    fnv_add(h, slot);
    fnv_add(h, ":");
    fnv_add(h, entry.hash);
    fnv_add(h, ";");
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012" PRIx64, static_cast<uint64_t>(h & 0xffffffffffffULL));
  return buf;
}

namespace {

std::optional<std::string> read_index_text(const fs::path& index_path) {
  auto r = platform::read_file(index_path, kMaxIndexBytes);
  if (r.status != platform::ReadStatus::Ok) return std::nullopt;
  return std::move(r.bytes);
}

std::vector<AppIconRecord> parse_app_icon_index(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = json::read_text<std::vector<AppIconRecord>>(*text, json::Mode::State);
  if (auto* records = std::get_if<std::vector<AppIconRecord>>(&parsed)) return std::move(*records);
  return {};
}

}  // namespace

std::vector<AppIconRecord> read_app_icon_index(const fs::path& index_path) {
  return parse_app_icon_index(read_index_text(index_path));
}

std::string write_app_icon_index(const std::vector<AppIconRecord>& records) {
  std::string text = json::to_json(records, json::Writer::Style::Pretty);
  text.push_back('\n');
  return text;
}

AppIconIndex sync_app_icon_cache(const fs::path& data_dir, const std::vector<DeckPage>& pages) {
  const fs::path dir = data_dir / "app-icons";
  std::map<std::string, AppIconRecord> old;
  const std::optional<std::string> index_text = read_index_text(dir / "index.json");
  for (auto& rec : parse_app_icon_index(index_text)) old[rec.slot_id] = std::move(rec);

  AppIconIndex result;
  std::vector<std::string> kept_ids;
  std::set<std::string> seen;
  for (const DeckPage& page : pages) {
    for (const DeckSlot& slot : page.slots) {
      if (!takes_part(slot) || !seen.insert(slot.id).second) continue;
      kept_ids.push_back(slot.id);
      auto rec = old.find(slot.id);
      if (rec == old.end()) continue;
      for (const std::string& candidate : candidates_of(slot)) {
        if (auto entry = usable_entry(rec->second, candidate, dir)) {
          result.icons.emplace(slot.id, std::move(*entry));
          break;
        }
      }
    }
  }
  result.version = app_icon_version_of(result.icons);

  std::vector<AppIconRecord> kept;
  for (const auto& id : kept_ids) {
    if (auto rec = old.find(id); rec != old.end()) kept.push_back(rec->second);
  }
  save_and_prune(dir, kept, index_text);
  return result;
}

AppIconIndex snapshot_app_icons(server::AppState& state) { return deck_area(state).appIcons.get(); }

std::string app_icon_version(const server::AppState& state) {
  return deck_area(state).appIcons.with([](const AppIconIndex& i) { return i.version; });
}

AppIconsPayload build_icons_payload(server::AppState& state) {
  AppIconIndex index = snapshot_app_icons(state);
  AppIconsPayload payload;
  payload.version = std::move(index.version);
  for (auto& [slot, entry] : index.icons) payload.icons[slot] = AppIconRef{std::move(entry.hash), std::move(entry.data)};
  return payload;
}

AppIconPreview render_app_icon_preview(const fs::path&, const std::string&) { return AppIconPreview{}; }

boost::asio::awaitable<void> app_icon_extract_task(std::shared_ptr<server::AppState> state) {
  // The refresh lock: one run at a time, later runs wait their turn.
  auto permit = co_await deck_area(*state).refreshPermit.acquire();
  std::vector<DeckPage> pages = state->persisted().deck.pages;
  fs::path data_dir = state->options.dataDir;
  std::optional<AppIconIndex> fresh;
  auto job = [data_dir, pages = std::move(pages)] { return sync_app_icon_cache(data_dir, pages); };
  try {
    fresh = co_await server::run_blocking(*state->runtime, std::move(job));
  } catch (...) {
    fresh.reset();
  }
  if (!fresh) {
    std::cerr << "提取应用图标的后台任务已中断" << std::endl;
    co_return;
  }
  bool replaced = deck_area(*state).appIcons.with([&](AppIconIndex& current) {
    if (current.version == fresh->version && current.icons.size() == fresh->icons.size()) return false;
    current = std::move(*fresh);
    return true;
  });
  if (replaced) state->publish_snapshot();
}

void spawn_app_icon_extraction(std::shared_ptr<server::AppState> state) {
  auto ex = state->runtime->executor();
  boost::asio::co_spawn(ex, app_icon_extract_task(std::move(state)), server::task_end());
}

}  // namespace kv::deck
