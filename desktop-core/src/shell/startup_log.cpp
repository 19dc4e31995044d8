#include "shell/startup_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <typeinfo>

#include "platform/files.hpp"
#include "platform/single_instance.hpp"
#include "storage/prefs.hpp"

namespace kv::shell {

namespace fs = std::filesystem;

namespace {

std::mutex g_dialog_mutex;
ErrorDialog g_dialog;

ErrorDialog current_dialog() {
  std::lock_guard lock(g_dialog_mutex);
  return g_dialog;
}

}  // namespace

std::string os_name() { return "linux"; }

std::string processor_name() {
  struct utsname u {};
  if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

Result<fs::path> resolve_data_dir() {
  if (const char* env = std::getenv("KORVANE_DATA_DIR")) return fs::path(env);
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
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return "<unknown: " + platform::os_error_text(errno) + ">";
  if (static_cast<size_t>(n) >= sizeof buf) return "<unknown: " + platform::os_error_text(ENAMETOOLONG) + ">";
  return std::string(buf, static_cast<size_t>(n));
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

  // Never through a link: the record goes into a plain file of this user only.
  int fd = ::open(target->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(platform::os_error_text(errno));
  // A failure while writing still names the file: the dialog points to it either way.
  size_t done = 0;
  while (done < record.size()) {
    ssize_t w = ::write(fd, record.data() + done, record.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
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
  char name[32] = {};
  std::string thread = "<unnamed>";
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0] != '\0') thread = name;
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

}  // namespace kv::shell
