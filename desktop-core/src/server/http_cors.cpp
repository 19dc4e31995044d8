/*
 * Builds the preflight's answer without an origin grant; add_cross_origin_fields writes that into
 * a given answer, replacing fields already set.
 */
#include "server/http_cors.hpp"

#include "server/http_write.hpp"

namespace kv::server {

HttpResponse preflight_answer() {
  HttpResponse r = empty_status(http::status::ok);
  r.set(http::field::access_control_allow_methods, "*");
  r.set(http::field::access_control_allow_headers, "*");
  return r;
}

void add_cross_origin_fields(HttpResponse& out, bool own_origin, bool preflight, bool api) {
  if (own_origin) out.set(http::field::access_control_allow_origin, "*");
  // Set even without a grant: the answer depends on Origin, so a cache must not reuse one page's
  // copy for another.
  out.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
  if (!preflight) out.set(http::field::access_control_expose_headers, "*");
  if (api && own_origin) out.set("access-control-allow-private-network", "true");
}

}  // namespace kv::server
