/*
 * Ties the "layout.update" client message to the layout rules: the decoded patch goes to
 * apply_layout_patch, and its optional error becomes the client outcome.
 */
#include "layout/messages.hpp"

#include "json/record.hpp"
#include "layout/area.hpp"
#include "server/app_state.hpp"
#include "server/client_messages.hpp"

namespace kv::json {

template <>
struct RecordDef<kv::layout::LayoutUpdate> {
  using M = kv::layout::LayoutUpdate;
  static constexpr std::string_view name = "LayoutUpdate";
  static M init() { return {}; }
  // The patch object itself must be present, although every key inside it may be missing.
  static constexpr auto fields = std::make_tuple(required("patch", &M::patch));
};

}  // namespace kv::json

namespace kv::layout {

void register_client_messages(server::ClientMessages& messages) {
  messages.add<LayoutUpdate>("layout.update", [](const std::shared_ptr<server::AppState>& state, LayoutUpdate m) {
    return server::client_outcome(apply_layout_patch(*state, m.patch));
  });
}

}  // namespace kv::layout
