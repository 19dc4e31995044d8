// libFuzzer target: the bytes of "secrets.json", read under a fixed key so that the
// corpus can hold protected values that open. Every value read protects and opens back
// to itself; a failed read says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "custom/store.hpp"
#include "fuzz_support.hpp"
#include "platform/secrets.hpp"

namespace {

// The key the seed corpus was protected with: the bytes 0, 1, …, 31.
void install_fixed_key() {
  const auto dir = kv::fuzz::fresh_dir("key");
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  kv::fuzz::write_bytes(dir / "secret.key", key);
  kv::platform::set_secret_key_file_for_testing(dir / "secret.key");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_fixed_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kv::fuzz::require;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto dir = kv::fuzz::fresh_dir("secrets");
  kv::fuzz::write_bytes(dir / "secrets.json", bytes);

  auto store = kv::custom::read_secret_store(dir);
  if (!store.ok()) {
    require(!store.error().message.empty(), "a read failure without a message");
    return 0;
  }
  require(store->path == dir / "secrets.json", "the store names another file");
  for (const auto& entry : store->values) {
    for (const auto& header : entry.second) {
      auto sealed = kv::platform::protect_secret(header.second);
      require(sealed.ok(), "a value read cannot be protected");
      require(kv::platform::is_protected_secret(*sealed), "a protected value is not recognised");
      auto opened = kv::platform::unprotect_secret(*sealed);
      require(opened.ok() && *opened == header.second, "a protected value does not open to itself");
    }
  }
  return 0;
}
