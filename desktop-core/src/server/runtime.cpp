#include "server/runtime.hpp"

#include <algorithm>
#include <chrono>

namespace kv::server {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads) : blocking_(std::max(1u, blocking_threads)) {
  const unsigned n = io_threads == 0 ? std::clamp(std::thread::hardware_concurrency(), 2u, 4u) : io_threads;
  for (unsigned i = 0; i < n; ++i) {
    // One thread runs each context, which lets Asio skip most of its cross-thread locking.
    contexts_.push_back(std::make_unique<Context>(1));
    work_.emplace_back(contexts_.back()->get_executor());
  }
}

Runtime::~Runtime() { join(); }

boost::asio::io_context& Runtime::connection_io() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::start() {
  if (!threads_.empty()) return;
  for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
}

void Runtime::stop() {
  // The killed children end at once; their runs see it, reap them and finish (on the
  // still running contexts) rather than stay suspended for good.
  children_->close_and_end_all();
  if (!threads_.empty()) children_->wait_until_empty(std::chrono::milliseconds(1000));
  work_.clear();
  for (auto& ctx : contexts_) ctx->stop();
}

void Runtime::join() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  blocking_.stop();
  blocking_.join();
  // Nothing runs any more. Destroying a queued task may queue another (a frame whose
  // destructor wakes a waiter elsewhere), so every queue is emptied twice.
  for (int pass = 0; pass < 2; ++pass) {
    blocking_.discard_pending();
    for (auto& ctx : contexts_) ctx->discard_pending();
  }
}

}  // namespace kv::server
