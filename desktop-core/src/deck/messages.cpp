/*
 * Connects two client messages to the deck code and maps their JSON bodies to structs. A page turn
 * changes the stored state through apply_deck_page, while an icon request only builds a payload
 * and replies with it.
 */
#include "deck/messages.hpp"

#include "deck/app_icons.hpp"
#include "deck/area.hpp"
#include "deck/deck.hpp"
#include "server/app_state.hpp"
#include "server/client_messages.hpp"

namespace kv::json {

template <>
struct RecordDef<kv::deck::DeckPageMsg> {
  using M = kv::deck::DeckPageMsg;
  static constexpr std::string_view name = "DeckPageMsg";
  static M init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("pageIndex", &M::pageIndex));
};

template <>
struct RecordDef<kv::deck::IconsRequest> {
  using M = kv::deck::IconsRequest;
  static constexpr std::string_view name = "IconsRequest";
  static M init() { return {}; }
  // Unlike pageIndex above, the version is not marked as required; the handler below does not read
  // it.
  static constexpr auto fields = std::make_tuple(map_default("version", &M::version));
};

}  // namespace kv::json

namespace kv::deck {

using server::AppState;

void register_client_messages(server::ClientMessages& messages) {
  messages.add<DeckPageMsg>("deck.page", [](const std::shared_ptr<AppState>& state, DeckPageMsg m) {
    // The index is passed on unchecked because apply_deck_page compares it with the page count of
    // the draft it changes.
    return server::client_outcome(apply_deck_page(*state, m.pageIndex));
  });
  // Answered to the asking session alone, whatever version it holds.
  messages.add<IconsRequest>("icons.request", [](const std::shared_ptr<AppState>& state, IconsRequest) {
    return server::ClientOutcome(
        server::ClientReply{server::write_message(IconsApp{json::to_value(build_icons_payload(*state))})});
  });
}

}  // namespace kv::deck
