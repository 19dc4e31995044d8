// Addresses and raw sockets for tests that must look like another machine on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kvtest {

// The machine's first IPv4 address that is up and not a loopback one.
std::optional<std::string> own_lan_address();
// The machine's first IPv6 address that is up and neither loopback nor link-local (a
// second address other machines could come from), without brackets.
std::optional<std::string> own_lan_address_v6();

// A raw WebSocket client that writes frames byte by byte as a test needs them (frame
// headers that announce more than is sent, oversized frames) and reads the server's frames.
class RawWs {
 public:
  // Connects and upgrades; throws std::runtime_error when the server does not answer 101.
  RawWs(const std::string& host, uint16_t port, const std::string& path);
  ~RawWs();
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  // The header of one masked frame (mask key 0) announcing `length` payload bytes.
  static std::string frame_header(bool fin, uint8_t opcode, uint64_t length);
  void send_header(bool fin, uint8_t opcode, uint64_t length) { send_bytes(frame_header(fin, opcode, length)); }
  // Payload bytes (a zero mask key leaves them as they are).
  void send_bytes(const std::string& bytes);
  // A whole masked text frame.
  void send_text(const std::string& text) {
    send_header(true, 1, text.size());
    send_bytes(text);
  }
  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
  };
  // The next frame of the server, or nothing when the connection ends or the time runs out.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // Reads until a Close frame and gives its code; nothing when none comes in time.
  std::optional<uint16_t> close_code(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

 private:
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string in_;
};

}  // namespace kvtest
