#include "agents/codex_bridge.hpp"

#include <atomic>
#include <chrono>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/area.hpp"
#include "agents/codex_registry.hpp"
#include "base/clock.hpp"
#include "platform/process_async.hpp"
#include "server/broadcast.hpp"
#include "server/messages.hpp"
#include "server/runtime.hpp"
#include "server/task_end.hpp"

namespace kv::agents {

namespace asio = boost::asio;
using platform::AsyncChild;
using server::ApiError;
using server::AppState;
using server::LiveState;

namespace {

constexpr size_t kReadChunk = 8192;
constexpr auto kMockStep = std::chrono::milliseconds(50);

// What the registry's handle of a run and the run share. The run and everything it
// starts live on `strand`; a cancellation from any thread sets the flag and posts the
// wake-up there.
struct RunControl {
  explicit RunControl(asio::any_io_executor ex) : strand(std::move(ex)), wake(strand) {}

  asio::any_io_executor strand;
  asio::steady_timer wake;  // the run waits on it; cancelled to wake the run
  std::atomic<bool> cancelled{false};

  void request_cancel(const std::shared_ptr<RunControl>& self) {
    cancelled.store(true);
    asio::post(strand, [self] { self->wake.cancel(); });
  }
  // Waits until woken, or until `until` when given; true when the time was reached.
  asio::awaitable<bool> sleep(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    wake.expires_at(until.value_or(std::chrono::steady_clock::time_point::max()));
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  void notify() { wake.cancel(); }
};

// The lines read from the two streams, not reported yet.
struct RunLines {
  std::deque<std::string> out;
  std::deque<std::string> err;
  bool out_open = true;
  bool err_open = true;
};

// The run holds the state weakly, so that a stopping server is never kept alive by a run
// still waiting on its timer or its child. False once the state is gone or the task is
// no longer live.
bool step(const std::weak_ptr<AppState>& weak, const std::string& id, const CodexStep& s) {
  auto state = weak.lock();
  return state && update_codex_task(*state, id, s.status, s.progress, s.log_line);
}

// Reads one stream as lines until its end, a read error or text that is not UTF-8; from
// then on the stream counts as closed, and what it still carries is read and dropped so
// that the CLI never blocks on a full pipe.
asio::awaitable<void> read_lines(std::shared_ptr<AsyncChild> child, AsyncChild::Stream stream,
                                 std::shared_ptr<RunLines> lines, std::shared_ptr<RunControl> ctl) {
  const bool is_out = stream == AsyncChild::Stream::Out;
  std::deque<std::string>& queue = is_out ? lines->out : lines->err;
  bool& open = is_out ? lines->out_open : lines->err_open;
  LineSplitter splitter;
  for (;;) {
    auto chunk = co_await child->read(stream, kReadChunk);
    if (!chunk || chunk->empty()) {
      if (chunk && open)
        if (auto last = splitter.finish()) queue.push_back(std::move(*last));
      break;
    }
    if (!open) continue;  // draining
    for (auto& l : splitter.push(*chunk)) queue.push_back(std::move(l));
    if (splitter.broken()) {
      open = false;
      ctl->notify();
      continue;
    }
    ctl->notify();
  }
  open = false;
  ctl->notify();
}

using ExitSlot = std::optional<Result<platform::ExitStatus>>;

asio::awaitable<void> await_exit(std::shared_ptr<AsyncChild> child, std::shared_ptr<ExitSlot> slot,
                                 std::shared_ptr<RunControl> ctl) {
  auto st = co_await child->wait();
  slot->emplace(std::move(st));
  ctl->notify();
}

// Ends a cancelled run: the process group goes and its exit is awaited; no step follows.
asio::awaitable<void> stop_child(const std::shared_ptr<AsyncChild>& child) {
  child->kill_group();
  child->close_streams();
  (void)co_await child->wait();
}

asio::awaitable<void> play_mock(std::weak_ptr<AppState> state, std::string id, std::shared_ptr<RunControl> ctl) {
  for (const CodexStep& s : codex_mock_steps()) {
    const auto until = std::chrono::steady_clock::now() + kMockStep;
    bool elapsed = false;
    while (!elapsed && !ctl->cancelled.load()) elapsed = co_await ctl->sleep(until);
    if (ctl->cancelled.load()) co_return;
    if (!step(state, id, s)) co_return;
  }
}

asio::awaitable<void> run_codex_task(std::weak_ptr<AppState> state, CodexRunRequest req,
                                     std::shared_ptr<RunControl> ctl) {
  const std::string id = req.task_id;
  if (!step(state, id, codex_started_step())) co_return;
  bool mock = false;
  std::shared_ptr<platform::ChildRegistry> children;
  if (auto s = state.lock()) {
    mock = s->options.mock;
    children = s->runtime->children();
  } else {
    co_return;
  }
  if (mock) {
    co_await play_mock(state, id, ctl);
    co_return;
  }

  auto spawned = AsyncChild::start(ctl->strand, codex_command(req), std::move(children));
  if (!spawned) {
    step(state, id, codex_start_failed_step(spawned.error()));
    co_return;
  }
  std::shared_ptr<AsyncChild> child = std::move(*spawned);
  auto lines = std::make_shared<RunLines>();
  asio::co_spawn(ctl->strand, read_lines(child, AsyncChild::Stream::Out, lines, ctl), server::task_end());
  asio::co_spawn(ctl->strand, read_lines(child, AsyncChild::Stream::Err, lines, ctl), server::task_end());

  // The cancellation wins over ready output, and standard output over standard error.
  for (;;) {
    if (ctl->cancelled.load()) {
      co_await stop_child(child);
      co_return;
    }
    if (!lines->out.empty()) {
      std::string line = std::move(lines->out.front());
      lines->out.pop_front();
      step(state, id, codex_stdout_step(line));
      continue;
    }
    if (!lines->err.empty()) {
      std::string line = std::move(lines->err.front());
      lines->err.pop_front();
      step(state, id, codex_stderr_step(line));
      continue;
    }
    if (!lines->out_open && !lines->err_open) break;
    (void)co_await ctl->sleep();
  }

  // The exit, again with the cancellation first.
  auto exit = std::make_shared<ExitSlot>();
  asio::co_spawn(ctl->strand, await_exit(child, exit, ctl), server::task_end());
  for (;;) {
    if (ctl->cancelled.load()) {
      child->kill_group();
      while (!exit->has_value()) (void)co_await ctl->sleep();
      co_return;
    }
    if (exit->has_value()) break;
    (void)co_await ctl->sleep();
  }
  const Result<platform::ExitStatus>& status = **exit;
  if (!status) step(state, id, codex_wait_failed_step(status.error()));
  else step(state, id, codex_exit_step(*status));
}

}  // namespace

bool update_codex_task(AppState& state, const std::string& id, CodexTaskStatus status, std::string progress,
                       const std::optional<std::string>& log_line) {
  auto r = state.change<bool>({.publish = true, .report_failure = false, .save = false},
                              [&](LiveState& live, server::ChangeOptions& o) -> std::variant<bool, ApiError> {
                                auto ev = apply_codex_step(live, id, status, std::move(progress), log_line, now_ms());
                                if (!ev) {
                                  o.publish = false;
                                  return false;
                                }
                                state.broadcast->send(server::make_out_message(std::move(*ev)));
                                return true;
                              });
  const bool* applied = std::get_if<bool>(&r);
  return applied != nullptr && *applied;
}

std::variant<CodexTask, ApiError> cancel_codex_task(AppState& state, const std::string& id) {
  std::optional<server::TaskHandle> handle;
  auto r = state.change<CodexTask>({.publish = true, .report_failure = false, .save = false},
                                   [&](LiveState& live) -> std::variant<CodexTask, ApiError> {
                                     auto out = cancel_codex_step(live, id, now_ms());
                                     if (auto* e = std::get_if<ApiError>(&out)) return std::move(*e);
                                     auto& c = std::get<CancelOutcome>(out);
                                     handle = std::move(c.handle);
                                     state.broadcast->send(server::make_out_message(std::move(c.event)));
                                     return std::move(c.task);
                                   });
  // The run is woken once the change is kept; it then stops its process.
  if (handle && std::holds_alternative<CodexTask>(r)) handle->abort();
  return r;
}

std::variant<CodexTask, ApiError> dispatch_codex_task(const std::shared_ptr<AppState>& state,
                                                      const CodexDispatch& request) {
  const bool available = state->options.mock || agents_area(*state).codexAvailable;
  auto made = new_codex_task(request, available);
  if (auto* e = std::get_if<ApiError>(&made)) return std::move(*e);
  CodexTask task = std::get<CodexTask>(std::move(made));

  auto ctl = std::make_shared<RunControl>(asio::make_strand(state->runtime->executor()));
  server::TaskHandle handle;
  handle.abortFn = [weak = std::weak_ptr<RunControl>(ctl)] {
    if (auto c = weak.lock()) c->request_cancel(c);
  };
  const CodexRunRequest req = codex_run_request(task, request);
  auto r = state->change<CodexTask>({.publish = true, .report_failure = false, .save = false},
                                    [&](LiveState& live) -> std::variant<CodexTask, ApiError> {
                                      auto ev = insert_codex_task(live, task, handle, request.model);
                                      state->broadcast->send(server::make_out_message(std::move(ev)));
                                      return task;
                                    });
  if (std::holds_alternative<ApiError>(r)) return r;
  asio::co_spawn(ctl->strand, run_codex_task(std::weak_ptr<AppState>(state), req, ctl), server::task_end());
  return r;
}

}  // namespace kv::agents
