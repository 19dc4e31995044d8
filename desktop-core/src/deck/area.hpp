// The deck area's own state and what it gives the assembly: routes, the glasses' messages
// and its background job.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/locked.hpp"
#include "deck/app_icons.hpp"
#include "deck/icons.hpp"
#include "server/app_state.hpp"
#include "server/async_sync.hpp"

namespace kv::server {
class ClientMessages;
class Router;
}

namespace kv::deck {

struct DeckArea {
  std::shared_ptr<const IconDictionary> icons;
  Locked<AppIconIndex> appIcons;
  Locked<std::optional<std::vector<InstalledApp>>> installedApps;
  // When installedApps was last filled (monotonic clock); read and written only under its lock.
  std::chrono::steady_clock::time_point installedAppsScannedAt{};
  std::shared_ptr<server::AsyncSemaphore> iconLimiter = std::make_shared<server::AsyncSemaphore>(4);
  // One application-icon refresh at a time.
  server::AsyncSemaphore refreshPermit{1};
};

inline DeckArea& deck_area(const server::AppState& state) { return state.area<DeckArea>(); }

// The deck's part of the live record: the application the last deck action opened.
struct DeckLive {
  std::string activeApp;
  std::string activeAppDisplay;
};

// The version of the application-icon set, as the deck record shows it.
std::string app_icon_version(const server::AppState& state);

// /api/deck, /api/icons, /api/apps
void register_routes(server::Router& router);

// "deck.page" and "icons.request" ("deck.invoke" is the sessions' own: its result goes to
// the invoking session's queue, see spawn_deck_action_task).
void register_client_messages(server::ClientMessages& messages);

}  // namespace kv::deck
