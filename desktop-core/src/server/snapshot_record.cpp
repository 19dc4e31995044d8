/*
 * Turns the snapshot records into compact JSON text through one field table per record, each
 * pairing a JSON key with a member pointer. Records templated on Part share one table between two
 * forms: under Whole the members hold values, under Kept they hold JSON text written earlier. For
 * a state answer the custom screens are joined into text first, and that text can then stand as a
 * single member of the frame that is written last.
 */
#include "server/snapshot_record.hpp"

namespace kv::json {

using namespace kv::server;

template <>
struct RecordDef<ConnectionInfo> {
  using C = ConnectionInfo;
  // relayUrl is the one optional member and the only one marked to be left out when it holds
  // nothing.
  static constexpr auto fields = std::make_tuple(
      required("serverName", &C::serverName), required("lanUrls", &C::lanUrls),
      required("pairedCount", &C::pairedCount), required("glassesOnline", &C::glassesOnline),
      required("relayUrl", &C::relayUrl).omit_when_absent(), required("relayConnected", &C::relayConnected),
      required("activeApp", &C::activeApp), required("activeAppDisplay", &C::activeAppDisplay));
};

template <>
struct RecordDef<CodexCounts> {
  static constexpr auto fields = std::make_tuple(required("running", &CodexCounts::running),
                                                 required("waitingApproval", &CodexCounts::waitingApproval),
                                                 required("doneToday", &CodexCounts::doneToday));
};

// The table is itself a template because the type of C::tasks changes with Part: a vector of tasks
// under Whole, a RawJson under Kept. The counts are plain values in both forms.
template <template <class> class Part>
struct RecordDef<CodexSummaryOf<Part>> {
  using C = CodexSummaryOf<Part>;
  static constexpr auto fields = std::make_tuple(required("available", &C::available),
                                                 required("activeModel", &C::activeModel),
                                                 required("summary", &C::summary), required("tasks", &C::tasks));
};

template <>
struct RecordDef<TopRailInfo> {
  static constexpr auto fields = std::make_tuple(
      required("timeText", &TopRailInfo::timeText), required("pendingTodos", &TopRailInfo::pendingTodos),
      required("runningAgents", &TopRailInfo::runningAgents), required("activeApp", &TopRailInfo::activeApp),
      required("statusText", &TopRailInfo::statusText));
};

template <>
struct RecordDef<ProfileInfo> {
  static constexpr auto fields = std::make_tuple(required("id", &ProfileInfo::id), required("name", &ProfileInfo::name));
};

template <template <class> class Part>
struct RecordDef<CustomScreenViewOf<Part>> {
  using V = CustomScreenViewOf<Part>;
  // The member is called templateTree because "template" is a C++ keyword; the key in the text
  // stays "template".
  static constexpr auto fields =
      std::make_tuple(required("template", &V::templateTree), required("data", &V::data));
};

// Both forms take their keys from this table, so a member added here reaches the broadcast text
// and the state answer together, while a struct member without an entry here is not written.
template <template <class> class Part>
struct RecordDef<DockSnapshotOf<Part>> {
  using S = DockSnapshotOf<Part>;
  static constexpr auto fields = std::make_tuple(
      required("version", &S::version), required("revision", &S::revision), required("updatedAt", &S::updatedAt),
      required("connection", &S::connection), required("layout", &S::layout), required("screens", &S::screens),
      required("profile", &S::profile), required("todos", &S::todos), required("codex", &S::codex),
      required("deck", &S::deck), required("topRail", &S::topRail), required("system", &S::system),
      required("customScreens", &S::customScreens), required("overhead", &S::overhead));
};

}  // namespace kv::json

// Kept and Whole forms are distinct types, so each needs its own writer. ConnectionInfo,
// CodexCounts and TopRailInfo do not depend on Part, and one writer serves both forms.
KV_JSON_DEFINE_WRITER(kv::server::ConnectionInfo)
KV_JSON_DEFINE_WRITER(kv::server::CodexCounts)
KV_JSON_DEFINE_WRITER(kv::server::CodexSummary)
KV_JSON_DEFINE_WRITER(kv::server::TopRailInfo)
KV_JSON_DEFINE_WRITER(kv::server::ProfileInfo)
KV_JSON_DEFINE_WRITER(kv::server::CustomScreenView)
KV_JSON_DEFINE_WRITER(kv::server::CustomScreenViewOf<kv::server::Kept>)
KV_JSON_DEFINE_WRITER(kv::server::DockSnapshot)
KV_JSON_DEFINE_WRITER(kv::server::CodexSummaryOf<kv::server::Kept>)
KV_JSON_DEFINE_WRITER(kv::server::StateAnswerFrame)

namespace kv::server {

std::string dock_snapshot_json(const DockSnapshot& s) {
  return json::to_json(s, json::Writer::Style::Compact, 4096);
}

// The Kept members of f must already hold complete JSON text, since they are RawJson and not
// values.
std::string state_answer_json(const StateAnswerFrame& f, size_t reserve) {
  return json::to_json(f, json::Writer::Style::Compact, reserve);
}

// The result has the shape of the frame's customScreens member, so it is made before
// state_answer_json runs.
std::string kept_custom_screens_json(const KeptCustomScreens& screens, size_t reserve) {
  return json::to_json(screens, json::Writer::Style::Compact, reserve);
}

}  // namespace kv::server
