#include "server/async_sync.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::server {

namespace asio = boost::asio;

namespace {
void wake(asio::any_completion_handler<void()> h) {
  auto ex = asio::get_associated_executor(h);
  asio::prefer(ex, asio::execution::blocking.never).execute([h = std::move(h)]() mutable { std::move(h)(); });
}
}  // namespace

void AsyncSemaphore::Permit::release() {
  if (s_ != nullptr) {
    s_->give_back();
    s_ = nullptr;
  }
}

void AsyncSemaphore::give_back() {
  std::unique_lock lock(m_);
  if (!waiters_.empty()) {
    // The permit passes straight to the first waiter.
    auto h = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    wake(std::move(h));
    return;
  }
  ++permits_;
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        std::unique_lock lock(m_);
        if (permits_ > 0) {
          --permits_;
          lock.unlock();
          auto ex = asio::get_associated_executor(handler);
          asio::prefer(ex, asio::execution::blocking.never).execute([h = std::move(handler)]() mutable { std::move(h)(); });
          return;
        }
        waiters_.emplace_back(std::move(handler));
      },
      asio::use_awaitable);
  co_return Permit(this);
}

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() {
  std::lock_guard lock(m_);
  if (permits_ == 0) return Permit();
  --permits_;
  return Permit(this);
}

size_t AsyncSemaphore::available() const {
  std::lock_guard lock(m_);
  return permits_;
}

void ChangeSignal::send() {
  std::vector<asio::any_completion_handler<void()>> to_wake;
  {
    std::lock_guard lock(m_);
    ++version_;
    to_wake.swap(waiters_);
  }
  for (auto& h : to_wake) wake(std::move(h));
}

uint64_t ChangeSignal::version() const {
  std::lock_guard lock(m_);
  return version_;
}

asio::awaitable<uint64_t> ChangeSignal::changed_since(uint64_t seen) {
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (version_ > seen) co_return version_;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, seen](auto handler) {
          std::unique_lock lock(m_);
          if (version_ > seen) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::prefer(ex, asio::execution::blocking.never).execute([h = std::move(handler)]() mutable { std::move(h)(); });
            return;
          }
          waiters_.emplace_back(std::move(handler));
        },
        asio::use_awaitable);
  }
}

}  // namespace kv::server
