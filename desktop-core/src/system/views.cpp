// The "system" data source: the snapshot's sample.
#include "json/parse.hpp"
#include "json/write.hpp"
#include "server/source_views.hpp"
#include "system/area.hpp"

namespace kv::system {

void register_source_views(server::SourceViews& views) {
  views.add("system", [](server::AppState&, const server::SourceQuery& q) {
    std::string out;
    json::Writer w(out);
    write_system_stats(w, q.snapshot.system);
    auto v = json::parse(out);
    return v.ok() ? std::move(v).value() : json::Value();
  });
}

}  // namespace kv::system
