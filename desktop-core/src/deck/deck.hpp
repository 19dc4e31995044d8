// The deck's pages and slots: the rules a replacement deck must pass, storing it, the
// JSON form, and turning the page from the glasses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "deck/icons.hpp"
#include "server/api_error.hpp"
#include "storage/records.hpp"

namespace kv::json {
class Writer;
}

namespace kv::server {
class AppState;
}

namespace kv::deck {

// The message of the first rule the deck breaks (all answered with status 400), or
// nothing. Changes nothing, takes no lock.
std::optional<std::string> validate_deck(const DeckState& deck, const IconDictionary& icons);

// Stores a deck that passed validate_deck: every placed "deck" screen's page index is
// clamped to the last page (0 when it had none), the state is saved and one snapshot is
// published. Fails with the save-failure ApiError.
std::optional<server::ApiError> commit_deck(server::AppState& state, DeckState deck);

// The JSON object of the deck, keys in their fixed order, `matchApp` only when present.
void serialize_deck_state(const DeckState& deck, json::Writer& w);
std::string serialize_deck_state(const DeckState& deck);

// The stored deck with the current application-icon version in place of the stored one.
DeckState current_deck(server::AppState& state);

// "deck.page": makes `page_index` the active page, saves and publishes (also when the page
// was already active). Refused with "Deck 页码超出范围" (400) when out of range, nothing
// changed or published; a failed save gives the save-failure ApiError.
std::optional<server::ApiError> apply_deck_page(server::AppState& state, uint64_t page_index);

}  // namespace kv::deck
