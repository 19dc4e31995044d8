// A small stand-in for the relay service on loopback: room creation with scripted answers
// and a room WebSocket that records each handshake, lets a test talk as the glasses side
// (texts, Pings, closing) and records what the desktop sends. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

class FakeRelay {
 public:
  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:{port}"
  std::string base() const;

  // ---- POST /pair/create ----
  void set_create_reply(int status, std::string body);
  std::vector<std::string> create_bodies() const;

  // ---- the room WebSocket ----
  // 101 accepts (the default); any other status refuses the upgrade with it.
  void set_upgrade_status(int status);
  struct Handshake {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Handshake> handshakes() const;
  // Waits until at least n handshakes were seen.
  bool wait_handshakes(size_t n, std::chrono::milliseconds timeout);

  // Waits until n room connections were accepted in all; the latest is the current one.
  bool wait_connected(std::chrono::milliseconds timeout, size_t n = 1);
  void send_text(const std::string& text);
  void send_ping(const std::string& payload);
  // Closes the room connection (a Close frame).
  void close_room();
  std::optional<std::string> recv_text(std::chrono::milliseconds timeout);
  // Receives until a frame with this "type" (others dropped).
  std::optional<std::string> recv_type(const std::string& type, std::chrono::milliseconds timeout);
  // Nothing arrives within the time.
  bool quiet_for(std::chrono::milliseconds time);
  // Pings from the desktop and the payloads of its Pongs.
  size_t pings_received() const;
  std::vector<std::string> pongs_received() const;
  bool wait_pings(size_t n, std::chrono::milliseconds timeout);
  bool wait_pong(const std::string& payload, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvtest
