/*
 * Turns the usage records that two coding agents leave on disk into one status value. For the
 * first agent it walks a tree of session logs, reads the tails of the newest ones and searches
 * their lines from the end backwards; for the second it parses a single capture file. Both paths
 * meet in limit_window_json and available_limits, which apply the same clamping and staleness
 * rules, or in unavailable_limits, which carries a reason instead. The caller's `now` is handed
 * down through the readers, so one reading is judged against one instant.
 */
#include "agents/agent_limits.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#include "agents/time_text.hpp"
#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "platform/files.hpp"

namespace kv::json {
using kv::agents::AgentLimits;
using kv::agents::AgentsStatus;
using kv::agents::LimitWindow;

// The strings are the JSON member names, so changing one changes the output. Members marked
// omit_when_absent leave the object when empty; an empty usedPercent or resetsAt stays visible as
// null.
template <>
struct RecordDef<LimitWindow> {
  static constexpr std::string_view name = "LimitWindow";
  static LimitWindow init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("usedPercent", &LimitWindow::usedPercent), required("resetsAt", &LimitWindow::resetsAt),
      required("windowMinutes", &LimitWindow::windowMinutes),
      map_default("stale", &LimitWindow::stale).omit_when_absent());
};

template <>
struct RecordDef<AgentLimits> {
  static constexpr std::string_view name = "AgentLimits";
  static AgentLimits init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("available", &AgentLimits::available), map_default("reason", &AgentLimits::reason).omit_when_absent(),
      required("fiveHour", &AgentLimits::fiveHour), required("weekly", &AgentLimits::weekly),
      required("observedAt", &AgentLimits::observedAt), required("source", &AgentLimits::source),
      map_default("plan", &AgentLimits::plan).omit_when_absent(),
      map_default("stale", &AgentLimits::stale).omit_when_absent());
};

template <>
struct RecordDef<AgentsStatus> {
  static constexpr std::string_view name = "AgentsStatus";
  static AgentsStatus init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(required("codex", &AgentsStatus::codex), required("claude", &AgentsStatus::claude));
};
}  // namespace kv::json

// Placed after the RecordDef specialisations, because a specialisation must be declared before the
// first use that would instantiate it.
KV_JSON_DEFINE_CODEC(kv::agents::LimitWindow)
KV_JSON_DEFINE_CODEC(kv::agents::AgentLimits)
KV_JSON_DEFINE_CODEC(kv::agents::AgentsStatus)

