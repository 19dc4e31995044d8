#include "agents/area.hpp"

#include "json/parse.hpp"
#include "json/write.hpp"
#include "server/messages.hpp"
#include "server/source_views.hpp"

namespace kv::agents {

void register_source_views(server::SourceViews& views) {
  views.add("codex", [](server::AppState&, const server::SourceQuery& q) {
    std::string out;
    json::Writer w(out);
    server::write_codex_summary(w, q.snapshot.codex);
    auto v = json::parse(out);
    return v.ok() ? std::move(v).value() : json::Value();
  });
  views.add("agents", [](server::AppState& state, const server::SourceQuery&) {
    return agents_area(state).overview.get().value_or(json::Value());
  });
}

}  // namespace kv::agents
