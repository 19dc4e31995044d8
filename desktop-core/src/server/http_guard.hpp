// The guard of every request once its head and target are read: a Host that names
// another machine is refused (421), a preflight is answered, and a request that changes
// state through the API is served only to this machine's own pages (403 otherwise).
#pragma once

#include <cstdint>
#include <optional>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include "server/http.hpp"

namespace kv::server {

// What the guard decided.
struct GuardVerdict {
  // No page sent the request, or one of this machine's own did: it gets the cross-origin
  // and the private-network grants.
  bool ownOrigin = true;
  bool preflight = false;                // an OPTIONS request, answered here
  std::optional<HttpResponse> response;  // the answer, when the guard gives it
};

// `api`: the target's path is an API path; `local_peer`: the connection is from this
// machine; `port`: the port the server listens on.
GuardVerdict guard_request(const http::request_header<>& head, http::verb method, bool api, bool local_peer,
                           uint16_t port);

}  // namespace kv::server
