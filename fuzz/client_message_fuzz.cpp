// libFuzzer target: the text of a glasses WebSocket message, read as the sessions read it
// (request strictness) and as the relay reads it (parsed first, repeated keys folded).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "dock/routes.hpp"
#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "link/client_message.hpp"
#include "server/client_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kv::fuzz::require;
  // Every kind the areas add, as the assembled server has them.
  static const std::shared_ptr<const kv::server::ClientMessages> kinds = kv::dock::build_client_messages();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto strict = kv::link::read_client_message(*kinds, text);
  if (strict) require(!kv::link::client_message_type(*strict).empty(), "a message kind without a name");

  auto folded = kv::json::parse(text, kv::json::ParseOptions{kv::json::DuplicateKeys::Fold});
  if (!folded.ok()) {
    require(!strict, "a message read from text that does not parse");
    return 0;
  }
  auto relayed = kv::link::read_client_message_value(*kinds, *folded);
  // The relay's reading is never stricter than the session's.
  if (strict) {
    require(relayed.has_value(), "a message the session reads but the relay refuses");
    require(kv::link::client_message_type(*strict) == kv::link::client_message_type(*relayed),
            "the relay reads another kind of message");
  }
  return 0;
}
