/*
 * Turns a set of options into a shell script and later reads back what a run of that script left
 * behind. The constructor fixes all of the script's behaviour when it writes it, and the accessors
 * parse small files that the script creates in the same folder, so they have nothing to report
 * before a run. PathPrepend edits the environment of the whole test process, so nested objects
 * must end in reverse order for the first PATH to come back.
 */
#include "support/fake_codex.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kvtest {

namespace fs = std::filesystem;

namespace {

// Inside single quotes sh takes every character literally except the quote itself, which has to
// close the string, add an escaped quote and reopen it: it's becomes 'it'\''s'.
std::string sq(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::optional<int> read_pid(const fs::path& p) {
  std::ifstream f(p);
  int pid = 0;
  if (f >> pid) return pid;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> FakeCodexOptions::default_events() {
  return {
      R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})",
      R"({"type":"turn.started"})",
      R"({"type":"item.started","item":{"id":"item_0","type":"command_execution","command":"ls","status":"in_progress"}})",
      R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"完成"}})",
      R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":0,"output_tokens":3}})",
  };
}

FakeCodex::FakeCodex(FakeCodexOptions o) {
  const fs::path d = dir_.path();
  std::ostringstream s;
  s << "#!/bin/sh\n";
  // A NUL ends each argument, so spaces, newlines and empty arguments survive the trip to args().
  // With no arguments printf still runs its format once, and args() then gives one empty string.
  s << "printf '%s\\000' \"$@\" > " << sq((d / "args").string()) << "\n";
  s << "echo $$ > " << sq((d / "pid").string()) << "\n";
  for (const auto& e : o.events) s << "printf '%s\\n' " << sq(e) << "\n";
  for (const auto& e : o.diagnostics) s << "printf '%s\\n' " << sq(e) << " >&2\n";
  if (o.sleep_secs > 0) {
    // Run in the background so that $! names the child; the wait then keeps the script alive until
    // the sleep ends.
    s << "sleep " << o.sleep_secs << " &\n";
    s << "echo $! > " << sq((d / "child").string()) << "\n";
    s << "wait $!\n";
  }
  s << "exit " << o.exit_code << "\n";
  write_text(program(), s.str());
  ::chmod(program().c_str(), 0700);
}

std::vector<std::string> FakeCodex::args() const {
  std::ifstream f(dir_.path() / "args", std::ios::binary);
  std::vector<std::string> out;
  std::string a;
  while (std::getline(f, a, '\0')) out.push_back(a);
  return out;
}

std::optional<int> FakeCodex::pid() const { return read_pid(dir_.path() / "pid"); }
std::optional<int> FakeCodex::child_pid() const { return read_pid(dir_.path() / "child"); }

PathPrepend::PathPrepend(const fs::path& dir) {
  const char* old = std::getenv("PATH");
  if (old) old_ = old;
  std::string path = dir.string();
  if (old_) path += ":" + *old_;
  ::setenv("PATH", path.c_str(), 1);
}

PathPrepend::~PathPrepend() {
  if (old_) ::setenv("PATH", old_->c_str(), 1);
  else ::unsetenv("PATH");
}

bool process_alive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie is gone for every purpose here.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself hold spaces or ')', so the last ')' is the one to
  // search for; in "42 (a) b) Z 1" the state letter stands two places after it. An unreadable file
  // leaves the line empty, which counts as alive.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace kvtest
