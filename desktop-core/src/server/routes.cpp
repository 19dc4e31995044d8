// The whole route table: every area adds its own routes from its own file.
#include "server/routes.hpp"

#include "server/http.hpp"

namespace kv::server {

std::shared_ptr<Router> build_router() {
  auto router = std::make_shared<Router>();
  register_core_routes(*router);
  register_todo_routes(*router);
  register_layout_routes(*router);
  register_overhead_routes(*router);
  register_timer_routes(*router);
  register_deck_routes(*router);
  register_link_routes(*router);
  register_app_routes(*router);
  return router;
}

}  // namespace kv::server
