/*
 * Finds session logs under the Codex home folder and turns each finished one into a history task.
 * load_codex_history chains the steps: the folder from the environment, a bounded scan that lists
 * candidate paths, then one read per path. A log is not read whole: a head block gives its
 * identity and start time, a tail block its outcome, so one log costs at most 64 + 128 = 192 KiB
 * of reading. No state is kept between calls, and a log that cannot be used is dropped without
 * stopping the others.
 */
#include "agents/codex_history.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "agents/area.hpp"
#include "agents/time_text.hpp"
#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace kv::agents {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
  auto v = platform::env_value(name);
  if (!v) return std::nullopt;
  return fs::path(std::move(*v));
}

std::optional<json::Value> parse_line(std::string_view line) {
  auto v = json::parse(line, json::ParseOptions{json::DuplicateKeys::Fold});
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Accepts null so that lookups can be chained: a missing "payload" travels on as null and ends as
// "absent" in is_text or instant_ms instead of being dereferenced.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v == nullptr ? nullptr : v->find(key);
}

bool is_text(const json::Value* v, std::string_view want) { return v && v->is_string() && v->as_string() == want; }

std::optional<int64_t> instant_ms(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto t = parse_rfc3339(v->as_string());
  if (!t) return std::nullopt;
  return t->millis();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size check must come first: for a name shorter than the suffix the subtraction would wrap
// and substr would throw.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::optional<fs::path> codex_home_from_env() {
  if (auto h = env_path("CODEX_HOME")) return h;
  if (auto h = env_path("HOME")) return *h / ".codex";
  return std::nullopt;
}

void scan_codex_sessions(const fs::path& folder, uint8_t depth, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  // The error_code form of increment keeps an unreadable folder from throwing; the entries
  // gathered before the failure are still used.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Files and folders are sorted together, highest name first. The order decides which logs are
  // kept, because the cap below ends the scan early.
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() > b.path().filename().native();
  });
  for (const auto& e : entries) {
    // Tested before an entry is taken, so the list can reach 25: with 24 held, 24 > 24 is false
    // and one more goes in. `out` is shared by the recursion, which makes this a cap for the whole
    // tree.
    if (out.size() > 24) return;
    std::error_code sec;
    // Must precede is_directory, which follows links: a link to a parent folder would otherwise be
    // descended into.
    if (e.is_symlink(sec)) continue;
    if (e.is_directory(sec)) {
      // A start depth of 3 reaches sessions/a/b/c: the calls run with 3, 2, 1 and 0, and the last
      // one still collects files but opens no folder. Without the test, 0 - 1 would wrap to 255.
      if (depth > 0) scan_codex_sessions(e.path(), static_cast<uint8_t>(depth - 1), out);
      continue;
    }
    const std::string name = text::lossy_utf8(e.path().filename().native());
    if (starts_with(name, "rollout-") && ends_with(name, ".jsonl")) out.push_back(e.path());
  }
}

// Walks the block backwards line by line, so the first event that qualifies is the newest. For
// "a\nb" it tries "b", then "a", then stops. A block that starts in the middle of a line has a
// fragment as its last candidate, which is skipped when it does not parse.
std::optional<std::pair<CodexTaskStatus, int64_t>> last_session_event(std::string_view tail) {
  size_t end = tail.size();
  for (;;) {
    // With end at 0, end - 1 would wrap and rfind would search the whole block again, so a block
    // starting with "\n" would never finish.
    const size_t nl = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view piece = tail.substr(start, end - start);
    if (auto v = parse_line(piece); v && is_text(v->find("type"), "event_msg")) {
      const json::Value* kind = member(v->find("payload"), "type");
      std::optional<CodexTaskStatus> status;
      if (is_text(kind, "task_started")) status = CodexTaskStatus::running;
      else if (is_text(kind, "task_complete")) status = CodexTaskStatus::done;
      else if (is_text(kind, "turn_aborted")) status = CodexTaskStatus::cancelled;
      if (status) {
        // An event whose timestamp is missing or unreadable does not end the search; an older one
        // may still decide.
        if (auto t = instant_ms(v->find("timestamp"))) return std::make_pair(*status, *t);
      }
    }
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

std::optional<CodexTask> read_codex_session(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  const auto usize = static_cast<uint64_t>(size);
  // A log of 200000 bytes gives 200000 - 131072 = 68928; one of 1000 bytes gives 0, and the head
  // and tail blocks then overlap, which is harmless as they are parsed separately.
  const uint64_t tail_start = usize >= kHistoryTailBytes ? usize - kHistoryTailBytes : 0;

  in.seekg(0);
  std::string head(std::min<uint64_t>(usize, kHistoryFirstLineBytes), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return std::nullopt;
  head.resize(static_cast<size_t>(in.gcount()));
  // A short read, as when the file shrank after it was measured, sets the fail bit, and the later
  // seekg would then fail.
  in.clear();
  // Cut before the UTF-8 check, so a character split at the 64 KiB border of a later line does not
  // matter. A first line longer than the block loses its end and fails to parse, which drops the
  // log.
  if (size_t nl = head.find('\n'); nl != std::string::npos) head.resize(nl + 1);
  if (!text::is_valid_utf8(head)) return std::nullopt;

  auto first = parse_line(head);
  if (!first || !is_text(first->find("type"), "session_meta")) return std::nullopt;
  const json::Value* payload = first->find("payload");
  const json::Value* id = member(payload, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const json::Value* cwd = member(payload, "cwd");
  auto started = instant_ms(member(payload, "timestamp"));
  if (!started) return std::nullopt;

  in.seekg(static_cast<std::streamoff>(tail_start));
  if (!in) return std::nullopt;
  std::string tail(std::min<uint64_t>(usize - tail_start, kHistoryTailBytes), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (in.bad()) return std::nullopt;
  tail.resize(static_cast<size_t>(in.gcount()));

  auto ev = last_session_event(tail);
  if (!ev || ev->first == CodexTaskStatus::running) return std::nullopt;

  CodexTask t;
  // The prefix keeps these ids apart from the bare UUIDs that new_codex_task gives to dispatched
  // tasks.
  t.id = "history-" + id->as_string();
  t.title = "本地 Codex 会话";
  t.status = ev->first;
  t.cwd = cwd && cwd->is_string() ? cwd->as_string() : std::string();
  t.source = CodexTaskSource::desktop;
  t.progressText = "本地历史摘要";
  t.startedAt = *started;
  t.updatedAt = ev->second;
  return t;
}

std::vector<CodexTask> read_codex_sessions(const std::vector<fs::path>& paths) {
  std::vector<CodexTask> out;
  for (const auto& p : paths)
    if (auto t = read_codex_session(p)) out.push_back(std::move(*t));
  return out;
}

std::vector<CodexTask> load_codex_history() {
  auto home = codex_home_from_env();
  if (!home) return {};
  std::vector<fs::path> paths;
  scan_codex_sessions(*home / "sessions", 3, paths);
  return read_codex_sessions(paths);
}

bool probe_codex_cli() {
  // The same lookup "which" makes, done here: an executable "codex" in a PATH folder.
  return platform::find_in_path("codex").has_value();
}

}  // namespace kv::agents
