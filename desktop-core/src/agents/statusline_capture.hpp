// The program's capture mode ("--statusline-tee CAPTURE [PREVIOUS]"), which Claude Code
// runs as its status-line command through the installed tee script.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kv::agents {

// The capture object of one status JSON: `rate_limits`, `model` {`id`} and `version`
// copied from it (null when missing), compact, with a final line feed. Nothing when the
// input is not JSON.
std::optional<std::string> statusline_capture_text(std::string_view status_json);

// Reads `in` whole; replaces CAPTURE with the capture in one step (platform::atomic_replace:
// a private 0600 file, flushed to disk; any failure there is swallowed); then runs the
// previous command through /bin/sh -c with the same input, passing its output to `out`,
// and gives its exit code. Without a previous command it writes an empty line and gives 0.
int run_statusline_tee(const std::filesystem::path& capture_path, const std::optional<std::string>& previous,
                       std::istream& in, std::ostream& out);

}  // namespace kv::agents
