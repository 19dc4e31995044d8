#include "ota/staged.hpp"

#include <system_error>

#include "json/record.hpp"
#include "ota/area.hpp"
#include "json/unicode.hpp"
#include "ota/bspatch.hpp"
#include "ota/manifest.hpp"
#include "platform/files.hpp"
#include "platform/update_script.hpp"
#include "storage/prefs.hpp"

KV_JSON_DECLARE_CODEC(kv::ota::StagedBinary);

namespace kv::json {

template <> struct RecordDef<kv::ota::StagedBinary> {
  using S = kv::ota::StagedBinary;
  static constexpr std::string_view name = "StagedBinary";
  static S init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(required("version", &S::version), required("stagedPath", &S::stagedPath),
                      required("targetExe", &S::targetExe), required("sha256", &S::sha256), required("size", &S::size));
};

}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::ota::StagedBinary);

namespace kv::ota {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagedFile = "korvane-panel.new";
constexpr std::string_view kStagedRecord = "staged.json";

Error read_error(const platform::ReadFileResult& r) {
  return Error(r.status == platform::ReadStatus::NotFound ? platform::os_error_text(ENOENT) : r.error);
}

// Two paths name the same file: equal once made absolute and normal, or the same inode.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::path ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  const fs::path cb = fs::weakly_canonical(b, ec);
  if (ec) return false;
  if (ca == cb) return true;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

fs::path staged_dir(const fs::path& data_dir) { return data_dir / "ota" / "staged"; }

Result<StagedBinary> read_staged_binary(std::string_view bytes) {
  auto r = json::read_text<StagedBinary>(bytes, json::Mode::Request);
  if (auto* e = std::get_if<json::TextReadError>(&r)) return Error(e->message);
  return std::get<StagedBinary>(std::move(r));
}

Status stage_binary(const fs::path& data_dir, std::string_view version, const fs::path& program,
                    std::string_view bytes) {
  const fs::path dir = staged_dir(data_dir);
  if (auto st = platform::create_dirs(dir, 0700); !st.ok()) return st;
  const fs::path file = dir / kStagedFile;
  if (auto st = write_file_creating_parent(file, bytes); !st.ok()) return st;
  auto back = platform::read_file(file);
  if (back.status != platform::ReadStatus::Ok) return read_error(back);
  StagedBinary rec;
  rec.version = std::string(version);
  rec.stagedPath = file.string();
  rec.targetExe = program.string();
  rec.sha256 = sha256_hex(back.bytes);
  rec.size = back.bytes.size();
  if (!text::is_valid_utf8(rec.stagedPath) || !text::is_valid_utf8(rec.targetExe))
    return Error("path contains invalid UTF-8 characters");
  std::string text = json::to_json(rec, json::Writer::Style::Pretty);
  text.push_back('\n');
  return write_file_creating_parent(dir / kStagedRecord, text);
}

Status apply_bsdiff_patch(const fs::path& program, std::string_view patch, std::string_view binary_sha256,
                          const fs::path& data_dir, std::string_view version, uint64_t binary_size) {
  auto old = platform::read_file(program);
  if (old.status != platform::ReadStatus::Ok) return Error("读取旧程序失败 " + program.string(), read_error(old));
  if (auto h = read_bsdiff_header(patch); !h.ok()) return Error("解析 bsdiff 补丁头失败", h.error());
  auto made = apply_bspatch(old.bytes, patch);
  if (!made.ok()) return Error("应用 bsdiff 补丁失败", made.error());
  if (binary_size != 0 && made->size() != binary_size)
    return Error("合成程序大小校验失败：期望 " + std::to_string(binary_size) + " 字节，实际 " +
                 std::to_string(made->size()) + " 字节");
  const std::string digest = sha256_hex(*made);
  if (!digest_matches(digest, binary_sha256))
    return Error("合成程序 SHA-256 校验失败：期望 " + std::string(binary_sha256) + "，实际 " + digest);
  return stage_binary(data_dir, version, program, *made);
}

Result<std::optional<ReplaceJob>> prepare_update_restart(const fs::path& data_dir, const fs::path& running_exe) {
  const fs::path dir = staged_dir(data_dir);
  const fs::path meta = dir / kStagedRecord;
  auto record = platform::read_file(meta, 64 * 1024);
  if (record.status == platform::ReadStatus::NotFound) return std::optional<ReplaceJob>();
  if (record.status != platform::ReadStatus::Ok) return Error(record.error);
  auto staged = read_staged_binary(record.bytes);
  if (!staged.ok()) return Error("staged.json 解析失败", staged.error());
  // The record lies in the data folder, where anything may have been planted: it may only
  // ever move the staged folder's own file over this very program.
  const fs::path src = dir / kStagedFile;
  if (!same_file(staged->stagedPath, src)) return Error("暂存的更新文件不在更新目录中");
  if (running_exe.empty() || !same_file(staged->targetExe, running_exe))
    return Error("暂存的更新目标不是当前程序");
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) return Error("暂存的更新文件不存在");
  auto bytes = platform::read_file(src);
  if (bytes.status != platform::ReadStatus::Ok) return read_error(bytes);
  if (bytes.bytes.size() != staged->size || !digest_matches(sha256_hex(bytes.bytes), staged->sha256))
    return Error("暂存的更新文件校验失败");
  const fs::path script = dir / std::string(platform::kReplaceScriptName);
  if (auto st = write_file_creating_parent(script, platform::replace_script()); !st.ok()) return st.error();
  return std::optional<ReplaceJob>(ReplaceJob{script, src, running_exe, meta});
}

}  // namespace kv::ota
