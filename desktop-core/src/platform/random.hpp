// Randomness from OpenSSL's generator, for file names, identifiers, tokens and codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <span>
#include <string>

namespace kv::platform {

// Fills the buffer with cryptographically strong random bytes (aborts if the generator fails).
void random_bytes(std::span<unsigned char> out);
// A uniformly drawn integer in [0, bound).
uint64_t random_below(uint64_t bound);
// n characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_alnum(size_t n);
// A random version-4 UUID as 36 lowercase characters with hyphens.
std::string uuid_v4();
// The 16 bytes of a random version-4 UUID.
std::array<unsigned char, 16> uuid_v4_bytes();
std::string format_uuid(const std::array<unsigned char, 16>& bytes);

}  // namespace kv::platform
