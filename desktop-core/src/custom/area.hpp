// The custom-screen area's own state: the installed packages, their secrets, the last
// fetched values of their http sources and the outside reads in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/locked.hpp"
// The node builders of built-in packages, for the areas that ship one with their source types.
#include "custom/builtins.hpp"
#include "custom/fetch.hpp"
#include "custom/store.hpp"
// What the snapshot shows of a placed package.
#include "custom/view.hpp"
#include "json/value.hpp"
#include "server/app_state.hpp"
#include "server/file_state.hpp"
#include "server/in_flight.hpp"

namespace kv::server {
class Router;
class SourceViews;
}

namespace kv::custom {

// (package id, source name) -> last fetched value of an http source.
using CustomDataMap = std::map<std::pair<std::string, std::string>, json::Value>;

struct CustomArea {
  // The packages: a folder of files, each change writing or removing its package's file.
  server::FileState<CustomScreenStore> screens;
  // "secrets.json".
  server::FileState<SecretStore> secrets{save_secret_store};
  // Kept in memory only (fetched again after a start).
  Locked<CustomDataMap> data;
  // The length in nanoseconds of one second of an http source's interval (shorter in
  // tests).
  std::atomic<int64_t> pollSecondNs{1'000'000'000};
  // Whether the http poller runs.
  std::atomic<bool> dataLoopRunning{false};
  // The outbound reads of outside data in flight (http sources and the data feeds), so
  // that identical ones share one request (read_outside).
  server::InFlight<Result<OutsideBody>> reads;
};

inline CustomArea& custom_area(const server::AppState& state) { return state.area<CustomArea>(); }

// Every id of the store, built-in packages included (the screens' check of their ids).
std::set<std::string> installed_custom_ids(const server::AppState& state);

// "http" (the last fetched value) and "clock" (drawn by the glasses: null), which placed
// sources have which type, and the custom screens' own built-in packages.
void register_source_views(server::SourceViews& views);

// The package store's endpoints (list, install, hide, uninstall, secrets, export).
void register_routes(server::Router& router);

// Starts the polling of the placed packages' http sources (custom/poll.hpp) on the
// server's runtime; aborting the handle closes the screens-changed signal, which ends the
// polling and every wait on that signal.
void spawn_custom_data_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle);

}  // namespace kv::custom
