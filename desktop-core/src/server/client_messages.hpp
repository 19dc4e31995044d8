// The glasses' client messages that the areas carry out. Each area adds the kinds it
// handles (the record a message's body is read into, and the handler), as it adds its
// routes to the router; the glasses link reads a message's "type", finds the kind here,
// reads the body with it and runs it. The link knows no area: only this table.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/record.hpp"
#include "json/value.hpp"
#include "server/api_error.hpp"

namespace kv::server {

class AppState;

// A message for the sender alone: its JSON text.
struct ClientReply {
  std::string text;
};

// What carrying out a client message gives: nothing (the change reaches every client with
// the next snapshot), a refusal (its message goes to the sender as an error toast), or a
// message for the sender alone.
using ClientOutcome = std::variant<std::monostate, ApiError, ClientReply>;

// The outcome of an operation that gives its refusal, if any.
inline ClientOutcome client_outcome(std::optional<ApiError> refusal) {
  if (refusal) return std::move(*refusal);
  return std::monostate{};
}
// The outcome of an operation that gives its result or its refusal (the result is not sent:
// the change reaches the clients with the snapshot).
template <class T>
ClientOutcome client_outcome(const std::variant<T, ApiError>& r) {
  if (const auto* e = std::get_if<ApiError>(&r)) return *e;
  return std::monostate{};
}

class ClientMessages {
 public:
  template <class Body>
  using Handler = std::function<ClientOutcome(const std::shared_ptr<AppState>&, Body)>;

  struct Kind {
    std::string type;
    // Reads a message's body (the message object itself, or the array of the values after
    // the type) in the given mode; nothing when it is no body of this kind.
    std::function<std::optional<std::any>(const json::Value&, json::Mode)> read;
    // Carries out a message whose body `read` gave.
    std::function<ClientOutcome(const std::shared_ptr<AppState>&, std::any&)> run;
  };

  // Adds the kind `type`, whose body the record engine reads into `Body` (its RecordDef,
  // with name and init(), must be visible where this is called). "type" is no member of a
  // body, so the reader passes over it. A type is added once.
  template <class Body>
  void add(std::string type, Handler<Body> handler);

  // The kind of this type; nullptr when no area added it.
  const Kind* find(std::string_view type) const;

 private:
  void insert(Kind kind);

  std::map<std::string, Kind, std::less<>> kinds_;
};

// A message of a kind an area added, its body read.
struct AreaMessage {
  const ClientMessages::Kind* kind = nullptr;
  std::any body;
  ClientOutcome run(const std::shared_ptr<AppState>& state) { return kind->run(state, body); }
};

template <class Body>
void ClientMessages::add(std::string type, Handler<Body> handler) {
  Kind kind;
  kind.type = std::move(type);
  kind.read = [](const json::Value& body, json::Mode mode) -> std::optional<std::any> {
    json::ReadCtx ctx{mode, {}};
    Body value{};
    if (!json::read_record<Body>(body, value, ctx)) return std::nullopt;
    return std::any(std::move(value));
  };
  kind.run = [handler = std::move(handler)](const std::shared_ptr<AppState>& state, std::any& body) {
    return handler(state, std::move(*std::any_cast<Body>(&body)));
  };
  insert(std::move(kind));
}

}  // namespace kv::server
