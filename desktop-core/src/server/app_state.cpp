#include "server/app_state.hpp"

#include <iostream>

#include "base/clock.hpp"
#include "server/broadcast.hpp"
#include "server/runtime.hpp"
#include "storage/state_file.hpp"

namespace kv::server {

void report_operation_failure(const Error& error) { std::cerr << "Korvane 操作失败：" << error.full() << std::endl; }

void AppState::publish_locked() {
  live_.revision += 1;
  live_.updatedAt = now_ms();
  auto msg = std::make_shared<OutMessage>();
  msg->type = "dock.snapshot";
  msg->revision = live_.revision;
  msg->text = assembly.snapshotFrame(*this, live_);
  broadcast->send(std::move(msg));
}

void AppState::publish_snapshot() {
  std::lock_guard lock(liveMutex_);
  publish_locked();
}

SnapshotFrame AppState::snapshot_frame() {
  std::lock_guard lock(liveMutex_);
  return SnapshotFrame{live_.revision, assembly.snapshotFrame(*this, live_)};
}

Result<std::shared_ptr<AppState>> load_app_state(ServerOptions options, std::shared_ptr<Runtime> runtime) {
  auto loaded = load_state(options.dataDir);
  if (!loaded.ok()) return Error(loaded.error());

  auto state = std::make_shared<AppState>();
  state->runtime = std::move(runtime);
  state->store_ = std::make_shared<StateStore>(loaded->path, std::move(loaded->state));
  state->broadcast = BroadcastChannel::create(128);
  LiveState& live = state->live_;
  live.updatedAt = now_ms();
  live.revision = 1;
  state->options = std::move(options);
  return state;
}

}  // namespace kv::server
