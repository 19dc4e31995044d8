#include "overhead/messages.hpp"

#include "json/record.hpp"
#include "overhead/area.hpp"
#include "overhead/overhead.hpp"
#include "server/app_state.hpp"
#include "server/client_messages.hpp"

namespace kv::json {

template <>
struct RecordDef<kv::overhead::OverheadUpdate> {
  using M = kv::overhead::OverheadUpdate;
  static constexpr std::string_view name = "OverheadUpdate";
  static M init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("overhead", &M::overhead));
};

}  // namespace kv::json

namespace kv::overhead {

void register_client_messages(server::ClientMessages& messages) {
  messages.add<OverheadUpdate>("overhead.update",
                               [](const std::shared_ptr<server::AppState>& state, OverheadUpdate m) {
                                 return server::client_outcome(apply_overhead_update(*state, m.overhead));
                               });
}

}  // namespace kv::overhead
