// The hand-off message a later start of the program sends to the running one over the
// single-instance socket: any payload must decode or be refused, and what decodes must
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto m = kv::platform::decode_instance_message(payload);
  if (!m.ok()) return 0;
  if (kv::platform::encode_instance_message(*m) != payload) std::abort();
  return 0;
}
