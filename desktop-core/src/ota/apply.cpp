#include "ota/apply.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "ota/download.hpp"
#include "ota/overlay.hpp"
#include "ota/staged.hpp"
#include "platform/files.hpp"
#include "server/runtime.hpp"
#include "server/task_end.hpp"

namespace kv::ota {

namespace {

uint64_t sat_add_u(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

std::string ui_size_error(const UiFileEntry& entry, uint64_t actual) {
  return "UI 文件「" + entry.path + "」大小校验失败：期望 " + std::to_string(entry.size) + " 字节，实际 " +
         std::to_string(actual) + " 字节";
}

std::string patch_size_error(uint64_t expected, uint64_t actual) {
  return "补丁大小校验失败：期望 " + std::to_string(expected) + " 字节，实际 " + std::to_string(actual) + " 字节";
}

// Everything of the task up to "ready"; an error is the task's failure. The UI files are
// written to `downloads` as they arrive, each stopped as soon as it passes its declared
// size, and verified before the next one is asked for.
boost::asio::awaitable<Status> run_plan(server::Runtime& rt, OtaState& s, const UpdatePlan& plan,
                                        const std::filesystem::path& downloads) {
  const OtaManifest& m = plan.manifest;
  const uint64_t total = plan.downloadBytes == 0 ? 1 : plan.downloadBytes;
  uint64_t done = 0;
  auto share = [&](double cap) { return std::min(static_cast<double>(done) / static_cast<double>(total), cap); };
  if (!s.client) co_return Error("no HTTP client");

  {
    const std::filesystem::path* dir = &downloads;
    auto job = [dir] { return platform::create_dirs(*dir, 0700); };
    Status made = co_await server::run_blocking(rt, std::move(job));
    if (!made.ok()) co_return Error("无法写入下载的更新文件", made.error());
  }

  // The declared sizes of what is downloaded: together, the files may not come to more.
  uint64_t declared_total = 0;
  for (const auto& entry : plan.changed) declared_total = sat_add_u(declared_total, entry.size);

  std::vector<DownloadedFile> files;
  for (const auto& entry : plan.changed) {
    auto url = join_base_url(m.uiBaseUrl, entry.asset ? *entry.asset : entry.path);
    if (!url.ok()) co_return url.error();
    if (!s.network && !is_loopback_url(*url)) co_return Error("离线模式：无法下载更新资源");
    const std::filesystem::path target = downloads / std::to_string(files.size());
    auto download = ota_download_file(s.client, *url, kUiFileLimit, entry.size, target);
    Result<Downloaded> got = co_await std::move(download);
    if (!got.ok()) co_return Error("下载 UI 文件「" + entry.path + "」失败", got.error());
    if (got->pastDeclared || got->size != entry.size) co_return Error(ui_size_error(entry, got->size));
    if (!digest_matches(got->sha256, entry.sha256))
      co_return Error("UI 文件「" + entry.path + "」SHA-256 校验失败：期望 " + entry.sha256 + "，实际 " + got->sha256);
    done = sat_add_u(done, got->size);
    if (done > declared_total) co_return Error(ui_size_error(entry, got->size));
    set_ota_progress(s, OtaPhase::downloading, share(0.82));
    files.push_back(DownloadedFile{entry, target});
  }

  std::optional<std::string> patch_bytes;
  if (plan.mode == OtaMode::binary_delta) {
    if (!plan.patch) co_return Error("缺少二进制差分补丁信息");
    const PatchEntry& p = *plan.patch;
    auto url = join_base_url(m.uiBaseUrl, p.patchUrl);
    if (!url.ok()) co_return url.error();
    if (!s.network && !is_loopback_url(*url)) co_return Error("离线模式：无法下载增量补丁");
    // A patch that declares its size is stopped past it; one that does not, at the limit.
    std::optional<uint64_t> declared;
    if (p.patchSize != 0) declared = p.patchSize;
    auto download = ota_fetch(s.client, *url, kPatchLimit, declared);
    Result<Downloaded> body = co_await std::move(download);
    if (!body.ok()) co_return Error("下载二进制补丁失败", body.error());
    if (body->pastDeclared || (p.patchSize != 0 && p.patchSize != body->size))
      co_return Error(patch_size_error(p.patchSize, body->size));
    done = sat_add_u(done, body->size);
    set_ota_progress(s, OtaPhase::downloading, share(0.85));
    patch_bytes = std::move(body->bytes);
  }

  set_ota_progress(s, OtaPhase::verifying, 0.88);

  if (patch_bytes) {
    const PatchEntry& p = *plan.patch;
    const std::string digest = sha256_hex(*patch_bytes);
    if (!digest_matches(digest, p.patchSha256))
      co_return Error("补丁 SHA-256 校验失败：期望 " + p.patchSha256 + "，实际 " + digest);
    set_ota_progress(s, OtaPhase::patching, 0.92);
    if (!plan.platform) co_return Error("缺少当前平台的二进制校验信息");
    if (plan.platform->binarySha256.empty()) co_return Error("平台清单缺少目标二进制 SHA-256");
    const std::string* bytes = &*patch_bytes;
    const UpdatePlan* pp = &plan;
    const OtaState* sp = &s;
    auto job = [bytes, pp, sp]() {
      return apply_bsdiff_patch(pp->programPath, *bytes, pp->platform->binarySha256, sp->dataDir,
                                pp->manifest.version, pp->platform->binarySize);
    };
    Status staged = co_await server::run_blocking(rt, std::move(job));
    if (!staged.ok()) co_return staged;
  }

  if (!m.uiFiles.empty()) {
    const std::filesystem::path root = read_ui_root(s);
    const UpdatePlan* pp = &plan;
    const OtaState* sp = &s;
    const std::vector<DownloadedFile>* fp = &files;
    auto job = [pp, sp, fp, root]() {
      return std::optional<Result<std::filesystem::path>>(stage_ui_overlay(
          sp->dataDir, root, pp->manifest.uiVersion, pp->manifest.uiFiles, pp->unchanged, *fp));
    };
    std::optional<Result<std::filesystem::path>> committed = co_await server::run_blocking(rt, std::move(job));
    if (!committed->ok()) co_return committed->error();
    if (s.uiDir) s.uiDir->set(committed->value());
  }
  co_return Status();
}

}  // namespace

boost::asio::awaitable<void> ota_apply_task(server::Runtime& rt, std::shared_ptr<OtaState> s, UpdatePlan plan,
                                            server::AsyncSemaphore::Permit permit) {
  Status result;
  // The downloads of this task, gone once it ends however it ends (and what an earlier
  // task cut short left there).
  const std::filesystem::path downloads = s->dataDir / "ota" / "downloads";
  {
    const std::filesystem::path* dir = &downloads;
    auto clear = [dir] { (void)platform::remove_tree(*dir); };
    co_await server::run_blocking(rt, std::move(clear));
  }
  try {
    auto op = run_plan(rt, *s, plan, downloads);
    result = co_await std::move(op);
  } catch (const std::exception& e) {
    result = Error(std::string("更新任务异常结束：") + e.what());
  }
  {
    const std::filesystem::path* dir = &downloads;
    auto clear = [dir] { (void)platform::remove_tree(*dir); };
    co_await server::run_blocking(rt, std::move(clear));
  }
  s->status.with([&](OtaStatus& st) {
    if (result.ok()) {
      st.phase = OtaPhase::ready;
      st.progress = 1.0;
      st.error.reset();
    } else {
      st.phase = OtaPhase::error;
      st.error = result.error().full();
    }
  });
  permit.release();
}

ApplyAnswer start_ota_apply(server::Runtime& rt, const std::shared_ptr<OtaState>& s) {
  auto permit = s->taskPermit.try_acquire();
  if (!permit) return server::ApiError{409, "已有更新任务正在进行"};
  std::optional<UpdatePlan> plan = s->lastPlan.get();
  if (!plan) return server::ApiError{400, "请先检查更新"};
  switch (plan->mode) {
    case OtaMode::none:
      return status_with_settings(s->status.with([](OtaStatus& st) {
                                    st.phase = OtaPhase::up_to_date;
                                    return st;
                                  }),
                                  *s);
    case OtaMode::full_fallback:
      return server::ApiError{400, "当前版本无可用的增量补丁，请通过完整安装包更新"};
    case OtaMode::ui_delta:
    case OtaMode::binary_delta:
      break;
  }
  OtaStatus answer = status_with_settings(s->status.with([](OtaStatus& st) {
                                             st.phase = OtaPhase::downloading;
                                             st.progress = 0.0;
                                             st.error.reset();
                                             return st;
                                           }),
                                           *s);
  server::Runtime* rp = &rt;
  boost::asio::co_spawn(rt.executor(), ota_apply_task(*rp, s, std::move(*plan), std::move(permit)),
                        server::task_end());
  return answer;
}

}  // namespace kv::ota
