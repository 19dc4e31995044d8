// The few WebSocket rules the WebSocket layer (Beast) does not apply itself, applied to the
// bytes of an accepted connection around it: the opening key, the top bit of a 64-bit
// payload length and the close codes a peer may send. Byte work only, no streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::link {

// Whether a Sec-WebSocket-Key decodes to 16 bytes: 22 base64 characters and "==".
bool is_websocket_key(std::string_view key);

// The close codes a peer may send: 1000–1003, 1007–1014 and 3000–4999.
bool is_acceptable_close_code(uint16_t code);

// What 1014 is handed to the layer as: a code the layer accepts and echoes, and that it
// is never handed otherwise (ClientFrames refuses every code from 5000 on).
inline constexpr uint16_t kStandInCloseCode = 5014;

// The frames a client sends, on their way to the layer. A frame header is handed on only
// once it is whole (a Close frame's with its two code bytes), and then, where needed,
// rewritten:
// - a 64-bit payload length with its top bit set, and a close code that is not acceptable,
//   get the reserved bit RSV2 set: the layer refuses the frame with 1002, as it must;
// - close code 1014, acceptable but refused by the layer, becomes kStandInCloseCode (the
//   layer echoes it; ServerFrames sets the echo back to 1014).
// Once a frame has been made to be refused, the rest passes unlooked at.
class ClientFrames {
 public:
  // Appends bytes that arrived.
  void push(const char* data, size_t size);
  // The bytes that may be handed on now, in order.
  std::string_view ready() const { return std::string_view(buf_).substr(head_, checked_ - head_); }
  // Marks the first `n` ready bytes as handed on.
  void consume(size_t n);
  // How many bytes may be read from the connection straight into the layer's buffer: the
  // rest of the current payload when nothing is held here (0 otherwise).
  uint64_t direct_room() const;
  // Counts `n` bytes read that way (at most direct_room()).
  void pass_direct(size_t n);

 private:
  void scan();
  std::string buf_;
  size_t head_ = 0;     // bytes of buf_ handed on
  size_t checked_ = 0;  // bytes of buf_ that may be handed on
  uint64_t left_ = 0;   // payload bytes of the current frame not yet checked
  bool refused_ = false;
};

// The frames the layer writes to the client, followed so that the echo of a stand-in close
// code goes out as 1014. Each write is announced with its first bytes (wants_patch); when
// that says so, the write goes out from a copy that patch() has set right. Writes that do
// not begin at a frame boundary with a whole header there make the follower give up (the
// layer never writes so).
class ServerFrames {
 public:
  // Bytes of the start of a write that wants_patch needs (fewer when the write is shorter).
  static constexpr size_t kPeek = 16;
  // Whether the write that begins with `start` carries code bytes to set right.
  bool wants_patch(std::string_view start);
  // Sets right the code bytes among the `size` bytes at `data`, a copy of the write's start.
  void patch(char* data, size_t size) const;
  // The write sent `n` bytes.
  void written(size_t n);

 private:
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t left_ = 0;      // bytes of the current frame not yet written
  uint64_t done_ = 0;      // bytes of it written
  uint64_t codeAt_ = kNone;  // where in the current frame the code to set right begins
  bool lost_ = false;
};

}  // namespace kv::link
