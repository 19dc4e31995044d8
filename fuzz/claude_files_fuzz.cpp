// libFuzzer target: any bytes as the Claude Code files the program reads: the capture
// file, the status JSON on the tee script's input, the user's settings file and the link
// record. Readers give a reason or a value; connect and disconnect succeed or refuse with
// a message and never leave the status line calling the tee script itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "agents/agent_limits.hpp"
#include "agents/claude_link.hpp"
#include "agents/statusline_capture.hpp"
#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "platform/statusline_tee.hpp"

namespace fs = std::filesystem;

namespace {

using kv::fuzz::require;

void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const fs::path& scratch() {
  static const fs::path p = fs::temp_directory_path() / ("claude-files-fuzz-" + std::to_string(::getpid()));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto limits = kv::agents::claude_limits_from_capture(bytes, 1741944000, 1741944615);
  require(!limits.plan, "Claude Code limits never name a plan");
  if (limits.available) require(limits.source == std::string("claude-statusline"), "the fixed source text");

  if (auto capture = kv::agents::statusline_capture_text(bytes)) {
    require(!capture->empty() && capture->back() == '\n', "the capture ends with a line feed");
    auto again = kv::json::parse(std::string_view(*capture).substr(0, capture->size() - 1));
    require(again.ok() && again->is_object() && again->as_object().size() == 3, "the capture has three members");
  }

  // The status-line command names the tee script as one shell word: any text quoted that
  // way reads back as itself, and so does any text such a word stands for.
  const auto word = kv::platform::shell_single_unquote(kv::platform::shell_single_quote(bytes));
  require(word && *word == bytes, "a quoted word reads back as its text");
  if (auto text = kv::platform::shell_single_unquote(bytes))
    require(kv::platform::shell_single_unquote(kv::platform::shell_single_quote(*text)) == text,
            "the text of a word reads back through its quoting");

  // The bytes as the settings file, then as the link record.
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  const fs::path home = scratch() / "home";
  const fs::path data_dir = scratch() / "data";
  const auto paths = kv::agents::claude_paths(home, data_dir);
  kv::agents::ClaudeLinkOptions options;
  options.program = "/bin/true";
  options.clock = [] { return int64_t{1741944615123}; };
  write_bytes(paths.settings, bytes);
  if (kv::agents::connect_claude_statusline(home, data_dir, options).ok()) {
    std::ifstream tee(paths.tee_script, std::ios::binary);
    std::string script((std::istreambuf_iterator<char>(tee)), std::istreambuf_iterator<char>());
    require(script.find(paths.tee_script.string()) == std::string::npos, "the tee script never calls itself");
    // A second connect over the settings it wrote itself, the record lost.
    fs::remove(paths.link_record, ec);
    require(kv::agents::connect_claude_statusline(home, data_dir, options).ok(), "connect over its own settings");
    std::ifstream tee2(paths.tee_script, std::ios::binary);
    std::string script2((std::istreambuf_iterator<char>(tee2)), std::istreambuf_iterator<char>());
    require(script2.find(paths.tee_script.string()) == std::string::npos, "still not calling itself");
    (void)kv::agents::disconnect_claude_statusline(home, data_dir, options);
  }
  write_bytes(paths.link_record, bytes);
  write_bytes(paths.settings, bytes);
  (void)kv::agents::disconnect_claude_statusline(home, data_dir, options);
  fs::remove_all(scratch(), ec);
  return 0;
}
