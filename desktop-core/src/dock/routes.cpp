/*
 * Fills the server's two dispatch tables by handing an empty one to each area in turn.
 * run_server_task gives the router to the listener, and app_state_new puts the client-message
 * table into the link area's state before anything is served. The two lists are separate, so an
 * area that takes both requests and client messages has to be called in both functions.
 */
#include "dock/routes.hpp"

#include "agents/area.hpp"
#include "appsettings/area.hpp"
#include "custom/area.hpp"
#include "deck/area.hpp"
#include "dock/health.hpp"
#include "layout/area.hpp"
#include "link/area.hpp"
#include "news/area.hpp"
#include "ota/area.hpp"
#include "overhead/area.hpp"
#include "server/client_messages.hpp"
#include "server/http.hpp"
#include "stocks/area.hpp"
#include "timers/area.hpp"
#include "todos/area.hpp"
#include "weather/area.hpp"

namespace kv::dock {

std::shared_ptr<server::Router> build_router() {
  auto router = std::make_shared<server::Router>();
  register_core_routes(*router);
  todos::register_routes(*router);
  layout::register_routes(*router);
  overhead::register_routes(*router);
  timers::register_routes(*router);
  deck::register_routes(*router);
  link::register_routes(*router);
  appsettings::register_routes(*router);
  weather::register_routes(*router);
  news::register_routes(*router);
  stocks::register_routes(*router);
  ota::register_routes(*router);
  agents::register_routes(*router);
  custom::register_routes(*router);
  // Registered by the dock and not by the custom area, because the preview handler builds a dock
  // snapshot for its sources.
  register_custom_preview_route(*router);
  return router;
}

std::shared_ptr<const server::ClientMessages> build_client_messages() {
  auto messages = std::make_shared<server::ClientMessages>();
  todos::register_client_messages(*messages);
  layout::register_client_messages(*messages);
  overhead::register_client_messages(*messages);
  timers::register_client_messages(*messages);
  deck::register_client_messages(*messages);
  agents::register_client_messages(*messages);
  return messages;
}

}  // namespace kv::dock
