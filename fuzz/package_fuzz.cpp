// libFuzzer target: screen package text from anywhere must give a package or 1 to 32
// error texts, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/outside_url.hpp"
#include "custom/builtins.hpp"
#include "custom/package.hpp"
#include "custom/source_url.hpp"
#include "dock/app_state.hpp"
#include "fuzz_support.hpp"

using kv::fuzz::require;

namespace {

// The program's table of source types, which the reader checks a source's type against.
const kv::server::SourceViews& kinds() {
  static const auto table = kv::dock::make_source_views();
  return *table;
}

}  // namespace

// With KORVANE_FUZZ_SEED_DIR set, the built-in packages are written there as a starting
// corpus (files that already exist are left alone).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const auto& b : kv::custom::builtin_screen_packages(kinds())) kv::fuzz::write_seed(b.id + ".kvscreen", b.text);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kv::custom::PackageResult r = kv::custom::parse_screen_package(text, kinds());
  if (r.ok()) {
    require(r.errors.empty(), "a package came with errors");
    // An accepted document checks the same way again, also after its credentials are
    // stripped, and its hosts can be listed.
    kv::json::Value doc = r.package->document;
    require(kv::custom::validate_screen_package(doc, kinds()).ok(), "accepted document refused on a second check");
    kv::custom::strip_source_headers(doc);
    require(kv::custom::validate_screen_package(doc, kinds()).ok(), "stripping headers broke a package");
    auto hosts = kv::custom::source_hosts(r.package->sources);
    require(hosts.size() <= r.package->sources.size(), "more hosts than sources");
  } else {
    require(!r.errors.empty() && r.errors.size() <= 32, "error count outside 1..32");
  }
  // The address rules on the raw bytes.
  if (auto parts = kv::parse_http_url(text)) require(!parts->host.empty(), "empty host");
  return 0;
}
