/*
 * Finds out whether an update is on offer by downloading the manifest, hashing the local files and
 * comparing the two into an UpdatePlan. ota_check does this work without writing to the shared
 * state. ota_run_check surrounds it with the task permit and the status: the phase goes to
 * checking, then ends as error, up_to_date or available, and a successful plan lands in lastPlan.
 * The automatic loop reaches the same function through its tick, so a scheduled check competes for
 * the same permit as any other.
 */
#include "ota/check.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/outside_url.hpp"
#include "json/unicode.hpp"
#include "ota/download.hpp"
#include "platform/files.hpp"
#include "server/runtime.hpp"

namespace kv::ota {

namespace fs = std::filesystem;

Status walk_ui_dir(const fs::path& root, const fs::path& dir, LocalUiDigests& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error(ec.message());
  // directory_iterator promises no order, so the entries are collected and sorted first; the order
  // decides which unreadable file is reported.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    // Files that macOS leaves behind must not be counted: plan_update compares the number of local
    // files with the manifest's, and one extra would keep the UI from ever counting as current.
    if (name == ".DS_Store" || name.rfind("._", 0) == 0) continue;
    std::error_code sec;
    // Must come before is_directory, which follows links: a link to a parent directory would
    // otherwise be walked into again. An entry whose type cannot be read is skipped as well.
    if (e.is_symlink(sec) || sec) continue;
    if (e.is_directory(sec)) {
      if (auto st = walk_ui_dir(root, e.path(), out); !st.ok()) return st;
      continue;
    }
    std::string rel;
    // Joined part by part so that the key has "/" on every platform, as the lookup by manifest
    // path needs.
    for (const auto& part : e.path().lexically_relative(root)) {
      if (!rel.empty()) rel += '/';
      rel += part.string();
    }
    auto bytes = platform::read_file(e.path());
    if (bytes.status != platform::ReadStatus::Ok)
      return Error(bytes.status == platform::ReadStatus::NotFound ? platform::os_error_text(ENOENT) : bytes.error);
    out[rel] = LocalFile{bytes.bytes.size(), sha256_hex(bytes.bytes)};
  }
  return {};
}

Result<LocalHashes> hash_local_files(const fs::path& program, const fs::path& ui_root) {
  LocalHashes h;
  auto bytes = platform::read_file(program);
  if (bytes.status != platform::ReadStatus::Ok)
    return Error("无法读取当前程序 " + program.string(),
                 Error(bytes.status == platform::ReadStatus::NotFound ? platform::os_error_text(ENOENT) : bytes.error));
  h.programDigest = sha256_hex(bytes.bytes);
  std::error_code ec;
  // An empty map makes plan_update treat every listed UI file as changed, while one unreadable
  // file below an existing root fails the whole call.
  if (!ui_root.empty() && fs::is_directory(ui_root, ec)) {
    if (auto st = walk_ui_dir(ui_root, ui_root, h.ui); !st.ok()) return st.error();
  }
  return h;
}

// The steps run from cheap to costly: the address and the network mode are judged before any
// request, and the manifest is validated before the local files are hashed.
boost::asio::awaitable<Result<UpdatePlan>> ota_check(server::Runtime& rt, const OtaState& s, std::string url) {
  if (!check_http_url(url)) co_return Error("OTA 清单地址不被允许：" + url);
  if (!s.network && !is_loopback_url(url)) co_return Error("离线模式：未启用联网更新检查");
  if (!s.client) co_return Error("请求 " + url + " 失败", Error("no HTTP client"));
  auto download = ota_download(s.client, url, kManifestLimit);
  Result<std::string> body = co_await std::move(download);
  if (!body.ok()) {
    // Relies on the exact text that download_into builds from the status, so the two spellings
    // must change together.
    if (body.error().message == "HTTP 404") co_return Error("线上暂未发布更新清单（HTTP 404）");
    co_return std::move(body).error();
  }
  auto manifest = read_manifest(*body);
  if (!manifest.ok()) co_return Error("OTA 清单 JSON 解析失败", manifest.error());
  if (auto st = validate_manifest(*manifest); !st.ok()) co_return st.error();
  const std::string current = s.currentVersion;
  if (s.programPath.empty()) co_return Error("无法获取当前可执行文件路径");
  const fs::path ui_root = read_ui_root(s);
  // Reading and hashing the program and the UI files is blocking work.
  const OtaState* sp = &s;
  // programPath is read through the pointer on another thread, so it must not change while the job
  // runs; ui_root travels as a copy.
  auto job = [sp, ui_root] { return std::optional<Result<LocalHashes>>(hash_local_files(sp->programPath, ui_root)); };
  std::optional<Result<LocalHashes>> hashed = co_await server::run_blocking(rt, std::move(job));
  Result<LocalHashes> hashes = std::move(*hashed);
  if (!hashes.ok()) co_return std::move(hashes).error();
  co_return plan_update(*manifest, hashes->programDigest, hashes->ui, s.programPath, current);
}

