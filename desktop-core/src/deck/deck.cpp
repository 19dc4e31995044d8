/*
 * Checks a replacement deck, stores it, turns its active page and hands out copies of the stored
 * deck. validate_deck only reads its arguments, and commit_deck does not call it, so a caller must
 * validate before committing. Both changing functions edit a draft inside AppState::change, and
 * error_of turns the outcome into an optional error.
 */
#include "deck/deck.hpp"

#include <set>

#include "json/record.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "deck/area.hpp"

namespace kv::deck {

namespace {

constexpr std::string_view kCustomIconPrefix = "custom:";

bool icon_accepted(const std::string& icon, const IconDictionary& icons) {
  // Only the prefix of a custom icon is compared; the text after it is not looked up here.
  return icons.has(icon) || icon.starts_with(kCustomIconPrefix);
}

}  // namespace

std::optional<std::string> validate_deck(const DeckState& deck, const IconDictionary& icons) {
  // The active index counts from zero: with 3 pages, 2 passes and 3 is refused.
  if (deck.pages.empty() || deck.activePageIndex >= deck.pages.size())
    return std::string("请配置至少一页 Deck，并选择有效的当前页");
  std::set<std::string> page_ids;
  // Declared outside the page loop, so a slot id must be unique in the whole deck, whereas
  // `indices` starts empty for each page.
  std::set<std::string> slot_ids;
  for (const DeckPage& page : deck.pages) {
    if (!page_ids.insert(page.id).second) return std::string("Deck 分页 ID 重复");
    uint64_t cells = 0;
    // The overflow check keeps a wrapped product from becoming the index limit. With 3 rows and 5
    // columns, cells is 15 and slot indices 0 to 14 pass.
    if (page.rows == 0 || page.cols == 0 || __builtin_mul_overflow(page.rows, page.cols, &cells))
      return std::string("Deck 行列数无效");
    std::set<uint64_t> indices;
    for (const DeckSlot& slot : page.slots) {
      if (!slot_ids.insert(slot.id).second) return std::string("Deck 槽位 ID 或索引无效");
      if (!indices.insert(slot.index).second) return std::string("Deck 槽位 ID 或索引无效");
      if (slot.index >= cells) return std::string("Deck 槽位 ID 或索引无效");
      if (!icon_accepted(slot.icon, icons)) return std::string("Deck 图标 ID 无效");
    }
  }
  return std::nullopt;
}

std::optional<server::ApiError> commit_deck(server::AppState& state, DeckState deck) {
  return server::error_of(state.change<std::monostate>({}, [&](PersistentState& draft) -> server::Done {
    // Must be computed before the deck is moved away on the next line.
    const uint64_t last = deck.pages.empty() ? 0 : deck.pages.size() - 1;
    draft.deck = std::move(deck);
    for (Screen& screen : draft.screens) {
      if (screen.kind != ScreenKind::Deck) continue;
      // A screen on page index 4 goes to 1 when the new deck has two pages; one without an index
      // gets 0.
      screen.deckPageIndex = std::min(screen.deckPageIndex.value_or(0), last);
    }
    return std::monostate{};
  }));
}

void serialize_deck_state(const DeckState& deck, json::Writer& w) { json::write(w, deck); }

std::string serialize_deck_state(const DeckState& deck) { return json::to_json(deck); }

DeckState current_deck(server::AppState& state) {
  DeckState deck = state.read_persisted([](const PersistentState& s) { return s.deck; });
  deck.iconVersion = app_icon_version(state);
  return deck;
}

std::optional<server::ApiError> apply_deck_page(server::AppState& state, uint64_t page_index) {
  return server::error_of(state.change<std::monostate>({}, [&](PersistentState& draft) -> server::Done {
    if (page_index >= draft.deck.pages.size()) return server::ApiError{400, "Deck 页码超出范围"};
    draft.deck.activePageIndex = page_index;
    return std::monostate{};
  }));
}

}  // namespace kv::deck
