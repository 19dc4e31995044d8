// The glasses' messages of the deck: what it reads ("deck.page", "icons.request") and
// what it sends ("deck.result" to the session that invoked a slot, "icons.app" to the
// session that asked for the icons).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "server/messages.hpp"

namespace kv::deck {

struct DeckPageMsg {
  uint64_t pageIndex = 0;
};
struct IconsRequest {
  std::optional<std::string> version;
};

struct DeckResult {
  std::string slotId;
  bool ok = false;
  std::string message;
  std::optional<std::string> activeApp;
};
struct IconsApp {
  json::Value payload;
};

}  // namespace kv::deck

namespace kv::json {

template <>
struct RecordDef<kv::deck::DeckResult> {
  using M = kv::deck::DeckResult;
  static constexpr std::string_view type = "deck.result";
  static constexpr auto fields =
      std::make_tuple(required("slotId", &M::slotId), required("ok", &M::ok), required("message", &M::message),
                      required("activeApp", &M::activeApp).omit_when_absent());
};

template <>
struct RecordDef<kv::deck::IconsApp> {
  static constexpr std::string_view type = "icons.app";
  static constexpr auto fields = std::make_tuple(required("payload", &kv::deck::IconsApp::payload));
};

}  // namespace kv::json
