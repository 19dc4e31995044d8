// The hand-off message a later start of the program sends to the running one over the
// single-instance socket: any payload must decode or be refused, and what decodes must
// encode back to the same bytes. The same bytes as the running window's published data
// folder and port (the file beside the socket): decoded, encoded and decoded again, they
// must give the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "appshell/instance_info.hpp"
#include "platform/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (auto info = kv::appshell::decode_instance_info(payload)) {
    auto again = kv::appshell::decode_instance_info(kv::appshell::encode_instance_info(*info));
    if (!again || !(*again == *info)) std::abort();
  }
  auto m = kv::platform::decode_instance_message(payload);
  if (!m.ok()) return 0;
  if (kv::platform::encode_instance_message(*m) != payload) std::abort();
  return 0;
}
