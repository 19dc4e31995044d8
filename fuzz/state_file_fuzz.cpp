// libFuzzer target: the bytes of "state.json". A file that loads (read, migrated or
// repaired) saves, and the saved file loads back to the same state without another
// rewrite; a file that does not load is left exactly as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "storage/state_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kv::fuzz::require;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto dir = kv::fuzz::fresh_dir("state");
  const auto file = dir / "state.json";
  kv::fuzz::write_bytes(file, bytes);

  auto first = kv::load_state(dir);
  if (!first.ok()) {
    require(!first.error().message.empty(), "a load failure without a message");
    require(kv::fuzz::read_bytes(file) == bytes, "a file that failed to load was changed");
    return 0;
  }
  auto text = kv::serialize_state(first->state);
  require(text.ok(), "a loaded state cannot be written");
  require(kv::save_state(file, first->state).ok(), "a loaded state cannot be saved");
  require(kv::fuzz::read_bytes(file) == *text, "the saved file is not the written text");

  auto second = kv::load_state(dir);
  require(second.ok(), "a saved state does not load");
  require(second->state == first->state, "a saved state loads back changed");
  require(kv::fuzz::read_bytes(file) == *text, "a saved state was rewritten on load");
  return 0;
}
