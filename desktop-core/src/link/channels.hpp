// The small queues of one WebSocket session: a wake-up event its loop waits on, the
// unbounded pairing channel through which a control-panel claim confirms a pairing, and the
// bounded deck-action queue whose places are reserved before an action starts. All of them
// may be fed from any thread; the session's loop takes from them on its own strand.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>

#include "link/messages.hpp"

namespace kv::link {

// An auto-reset event: notify() wakes the one waiter, or is remembered until the next
// wait(). After close() every wait returns at once. A wait also returns when the awaiting
// task is cancelled; cancelled() then stays true.
class WakeEvent {
 public:
  void notify();
  void close();
  bool closed() const;
  bool cancelled() const;
  boost::asio::awaitable<void> wait();

 private:
  void cancel();

  mutable std::mutex m_;
  bool pending_ = false;
  bool closed_ = false;
  bool cancelled_ = false;
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
};

// Unbounded; a send never waits. Once the session has closed it, sends are refused.
class PairingChannel {
 public:
  explicit PairingChannel(std::shared_ptr<WakeEvent> wake) : wake_(std::move(wake)) {}
  bool send(PairConfirmed message);
  bool is_open() const;
  std::optional<PairConfirmed> try_pop();
  void close();

 private:
  mutable std::mutex m_;
  std::shared_ptr<WakeEvent> wake_;
  std::deque<PairConfirmed> queue_;
  bool open_ = true;
};

// A queue of `capacity` places for "deck.result" frames (their JSON text). A place is taken
// by try_reserve and is free again once the session took the frame put there (or the
// reservation was dropped unused).
class DeckQueue : public std::enable_shared_from_this<DeckQueue> {
 public:
  static constexpr size_t kPlaces = 16;

  class Reservation {
   public:
    Reservation() = default;
    explicit Reservation(std::shared_ptr<DeckQueue> q) : q_(std::move(q)) {}
    Reservation(Reservation&&) noexcept = default;
    Reservation& operator=(Reservation&& o) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();
    // Puts the frame into the reserved place; dropped when the session has ended.
    void put(std::string frame);

   private:
    std::shared_ptr<DeckQueue> q_;
  };

  static std::shared_ptr<DeckQueue> create(std::shared_ptr<WakeEvent> wake, size_t capacity = kPlaces);
  std::optional<Reservation> try_reserve();
  std::optional<std::string> try_pop();
  void close();
  size_t taken() const;

 private:
  DeckQueue(std::shared_ptr<WakeEvent> wake, size_t capacity) : wake_(std::move(wake)), capacity_(capacity) {}
  void release_place();
  void deliver(std::string frame);

  mutable std::mutex m_;
  std::shared_ptr<WakeEvent> wake_;
  size_t capacity_;
  size_t taken_ = 0;
  std::deque<std::string> ready_;
  bool open_ = true;
};

}  // namespace kv::link
