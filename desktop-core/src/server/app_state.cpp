#include "server/app_state.hpp"

#include <iostream>

#include "base/clock.hpp"
#include "server/broadcast.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"
#include "storage/state_file.hpp"

namespace kv::server {

void report_operation_failure(const Error& error) { std::cerr << "Korvane 操作失败：" << error.full() << std::endl; }

void AppState::publish_locked(LiveState next) {
  next.revision += 1;
  next.updatedAt = now_ms();
  auto live = std::make_shared<const LiveState>(std::move(next));
  live_.store(live);
  auto msg = std::make_shared<OutMessage>();
  msg->type = "dock.snapshot";
  msg->revision = live->revision;
  msg->text = assembly.snapshotFrame(*this, *live);
  broadcast->send(std::move(msg));
}

void AppState::publish_snapshot() {
  std::lock_guard lock(writeMutex_);
  publish_locked(*current_live());
}

SnapshotFrame AppState::snapshot_frame() {
  const std::shared_ptr<const LiveState> live = current_live();
  return SnapshotFrame{live->revision, assembly.snapshotFrame(*this, *live)};
}

Result<std::shared_ptr<AppState>> load_app_state(ServerOptions options, std::shared_ptr<Runtime> runtime) {
  auto loaded = load_state(options.dataDir);
  if (!loaded.ok()) return Error(loaded.error());

  auto state = std::make_shared<AppState>();
  state->runtime = std::move(runtime);
  state->store_ = std::make_shared<StateStore>(loaded->path, std::move(loaded->state));
  state->broadcast = BroadcastChannel::create(128);
  state->sourceFeeds = std::make_shared<SourceFeeds>();
  LiveState live;
  live.updatedAt = now_ms();
  live.revision = 1;
  state->set_live(std::move(live));
  state->options = std::move(options);
  return state;
}

}  // namespace kv::server
