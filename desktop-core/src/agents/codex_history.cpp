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
  // Reading the session logs into history tasks belongs to the agents area, which is not
  // part of this build; no history task is produced.
  return {};
}

bool probe_codex_cli() {
  // The same lookup "which" makes, done here: an executable "codex" in a PATH folder.
  return platform::find_in_path("codex").has_value();
}

}  // namespace kv
