#include "server/source_views.hpp"

namespace kv::server {

void SourceViews::add(std::string type, SourceView view, SourceStamp stamp) {
  views_[std::move(type)] = Entry{std::move(view), std::move(stamp)};
}

const SourceViews::Entry* SourceViews::find(std::string_view type) const {
  auto it = views_.find(type);
  return it == views_.end() ? nullptr : &it->second;
}

SourceValue SourceViews::value(AppState& state, std::string_view type, const SourceQuery& query) const {
  return value(find(type), state, query);
}

}  // namespace kv::server
