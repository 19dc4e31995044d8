/*
 * Wraps written JSON text in a shared OutMessage; the snapshot overload also passes on the
 * snapshot's own revision, or 0 when the message has no payload.
 */
#include "server/messages.hpp"

namespace kv::server {

MessagePtr make_out_message(std::string_view type, std::string text, uint64_t revision) {
  auto out = std::make_shared<OutMessage>();
  out->type = std::string(type);
  out->revision = revision;
  out->text = std::move(text);
  return out;
}

std::string snapshot_message_json(const DockSnapshot& s) { return write_message(SnapshotMsg{&s}); }

MessagePtr make_out_message(const SnapshotMsg& m) {
  return make_out_message(json::RecordDef<SnapshotMsg>::type, write_message(m), m.payload ? m.payload->revision : 0);
}

}  // namespace kv::server
