// libFuzzer target: the request target, Host and Origin texts a peer sends. The input is
// "target\nhost\norigin"; none may crash, an accepted target keeps the path a guard
// relies on, its query splits into UTF-8 keys and values, and a Host taken for this
// machine has the form of a Host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json/unicode.hpp"
#include "server/http_util.hpp"

namespace {

using kv::fuzz::require;

std::string_view next_line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view target = next_line(rest);
  const std::string_view host = next_line(rest);
  const std::string_view origin = rest;

  if (auto t = kv::server::parse_origin_form(target)) {
    require(!t->path.empty() && t->path.front() == '/', "an origin-form path begins with /");
    require(t->path.find('?') == std::string_view::npos, "the path holds no query");
    require(t->api == (t->path.size() >= 5 && t->path.substr(0, 5) == "/api/"), "api paths are /api/...");
    for (const auto& [key, value] : kv::server::parse_query(t->query)) {
      require(!key.empty() || !value.empty() || t->query.find('=') != std::string_view::npos,
              "an empty item is skipped");
      require(kv::text::is_valid_utf8(key) && kv::text::is_valid_utf8(value), "query texts are UTF-8");
    }
  } else {
    require(target.empty() || target.front() != '/', "only targets without a leading / are refused");
  }
  (void)kv::server::split_target(target);
  (void)kv::server::percent_decode(target, true);
  const bool own_host = kv::server::host_names_this_machine(host);
  if (own_host) require(!host.empty(), "an empty Host names nothing");
  // A Host the serve loop takes for this machine's passed its form check first.
  if (own_host) require(kv::server::is_host_field_value(host), "a Host of this machine that is no Host");
  (void)kv::server::is_own_origin(origin, host, 8787);
  return 0;
}
