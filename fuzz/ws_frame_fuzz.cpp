// libFuzzer target: the bytes a WebSocket client sends, on their way to the WebSocket layer
// (link::ClientFrames), handed in and taken out in pieces of every size, straight reads
// inside payloads included. What comes out must be what went in, in order, with exactly
// the rewrites a whole-buffer reading of the frames calls for, and nothing but the start of
// one frame header may be held back. Also the opening key rule and the Close echo's fix
// (link::ServerFrames) over writes of every size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "link/ws_frame_guard.hpp"

namespace {

using kv::fuzz::require;
using kv::link::ClientFrames;
using kv::link::ServerFrames;

uint8_t at(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The frames of `in` read as one whole buffer: what the layer must be handed, and how many
// bytes of it are ready (the rest is an unfinished header).
std::string expected(std::string in, size_t& ready) {
  size_t pos = 0;
  for (;;) {
    if (in.size() - pos < 2) break;
    const uint8_t len7 = at(in, pos + 1) & 0x7f;
    const bool masked = (at(in, pos + 1) & 0x80) != 0;
    const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const size_t hsize = 2 + ext + (masked ? 4 : 0);
    if (in.size() - pos < hsize) break;
    uint64_t len = len7;
    if (ext) {
      len = 0;
      for (size_t i = 0; i < ext; ++i) len = (len << 8) | at(in, pos + 2 + i);
    }
    const bool has_code = (at(in, pos) & 0x0f) == 8 && masked && len7 < 126 && len >= 2;
    if (has_code && in.size() - pos < hsize + 2) break;
    bool refuse = len7 == 127 && (at(in, pos + 2) & 0x80) != 0;
    if (has_code) {
      const size_t m = pos + hsize - 4, c = pos + hsize;
      const uint16_t code = static_cast<uint16_t>(((at(in, c) ^ at(in, m)) << 8) | (at(in, c + 1) ^ at(in, m + 1)));
      if (code == 1014) {
        in[c] = static_cast<char>((kv::link::kStandInCloseCode >> 8) ^ at(in, m));
        in[c + 1] = static_cast<char>((kv::link::kStandInCloseCode & 0xff) ^ at(in, m + 1));
      } else if (!kv::link::is_acceptable_close_code(code)) {
        refuse = true;
      }
    }
    if (refuse) {
      in[pos] = static_cast<char>(at(in, pos) | 0x20);
      ready = in.size();
      return in;
    }
    if (len > in.size() - pos - hsize) {
      ready = in.size();
      return in;
    }
    pos += hsize + static_cast<size_t>(len);
  }
  ready = pos;
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes steer the piece sizes; the rest is the client's bytes.
  uint32_t steer = (uint32_t{data[0]} << 8) | data[1];
  auto next_piece = [&steer](size_t most) {
    steer = steer * 1103515245u + 12345u;
    return most == 0 ? size_t{0} : 1 + (steer >> 16) % most;
  };
  const std::string in(reinterpret_cast<const char*>(data + 2), size - 2);

  ClientFrames frames;
  std::string out;
  size_t fed = 0;
  while (fed < in.size()) {
    const uint64_t room = frames.direct_room();
    if (room > 0 && (steer & 0x100) != 0) {
      // Read straight into the layer's buffer, within the current payload.
      const size_t n = std::min<uint64_t>(std::min<uint64_t>(room, in.size() - fed), next_piece(4096));
      out.append(in, fed, n);
      frames.pass_direct(n);
      fed += n;
      continue;
    }
    const size_t n = std::min(in.size() - fed, next_piece(64));
    frames.push(in.data() + fed, n);
    fed += n;
    while (!frames.ready().empty()) {
      const std::string_view r = frames.ready();
      const size_t take = std::min(r.size(), next_piece(97));
      out.append(r.substr(0, take));
      frames.consume(take);
    }
  }
  size_t ready = 0;
  const std::string want = expected(in, ready);
  require(out.size() == ready, "a header held back, or bytes handed on too soon");
  require(want.compare(0, out.size(), out) == 0, "bytes changed that should not be, or not changed");
  require(in.size() - out.size() <= 16, "more than the start of one header held back");

  // The opening key: 16 bytes in base64, nothing else.
  const std::string_view key(in.data(), std::min<size_t>(in.size(), 24));
  if (kv::link::is_websocket_key(key)) require(key.size() == 24 && key.substr(22) == "==", "a key of another size");

  // The layer's writes: what goes out is what was written, with the stand-in close code of
  // a Close frame at a frame boundary set to 1014.
  ServerFrames server;
  std::string sent;
  size_t done = 0;
  while (done < in.size()) {
    const std::string_view rest = std::string_view(in).substr(done);
    const size_t n = std::min(rest.size(), next_piece(200));
    std::string piece(rest.substr(0, n));
    if (server.wants_patch(rest.substr(0, std::min(rest.size(), ServerFrames::kPeek)))) {
      server.patch(piece.data(), piece.size());
    }
    for (size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] != rest[i]) {
        // Only the two bytes of a stand-in code become 1014's.
        require(static_cast<uint8_t>(piece[i]) == 0x03 || static_cast<uint8_t>(piece[i]) == 0xF6, "a byte set wrong");
      }
    }
    sent += piece;
    server.written(n);
    done += n;
  }
  require(sent.size() == in.size(), "writes lost bytes");
  return 0;
}
