#include "server/http_guard.hpp"

#include <string>

#include "server/http_cors.hpp"
#include "server/http_server.hpp"
#include "server/http_util.hpp"

namespace kv::server {

namespace {

bool is_state_changing(http::verb m) {
  return m == http::verb::post || m == http::verb::put || m == http::verb::delete_ || m == http::verb::patch;
}

}  // namespace

GuardVerdict guard_request(const http::request_header<>& head, http::verb method, bool api, bool local_peer,
                           uint16_t port) {
  GuardVerdict out;
  std::optional<std::string> origin;
  if (auto it = first_field(head, http::field::origin); it != head.end()) origin = std::string(it->value());
  std::string host;
  const auto host_field = first_field(head, http::field::host);
  if (host_field != head.end()) host = std::string(host_field->value());
  // A page whose name was made to resolve here sends that name as Host, and its own reads
  // carry no Origin: only names of this machine are served, on every path. (A request
  // without Host is an HTTP/1.0 one; no browser sends that.)
  if (host_field != head.end() && !host_names_this_machine(host)) {
    out.ownOrigin = false;
    out.response = api_error_response(ApiError{421, kForeignHostMessage});
    return out;
  }
  // Browsers send Origin; pages from elsewhere get neither the cross-origin grant nor the
  // private-network grant, and may not change state.
  out.ownOrigin = !origin || is_own_origin(*origin, host, port);

  if (method == http::verb::options) {
    out.preflight = true;
    out.response = preflight_answer();
  } else if (is_state_changing(method) && api && (!local_peer || !out.ownOrigin)) {
    out.response = api_error_response(ApiError{403, kLocalOnlyMessage});
  }
  return out;
}

}  // namespace kv::server
