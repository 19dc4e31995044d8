#include "server/stop_signal.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::server {

namespace asio = boost::asio;

void StopSignal::request() {
  std::vector<Sleeper> woken;
  {
    std::lock_guard lock(m_);
    requested_.store(true);
    woken.swap(sleepers_);
  }
  for (auto& s : woken) s.wake();
}

asio::awaitable<bool> StopSignal::sleep_until(std::chrono::steady_clock::time_point deadline) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  uint64_t id = 0;
  bool stopped = false;
  {
    std::lock_guard lock(m_);
    stopped = requested_.load();
    if (!stopped) {
      id = nextId_++;
      // The timer is only touched on its own executor; the wait has begun by the time the
      // posted cancel runs there (nothing suspends between this and the wait below).
      std::weak_ptr<asio::steady_timer> weak = timer;
      sleepers_.push_back(Sleeper{id, [ex, weak] {
                                    asio::post(ex, [weak] {
                                      if (auto t = weak.lock()) t->cancel();
                                    });
                                  }});
    }
  }
  if (stopped) co_return false;
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(m_);
    std::erase_if(sleepers_, [id](const Sleeper& s) { return s.id == id; });
  }
  const bool go_on = !ec && !requested_.load();
  co_return go_on;
}

}  // namespace kv::server
