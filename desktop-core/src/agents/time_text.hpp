// Date-time texts of the agents' files: the RFC 3339 reader of the Codex logs and the
// Claude Code status, and the UTC stamp of the settings backups.
#pragma once

#include "base/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::agents {

struct Instant {
  int64_t seconds = 0;   // since 1970-01-01T00:00:00Z, rounded down
  uint32_t nanos = 0;    // 0 .. 999,999,999 after `seconds`
  int64_t millis() const { return seconds * 1000 + static_cast<int64_t>(nanos / 1000000); }
  friend bool operator==(const Instant&, const Instant&) = default;
};

// The instant of an RFC 3339 date-time text (base/clock.hpp's read_rfc3339), a leap second
// (":60") read as the last moment of the minute before it. Nothing for any other text.
std::optional<Instant> parse_rfc3339(std::string_view s);

// "20250314T093015123Z": the UTC time of `ms` (milliseconds since the epoch) as
// year, month, day, "T", hours, minutes, seconds, milliseconds and "Z".
std::string backup_stamp(int64_t ms);

}  // namespace kv::agents
