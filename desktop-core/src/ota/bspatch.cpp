#include "ota/bspatch.hpp"

#include <bzlib.h>

#include <algorithm>
#include <cstring>

namespace kv::ota {

namespace {

constexpr size_t kHeaderSize = 32;
constexpr uint64_t kMaxReserve = 256ull * 1024 * 1024;
constexpr int64_t kChunk = 1 << 20;

// A 64-bit little-endian number whose top bit is the sign and the other 63 the magnitude.
int64_t read_offset(const unsigned char* b) {
  uint64_t y = b[7] & 0x7f;
  for (int i = 6; i >= 0; --i) y = (y << 8) | b[i];
  const int64_t v = static_cast<int64_t>(y);
  return (b[7] & 0x80) ? -v : v;
}

// One bzip2 stream of the patch, read on demand.
class Bz2Reader {
 public:
  explicit Bz2Reader(std::string_view src) {
    std::memset(&s_, 0, sizeof s_);
    ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
    s_.next_in = const_cast<char*>(src.data());
    s_.avail_in = static_cast<unsigned>(std::min<size_t>(src.size(), UINT32_MAX));
    rest_ = src.substr(s_.avail_in);
  }
  ~Bz2Reader() {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  Bz2Reader(const Bz2Reader&) = delete;
  Bz2Reader& operator=(const Bz2Reader&) = delete;

  // Fills exactly n bytes, or fails when the stream ends early or is damaged.
  Status read(char* out, size_t n, const char* what) {
    if (!ok_) return Error(std::string("cannot decompress the ") + what + " block");
    while (n > 0) {
      if (ended_) return Error(std::string("the ") + what + " block is truncated");
      if (s_.avail_in == 0 && !rest_.empty()) {
        s_.next_in = const_cast<char*>(rest_.data());
        s_.avail_in = static_cast<unsigned>(std::min<size_t>(rest_.size(), UINT32_MAX));
        rest_ = rest_.substr(s_.avail_in);
      }
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, UINT32_MAX));
      s_.next_out = out;
      s_.avail_out = chunk;
      const int rc = BZ2_bzDecompress(&s_);
      const size_t got = chunk - s_.avail_out;
      out += got;
      n -= got;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK) {
        return Error(std::string("the ") + what + " block does not decompress");
      } else if (got == 0 && s_.avail_in == 0 && rest_.empty()) {
        return Error(std::string("the ") + what + " block is truncated");
      }
    }
    return {};
  }

 private:
  bz_stream s_;
  bool ok_ = false;
  bool ended_ = false;
  std::string_view rest_;
};

}  // namespace

Result<BsdiffHeader> read_bsdiff_header(std::string_view patch) {
  if (patch.size() < kHeaderSize || patch.substr(0, 8) != "BSDIFF40") return Error("not a valid patch");
  const auto* b = reinterpret_cast<const unsigned char*>(patch.data());
  const int64_t ctrl = read_offset(b + 8);
  const int64_t diff = read_offset(b + 16);
  const int64_t size = read_offset(b + 24);
  if (ctrl < 0 || diff < 0 || size < 0) return Error("patch corrupted");
  const uint64_t body = patch.size() - kHeaderSize;
  if (static_cast<uint64_t>(ctrl) > body || static_cast<uint64_t>(diff) > body - static_cast<uint64_t>(ctrl))
    return Error("patch corrupted");
  return BsdiffHeader{static_cast<uint64_t>(ctrl), static_cast<uint64_t>(diff), static_cast<uint64_t>(size)};
}

Result<std::string> apply_bspatch(std::string_view old_bytes, std::string_view patch, uint64_t max_new_size) {
  auto header = read_bsdiff_header(patch);
  if (!header.ok()) return std::move(header).error();
  const BsdiffHeader h = *header;
  if (h.newSize > max_new_size) return Error("the new file is too large");
  const std::string_view body = patch.substr(kHeaderSize);
  Bz2Reader ctrl(body.substr(0, h.controlLength));
  Bz2Reader diff(body.substr(h.controlLength, h.diffLength));
  Bz2Reader extra(body.substr(h.controlLength + h.diffLength));

  const uint64_t new_size = h.newSize;
  const int64_t old_size = static_cast<int64_t>(old_bytes.size());
  std::string out;
  out.reserve(static_cast<size_t>(std::min(new_size, kMaxReserve)));
  int64_t old_pos = 0;
  while (out.size() < new_size) {
    unsigned char raw[24];
    if (auto st = ctrl.read(reinterpret_cast<char*>(raw), sizeof raw, "control"); !st.ok()) return st.error();
    const int64_t add = read_offset(raw);
    const int64_t copy = read_offset(raw + 8);
    const int64_t seek = read_offset(raw + 16);
    if (add < 0 || copy < 0) return Error("patch corrupted: negative length");
    const uint64_t room = new_size - out.size();
    if (static_cast<uint64_t>(add) > room) return Error("patch corrupted: diff bytes beyond the new size");

    // Diff bytes, each added to the old byte at the same offset where one exists. The
    // buffer grows only as bytes arrive, so a huge length cannot allocate up front.
    for (int64_t done = 0; done < add;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(add - done, kChunk));
      const size_t start = out.size();
      out.resize(start + n);
      if (auto st = diff.read(out.data() + start, n, "diff"); !st.ok()) return st.error();
      for (size_t i = 0; i < n; ++i) {
        // old_pos lies in [0, old_size], so this comparison cannot overflow.
        const int64_t off = done + static_cast<int64_t>(i);
        if (off < old_size - old_pos)
          out[start + i] = static_cast<char>(static_cast<unsigned char>(out[start + i]) +
                                             static_cast<unsigned char>(old_bytes[static_cast<size_t>(old_pos + off)]));
      }
      done += static_cast<int64_t>(n);
    }
    if (__builtin_add_overflow(old_pos, add, &old_pos)) return Error("patch corrupted: seek outside the old file");

    if (static_cast<uint64_t>(copy) > new_size - out.size())
      return Error("patch corrupted: extra bytes beyond the new size");
    for (int64_t done = 0; done < copy;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(copy - done, kChunk));
      const size_t start = out.size();
      out.resize(start + n);
      if (auto st = extra.read(out.data() + start, n, "extra"); !st.ok()) return st.error();
      done += static_cast<int64_t>(n);
    }

    int64_t moved = 0;
    if (__builtin_add_overflow(old_pos, seek, &moved) || moved < 0 || moved > old_size)
      return Error("patch corrupted: seek outside the old file");
    old_pos = moved;
  }
  return out;
}

}  // namespace kv::ota
