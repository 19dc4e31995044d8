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
#include "server/runtime.hpp"
#include "server/task_end.hpp"

namespace kv::ota {

namespace {

uint64_t sat_add_u(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

boost::asio::awaitable<Result<std::string>> download(server::Runtime& rt, const OtaState& s, std::string url,
                                                     uint64_t limit) {
  const OtaState* sp = &s;
  auto job = [sp, url, limit]() {
    if (!sp->client) return std::optional<Result<std::string>>(Error("请求 " + url + " 失败", Error("no HTTP client")));
    return std::optional<Result<std::string>>(ota_download(*sp->client, url, limit));
  };
  std::optional<Result<std::string>> r = co_await server::run_blocking(rt, std::move(job));
  co_return std::move(*r);
}

// Everything of the task up to "ready"; an error is the task's failure.
boost::asio::awaitable<Status> run_plan(server::Runtime& rt, OtaState& s, const UpdatePlan& plan) {
  const OtaManifest& m = plan.manifest;
  const uint64_t total = plan.downloadBytes == 0 ? 1 : plan.downloadBytes;
  uint64_t done = 0;
  auto share = [&](double cap) { return std::min(static_cast<double>(done) / static_cast<double>(total), cap); };

  std::vector<DownloadedFile> files;
  for (const auto& entry : plan.changed) {
    auto url = join_base_url(m.uiBaseUrl, entry.asset ? *entry.asset : entry.path);
    if (!url.ok()) co_return url.error();
    if (!s.network && !is_loopback_url(*url)) co_return Error("离线模式：无法下载更新资源");
    Result<std::string> body = co_await download(rt, s, *url, kUiFileLimit);
    if (!body.ok()) co_return Error("下载 UI 文件「" + entry.path + "」失败", body.error());
    done = sat_add_u(done, body->size());
    set_ota_progress(s, OtaPhase::downloading, share(0.82));
    files.push_back(DownloadedFile{entry, std::move(*body)});
  }

  std::optional<std::string> patch_bytes;
  if (plan.mode == OtaMode::binary_delta) {
    if (!plan.patch) co_return Error("缺少二进制差分补丁信息");
    auto url = join_base_url(m.uiBaseUrl, plan.patch->patchUrl);
    if (!url.ok()) co_return url.error();
    if (!s.network && !is_loopback_url(*url)) co_return Error("离线模式：无法下载增量补丁");
    Result<std::string> body = co_await download(rt, s, *url, kPatchLimit);
    if (!body.ok()) co_return Error("下载二进制补丁失败", body.error());
    done = sat_add_u(done, body->size());
    set_ota_progress(s, OtaPhase::downloading, share(0.85));
    patch_bytes = std::move(*body);
  }

  set_ota_progress(s, OtaPhase::verifying, 0.88);
  for (const auto& f : files) {
    if (f.bytes.size() != f.entry.size)
      co_return Error("UI 文件「" + f.entry.path + "」大小校验失败：期望 " + std::to_string(f.entry.size) + " 字节，实际 " +
                      std::to_string(f.bytes.size()) + " 字节");
    const std::string digest = sha256_hex(f.bytes);
    if (!digest_matches(digest, f.entry.sha256))
      co_return Error("UI 文件「" + f.entry.path + "」SHA-256 校验失败：期望 " + f.entry.sha256 + "，实际 " + digest);
  }

  if (patch_bytes) {
    const PatchEntry& p = *plan.patch;
    if (p.patchSize != 0 && p.patchSize != patch_bytes->size())
      co_return Error("补丁大小校验失败：期望 " + std::to_string(p.patchSize) + " 字节，实际 " +
                      std::to_string(patch_bytes->size()) + " 字节");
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
  try {
    result = co_await run_plan(rt, *s, plan);
  } catch (const std::exception& e) {
    result = Error(std::string("更新任务异常结束：") + e.what());
  }
  {
    std::lock_guard lock(s->statusMutex);
    if (result.ok()) {
      s->status.phase = OtaPhase::ready;
      s->status.progress = 1.0;
      s->status.error.reset();
    } else {
      s->status.phase = OtaPhase::error;
      s->status.error = result.error().full();
    }
  }
  permit.release();
}

ApplyAnswer start_ota_apply(server::Runtime& rt, const std::shared_ptr<OtaState>& s) {
  auto permit = s->taskPermit.try_acquire();
  if (!permit) return server::ApiError{409, "已有更新任务正在进行"};
  std::optional<UpdatePlan> plan;
  {
    std::lock_guard lock(s->planMutex);
    plan = s->lastPlan;
  }
  if (!plan) return server::ApiError{400, "请先检查更新"};
  switch (plan->mode) {
    case OtaMode::none: {
      std::lock_guard lock(s->statusMutex);
      s->status.phase = OtaPhase::up_to_date;
      return s->status;
    }
    case OtaMode::full_fallback:
      return server::ApiError{400, "当前版本无可用的增量补丁，请通过完整安装包更新"};
    case OtaMode::ui_delta:
    case OtaMode::binary_delta:
      break;
  }
  OtaStatus answer;
  {
    std::lock_guard lock(s->statusMutex);
    s->status.phase = OtaPhase::downloading;
    s->status.progress = 0.0;
    s->status.error.reset();
    answer = s->status;
  }
  server::Runtime* rp = &rt;
  boost::asio::co_spawn(rt.executor(), ota_apply_task(*rp, s, std::move(*plan), std::move(permit)),
                        server::task_end());
  return answer;
}

}  // namespace kv::ota
