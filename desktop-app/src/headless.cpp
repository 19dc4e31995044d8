/*
 * Runs the local server with no window and supplies start-up helpers. run_headless starts the
 * worker threads, binds the port, claims the data directory and finds the UI folder, in that
 * order, and gives up at the first step that fails. What those steps yield goes into one server
 * task, which run_headless serves until a shutdown signal that SIGINT and SIGTERM also trigger.
 * The data directory's lock stays a local of run_headless, so it is held until the server has
 * ended and the threads are joined.
 */
#include "headless.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "appshell/startup_log.hpp"
#include "dock/server_task.hpp"
#include "json/unicode.hpp"
#include "link/area.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/network.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "server/app_state.hpp"
#include "server/http_server.hpp"
#include "server/runtime.hpp"
#include "storage/prefs.hpp"

#ifndef KORVANE_APP_SOURCE_DIR
// Without a build definition the last UI candidate is relative to the working directory.
#define KORVANE_APP_SOURCE_DIR "."
#endif

namespace kv::app {

namespace fs = std::filesystem;

// Goes digit by digit instead of using a library parser, so spaces, a minus sign or trailing text
// give the default. "+8080" gives 8080, while "+" alone and "80a" give 28420. "0" is accepted and
// returned as 0.
uint16_t parse_port(const char* value) {
  if (value == nullptr) return kDefaultPort;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultPort;
  uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultPort;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so n is at most 65535 before the next multiplication and a long
    // string of digits cannot overflow 32 bits.
    if (n > 65535) return kDefaultPort;
  }
  return static_cast<uint16_t>(n);
}

uint16_t port_from_env() {
  const auto v = platform::env_value("KORVANE_PORT");
  return parse_port(v ? v->c_str() : nullptr);
}

// Builds the list without looking at the disk; find_ui_folder does that. For
// /opt/kv/bin/korvane-panel the order is /opt/kv/Resources, /opt/kv/bin, /opt/kv/bin/resources,
// the root and /opt/kv/share/korvane-panel, each followed by desktop-ui/dist.
std::vector<fs::path> ui_folder_candidates() {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    // Different rules can give the same folder; the first mention keeps its place, so the message
    // about missing resources names it once.
    for (const auto& q : out)
      if (q == p) return;
    out.push_back(p);
  };
  auto add_for_exe = [&](const fs::path& exe) {
    const fs::path f = exe.parent_path();
    if (f.has_parent_path() && f.parent_path() != f) add(f.parent_path() / "Resources" / "desktop-ui" / "dist");
    add(f / "desktop-ui" / "dist");
    add(f / "resources" / "desktop-ui" / "dist");
    // The third ancestor, when the folder has one (the root is its own parent).
    fs::path third = f;
    // Counts the steps really taken: from /usr/bin the climb stops at the root after two, and no
    // third-ancestor candidate is added.
    int up = 0;
    for (; up < 3 && third.has_parent_path() && third.parent_path() != third; ++up) third = third.parent_path();
    if (up == 3) add(third / "desktop-ui" / "dist");
    // An installed program: <prefix>/bin/korvane-panel with <prefix>/share/korvane-panel/.
    if (f.has_parent_path() && f.parent_path() != f)
      add(f.parent_path() / "share" / "korvane-panel" / "desktop-ui" / "dist");
  };
  fs::path exe = platform::current_exe();
  if (!exe.empty()) {
    add_for_exe(exe);
    std::error_code ec;
    // A program started through a symbolic link also gets the folders around the real file, after
    // those around the link.
    fs::path resolved = fs::canonical(exe, ec);
    if (!ec && resolved != exe) add_for_exe(resolved);
  }
  add(fs::path(KORVANE_APP_SOURCE_DIR) / ".." / "desktop-ui" / "dist");
  return out;
}

std::optional<fs::path> find_ui_folder(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    // The error code overload makes an unreadable candidate count as not found instead of
    // throwing.
    std::error_code ec;
    if (fs::is_regular_file(c / "index.html", ec)) return c;
  }
  return std::nullopt;
}

std::string ui_resources_missing_message(const std::vector<fs::path>& candidates) {
  std::string list;
  for (const auto& c : candidates) {
    if (!list.empty()) list += "\n";
    list += "  - " + c.string();
  }
  return "未找到内置界面资源（desktop-ui/dist/index.html），软件安装包可能不完整。\n\n已尝试路径：\n" + list;
}

std::string server_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const auto v = platform::env_value(var)) {
      // The value may hold bytes that are not valid UTF-8, so it is converted before it is
      // trimmed. A variable of spaces alone falls through to the next source.
      std::string s = text::lossy_utf8(*v);
      std::string_view t = text::trim(s);
      if (!t.empty()) return std::string(t);
    }
  }
  // The name the `hostname` command prints, read from the system without running it.
  std::string s = text::lossy_utf8(platform::read_host_name());
  std::string_view t = text::trim(s);
  if (!t.empty()) return std::string(t);
  return "Korvane";
}

