/*
 * Connect backs up Claude Code's settings, installs a tee script built with the earlier command,
 * points the statusLine member at it and writes a link record last. Disconnect reads that record
 * to choose between restoring the backup, deleting the settings file or changing only the
 * statusLine member. The choice rests on a SHA-256 of the text connect wrote, which tells whether
 * the settings have changed since. The record also marks the link as made, so connecting again
 * does nothing while it exists.
 */
#include "agents/claude_link.hpp"

#include <openssl/evp.h>

#include <system_error>

#include "agents/time_text.hpp"
#include "base/clock.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/statusline_tee.hpp"
#include "storage/prefs.hpp"

namespace kv::agents {

// What connect remembers. Read back leniently: members of any kind, any of them missing.
struct LinkRecord {
  // Null when there was no earlier line; disconnect then removes the member instead of setting it.
  json::Value statusLine;
  json::Value hadSettings;
  json::Value backup;
  // Digest of the exact settings text connect wrote, final newline included.
  json::Value writtenSha256;
};

}  // namespace kv::agents

namespace kv::json {
using kv::agents::LinkRecord;
template <>
struct RecordDef<LinkRecord> {
  static constexpr std::string_view name = "LinkRecord";
  static LinkRecord init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      map_default("statusLine", &LinkRecord::statusLine), map_default("hadSettings", &LinkRecord::hadSettings),
      map_default("backup", &LinkRecord::backup), map_default("writtenSha256", &LinkRecord::writtenSha256));
};
}  // namespace kv::json

