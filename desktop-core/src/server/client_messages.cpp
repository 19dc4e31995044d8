/*
 * Keeps one Kind per type and throws std::logic_error when a type comes twice.
 */
#include "server/client_messages.hpp"

#include <stdexcept>

namespace kv::server {

void ClientMessages::insert(Kind kind) {
  // Copied before kind is moved, since the error text needs it.
  const std::string type = kind.type;
  if (!kinds_.emplace(type, std::move(kind)).second) throw std::logic_error("client message kind added twice: " + type);
}

const ClientMessages::Kind* ClientMessages::find(std::string_view type) const {
  auto it = kinds_.find(type);
  return it == kinds_.end() ? nullptr : &it->second;
}

}  // namespace kv::server
