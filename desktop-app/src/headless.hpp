// The program without a window: the local server alone, stopped by SIGINT or SIGTERM.
// The desktop shell shares the start-up steps (port, data directory, UI folder, name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace kv::app {

inline constexpr uint16_t kDefaultPort = 28420;

// A whole decimal number 0..65535, optionally led by one "+"; anything else (or nothing)
// gives 28420.
uint16_t parse_port(const char* value);
uint16_t port_from_env();

// The folders that may hold the built-in UI ("desktop-ui/dist"), in the order tried.
std::vector<std::filesystem::path> ui_folder_candidates();
// The first candidate holding an "index.html" file.
std::optional<std::filesystem::path> find_ui_folder(const std::vector<std::filesystem::path>& candidates);
std::string ui_resources_missing_message(const std::vector<std::filesystem::path>& candidates);

// COMPUTERNAME, HOSTNAME, the system's host name (what the "hostname" command prints), else
// "Korvane" (trimmed, first non-empty).
std::string server_name();

// The name of the lock file in the data directory.
inline constexpr const char* kDataDirLockName = "korvane-panel.lock";

// What the program that serves a data directory does before anything else touches it,
// on a desktop and headless alike: saves past a file-size limit fail instead of ending
// the program; the folder is created and its lock taken (held while the returned object
// lives), so that no second program serves the same folder; and temporary files of saves
// that a crash cut short are removed. Fails when another program holds the folder.
Result<platform::FileLock> claim_data_dir(const std::filesystem::path& data_dir);

// This machine's IPv4 addresses on its networks (interfaces that are up, loopback and
// link-local ones left out), the one of the default route first.
std::vector<std::string> lan_ipv4_addresses();

// The line a headless start says once it serves: the local address of the page, and the
// address the glasses connect to on each LAN address.
std::string running_line(const std::string& reason, uint16_t port, const std::vector<std::string>& lan_ips);

// Serves until SIGINT or SIGTERM; `reason` is said once on the standard error stream.
// Returns the process exit code (1 after a start failure).
int run_headless(uint16_t port, const std::string& reason);

}  // namespace kv::app
