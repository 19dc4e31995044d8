// The deck area's own state and what it gives the assembly: routes, the glasses' messages
// and its background job.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The names of the built-in 24-by-24 pixel icons, which screen packages may name in their
// `icon` nodes; they come from the embedded icon set itself, the one place where they are
// kept. The 16 names in ascending byte order: bolt, calendar, chrome, ..., wechat, window.
std::span<const std::string_view> builtin_icon_names();
// Whether the name is one of them, compared byte for byte (case matters).
bool is_builtin_icon_name(std::string_view name);

// The reserved place of a session's outgoing queue: called once with the text of the
// "deck.result" frame; it must not wait, and drops the frame when the session is gone.
// The reservation is released when the callable is destroyed.
using DeckResultPlace = std::function<void(std::string frame)>;

// Runs the slot's action for one "deck.invoke" on the server's runtime and returns at
// once; the "deck.result" frame then goes into the place.
void spawn_deck_action_task(std::shared_ptr<server::AppState> state, std::string slot_id, DeckResultPlace place);

}  // namespace kv::deck
