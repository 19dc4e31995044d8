// The quota windows of both coding agents: the records shown by GET /api/agents and the
// "agents" data source, the reader of the Codex session logs and the reader of the
// Claude Code status capture. Times here are whole seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace kv::agents {

inline constexpr int64_t kFiveHourMinutes = 300;
inline constexpr int64_t kWeeklyMinutes = 10080;
inline constexpr int64_t kStaleAfterSecs = 21600;
inline constexpr size_t kCodexLimitFiles = 20;
inline constexpr size_t kCodexLimitTailBytes = 524288;

struct LimitWindow {
  std::optional<double> usedPercent;  // null when not a finite number
  std::optional<int64_t> resetsAt;
  int64_t windowMinutes = 0;
  std::optional<bool> stale;  // present (true) once the window has reset
  friend bool operator==(const LimitWindow&, const LimitWindow&) = default;
};

// One agent's quota state. Available: `reason` absent, `observedAt` and `source` set,
// `plan` and `stale` only when they apply. Unavailable: a reason and null elsewhere.
struct AgentLimits {
  bool available = false;
  std::optional<std::string> reason;
  std::optional<LimitWindow> fiveHour;
  std::optional<LimitWindow> weekly;
  std::optional<int64_t> observedAt;
  std::optional<std::string> source;
  std::optional<std::string> plan;
  std::optional<bool> stale;
  friend bool operator==(const AgentLimits&, const AgentLimits&) = default;
};

// Both agents; both null when the reader itself failed.
struct AgentsStatus {
  std::optional<AgentLimits> codex;
  std::optional<AgentLimits> claude;
  friend bool operator==(const AgentsStatus&, const AgentsStatus&) = default;
};

LimitWindow limit_window_json(double used, std::optional<int64_t> reset, int64_t minutes, int64_t now);
AgentLimits available_limits(std::optional<std::string> plan, std::optional<LimitWindow> five_hour,
                             std::optional<LimitWindow> weekly, int64_t observed, std::string source, int64_t now);
AgentLimits unavailable_limits(std::string reason);

// ---- Codex ------------------------------------------------------------------------------

struct LimitSlot {
  double used = 0;
  std::optional<int64_t> reset;
  friend bool operator==(const LimitSlot&, const LimitSlot&) = default;
};

// What one log line holding a quota record gives.
struct LimitCandidate {
  std::optional<LimitSlot> five_hour;
  std::optional<LimitSlot> weekly;
  int64_t observed = 0;
  std::optional<std::string> plan;
  bool codex = false;  // `limit_id` is "codex"
  friend bool operator==(const LimitCandidate&, const LimitCandidate&) = default;
};

struct SessionFile {
  int64_t modified = 0;  // last-write time in whole seconds (0 before 1970)
  std::filesystem::path path;
};

// The session logs below `folder`, in listing order, down to six levels below level 0.
void walk_session_dir(const std::filesystem::path& folder, int level, std::vector<SessionFile>& out);
// The first object-valued "rate_limits" member at most four object levels down.
const json::Value* find_rate_limits(const json::Value& v, int level = 0);
// The candidate of one log line (nothing when the line holds no usable window);
// `file_time` stands in for a missing or unreadable `timestamp`.
std::optional<LimitCandidate> codex_limit_candidate(std::string_view line, int64_t file_time);
// The candidates of one block of log text, newest (last) line first. `cut_first` drops
// the text up to and including the first line feed.
std::vector<LimitCandidate> codex_limit_candidates(std::string_view bytes, bool cut_first, int64_t file_time);
AgentLimits build_codex_limits(const LimitCandidate& c, int64_t now);
// The Codex half of the agents status: `home`/.codex/sessions.
AgentLimits read_codex_limits(const std::filesystem::path& home, int64_t now);

// ---- Claude Code ----------------------------------------------------------------------

std::optional<LimitWindow> read_claude_window(const json::Value& rate_limits, int64_t now, std::string_view name,
                                              int64_t minutes);
// The capture text (a byte-order mark and CR LF allowed) as limits; `observed` is the
// capture file's last-write time.
AgentLimits claude_limits_from_capture(std::string_view bytes, int64_t observed, int64_t now);
// The Claude Code half of the agents status, from the data directory.
AgentLimits read_claude_limits(const std::filesystem::path& data_dir, int64_t now);

// ---- both -----------------------------------------------------------------------------

AgentsStatus read_agent_limits(const std::filesystem::path& home, const std::filesystem::path& data_dir, int64_t now);
AgentsStatus read_agent_limits(const std::filesystem::path& home, const std::filesystem::path& data_dir);
// The status as the JSON value that the cache holds and compares.
json::Value agents_status_value(const AgentsStatus& s);
std::string agents_status_json(const AgentsStatus& s);

// Last-write time of a file in whole seconds since the epoch (nothing when unreadable or
// before 1970).
std::optional<int64_t> file_mtime_secs(const std::filesystem::path& p);

}  // namespace kv::agents

KV_JSON_DECLARE_CODEC(kv::agents::LimitWindow);
KV_JSON_DECLARE_CODEC(kv::agents::AgentLimits);
KV_JSON_DECLARE_CODEC(kv::agents::AgentsStatus);
