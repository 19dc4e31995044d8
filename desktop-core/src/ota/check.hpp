// The update check: fetch and validate the manifest, hash the running program and the
// served UI, and plan the update; the guard that runs one check at a time and records its
// outcome; and the automatic check.
#pragma once

#include <cstdint>
#include <memory>
#include <filesystem>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "ota/manifest.hpp"
#include "ota/ota_state.hpp"
#include "server/api_error.hpp"
#include "server/runtime.hpp"
#include "server/stop_signal.hpp"

namespace kv::ota {

struct LocalHashes {
  std::string programDigest;
  LocalUiDigests ui;
};

// Blocking. The digest of the program file and of every file below the UI root (a
// missing root gives an empty map; links below it are skipped).
Result<LocalHashes> hash_local_files(const std::filesystem::path& program, const std::filesystem::path& ui_root);
// The recursive step: lists `dir` in name order and records its files under `root`.
Status walk_ui_dir(const std::filesystem::path& root, const std::filesystem::path& dir, LocalUiDigests& out);

// One whole check against the manifest at `manifest_url`: the manifest is awaited, the
// local files are hashed on the blocking pool. Changes no shared state; `s` must outlive
// the call.
boost::asio::awaitable<Result<UpdatePlan>> ota_check(server::Runtime& rt, const OtaState& s, std::string manifest_url);

using CheckAnswer = std::variant<OtaStatus, server::ApiError>;
using Clock = int64_t (*)();

// Runs one check unless another check or an update holds the permit (409), moves the
// status through its phases, stamps the time of the check and keeps the plan.
boost::asio::awaitable<CheckAnswer> ota_run_check(server::Runtime& rt, OtaState& s, Clock now = nullptr);

// Whether an automatic tick at `now` should check: auto-check on, the last check at least
// a minute ago, and the manifest reachable in the current network mode.
bool ota_auto_check_due(const OtaState& s, int64_t now, bool online);
// One tick of the automatic check; the outcome is only in the status.
boost::asio::awaitable<void> ota_auto_check_tick(server::Runtime& rt, OtaState& s, bool online, Clock now = nullptr);
// Waits 5 s, then ticks every 4 hours (late ticks are delivered one after the other),
// until `stop` is raised (which also ends the wait in progress).
boost::asio::awaitable<void> ota_auto_check_loop(server::Runtime& rt, std::shared_ptr<OtaState> s, bool online,
                                                 std::shared_ptr<server::StopSignal> stop);

}  // namespace kv::ota
