// How the program's tasks (every co_spawn) end: one completion for all of them, and the
// start of a task that a cancellation slot may stop.
//
// A cancellation is no error: a stop or an abort ends a task by cancelling what it waits
// for, and the task may end with operation_aborted. The completion ends such a task
// quietly and reports any other exception on standard error, with the program's failure
// line ("Korvane 操作失败：…"); neither ends the process.
//
// Boost 1.81's co_spawn takes one more step of its own before it runs the completion of a
// task that never waited for anything (a post, checked against the cancellation state):
// when the task's slot was emitted before the task began, its first check throws, and the
// second one, outside any handler, throws "co_await: Operation canceled" out of
// io_context::run, which ends the program. `spawn_cancellable` therefore lets a
// cancellation through only once the task has begun; one that comes earlier means the
// task never runs (its frame, with the socket or stream it was given, is destroyed, and
// the completion runs as for a task that ended).
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace kv::server {

// Ends quietly on a cancellation (operation_aborted) and reports anything else.
void report_task_end(const std::exception_ptr& e) noexcept;

// The completion of a spawned task: report_task_end, then `then()` (for the bookkeeping of
// a task's owner). It takes the task's result, if any, and drops it.
template <class Then>
class TaskEnd {
 public:
  explicit TaskEnd(Then then) : then_(std::move(then)) {}
  template <class... Result>
  void operator()(std::exception_ptr e, Result&&...) {
    report_task_end(e);
    then_();
  }

 private:
  Then then_;
};

struct NothingAfter {
  void operator()() const {}
};

inline TaskEnd<NothingAfter> task_end() { return TaskEnd<NothingAfter>(NothingAfter{}); }
template <class Then>
TaskEnd<Then> task_end(Then then) {
  return TaskEnd<Then>(std::move(then));
}

namespace detail {

// Holds back a cancellation until the task has begun.
struct StartGate {
  bool started = false;
  bool stoppedEarly = false;
  boost::asio::cancellation_signal inner;
};

inline boost::asio::awaitable<void> gated(std::shared_ptr<StartGate> gate, boost::asio::awaitable<void> task) {
  gate->started = true;
  if (gate->stoppedEarly) co_return;
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing after the task may throw for a cancellation that came meanwhile.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

// Starts `task` on `ex`, to be cancelled through `slot`, ending with `done` (a TaskEnd).
// The slot's emissions must come on `ex` (as a post to it), like the task's own steps.
template <class Completion>
void spawn_cancellable(const boost::asio::any_io_executor& ex, boost::asio::cancellation_slot slot,
                       boost::asio::awaitable<void> task, Completion done) {
  auto gate = std::make_shared<detail::StartGate>();
  slot.assign([gate](boost::asio::cancellation_type type) {
    if (gate->started) {
      gate->inner.emit(type);
    } else if ((type & boost::asio::cancellation_type::terminal) != boost::asio::cancellation_type::none) {
      gate->stoppedEarly = true;
    }
  });
  boost::asio::cancellation_slot inner = gate->inner.slot();
  boost::asio::co_spawn(ex, detail::gated(std::move(gate), std::move(task)),
                        boost::asio::bind_cancellation_slot(inner, std::move(done)));
}

}  // namespace kv::server