Result<platform::FileLock> claim_data_dir(const fs::path& data_dir) {
  platform::ignore_write_signals();
  if (auto made = platform::create_dirs(data_dir, 0700); !made) return std::move(made).error();
  auto lock = platform::try_lock_file(data_dir / kDataDirLockName);
  if (!lock) return Error("无法锁定数据目录 " + data_dir.string(), std::move(lock).error());
  // Two layers: an error above means the lock could not be tried, an empty optional here means
  // another holder has it.
  if (!*lock)
    return Error("数据目录 " + data_dir.string() +
                 " 已被另一个正在运行的 Korvane Panel 使用。同一数据目录只能由一个程序使用，请先退出另一个程序后再打开。");
  // Only after the lock is held: before that, a temporary file could belong to a save another
  // running program is still writing.
  remove_stale_write_temps(data_dir);
  return std::move(**lock);
}

std::vector<std::string> lan_ipv4_addresses() {
  std::vector<std::string> out;
  // Goes in first and keeps that place; the search below stops the interface loop from listing it
  // a second time.
  if (auto primary = platform::primary_ipv4_address()) out.push_back(*primary);
  for (const auto& a : platform::interface_addresses()) {
    if (!a.is_v4() || a.is_loopback()) continue;
    const auto bytes = a.to_v4().to_bytes();
    if (bytes[0] == 169 && bytes[1] == 254) continue;  // link-local
    const std::string text = a.to_string();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

std::string running_line(const std::string& reason, uint16_t port, const std::vector<std::string>& lan_ips) {
  const std::string p = std::to_string(port);
  std::string line = "Korvane Panel " KORVANE_VERSION " 以无界面模式运行（" + reason + "）：http://127.0.0.1:" + p + "/ ，";
  if (lan_ips.empty()) {
    line += "本机没有局域网地址，眼镜只能通过中继连接";
  } else {
    line += "眼镜在局域网中连接 ";
    for (size_t i = 0; i < lan_ips.size(); ++i) {
      if (i > 0) line += " 或 ";
      line += "ws://" + lan_ips[i] + ":" + p + "/ws/glasses";
    }
  }
  return line + " ，按 Ctrl+C 停止";
}

namespace {

// Gives back the exit code, so a failed step can report and return in one statement.
int start_failure(const std::string& message) {
  // The same record and text as on a desktop; without a display the text goes to stderr.
  appshell::report_startup_failure("setup", appshell::kSetupOpening, message);
  return 1;
}

}  // namespace

int run_headless(uint16_t port, const std::string& reason) {
  // Half the processors answer requests and half send to WebSocket sessions: more request
  // threads than that only sleep and wake more often between requests (fewer answers per
  // second), and a fan-out stops scaling at about as many senders.
  const unsigned half = std::max(2u, (std::thread::hardware_concurrency() + 1) / 2);
  auto runtime = std::make_shared<server::Runtime>(half, 8, half);
  runtime->start();

  // The fixed port first: the glasses know the desktop by it, so nothing else is tried.
  auto bound = server::HttpServer::bind(*runtime, "0.0.0.0", port);
  if (!bound.ok()) {
    // The threads already run, so each early return from here on joins the runtime first.
    runtime->join();
    return start_failure(bound.error().full());
  }
  auto data_dir = appshell::resolve_data_dir();
  if (!data_dir.ok()) {
    runtime->join();
    return start_failure(data_dir.error().full());
  }
  auto data_lock = claim_data_dir(*data_dir);
  if (!data_lock.ok()) {
    runtime->join();
    return start_failure(data_lock.error().full());
  }
  const auto candidates = ui_folder_candidates();
  auto ui = find_ui_folder(candidates);
  if (!ui) {
    runtime->join();
    return start_failure(ui_resources_missing_message(candidates));
  }

  server::ServerTask task;
  task.listener = std::move(bound).value();
  task.runtime = runtime;
  task.options.dataDir = *data_dir;
  task.options.serverName = server_name();
  task.options.builtinUiDir = *ui;
  task.options.relayUrl = relay::resolve_relay_base();
  // Read back from the listener, because binding port 0 lets the system choose the real one.
  task.options.port = task.listener->port();
  const uint16_t actual_port = task.listener->port();
  // Copied out before the task is moved away below; the signal handler notifies the same object
  // the server task holds.
  auto shutdown = task.shutdown;

  // Shared, because the cancel posted at the end holds a copy and runs on another thread.
  auto signals = std::make_shared<boost::asio::signal_set>(runtime->io(), SIGINT, SIGTERM);
  signals->async_wait([shutdown](const boost::system::error_code& ec, int) {
    // Cancelling the wait also calls this handler, with an error set, and that must not count as a
    // stop request.
    if (!ec) shutdown->notify();
  });

  // Said once the state is loaded and the listener serves: a start that fails says only
  // its failure.
  Status served = dock::run_server_task(std::move(task), [&reason, actual_port] {
    std::cerr << running_line(reason, actual_port, lan_ipv4_addresses()) << std::endl;
  });
  // A pending wait counts as work for the io context and could keep its threads from finishing, so
  // it is cancelled before the join. It is posted because a signal_set must not be used from
  // several threads at once.
  boost::asio::post(runtime->io(), [signals] {
    boost::system::error_code ec;
    signals->cancel(ec);
  });
  runtime->join();
  // Reported as a "server" failure, apart from the "setup" failures of the steps above.
  if (!served.ok()) {
    appshell::report_startup_failure("server", appshell::kServerOpening, served.error().full());
    return 1;
  }
  return 0;
}

}  // namespace kv::app
