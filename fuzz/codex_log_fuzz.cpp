// libFuzzer target: any bytes as what the Codex CLI leaves and writes: the tail of a
// session log, a session log file, quota lines and the JSON event lines of a run. Every
// reader must give an answer or nothing, never crash or hang, and keep its bounds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "agents/agent_limits.hpp"
#include "agents/codex_history.hpp"
#include "agents/codex_run.hpp"
#include "agents/time_text.hpp"
#include "fuzz_support.hpp"
#include "json/unicode.hpp"

namespace {

using kv::fuzz::require;

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                         ("codex-log-fuzz-" + std::to_string(::getpid()) + ".jsonl");
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto ev = kv::agents::last_session_event(bytes)) {
    require(ev->first == kv::agents::CodexTaskStatus::running || ev->first == kv::agents::CodexTaskStatus::done ||
                ev->first == kv::agents::CodexTaskStatus::cancelled,
            "a lifecycle event has one of three statuses");
  }
  for (bool cut : {false, true}) {
    for (const auto& c : kv::agents::codex_limit_candidates(bytes, cut, 7)) {
      require(c.five_hour || c.weekly, "a candidate holds a window");
      auto limits = kv::agents::build_codex_limits(c, 1741944615);
      for (const auto& w : {limits.fiveHour, limits.weekly})
        if (w && w->usedPercent) require(*w->usedPercent >= 0 && *w->usedPercent <= 100, "percent clamped");
      (void)kv::agents::agents_status_json(kv::agents::AgentsStatus{limits, limits});
    }
  }

  // Each line as an event line of a run, cut the way a run cuts its streams.
  kv::agents::LineSplitter splitter;
  const size_t half = size / 2;
  auto lines = splitter.push(bytes.substr(0, half));
  for (auto& l : splitter.push(bytes.substr(half))) lines.push_back(std::move(l));
  if (auto last = splitter.finish()) lines.push_back(std::move(*last));
  for (const auto& l : lines) {
    require(kv::text::is_valid_utf8(l), "lines are UTF-8");
    require(!kv::agents::codex_event_progress(l).empty(), "every line has a progress text");
  }
  (void)kv::agents::parse_rfc3339(bytes.substr(0, 64));

  // The bytes as a whole session log.
  {
    std::ofstream f(scratch_file(), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  if (auto t = kv::agents::read_codex_session(scratch_file())) {
    require(t->id.rfind("history-", 0) == 0, "history ids begin with history-");
    require(t->status == kv::agents::CodexTaskStatus::done || t->status == kv::agents::CodexTaskStatus::cancelled,
            "history tasks are finished");
  }
  return 0;
}
