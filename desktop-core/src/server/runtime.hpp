// The server's asynchronous runtime: a set of single-threaded io_contexts, and a separate
// pool for blocking work (files, child processes, outbound HTTP). The first context runs
// the listener and the background loops; accepted connections are spread over all of
// them, so that threads do not contend for one scheduler queue under load.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::server {

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *contexts_.front(); }
  boost::asio::any_io_executor executor() { return contexts_.front()->get_executor(); }
  // The context for the next accepted connection, in turn.
  boost::asio::io_context& connection_io();
  boost::asio::thread_pool& blocking() { return blocking_; }

  // Runs each io_context on its own background thread until stop().
  void start();
  void stop();
  // Stops and joins the background threads.
  void join();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// Runs a blocking function on the blocking pool and resumes the caller with its result.
//
// GCC 12 destroys a capturing lambda twice when the lambda is a temporary inside a
// full-expression that contains co_await. The job below is therefore a named variable,
// and callers pass a named lambda too: `auto job = [..] {..}; co_await run_blocking(rt,
// std::move(job));` (a temporary lambda with only trivially destructible captures, such
// as references or plain pointers, is safe).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(Runtime& rt, F f) {
  using R = std::invoke_result_t<F>;
  auto job = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  auto op = boost::asio::co_spawn(rt.blocking(), std::move(job), boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace kv::server
