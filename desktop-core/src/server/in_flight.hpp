// Identical work in flight, done once: a call whose key matches one that is running waits
// for that one and gets a copy of its result, instead of doing the same work again (the
// outbound reads of the data feeds: eight requests for one stale forecast make one
// request to the service). The first caller of a key does the work on its own frame; the
// others wait on theirs, each resumed on its own executor. No lock is held while the
// work runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::server {

template <class T>
class InFlight {
 public:
  // Runs `work()` (a function giving an awaitable<T>) unless a call of the same key is
  // running; then waits for that call's result. Should the running call's frame be
  // destroyed before it has a result (its executor shut down), its waiters get
  // `abandoned()`.
  template <class Work>
  boost::asio::awaitable<T> run(std::string key, Work work, std::function<T()> abandoned) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(m_);
      auto it = running_.find(key);
      if (it != running_.end()) {
        slot = std::make_shared<Slot>();
        it->second.push_back(slot);
      } else {
        running_.emplace(key, std::vector<std::shared_ptr<Slot>>{});
      }
    }
    if (slot) {
      auto initiate = [slot](auto handler) { slot->wait(std::move(handler)); };
      auto wait = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(initiate,
                                                                                           boost::asio::use_awaitable);
      T shared = co_await std::move(wait);
      co_return shared;
    }
    Leader leader{this, std::move(key), std::move(abandoned)};
    auto op = work();
    T result = co_await std::move(op);
    leader.finish(result);
    co_return result;
  }

  // Keys running now (for tests).
  size_t running() const {
    std::lock_guard lock(m_);
    return running_.size();
  }

 private:
  // One waiter: its result, and its resumption once both are there.
  struct Slot {
    std::mutex m;
    std::optional<T> value;
    std::function<void()> resume;  // set by wait() when the value was not there yet

    template <class Handler>
    void wait(Handler handler) {
      auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
      // The handler is move-only: it is kept in a shared holder for the std::function.
      auto held = std::make_shared<Handler>(std::move(handler));
      auto go = [this, work, held] {
        boost::asio::post(work, [held, v = std::move(*value)]() mutable { std::move(*held)(std::move(v)); });
      };
      std::unique_lock lock(m);
      if (value) {
        lock.unlock();
        go();
        return;
      }
      resume = std::move(go);
    }

    void fill(T v) {
      std::function<void()> go;
      {
        std::lock_guard lock(m);
        value.emplace(std::move(v));
        go = std::move(resume);
      }
      if (go) go();
    }
  };

  // The first caller's part: hands its result (or, when its frame goes first, the
  // abandoned value) to every waiter that came meanwhile, and frees the key.
  struct Leader {
    InFlight* owner;
    std::string key;
    std::function<T()> abandoned;
    bool done = false;
    void finish(const T& result) {
      done = true;
      for (auto& s : owner->take(key)) s->fill(result);
    }
    ~Leader() {
      if (done) return;
      for (auto& s : owner->take(key)) s->fill(abandoned());
    }
  };

  std::vector<std::shared_ptr<Slot>> take(const std::string& key) {
    std::lock_guard lock(m_);
    auto it = running_.find(key);
    if (it == running_.end()) return {};
    std::vector<std::shared_ptr<Slot>> slots = std::move(it->second);
    running_.erase(it);
    return slots;
  }

  mutable std::mutex m_;
  std::map<std::string, std::vector<std::shared_ptr<Slot>>> running_;
};

}  // namespace kv::server
