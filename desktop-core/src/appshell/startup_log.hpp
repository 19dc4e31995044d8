// The start-up log ("startup.log" in the data directory; as fallback "korvane-startup.log"
// in the user's runtime folder, or in a private folder of the user in the temporary folder), the error dialog every start-up failure ends in, and the
// process-wide hook for uncaught exceptions. Free of any window system: the desktop shell
// installs its native dialog with set_error_dialog; without one the text goes only to the
// standard error stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::appshell {

inline constexpr std::string_view kProductName = "Korvane Panel";
inline constexpr std::string_view kAppId = "com.tarnwick.korvane.panel";

// Openings of the dialog text, by stage.
inline constexpr std::string_view kBuildOpening = "Korvane Panel 初始化失败：\n\n";
inline constexpr std::string_view kSetupOpening = "Korvane Panel 启动失败：\n\n";
inline constexpr std::string_view kPanicOpening = "Korvane Panel 发生意外错误：";
inline constexpr std::string_view kServerOpening = "Korvane 服务异常退出：";

// "linux", and the processor name the system reports ("x86_64").
std::string os_name();
std::string processor_name();

// KORVANE_DATA_DIR when set, made absolute from the working folder (an empty value is the
// working folder itself; "." parts and a trailing separator are left out), else the
// default data directory, else the error "无法确定数据目录". Touches nothing on disk.
Result<std::filesystem::path> resolve_data_dir();

// One record: "[{secs}] v0.2.8 ({os}/{cpu}) stage={stage} exe={exe}\n{message}\n\n".
std::string startup_record(int64_t unix_secs, std::string_view stage, std::string_view exe_field,
                           std::string_view message);
// The program's path, or "<unknown: {error}>".
std::string exe_field();

// Where records go without a usable data directory: "korvane-startup.log" in
// $XDG_RUNTIME_DIR, else in <temp>/com.tarnwick.korvane.panel-<uid> (mode 0700).
Result<std::filesystem::path> fallback_log_path();

// Appends one record and gives the path written to (the error of opening it otherwise).
// The file is created with mode 0600 and never opened through a symbolic link.
Result<std::filesystem::path> write_startup_log(const std::optional<std::filesystem::path>& data_dir,
                                                std::string_view stage, std::string_view message);
// "\n\n诊断日志：{path}".
std::string log_path_hint(const std::filesystem::path& path);

// Writes the text and a line break to the standard error stream, then shows the native
// dialog when one is installed and waits until it is closed.
void show_error_dialog(const std::string& text);
using ErrorDialog = std::function<void(const std::string& text)>;
void set_error_dialog(ErrorDialog dialog);

// The four steps every failure path takes: the data directory (none when it cannot be
// resolved), the log record, the dialog text (opening, message, hint) and the dialog.
void report_startup_failure(std::string_view stage, std::string_view opening, const std::string& message);

// Installs the hook for uncaught exceptions: a "panic" record and the dialog
// "Korvane Panel 发生意外错误：…", then the process ends.
void install_panic_hook();
// The description of the exception being handled ("thread … : message").
std::string describe_current_exception();

}  // namespace kv::appshell
