// The broadcast channel: one ring of shared, already serialised server messages and one
// cursor per subscriber. Sending never waits; a subscriber that falls behind by more
// than the ring holds learns how many it missed and goes on from the oldest kept message.
// A subscriber either awaits recv(), or is watched: it names its io_context and a notify
// function, and each send makes one post per io_context, which calls there the notify
// functions of that context's subscribers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kv::server {

struct OutMessage {
  std::string type;        // the message's "type", e.g. "dock.snapshot"
  uint64_t revision = 0;   // for "dock.snapshot": the snapshot's revision; 0 otherwise
  std::string text;        // the compact JSON text of the whole message
};
using MessagePtr = std::shared_ptr<const OutMessage>;

class BroadcastChannel;
class BroadcastReceiver;

// The watched subscribers of one io_context.
struct BroadcastGroup {
  boost::asio::any_io_executor ex;
  std::vector<BroadcastReceiver*> members;
  bool wakePosted = false;  // a wake-up is on its way to the context
};

class BroadcastReceiver {
 public:
  struct Lagged {
    uint64_t missed = 0;
  };
  struct Closed {};
  using Item = std::variant<MessagePtr, Lagged, Closed>;

  ~BroadcastReceiver();
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  // The next item without waiting, or nullopt when nothing new has been sent.
  std::optional<Item> try_recv();
  // Waits for the next item. Closed once close() was called.
  boost::asio::awaitable<Item> recv();
  // Wakes a waiting recv() with Closed and ends the subscription.
  void close();

 private:
  friend class BroadcastChannel;
  explicit BroadcastReceiver(std::shared_ptr<BroadcastChannel> ch, uint64_t next)
      : ch_(std::move(ch)), next_(next) {}
  std::optional<Item> take_locked();

  std::shared_ptr<BroadcastChannel> ch_;
  uint64_t next_;  // sequence number of the next message to deliver
  bool closed_ = false;
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  // Watched subscribers: called on the subscriber's io_context after a send (shared, so
  // that a wake-up takes it without copying the function).
  std::shared_ptr<const std::function<void()>> notify_;
  BroadcastGroup* group_ = nullptr;
};

class BroadcastChannel : public std::enable_shared_from_this<BroadcastChannel> {
 public:
  static std::shared_ptr<BroadcastChannel> create(size_t capacity = 128);

  // Puts the message on the ring and wakes every waiting subscriber. Refused (false, the
  // message dropped) when nobody is subscribed.
  bool send(MessagePtr msg);
  std::shared_ptr<BroadcastReceiver> subscribe();
  // A watched subscriber on the io_context of `ex`: after a send, `notify` runs there (never
  // inside send; several sends in a row may share one call); the subscriber then takes
  // what is new with try_recv().
  std::shared_ptr<BroadcastReceiver> subscribe(const boost::asio::any_io_executor& ex, std::function<void()> notify);
  size_t receiver_count() const;
  size_t capacity() const { return capacity_; }

 private:
  friend class BroadcastReceiver;
  explicit BroadcastChannel(size_t capacity) : capacity_(capacity) {}

  // Shared by the readers of the ring (try_recv), held alone by everything else.
  mutable std::shared_mutex m_;
  size_t capacity_;
  std::deque<MessagePtr> ring_;
  uint64_t next_seq_ = 0;  // sequence number the next sent message gets
  std::vector<BroadcastReceiver*> receivers_;
  // The watched subscribers by io_context.
  std::map<const void*, std::unique_ptr<BroadcastGroup>> groups_;

  void wake_group(BroadcastGroup& g);
};

}  // namespace kv::server
