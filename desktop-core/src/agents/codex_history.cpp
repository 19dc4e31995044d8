#include "agents/codex_history.hpp"

#include <algorithm>
#include <system_error>

#include "platform/process.hpp"

namespace kv {

void scan_codex_sessions(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) {
              return a.path().filename() > b.path().filename();
            });
  for (const auto& e : entries) {
    if (out.size() > 24) return;
    std::error_code sec;
    if (e.is_symlink(sec)) continue;
    if (e.is_directory(sec)) {
      if (depth > 0) scan_codex_sessions(e.path(), depth - 1, out);
      continue;
    }
    const std::string name = e.path().filename().string();
    if (name.rfind("rollout-", 0) == 0 && e.path().extension() == ".jsonl") out.push_back(e.path());
  }
}

std::vector<CodexTask> read_codex_sessions(const std::vector<std::filesystem::path>&) {
  // The session logs are not read into history tasks yet: no history task is produced.
  return {};
}

bool probe_codex_cli() {
  platform::Command spec;
  spec.program = "which";
  spec.args = {"codex"};
  auto r = platform::run_process(spec);
  return r.ok() && !r->timed_out && r->status && r->status->success();
}

}  // namespace kv
