#include "server/runtime.hpp"

#include <algorithm>

namespace kv::server {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : blocking_(std::max(1u, blocking_threads)),
      io_threads_(io_threads == 0 ? std::clamp(std::thread::hardware_concurrency(), 2u, 4u) : io_threads),
      work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())) {}

Runtime::~Runtime() { join(); }

void Runtime::start() {
  for (unsigned i = 0; i < io_threads_; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::run_here() { io_.run(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
}

void Runtime::join() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace kv::server
