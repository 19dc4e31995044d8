// The cross-origin and private-network layers of the answers: the preflight's answer and
// the fields every answer carries.
#pragma once

#include "server/http.hpp"

namespace kv::server {

// The answer to a preflight (OPTIONS): 200, every method and every header allowed.
HttpResponse preflight_answer();

// The cross-origin fields of an answer: the grant to pages of this machine (`own_origin`),
// Vary, the exposed headers (not on a preflight's answer) and, on an API path, the
// private-network grant.
void add_cross_origin_fields(HttpResponse& out, bool own_origin, bool preflight, bool api);

}  // namespace kv::server