namespace kv::agents {

namespace fs = std::filesystem;

namespace {

std::string pretty(const json::Value& v) {
  std::string out = json::to_string(v, json::Writer::Style::Pretty);
  out.push_back('\n');
  return out;
}

Result<json::Value> parse_json(std::string_view bytes) {
  return json::parse(bytes, json::ParseOptions{json::DuplicateKeys::Fold});
}

// Replaces the first member with this key, or appends one.
void set_member(json::Object& o, std::string_view key, json::Value v) {
  for (auto& m : o) {
    if (m.first == key) {
      m.second = std::move(v);
      return;
    }
  }
  o.emplace_back(std::string(key), std::move(v));
}

// Removes the member; the last member takes its place.
void swap_remove_member(json::Object& o, std::string_view key) {
  for (size_t i = 0; i < o.size(); ++i) {
    if (o[i].first == key) {
      // Skipped for the last member, which would otherwise be moved onto itself. Removing b from
      // a, b, c, d leaves a, d, c.
      if (i + 1 != o.size()) o[i] = std::move(o.back());
      o.pop_back();
      return;
    }
  }
}

int64_t clock_ms(const ClaudeLinkOptions& o) { return o.clock ? o.clock() : now_ms(); }

// Writes a backup of the settings bytes under "claude-settings-<UTC stamp>.json", moving
// the stamp on by a millisecond while the name is taken so that no backup replaces another.
Result<fs::path> write_backup(const fs::path& dir, std::string_view bytes, int64_t ms) {
  fs::path path;
  for (int i = 0; i < 1000; ++i) {
    path = dir / ("claude-settings-" + backup_stamp(ms + i) + ".json");
    std::error_code ec;
    // The link itself is tested, not its target, so a dangling symbolic link also counts as a
    // taken name. With the names for ms and ms + 1 taken, the backup goes under ms + 2.
    if (!fs::exists(fs::symlink_status(path, ec))) break;
  }
  if (auto s = write_file_with_parent(path, bytes); !s) return std::move(s).error();
  return path;
}

void remove_quietly(const fs::path& p) { (void)platform::remove_path(p); }

Status connect_link(const fs::path& home, const fs::path& data, const ClaudeLinkOptions& options) {
  const ClaudePaths paths = claude_paths(home, data);
  std::error_code ec;
  // A second connect would record the tee script's own line as the user's original, so an existing
  // record ends the call with success.
  if (fs::is_regular_file(paths.link_record, ec)) return {};

  json::Value settings = json::Object{};
  bool had_settings = false;
  std::optional<fs::path> backup;
  auto read = platform::read_file(paths.settings);
  // A status that is neither Failed nor Ok keeps the empty object and had_settings false, and the
  // settings file is then created below.
  if (read.status == platform::ReadStatus::Failed) {
    return Error("无法读取 Claude Code 设置", Error(read.error));
  } else if (read.status == platform::ReadStatus::Ok) {
    auto parsed = parse_json(read.bytes);
    if (!parsed) return Error("Claude Code 设置不是有效的 JSON", Error(parsed.error().message));
    if (!parsed->is_object()) return Error("Claude Code 设置不是 JSON 对象");
    settings = std::move(*parsed);
    had_settings = true;
    // The raw bytes are saved rather than the parsed value, so that disconnect can bring back the
    // user's own formatting.
    auto written = write_backup(paths.backups, read.bytes, clock_ms(options));
    if (!written) return std::move(written).error();
    backup = std::move(*written);
  }

  // Copied, because the member in settings is overwritten further down while the record still
  // needs the old value.
  std::optional<json::Value> previous_line;
  if (const json::Value* sl = settings.find("statusLine")) previous_line = *sl;
  std::optional<std::string> previous_command;
  if (previous_line && previous_line->is_object()) {
    const json::Value* cmd = previous_line->find("command");
    // Blank commands are not passed on, nor is the tee script's own command, which would build the
    // script around itself.
    if (cmd && cmd->is_string() && !text::trim(text::lossy_utf8(cmd->as_string())).empty() &&
        !is_tee_script_command(cmd->as_string(), paths.tee_script))
      previous_command = cmd->as_string();
  }

  const fs::path program = options.program.empty() ? platform::current_exe() : options.program;
  // The script goes in before the settings name it, so a failure here leaves the settings file
  // untouched.
  if (auto s = platform::install_tee_script(paths.tee_script,
                                            platform::tee_script_text(program, paths.capture, previous_command));
      !s)
    return s;

  // Other members of an earlier statusLine object are kept; only type and command are replaced. A
  // line that is not an object gives way to a new one.
  json::Value line = previous_line && previous_line->is_object() ? *previous_line : json::Value(json::Object{});
  set_member(line.as_object(), "type", "command");
  set_member(line.as_object(), "command", platform::tee_script_command(paths.tee_script));
  set_member(settings.as_object(), "statusLine", std::move(line));
  // Held in one string because the same bytes are written here and hashed for the record.
  const std::string written = pretty(settings);
  if (auto s = write_file_with_parent(paths.settings, written); !s) return s;

  LinkRecord rec;
  rec.statusLine = previous_line.value_or(json::Value());
  rec.hadSettings = had_settings;
  rec.backup = backup ? json::Value(backup->string()) : json::Value();
  rec.writtenSha256 = sha256_hex(written);
  std::string text;
  json::Writer w(text, json::Writer::Style::Pretty);
  json::write_record(w, rec);
  text.push_back('\n');
  return write_file_with_parent(paths.link_record, text);
}

Status disconnect_link(const fs::path& home, const fs::path& data, const ClaudeLinkOptions& options) {
  const ClaudePaths paths = claude_paths(home, data);
  auto record_bytes = platform::read_file(paths.link_record);
  // Without a readable UTF-8 record there is nothing known to put back, so the settings stay as
  // they are and the call succeeds.
  if (record_bytes.status != platform::ReadStatus::Ok || !text::is_valid_utf8(record_bytes.bytes)) {
    remove_quietly(paths.tee_script);
    return {};
  }
  auto parsed = parse_json(record_bytes.bytes);
  if (!parsed) return Error("接入记录已损坏", Error(parsed.error().message));
  // Stays empty when the JSON is not an object or does not read as a record; the digest then
  // cannot match and the repair below removes statusLine.
  std::optional<LinkRecord> rec;
  if (parsed->is_object()) {
    json::ReadCtx ctx;
    LinkRecord r;
    if (json::read_record(*parsed, r, ctx)) rec = std::move(r);
  }

  auto current = platform::read_file(paths.settings);
  const bool present = current.status == platform::ReadStatus::Ok;
  // A match means the settings are byte for byte what connect wrote, so replacing or deleting the
  // whole file loses no later edit.
  const bool digest_match = present && rec && rec->writtenSha256.is_string() &&
                            rec->writtenSha256.as_string() == sha256_hex(current.bytes);
  std::optional<std::string> backup_content;
  if (rec && rec->backup.is_string()) {
    auto b = platform::read_file(fs::path(rec->backup.as_string()));
    if (b.status == platform::ReadStatus::Ok) backup_content = std::move(b.bytes);
  }

  bool repair = true;
  if (digest_match) {
    if (backup_content) {
      if (auto s = write_file_with_parent(paths.settings, *backup_content); !s) return s;
      repair = false;
    } else if (rec->hadSettings == json::Value(false)) {
      remove_quietly(paths.settings);
      repair = false;
    }
  }
  // Reached when the settings were edited after connect, or when they match but no backup could be
  // read. Only statusLine changes, so the user's other edits survive.
  if (repair && present) {
    auto settings = parse_json(current.bytes);
    if (!settings) return Error("Claude Code 设置不是有效的 JSON", Error(settings.error().message));
    if (settings->is_object()) {
      if (!rec || rec->statusLine.is_null()) swap_remove_member(settings->as_object(), "statusLine");
      else set_member(settings->as_object(), "statusLine", rec->statusLine);
    }
    // The file is replaced in place: what the user had there is kept as a backup first.
    auto kept = write_backup(paths.backups, current.bytes, clock_ms(options));
    if (!kept) return std::move(kept).error();
    if (auto s = write_file_with_parent(paths.settings, pretty(*settings)); !s) return s;
  }
  // The record goes only after the settings are dealt with; the error returns above leave it in
  // place for another attempt.
  remove_quietly(paths.tee_script);
  remove_quietly(paths.link_record);
  return {};
}

}  // namespace

// Only joins paths and creates nothing. Connect and disconnect need the same data_dir, or the
// record is not found.
ClaudePaths claude_paths(const fs::path& home, const fs::path& data_dir) {
  ClaudePaths p;
  p.settings = home / ".claude" / "settings.json";
  p.tee_script = data_dir / "bin" / std::string(platform::tee_script_file_name());
  p.link_record = data_dir / "agents" / "claude-statusline-original.json";
  p.capture = data_dir / "agents" / "claude-statusline.json";
  p.backups = data_dir / "backups";
  return p;
}

Status connect_claude_statusline(const fs::path& home, const fs::path& data_dir, const ClaudeLinkOptions& options) {
  return connect_link(home, data_dir, options);
}

Status disconnect_claude_statusline(const fs::path& home, const fs::path& data_dir,
                                    const ClaudeLinkOptions& options) {
  return disconnect_link(home, data_dir, options);
}

Status claude_statusline_task(bool connect, const fs::path& home, const fs::path& data_dir,
                              const ClaudeLinkOptions& options) {
  return connect ? connect_claude_statusline(home, data_dir, options)
                 : disconnect_claude_statusline(home, data_dir, options);
}

bool is_tee_script_command(std::string_view command, const fs::path& tee_script) {
  const std::string valid = text::lossy_utf8(command);
  std::string_view c = text::trim(valid);
  // This version's form (the path single-quoted for the shell, see tee_script_command),
  // the double quotes of earlier versions, or the bare path.
  std::string path;
  if (auto word = platform::shell_single_unquote(c)) {
    path = std::move(*word);
  } else {
    // The length check keeps a lone quote character from being stripped twice. "/d/t.sh" in double
    // quotes becomes /d/t.sh.
    if (c.size() >= 2 && c.front() == '"' && c.back() == '"') {
      c.remove_prefix(1);
      c.remove_suffix(1);
    }
    path = std::string(c);
  }
  if (path.empty()) return false;
  // Comparing the text first also works when the script file is gone, where equivalent reports an
  // error and the answer is false.
  if (path == tee_script.string()) return true;
  // The same file under another spelling of its path.
  std::error_code ec;
  return fs::equivalent(fs::path(path), tee_script, ec) && !ec;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each byte gives two digits, high half first: 0x3f becomes 3 and then f, so the 32-byte digest
  // makes 64 characters.
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace kv::agents