namespace {

bool update_running(OtaPhase p) {
  return p == OtaPhase::downloading || p == OtaPhase::verifying || p == OtaPhase::patching;
}

}  // namespace

// The permit is a local of the coroutine, so it stays held across the download and the hashing
// until the answer is returned.
boost::asio::awaitable<CheckAnswer> ota_run_check(server::Runtime& rt, OtaState& s, Clock now) {
  if (now == nullptr) now = &now_ms;
  auto permit = s.taskPermit.try_acquire();
  if (!permit) co_return server::ApiError{409, "正在检查或应用更新，请稍后再试"};
  const bool running = s.status.with([](const OtaStatus& st) { return update_running(st.phase); });
  if (running) co_return server::ApiError{409, "正在下载或安装更新，请稍后再试"};
  std::string url = read_manifest_url(s);
  // Only these three fields are reset; the version, notes and sizes of the previous check stay
  // visible until the new result is known.
  s.status.with([](OtaStatus& st) {
    st.phase = OtaPhase::checking;
    st.error.reset();
    st.progress = 0.0;
  });
  auto check = ota_check(rt, s, url);
  Result<UpdatePlan> result = co_await std::move(check);
  // A check that the program's stop cut short is no check: its time is not kept.
  const bool cancelled = !result.ok() && result.error().has_kind(ErrorKind::Cancelled);
  // Taken after the check has ended, so the one-minute pause is counted from its end and not from
  // its start.
  const int64_t t = now();
  if (!cancelled) {
    // Said nowhere when it fails: the time is kept in the status all the same, and the
    // automatic check goes by that.
    (void)s.settings.change<std::monostate>({.report_failure = false}, [t](OtaConfig& c) -> server::Done {
      c.lastCheckedAt = t;
      return std::monostate{};
    });
  }
  if (!result.ok()) {
    // lastPlan keeps the plan of the last successful check. An ordinary failure is stamped with
    // the time too, which holds back the next automatic check.
    OtaStatus failed = s.status.with([&](OtaStatus& st) {
      st.phase = OtaPhase::error;
      st.error = result.error().message;
      if (!cancelled) st.lastCheckedAt = t;
      return st;
    });
    co_return status_with_settings(std::move(failed), s);
  }
  UpdatePlan& plan = *result;
  // Reads the plan by reference, so it must run before lastPlan.set moves the plan away.
  OtaStatus answer = s.status.with([&](OtaStatus& st) {
    st.currentVersion = s.currentVersion;
    st.latestVersion = plan.manifest.version;
    const std::string& notes = plan.manifest.notes;
    if (text::trim(notes).empty()) st.notes.reset();
    else st.notes = notes;
    st.mode = plan.mode;
    st.progress = plan.mode == OtaMode::none ? 1.0 : 0.0;
    st.downloadBytes = plan.downloadBytes;
    st.fullBytes = plan.fullBytes;
    st.savedBytes = plan.savedBytes;
    st.changedFiles = plan.changedFiles;
    st.totalFiles = plan.totalFiles;
    st.restartRequired = plan.restartRequired;
    st.reloadRequired = plan.reloadRequired;
    st.fallbackUrl = plan.fallbackUrl;
    st.error.reset();
    st.lastCheckedAt = t;
    st.phase = plan.mode == OtaMode::none ? OtaPhase::up_to_date : OtaPhase::available;
    return st;
  });
  s.lastPlan.set(std::move(plan));
  co_return status_with_settings(std::move(answer), s);
}

// With a last check at 100000 ms, 159999 is too early and 160000 is due. A clock that was set back
// gives a difference below a minute, so it is not due either.
bool ota_auto_check_due(const OtaState& s, int64_t now, bool online) {
  if (!s.settings.current()->autoCheck) return false;
  // The time of the last check as the status keeps it (also when its save failed).
  const std::optional<int64_t> last = s.status.with([](const OtaStatus& st) { return st.lastCheckedAt; });
  if (last && sat_sub(now, *last) < 60000) return false;
  return online || is_loopback_url(read_manifest_url(s));
}

boost::asio::awaitable<void> ota_auto_check_tick(server::Runtime& rt, OtaState& s, bool online, Clock now) {
  if (now == nullptr) now = &now_ms;
  if (!ota_auto_check_due(s, now(), online)) co_return;
  (void)co_await ota_run_check(rt, s, now);
}

boost::asio::awaitable<void> ota_auto_check_loop(server::Runtime& rt, std::shared_ptr<OtaState> s, bool online,
                                                 std::shared_ptr<server::StopSignal> stop) {
  // A steady clock keeps the schedule unaffected by changes of the wall clock. When late ticks run
  // back to back, ota_auto_check_due turns away those within a minute of a recorded check.
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (!co_await stop->sleep_until(next)) co_return;
    co_await ota_auto_check_tick(rt, *s, online);
    // Missed ticks are not skipped: the schedule moves by whole periods from its start.
    next += std::chrono::seconds(14400);
  }
}

}  // namespace kv::ota