namespace kv::agents {

namespace fs = std::filesystem;

namespace {

std::optional<json::Value> parse_text(std::string_view text) {
  auto v = json::parse(text, json::ParseOptions{json::DuplicateKeys::Fold});
  if (!v) return std::nullopt;
  return std::move(*v);
}

// An integer JSON value that fits a signed 64-bit number.
std::optional<int64_t> as_i64(const json::Value* v) {
  // Accepting null lets callers pass the result of a member lookup straight in.
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::Int) return v->as_int();
  // A larger unsigned value would turn negative in the cast, so it counts as no value.
  if (v->kind() == json::Kind::UInt && v->as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->as_uint());
  return std::nullopt;
}

bool is_session_log_name(std::string_view name) {
  // The first size test also protects the last substr, which would throw if size() - 6 wrapped
  // round. The shortest name accepted is "rollout-.jsonl", 14 characters.
  return name.size() >= 8 && name.substr(0, 8) == "rollout-" && name.size() >= 6 &&
         name.substr(name.size() - 6) == ".jsonl";
}

int64_t secs_of(fs::file_time_type t) {
  // The epoch of file_clock differs between platforms, so the time is converted to the system
  // clock first. Rounding down keeps times before 1970 negative: half a second before the epoch
  // gives -1, where truncation would give 0 and hide it from the callers' sign checks.
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace

std::optional<int64_t> file_mtime_secs(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  const int64_t s = secs_of(t);
  if (s < 0) return std::nullopt;
  return s;
}

LimitWindow limit_window_json(double used, std::optional<int64_t> reset, int64_t minutes, int64_t now) {
  // A reset time equal to `now` already counts as passed. With reset 1000 and now 1000, a logged
  // 80 percent becomes 0 and the window is marked stale. Without a reset time the window cannot
  // expire here.
  const bool passed = reset && *reset <= now;
  LimitWindow w;
  // The passed case comes first, so it gives 0 even for a NaN reading. Otherwise 104.5 becomes
  // 100, and a non-finite number leaves the field empty.
  if (passed) w.usedPercent = 0.0;
  else if (std::isfinite(used)) w.usedPercent = std::clamp(used, 0.0, 100.0);
  w.resetsAt = reset;
  w.windowMinutes = minutes;
  if (passed) w.stale = true;
  return w;
}

// The record's `stale` speaks of the age of the reading, apart from the `stale` of each window.
// With observed 1000, a `now` of 22600 is exactly 21600 seconds later and still fresh; 22601 is
// stale. An observation time in the future leaves the flag absent.
AgentLimits available_limits(std::optional<std::string> plan, std::optional<LimitWindow> five_hour,
                             std::optional<LimitWindow> weekly, int64_t observed, std::string source, int64_t now) {
  AgentLimits a;
  a.available = true;
  a.fiveHour = std::move(five_hour);
  a.weekly = std::move(weekly);
  a.observedAt = observed;
  a.source = std::move(source);
  a.plan = std::move(plan);
  // Written as a difference that cannot overflow for any pair of 64-bit times.
  if (now > observed && static_cast<uint64_t>(now) - static_cast<uint64_t>(observed) > kStaleAfterSecs)
    a.stale = true;
  return a;
}

AgentLimits unavailable_limits(std::string reason) {
  AgentLimits a;
  a.available = false;
  a.reason = std::move(reason);
  return a;
}

// ---- Codex ----------------------------------------------------------------------------------

void walk_session_dir(const fs::path& folder, int level, std::vector<SessionFile>& out) {
  // The caller starts at level 0, so folders at levels 0 to 6 are listed and the recursion is
  // bounded.
  if (level >= 7) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Entries collected before a listing error stay in `out`.
    if (ec) return;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    // This must precede the directory test, which follows links. Skipping links keeps the walk
    // inside the tree and out of link cycles.
    if (e.is_symlink(sec)) continue;
    if (e.is_directory(sec)) {
      walk_session_dir(e.path(), level + 1, out);
      continue;
    }
    if (!is_session_log_name(text::lossy_utf8(e.path().filename().native()))) continue;
    std::error_code tec;
    const auto t = e.last_write_time(tec);
    // A file whose time cannot be read is kept with time 0, so it sorts behind those with a later
    // time.
    int64_t secs = tec ? 0 : secs_of(t);
    out.push_back(SessionFile{secs < 0 ? 0 : secs, e.path()});
  }
}

const json::Value* find_rate_limits(const json::Value& v, int level) {
  // The root is level 0, so objects at levels 0 to 4 are examined. The result points into `v`,
  // which must outlive it.
  if (level > 4 || !v.is_object()) return nullptr;
  const json::Value* rl = v.find("rate_limits");
  if (rl != nullptr && rl->is_object()) return rl;
  // Reached also when "rate_limits" exists but is not an object. The search is depth first in
  // member order and does not enter arrays.
  for (const auto& m : v.as_object())
    if (const json::Value* r = find_rate_limits(m.second, level + 1)) return r;
  return nullptr;
}

std::optional<LimitCandidate> codex_limit_candidate(std::string_view line, int64_t file_time) {
  // A plain text search spares the JSON parse for lines that cannot match.
  if (line.find("\"rate_limits\"") == std::string_view::npos) return std::nullopt;
  auto root = parse_text(line);
  if (!root) return std::nullopt;
  const json::Value* rl = find_rate_limits(*root, 0);
  if (rl == nullptr) return std::nullopt;
  LimitCandidate c;
  c.observed = file_time;
  // The timestamp is taken from the root object, even when the quota record is nested deeper.
  if (const json::Value* ts = root->find("timestamp"); ts && ts->is_string())
    if (auto t = parse_rfc3339(ts->as_string())) c.observed = t->seconds;
  // The two names just say where to look. The slot is chosen by window length, so a "primary" of
  // 10080 minutes becomes the weekly one; if both have the same length, "secondary" overwrites
  // "primary".
  for (std::string_view name : {"primary", "secondary"}) {
    const json::Value* w = rl->find(name);
    if (w == nullptr || !w->is_object()) continue;
    const json::Value* used = w->find("used_percent");
    const json::Value* minutes = w->find("window_minutes");
    if (used == nullptr || !used->is_number() || minutes == nullptr || minutes->kind() != json::Kind::UInt) continue;
    LimitSlot slot{used->as_double(), as_i64(w->find("resets_at"))};
    // An absolute reset time wins. Otherwise the relative one is counted from the observation, not
    // from the present: observed 1000 plus 600 seconds gives 1600. A sum that overflows leaves the
    // reset unknown.
    if (!slot.reset) {
      if (auto in = as_i64(w->find("resets_in_seconds"))) {
        int64_t sum;
        if (!__builtin_add_overflow(*in, c.observed, &sum)) slot.reset = sum;
      }
    }
    if (minutes->as_uint() == static_cast<uint64_t>(kFiveHourMinutes)) c.five_hour = slot;
    else if (minutes->as_uint() == static_cast<uint64_t>(kWeeklyMinutes)) c.weekly = slot;
  }
  if (!c.five_hour && !c.weekly) return std::nullopt;
  if (const json::Value* plan = rl->find("plan_type"); plan && plan->is_string()) c.plan = plan->as_string();
  if (const json::Value* id = rl->find("limit_id"); id && id->is_string() && id->as_string() == "codex") c.codex = true;
  return c;
}

std::vector<LimitCandidate> codex_limit_candidates(std::string_view bytes, bool cut_first, int64_t file_time) {
  // `rest` and each `line` are views into this string, so it has to live until the loop ends.
  std::string text = text::lossy_utf8(bytes);
  std::string_view rest = text;
  if (cut_first) {
    // Without a line feed the block is just the remainder of one cut line, and nothing is left to
    // read.
    const size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::vector<LimitCandidate> out;
  // An empty piece after a final line feed is not a line.
  size_t end = rest.size();
  // For "a\nb\n" `end` drops from 4 to 3. The loop then yields "b", moves `end` to 1, yields "a"
  // and stops.
  if (end > 0 && rest[end - 1] == '\n') --end;
  bool more = !rest.empty();
  while (more) {
    // With `end` at 0, end - 1 would wrap and rfind would search the whole text again, so text
    // starting with a line feed would loop forever.
    const size_t nl = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = rest.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto c = codex_limit_candidate(line, file_time)) out.push_back(std::move(*c));
    if (nl == std::string_view::npos) more = false;
    else end = nl;
  }
  return out;
}

AgentLimits build_codex_limits(const LimitCandidate& c, int64_t now) {
  std::optional<LimitWindow> five, week;
  if (c.five_hour) five = limit_window_json(c.five_hour->used, c.five_hour->reset, kFiveHourMinutes, now);
  if (c.weekly) week = limit_window_json(c.weekly->used, c.weekly->reset, kWeeklyMinutes, now);
  return available_limits(c.plan, std::move(five), std::move(week), c.observed, "~/.codex/sessions", now);
}

namespace {

// The last `kCodexLimitTailBytes` bytes of a file, and whether it was longer.
std::optional<std::pair<std::string, bool>> read_tail(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  const auto usize = static_cast<uint64_t>(size);
  // A file of 524289 bytes is read from offset 1 and reported as longer, which makes the caller
  // drop the partial first line.
  const bool longer = usize > kCodexLimitTailBytes;
  const uint64_t start = longer ? usize - kCodexLimitTailBytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) return std::nullopt;
  std::string bytes(static_cast<size_t>(usize - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end early sets the eof and fail bits but not bad, so a file that shrank meanwhile
  // still gives the bytes that were read.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<size_t>(in.gcount()));
  return std::make_pair(std::move(bytes), longer);
}

}  // namespace

AgentLimits read_codex_limits(const fs::path& home, int64_t now) {
  std::vector<SessionFile> files;
  walk_session_dir(home / ".codex" / "sessions", 0, files);
  if (files.empty()) return unavailable_limits("not_installed");
  // Sorting must come before the cut to 20 files, or newer logs could be lost. Equal times keep
  // their listing order.
  std::stable_sort(files.begin(), files.end(),
                   [](const SessionFile& a, const SessionFile& b) { return a.modified > b.modified; });
  if (files.size() > kCodexLimitFiles) files.resize(kCodexLimitFiles);
  std::optional<LimitCandidate> fallback;
  for (const auto& f : files) {
    auto tail = read_tail(f.path);
    if (!tail) continue;
    for (auto& c : codex_limit_candidates(tail->first, tail->second, f.modified)) {
      // The first candidate flagged `codex` wins, even from an older file than an unflagged one.
      // The newest unflagged candidate is kept as the fallback.
      if (c.codex) return build_codex_limits(c, now);
      if (!fallback) fallback = std::move(c);
    }
  }
  if (fallback) return build_codex_limits(*fallback, now);
  return unavailable_limits("no_data");
}

// ---- Claude Code --------------------------------------------------------------------------

std::optional<LimitWindow> read_claude_window(const json::Value& rate_limits, int64_t now, std::string_view name,
                                              int64_t minutes) {
  const json::Value* w = rate_limits.find(name);
  if (w == nullptr || !w->is_object()) return std::nullopt;
  const json::Value* used = w->find("used_percentage");
  if (used == nullptr || !used->is_number()) return std::nullopt;
  std::optional<int64_t> reset;
  const json::Value* r = w->find("resets_at");
  // The reset time may be an integer or an RFC 3339 string: 1000 and "1970-01-01T00:16:40Z" mean
  // the same. Any other form leaves it empty, and the window is still returned.
  if (auto i = as_i64(r)) {
    reset = i;
  } else if (r != nullptr && r->is_string()) {
    if (auto t = parse_rfc3339(r->as_string())) reset = t->seconds;
  }
  return limit_window_json(used->as_double(), reset, minutes, now);
}

AgentLimits claude_limits_from_capture(std::string_view bytes, int64_t observed, int64_t now) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  auto root = parse_text(bytes);
  if (!root) return unavailable_limits("error");
  // Stands in for a missing member, since read_claude_window takes a reference.
  static const json::Value kNull;
  const json::Value* rl = root->find("rate_limits");
  if (rl == nullptr) rl = &kNull;
  auto five = read_claude_window(*rl, now, "five_hour", kFiveHourMinutes);
  auto week = read_claude_window(*rl, now, "seven_day", kWeeklyMinutes);
  if (!five && !week) return unavailable_limits("no_data");
  return available_limits(std::nullopt, std::move(five), std::move(week), observed, "claude-statusline", now);
}

AgentLimits read_claude_limits(const fs::path& data_dir, int64_t now) {
  const fs::path agents = data_dir / "agents";
  std::error_code ec;
  // The error code form does not throw; a check that fails counts as not connected.
  if (!fs::is_regular_file(agents / "claude-statusline-original.json", ec)) return unavailable_limits("not_connected");
  const fs::path capture = agents / "claude-statusline.json";
  auto read = platform::read_file(capture);
  if (read.status != platform::ReadStatus::Ok) return unavailable_limits("no_data");
  // If the capture's time cannot be read, `now` replaces it and the reading counts as fresh.
  return claude_limits_from_capture(read.bytes, file_mtime_secs(capture).value_or(now), now);
}

// ---- both -----------------------------------------------------------------------------------

AgentsStatus read_agent_limits(const fs::path& home, const fs::path& data_dir, int64_t now) {
  AgentsStatus s;
  s.codex = read_codex_limits(home, now);
  s.claude = read_claude_limits(data_dir, now);
  return s;
}

AgentsStatus read_agent_limits(const fs::path& home, const fs::path& data_dir) {
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return read_agent_limits(home, data_dir, now);
}

json::Value agents_status_value(const AgentsStatus& s) {
  // Going through the text gives the value a reader of that text would parse; a failed parse gives
  // a JSON null.
  auto v = json::parse(agents_status_json(s));
  return v ? std::move(*v) : json::Value();
}

std::string agents_status_json(const AgentsStatus& s) { return json::to_json(s); }

}  // namespace kv::agents
