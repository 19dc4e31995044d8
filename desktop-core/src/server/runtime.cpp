#include "server/runtime.hpp"

#include <algorithm>
#include <chrono>

#include "server/curl_multi.hpp"

namespace kv::server {

// Two threads for the UI files: a page asks for a few files at once, and each read is short.
Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, unsigned session_threads)
    : blocking_(std::max(1u, blocking_threads)), files_(2), outbound_(CurlMulti::create()) {
  const unsigned n = io_threads == 0 ? std::clamp(std::thread::hardware_concurrency(), 2u, 4u) : io_threads;
  for (unsigned i = 0; i < n; ++i) {
    // One thread runs each context, which lets Asio skip most of its cross-thread locking.
    contexts_.push_back(std::make_unique<Context>(1));
    work_.emplace_back(contexts_.back()->get_executor());
  }
  // Half as many session threads: sending a change to many sessions at once scales with
  // threads only up to about half the processors (then the senders contend in the kernel),
  // and the other half stays free for requests.
  const unsigned m = session_threads == 0 ? std::max(1u, (n + 1) / 2) : session_threads;
  for (unsigned i = 0; i < m; ++i) {
    sessions_.push_back(std::make_unique<Context>(1));
    work_.emplace_back(sessions_.back()->get_executor());
  }
}

Runtime::~Runtime() { join(); }

boost::asio::io_context& Runtime::connection_io() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

boost::asio::io_context& Runtime::session_io() {
  if (!sessionsRunning_.load(std::memory_order_acquire)) {
    std::lock_guard lock(sessionsMutex_);
    sessionsWanted_ = true;
    if (started_ && !stopped_ && !sessionsRunning_.load(std::memory_order_relaxed)) {
      for (auto& ctx : sessions_) threads_.emplace_back([c = ctx.get()] { c->run(); });
      sessionsRunning_.store(true, std::memory_order_release);
    }
  }
  return *sessions_[nextSession_.fetch_add(1, std::memory_order_relaxed) % sessions_.size()];
}

void Runtime::start() {
  std::lock_guard lock(sessionsMutex_);
  if (started_ || stopped_) return;
  started_ = true;
  for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
  if (sessionsWanted_) {
    for (auto& ctx : sessions_) threads_.emplace_back([c = ctx.get()] { c->run(); });
    sessionsRunning_.store(true, std::memory_order_release);
  }
}

void Runtime::stop() {
  // The transfers in flight end at once, as cancelled: no stop waits for a slow service.
  outbound_->shutdown();
  // The killed children end at once; their runs see it, reap them and finish (on the
  // still running contexts) rather than stay suspended for good.
  children_->close_and_end_all();
  bool running = false;
  {
    std::lock_guard lock(sessionsMutex_);
    running = started_ && !stopped_;
  }
  if (running) children_->wait_until_empty(std::chrono::milliseconds(1000));
  std::lock_guard lock(sessionsMutex_);
  work_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& ctx : sessions_) ctx->stop();
}

void Runtime::join() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(sessionsMutex_);
    stopped_ = true;
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
  files_.stop();
  files_.join();
  // Every caller of a transfer has been handed to its executor.
  outbound_->join();
  // Nothing runs any more. Destroying a queued task may queue another (a frame whose
  // destructor wakes a waiter elsewhere), so every queue is emptied twice.
  for (int pass = 0; pass < 2; ++pass) {
    blocking_.discard_pending();
    files_.discard_pending();
    for (auto& ctx : contexts_) ctx->discard_pending();
    for (auto& ctx : sessions_) ctx->discard_pending();
  }
}

}  // namespace kv::server
