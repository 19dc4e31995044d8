/*
 * Every draw goes through random_bytes, which ends the process on failure, so the other functions
 * have no error to report.
 */
#include "platform/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace kv::platform {

void random_bytes(std::span<unsigned char> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("Korvane: the system random generator failed\n", stderr);
    std::abort();
  }
}

uint64_t random_below(uint64_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    uint64_t v = 0;
    random_bytes(std::span(reinterpret_cast<unsigned char*>(&v), sizeof v));
    if (v < limit) return v % bound;
  }
}

std::string random_alnum(size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  s.reserve(n);
  unsigned char buf[64];
  while (s.size() < n) {
    random_bytes(buf);
    for (unsigned char b : buf) {
      // For example, 247 gives index 61, the last character, while 248 to 255 would favour the
      // first eight.
      if (b >= 248) continue;  // 248 = 62 * 4: keeps the draw uniform
      s.push_back(alphabet[b % 62]);
      if (s.size() == n) break;
    }
  }
  return s;
}

std::array<unsigned char, 16> uuid_v4_bytes() {
  std::array<unsigned char, 16> b{};
  random_bytes(b);
  // The high bits carry version 4 and the variant: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string format_uuid(const std::array<unsigned char, 16>& b) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 15]);
  }
  return s;
}

std::string uuid_v4() { return format_uuid(uuid_v4_bytes()); }

}  // namespace kv::platform
