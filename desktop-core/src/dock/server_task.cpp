#include "dock/server_task.hpp"

#include <future>

#include <boost/asio/post.hpp>

#include "dock/app_state.hpp"
#include "dock/background.hpp"
#include "dock/routes.hpp"
#include "link/area.hpp"
#include "server/curl_multi.hpp"
#include "server/runtime.hpp"

namespace kv::dock {

namespace asio = boost::asio;
using server::AppState;
using server::TaskHandle;

Status run_server_task(server::ServerTask task, std::function<void()> on_serving) {
  server::ServerOptions options = std::move(task.options);
  options.port = task.listener->port();
  auto built = app_state_new(std::move(options), task.runtime);
  if (!built.ok()) {
    task.listener.reset();
    task.stopped->store(true);
    return Error(built.error());
  }
  std::shared_ptr<AppState> state = std::move(built).value();

  // The background tasks are started from inside the runtime, on a thread of its blocking
  // pool: spawned from there, no loop runs its first round before the listener serves.
  std::promise<std::vector<TaskHandle>> started;
  auto handles_future = started.get_future();
  asio::post(task.runtime->blocking(), [&started, state] { started.set_value(start_background_tasks(state)); });
  std::vector<TaskHandle> handles = handles_future.get();

  task.listener->start(state, build_router());
  if (on_serving) on_serving();
  task.shutdown->wait();
  // Running deck actions and outbound transfers end first (their process groups are
  // killed, the transfers cancelled, and nothing more is started), so that the requests
  // waiting for them finish within the graceful stop instead of at a time limit.
  task.runtime->children()->close_and_end_all();
  task.runtime->outbound()->shutdown();
  task.listener->stop();

  for (auto& h : handles) h.abort();
  handles.clear();
  link::stop_relay_clients(*state);
  task.listener.reset();
  task.stopped->store(true);
  return {};
}

}  // namespace kv::dock
