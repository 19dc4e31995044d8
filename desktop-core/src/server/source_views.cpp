#include "server/source_views.hpp"

namespace kv::server {

void SourceViews::add(std::string type, SourceView view) { views_[std::move(type)] = std::move(view); }

json::Value SourceViews::value(AppState& state, std::string_view type, const SourceQuery& query) const {
  auto it = views_.find(type);
  if (it == views_.end()) return json::Value();
  return it->second(state, query);
}

}  // namespace kv::server
