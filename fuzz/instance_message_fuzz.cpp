// The hand-off message a later start of the program sends to the running one over the
// single-instance socket: any payload must decode or be refused, and what decodes must
// encode back to the same bytes. The same bytes as the running window's published data
// folder and port (the file beside the socket): decoded, encoded and decoded again, they
// must give the same values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "appshell/instance_info.hpp"
#include "fuzz_support.hpp"
#include "platform/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kv::fuzz::require;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (auto info = kv::appshell::decode_instance_info(payload)) {
    auto again = kv::appshell::decode_instance_info(kv::appshell::encode_instance_info(*info));
    require(again && *again == *info, "published instance data reads back as itself");
  }
  auto m = kv::platform::decode_instance_message(payload);
  if (!m.ok()) return 0;
  require(kv::platform::encode_instance_message(*m) == payload, "a hand-off message encodes back to its bytes");
  return 0;
}
