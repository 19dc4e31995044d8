// The restart into a staged program update: the staged files are checked once more and
// the replacement script written; then a thread of its own stops the server, gives up the
// single-instance lock and ends the program, leaving the script to move the new program
// file into place and start it. With nothing staged the same program starts again.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "ota/area.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/update_script.hpp"
#include "shell/desktop.hpp"
#include "shell/main_thread.hpp"

namespace kv::shell {

namespace fs = std::filesystem;

namespace {

struct RestartJob {
  std::optional<ota::ReplaceJob> replace;
  int64_t pid = 0;
  std::shared_ptr<server::ShutdownSignal> shutdown;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::optional<server::TaskHandle> serverTask;
};

void ota_restart_thread(RestartJob job) {
  using namespace std::chrono_literals;
  // The answer of the restart request leaves meanwhile.
  std::this_thread::sleep_for(150ms);
  job.shutdown->notify();
  const auto deadline = std::chrono::steady_clock::now() + 450ms;
  while (!job.stopped->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(15ms);
  if (!job.stopped->load() && job.serverTask) {
    job.serverTask->abort();
    std::this_thread::sleep_for(50ms);
  }
  job.serverTask.reset();
  release_single_instance();
  if (!job.replace) {
    request_restart();
    return;
  }
  const ota::ReplaceJob& r = *job.replace;
  if (auto started = platform::start_replace_script(r.script, job.pid, r.src, r.dst, r.meta); !started.ok())
    std::cerr << "启动 OTA 替换脚本失败：" << started.error().full() << std::endl;
  request_exit(0);
}

}  // namespace

RestartSupport& restart_support() {
  static RestartSupport support;
  return support;
}

void release_single_instance() {
  std::lock_guard lock(restart_support().instanceMutex);
  if (restart_support().instance != nullptr) restart_support().instance->release();
}

void request_exit(int code) {
  if (post_to_main([code] { quit_application(code); })) return;
  // The event loop is gone: nothing more of the desktop can be cleaned up.
  release_single_instance();
  std::_Exit(code);
}

void request_restart() {
  restart_support().restartPending.store(true);
  if (post_to_main([] { quit_application(0); })) return;
  release_single_instance();
  start_program_again();
  std::_Exit(0);
}

void start_program_again() {
  platform::Command cmd;
  cmd.program = platform::current_exe().string();
  cmd.args = restart_support().args;
  if (auto started = platform::detach_spawn(cmd); !started.ok())
    std::cerr << "无法重新启动 " << cmd.program << "：" << started.error().full() << std::endl;
}

bool commit_update_and_restart(const fs::path& data_dir, const std::shared_ptr<server::ShutdownSignal>& shutdown,
                               const std::shared_ptr<std::atomic<bool>>& stopped) {
  // The staged record may only replace this very program (see prepare_update_restart).
  auto prepared = ota::prepare_update_restart(data_dir, platform::current_exe());
  if (!prepared.ok()) {
    std::cerr << "提交 OTA 更新文件失败：" << prepared.error().full() << std::endl;
    return false;
  }
  RestartJob job;
  job.replace = std::move(prepared).value();
  job.pid = platform::current_process_id();
  job.shutdown = shutdown;
  job.stopped = stopped;
  {
    std::lock_guard lock(restart_support().taskMutex);
    job.serverTask = std::move(restart_support().serverTask);
    restart_support().serverTask.reset();
  }
  // A thread that cannot be made throws, which the panic hook reports.
  std::thread(ota_restart_thread, std::move(job)).detach();
  return true;
}

}  // namespace kv::shell
