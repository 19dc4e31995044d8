// The server's asynchronous runtime: a set of single-threaded io_contexts, a second set
// for WebSocket sessions, a separate pool for blocking work (file scans, hashing, the
// agents' log readers), a small pool of its own for short file reads (the UI files), the
// engine of every outbound HTTP transfer (server/curl_multi.hpp: one thread of its own, no
// thread per transfer) and the registry of the child processes that runs wait for
// (asynchronously, on the io_contexts; never on a pool). The first context runs the
// background loops; accepted connections are spread over all of them, so that threads do
// not contend for one scheduler queue under load. An upgraded connection moves to a
// session context: the fan-out of a change to many sessions then never queues in front of
// an HTTP request. The session threads start with the first session.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process_async.hpp"

namespace kv::server {

class CurlMulti;

class Runtime {
 public:
  // Zero io threads: two to four, by the processors; zero session threads: half as many as
  // io threads (rounded up).
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 8, unsigned session_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *contexts_.front(); }
  boost::asio::any_io_executor executor() { return contexts_.front()->get_executor(); }
  // The context for the next accepted connection, in turn.
  boost::asio::io_context& connection_io();
  // The context for the next WebSocket session, in turn (after start(): the first call
  // starts the session threads).
  boost::asio::io_context& session_io();
  boost::asio::thread_pool& blocking() { return blocking_; }
  // Short reads of local files that a request or a tick waits for (the UI files, the
  // battery readings): nothing slow ever runs here, so no long scan queues in front of them.
  boost::asio::thread_pool& files() { return files_; }
  // The running children of asynchronous process runs.
  const std::shared_ptr<platform::ChildRegistry>& children() const { return children_; }
  // The engine of the outbound HTTP transfers (its thread starts with the first one).
  const std::shared_ptr<CurlMulti>& outbound() const { return outbound_; }

  // Runs each io_context on its own background thread until stop().
  void start();
  // Ends every outbound transfer in flight (their callers resume with a cancellation) and
  // the process groups of the running children (refusing new ones of both), then stops
  // the io_contexts.
  void stop();
  // Stops and joins the background threads, then destroys the handlers still queued
  // without running them. A task suspended there (a coroutine frame) may hold the shared
  // state, which holds this runtime: left queued, it would keep both alive for good.
  void join();

 private:
  // An io_context / thread pool whose queued handlers can be destroyed before it is.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    void discard_pending() { shutdown(); }
  };
  class Pool : public boost::asio::thread_pool {
   public:
    using boost::asio::thread_pool::thread_pool;
    void discard_pending() { shutdown(); }
  };

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // First, so that it outlives the contexts and the coroutine frames they destroy.
  std::shared_ptr<platform::ChildRegistry> children_ = std::make_shared<platform::ChildRegistry>();
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::unique_ptr<Context>> sessions_;
  std::vector<WorkGuard> work_;
  Pool blocking_;
  Pool files_;
  std::shared_ptr<CurlMulti> outbound_;
  std::vector<std::thread> threads_;
  // Connections begin with the second context: the first one runs the background loops,
  // which do their first rounds at start.
  std::atomic<size_t> next_{1};
  std::atomic<size_t> nextSession_{0};
  // Guards starting and stopping the session threads.
  std::mutex sessionsMutex_;
  std::atomic<bool> sessionsRunning_{false};
  bool started_ = false;
  bool stopped_ = false;
  bool sessionsWanted_ = false;
};

// The coroutine style of this program. GCC 12 may destroy a class-type temporary (a
// capturing lambda, a by-value argument of a coroutine call) twice when it is made inside
// a full-expression that contains co_await, and mishandles co_await inside a switch, in
// the statement of an if that declares a variable, and in `co_return co_await …`. So
// every coroutine call and every job is made as a named local first and then awaited:
// `auto op = f(std::move(arg)); T r = co_await std::move(op);`, `auto job = [..] {..};
// co_await run_blocking(rt, std::move(job));`. A temporary whose captures or members are
// all trivially destructible (references, plain pointers) is safe.

// Runs a blocking function on `pool` and resumes the caller with its result on the
// caller's own executor (the pool thread only posts the resumption there). The job is a
// named variable inside (see the coroutine style above).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  constexpr bool kVoid = std::is_void_v<R>;
  std::optional<std::conditional_t<kVoid, bool, R>> result;
  std::exception_ptr failure;
  auto initiate = [&pool, &f, &result, &failure](auto handler) {
    boost::asio::post(pool, [&f, &result, &failure, h = std::move(handler)]() mutable {
      try {
        if constexpr (kVoid) {
          f();
          result.emplace(true);
        } else {
          result.emplace(f());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::post(ex, std::move(h));
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(initiate,
                                                                                     boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!kVoid) co_return std::move(*result);
}

// run_on the blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(Runtime& rt, F f) {
  return run_on(rt.blocking(), std::move(f));
}

}  // namespace kv::server
