#include "appshell/startup_log.hpp"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <typeinfo>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/single_instance.hpp"
#include "platform/system_info.hpp"
#include "storage/prefs.hpp"

namespace kv::appshell {

namespace fs = std::filesystem;

namespace {

std::mutex g_dialog_mutex;
ErrorDialog g_dialog;

ErrorDialog current_dialog() {
  std::lock_guard lock(g_dialog_mutex);
  return g_dialog;
}

}  // namespace

std::string os_name() { return platform::os_name(); }

std::string processor_name() { return platform::processor_name(); }

Result<fs::path> resolve_data_dir() {
  if (auto env = platform::env_value("KORVANE_DATA_DIR")) {
    // Absolute from the start, so that the folder the program uses, the one it reports
    // (health, start-up texts) and the one a later start compares with are the same.
    std::error_code ec;
    const fs::path absolute = env->empty() ? fs::current_path(ec) : fs::absolute(fs::path(*env), ec);
    if (ec) return Error("无法确定数据目录 " + *env, Error(ec.message()));
    fs::path out;
    for (const auto& part : absolute)
      if (!part.empty() && part != ".") out /= part;
    return out;
  }
  if (auto d = kv::data_dir()) return *d;
  return Error("无法确定数据目录");
}

std::string startup_record(int64_t unix_secs, std::string_view stage, std::string_view exe,
                           std::string_view message) {
  std::string out = "[" + std::to_string(unix_secs) + "] v" KORVANE_VERSION " (" + os_name() + "/" +
                    processor_name() + ") stage=";
  out += stage;
  out += " exe=";
  out += exe;
  out += "\n";
  out += message;
  out += "\n\n";
  return out;
}

std::string exe_field() {
  auto exe = platform::program_path();
  if (!exe.ok()) return "<unknown: " + exe.error().message + ">";
  return exe->string();
}

Result<fs::path> fallback_log_path() {
  // Per user: a shared temporary folder would mix users' records and let anyone plant
  // the file (or a link in its place) for someone else's program to write into.
  auto dir = platform::user_runtime_dir(std::string(kAppId));
  if (!dir.ok()) return dir.error();
  return *dir / "korvane-startup.log";
}

Result<fs::path> write_startup_log(const std::optional<fs::path>& data_dir, std::string_view stage,
                                   std::string_view message) {
  std::optional<fs::path> target;
  if (data_dir) {
    // An empty path is the current folder, which exists.
    if (data_dir->empty() || platform::create_dirs(*data_dir).ok()) target = *data_dir / "startup.log";
  }
  if (!target) {
    auto fallback = fallback_log_path();
    if (!fallback.ok()) return fallback.error();
    target = *fallback;
  }
  const std::string exe = exe_field();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string record = startup_record(secs < 0 ? 0 : secs, stage, exe, message);

  // Never through a link: the record goes into a plain file of this user only. A failure
  // while writing still names the file: the dialog points to it either way.
  if (auto st = platform::append_to_private_file(*target, record); !st.ok()) return st.error();
  return *target;
}

std::string log_path_hint(const fs::path& path) { return "\n\n诊断日志：" + path.string(); }

void set_error_dialog(ErrorDialog dialog) {
  std::lock_guard lock(g_dialog_mutex);
  g_dialog = std::move(dialog);
}

void show_error_dialog(const std::string& text) {
  std::cerr << text << std::endl;
  if (auto dialog = current_dialog()) dialog(text);
}

void report_startup_failure(std::string_view stage, std::string_view opening, const std::string& message) {
  std::optional<fs::path> dir;
  if (auto d = resolve_data_dir(); d.ok()) dir = *d;
  auto written = write_startup_log(dir, stage, message);
  std::string text(opening);
  text += message;
  if (written.ok()) text += log_path_hint(*written);
  show_error_dialog(text);
}

std::string describe_current_exception() {
  std::string thread = platform::current_thread_name();
  if (thread.empty()) thread = "<unnamed>";
  std::string what;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "未知异常";
    }
  } else {
    what = "程序被异常终止（std::terminate）";
  }
  return "线程 '" + thread + "' 出现未处理的异常：" + what;
}

void install_panic_hook() {
  // The hook may run on several failing threads at once; each shows its own dialog. A
  // terminate handler must not return, so the process ends once the dialog is closed.
  std::set_terminate([] {
    report_startup_failure("panic", kPanicOpening, describe_current_exception());
    std::abort();
  });
}

}  // namespace kv::appshell
