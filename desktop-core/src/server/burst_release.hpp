// Gives the memory a burst left behind back to the system once the burst is over: after
// many connections have closed (a crowd of WebSocket clients gone) or after large request
// bodies, as soon as no such event has come for a quiet second. The heap keeps freed memory
// for reuse otherwise, so a burst would leave the resident size at its peak for good. The
// largest blocks (request bodies) are mappings of their own and go as soon as they are
// freed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace kv::server {

class Runtime;

class BurstRelease : public std::enable_shared_from_this<BurstRelease> {
 public:
  // A burst: this many connections closed since the last release...
  static constexpr size_t kClosedConnections = 64;
  // ...or request bodies of this many bytes in all, each of at least kLargeBody.
  static constexpr uint64_t kBodyBytes = 8u * 1024u * 1024u;
  static constexpr uint64_t kLargeBody = 64u * 1024u;
  static constexpr std::chrono::milliseconds kQuiet{1000};
  // Heap blocks from this size on are mappings of their own (platform::map_large_blocks).
  static constexpr size_t kMappedBlock = 256u * 1024u;

  explicit BurstRelease(Runtime& runtime);

  // The serve loop's events, from any thread; `open_now` is the number of connections open.
  void connection_opened(size_t open_now);
  void connection_closed(size_t open_now);
  // A request body of `bytes` has been answered and let go.
  void body_done(uint64_t bytes);
  // No release after this.
  void stop();

  // Releases done so far.
  uint64_t releases() const;

 private:
  void note_event_locked();
  void arm();
  void on_timer();

  Runtime& runtime_;
  boost::asio::steady_timer timer_;  // touched on the runtime's first context only
  mutable std::mutex m_;
  size_t peak_ = 0;      // most connections open at once since the last release
  size_t open_ = 0;
  uint64_t bodyBytes_ = 0;
  std::chrono::steady_clock::time_point lastEvent_{};
  bool armed_ = false;
  bool stopped_ = false;
  uint64_t releases_ = 0;
};

}  // namespace kv::server
