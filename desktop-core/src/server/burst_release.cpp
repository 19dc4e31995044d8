#include "server/burst_release.hpp"

#include <boost/asio/post.hpp>

#include "platform/memory.hpp"
#include "server/runtime.hpp"

namespace kv::server {

BurstRelease::BurstRelease(Runtime& runtime) : runtime_(runtime), timer_(runtime.executor()) {
  // Request bodies of up to 2 MiB are the largest blocks a burst makes: each is a mapping of
  // its own, gone when it is freed. Smaller ones stay in the heaps until the release.
  static std::once_flag once;
  std::call_once(once, [] { platform::map_large_blocks(kMappedBlock); });
}

void BurstRelease::connection_opened(size_t open_now) {
  std::lock_guard lock(m_);
  open_ = open_now;
  if (open_now > peak_) peak_ = open_now;
}

void BurstRelease::connection_closed(size_t open_now) {
  std::lock_guard lock(m_);
  open_ = open_now;
  if (peak_ >= open_now + kClosedConnections) note_event_locked();
}

void BurstRelease::body_done(uint64_t bytes) {
  if (bytes < kLargeBody) return;
  std::lock_guard lock(m_);
  bodyBytes_ += bytes;
  if (bodyBytes_ >= kBodyBytes) note_event_locked();
}

void BurstRelease::stop() {
  std::lock_guard lock(m_);
  stopped_ = true;
}

uint64_t BurstRelease::releases() const {
  std::lock_guard lock(m_);
  return releases_;
}

void BurstRelease::note_event_locked() {
  lastEvent_ = std::chrono::steady_clock::now();
  if (armed_ || stopped_) return;
  armed_ = true;
  // The timer lives on the first context; only its thread touches it.
  boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->arm(); });
}

void BurstRelease::arm() {
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(m_);
    due = lastEvent_ + kQuiet;
  }
  timer_.expires_at(due);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->on_timer();
  });
}

void BurstRelease::on_timer() {
  bool quiet = false;
  {
    std::lock_guard lock(m_);
    if (stopped_) {
      armed_ = false;
      return;
    }
    quiet = std::chrono::steady_clock::now() >= lastEvent_ + kQuiet;
    if (quiet) {
      armed_ = false;
      peak_ = open_;
      bodyBytes_ = 0;
      ++releases_;
    }
  }
  // Still going on: wait for a quiet second after the last event.
  if (!quiet) {
    arm();
    return;
  }
  boost::asio::post(runtime_.blocking(), [] { platform::release_free_memory(); });
}

}  // namespace kv::server
