#include "server/async_sync.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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

void ChangeSignal::wake_all(std::vector<Waiter> waiters) {
  // Each timer is cancelled on its own executor, where its wait runs.
  for (auto& w : waiters) asio::post(w.executor, std::move(w.wake));
}

void ChangeSignal::send() {
  std::vector<Waiter> to_wake;
  {
    std::lock_guard lock(m_);
    ++version_;
    to_wake.swap(waiters_);
  }
  wake_all(std::move(to_wake));
}

void ChangeSignal::close() {
  std::vector<Waiter> to_wake;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    to_wake.swap(waiters_);
  }
  wake_all(std::move(to_wake));
}

bool ChangeSignal::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

uint64_t ChangeSignal::version() const {
  std::lock_guard lock(m_);
  return version_;
}

asio::awaitable<std::optional<uint64_t>> ChangeSignal::changed_since(uint64_t seen) {
  co_return co_await changed_since(seen, std::chrono::steady_clock::time_point::max());
}

asio::awaitable<std::optional<uint64_t>> ChangeSignal::changed_since(uint64_t seen,
                                                                     std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // The wait is a timer until the deadline; a send or close cancels it early.
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (closed_) co_return std::nullopt;
      if (version_ > seen) co_return version_;
      if (std::chrono::steady_clock::now() >= deadline) co_return seen;
      // Registered under the lock that send() takes, so no raise is missed; the cancel it
      // posts runs on this executor after the wait below has started.
      waiters_.push_back(Waiter{executor, timer.get(), [weak = std::weak_ptr<asio::steady_timer>(timer)] {
                                  if (auto t = weak.lock()) t->cancel();
                                }});
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(m_);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.id == timer.get(); });
  }
}

}  // namespace kv::server
