/*
 * Checks and, where needed, rewrites WebSocket frame bytes on both sides of the layer, without
 * doing any I/O. Client bytes enter through push, which appends them and runs scan; scan moves
 * checked_ forward over what may go on, and consume moves head_ up behind it. While nothing is
 * buffered, payload may bypass the buffer through direct_room and pass_direct, which draw on the
 * same left_ count as scan. On the server side each write goes through wants_patch, then patch if
 * that returned true, then written, which advances the position the other two rely on.
 */
#include "link/ws_frame_guard.hpp"

#include <algorithm>

namespace kv::link {

namespace {

constexpr uint8_t kRsv2 = 0x20;
constexpr uint8_t kOpClose = 0x8;

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The header at the start of `s` when it is whole: its size and its payload length.
struct Header {
  size_t size = 0;
  uint64_t length = 0;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t length7 = 0;
};
bool read_header(std::string_view s, Header& h) {
  if (s.size() < 2) return false;
  h.opcode = byte_at(s, 0) & 0x0f;
  h.masked = (byte_at(s, 1) & 0x80) != 0;
  h.length7 = byte_at(s, 1) & 0x7f;
  // A 7-bit length of 126 or 127 means the real length follows in 2 or 8 big-endian bytes. For
  // example, 82 FE 01 00 gives opcode 2, masked, a size of 2 + 2 + 4 = 8 and a length of 256, but
  // true is returned only once all 8 header bytes are there.
  size_t extended = h.length7 == 126 ? 2 : h.length7 == 127 ? 8 : 0;
  h.size = 2 + extended + (h.masked ? 4 : 0);
  if (s.size() < h.size) return false;
  if (extended == 0) {
    h.length = h.length7;
  } else {
    h.length = 0;
    for (size_t i = 0; i < extended; ++i) h.length = (h.length << 8) | byte_at(s, 2 + i);
  }
  return true;
}

}  // namespace

bool is_websocket_key(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, is_base64_char);
}

bool is_acceptable_close_code(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

void ClientFrames::push(const char* data, size_t size) {
  if (head_ == buf_.size()) {
    buf_.clear();
    // Handed-on bytes are dropped only when they are at least 64 KiB and half the buffer, so the
    // cost of moving the rest stays small against what was consumed. checked_ is an offset into
    // the same buffer and has to shift by the same amount.
    head_ = checked_ = 0;
  } else if (head_ >= 65536 && head_ * 2 >= buf_.size()) {
    buf_.erase(0, head_);
    checked_ -= head_;
    head_ = 0;
  }
  buf_.append(data, size);
  scan();
}

void ClientFrames::consume(size_t n) {
  head_ += std::min(n, checked_ - head_);
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = checked_ = 0;
  }
}

uint64_t ClientFrames::direct_room() const {
  // Bytes still held come earlier in the stream, so reading past them would reorder it. After a
  // refusal nothing is counted any more, hence the unlimited room.
  if (head_ != buf_.size()) return 0;
  return refused_ ? ~uint64_t{0} : left_;
}

void ClientFrames::pass_direct(size_t n) {
  if (!refused_) left_ -= std::min<uint64_t>(n, left_);
}

void ClientFrames::scan() {
  while (checked_ < buf_.size()) {
    if (refused_) {
      checked_ = buf_.size();
      return;
    }
    if (left_ > 0) {
      const uint64_t n = std::min<uint64_t>(left_, buf_.size() - checked_);
      checked_ += static_cast<size_t>(n);
      left_ -= n;
      continue;
    }
    const std::string_view at = std::string_view(buf_).substr(checked_);
    Header h;
    if (!read_header(at, h)) return;
    // A Close frame's code (of a frame the layer would take: masked, short) comes along.
    const bool has_code = h.opcode == kOpClose && h.masked && h.length7 < 126 && h.length >= 2;
    // Returning without moving checked_ keeps the whole header back; the next push scans it again
    // from its first byte.
    if (has_code && at.size() < h.size + 2) return;
    bool refuse = h.length7 == 127 && (byte_at(at, 2) & 0x80) != 0;
    if (has_code) {
      // The masking key is the last four header bytes, and its first two cover the code. With key
      // bytes 11 22, payload 12 D4 unmasks to 03 F6 (1014) and is rewritten as 02 B4, which
      // unmasks to 13 96 (5014). The key and the length stay as they were.
      const size_t mask = checked_ + h.size - 4;
      const size_t code_at = checked_ + h.size;
      const auto m0 = static_cast<uint8_t>(buf_[mask]);
      const auto m1 = static_cast<uint8_t>(buf_[mask + 1]);
      const auto code = static_cast<uint16_t>(((static_cast<uint8_t>(buf_[code_at]) ^ m0) << 8) |
                                              (static_cast<uint8_t>(buf_[code_at + 1]) ^ m1));
      if (code == 1014) {
        buf_[code_at] = static_cast<char>((kStandInCloseCode >> 8) ^ m0);
        buf_[code_at + 1] = static_cast<char>((kStandInCloseCode & 0xff) ^ m1);
      } else if (!is_acceptable_close_code(code)) {
        refuse = true;
      }
    }
    if (refuse) {
      buf_[checked_] = static_cast<char>(static_cast<uint8_t>(buf_[checked_]) | kRsv2);
      refused_ = true;
      checked_ = buf_.size();
      return;
    }
    checked_ += h.size;
    // Only the header has been passed here; the payload, close code included, is counted off by
    // the next turns of the loop or by pass_direct.
    left_ = h.length;
  }
}

bool ServerFrames::wants_patch(std::string_view start) {
  if (lost_ || start.empty()) return false;
  if (left_ == 0) {
    Header h;
    if (!read_header(start, h)) {
      lost_ = true;
      return false;
    }
    // Unlike in ClientFrames, this count includes the header, because written reports whole-frame
    // bytes.
    left_ = h.size + h.length;
    done_ = 0;
    codeAt_ = kNone;
    if (h.opcode == kOpClose && !h.masked && h.length >= 2 && h.length7 < 126 && start.size() >= h.size + 2 &&
        ((byte_at(start, h.size) << 8) | byte_at(start, h.size + 1)) == kStandInCloseCode)
      codeAt_ = h.size;
  }
  // Stays true until both code bytes are written, so a write that ends between them gets its
  // successor patched too.
  return codeAt_ != kNone && done_ < codeAt_ + 2;
}

void ServerFrames::patch(char* data, size_t size) const {
  if (codeAt_ == kNone) return;
  const uint8_t code[2] = {1014 >> 8, 1014 & 0xff};
  for (uint64_t i = 0; i < 2; ++i) {
    const uint64_t at = codeAt_ + i;
    // Maps a frame offset to an offset in this write. For a close frame with a 2-byte header the
    // code sits at 2 and 3; if 3 bytes are already out, only the second code byte is set, at
    // data[0].
    if (at >= done_ && at - done_ < size) data[at - done_] = static_cast<char>(code[i]);
  }
}

void ServerFrames::written(size_t n) {
  if (lost_) return;
  // A count beyond the current frame means the next frame's start is unknown, so following stops
  // for good and later writes go out unpatched.
  if (n > left_) {
    lost_ = true;
    return;
  }
  left_ -= n;
  done_ += n;
  if (left_ == 0) {
    done_ = 0;
    codeAt_ = kNone;
  }
}

}  // namespace kv::link
