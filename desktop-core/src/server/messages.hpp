// The server messages: one compact JSON object per text frame, "type" first. A message is
// a record whose field table (json::RecordDef) names its type beside its fields; each area
// declares the messages it sends in its own folder. Here: the envelope, and the messages of
// the core: the snapshot, the toast, and the data of a custom screen's source (sent by the
// source-data publication).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/value.hpp"
#include "server/broadcast.hpp"
#include "server/snapshot_record.hpp"

namespace kv::server {

// A record that is a server message: its RecordDef names its "type" as well as its fields.
template <class R>
concept MessageRecord = requires {
  { json::RecordDef<R>::type } -> std::convertible_to<std::string_view>;
};

// The message's JSON text: "type", then the record's members in table order.
template <MessageRecord R>
std::string write_message(const R& m) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(json::RecordDef<R>::type);
  json::write_fields(w, m);
  w.end_object();
  return out;
}

// A written message wrapped for the broadcast channel (serialised once, shared by every
// receiver).
MessagePtr make_out_message(std::string_view type, std::string text, uint64_t revision = 0);
template <MessageRecord R>
MessagePtr make_out_message(const R& m) {
  return make_out_message(json::RecordDef<R>::type, write_message(m));
}

enum class ToastLevel { info, ok, warn, error };

struct Toast {
  ToastLevel level = ToastLevel::info;
  std::string text;
  std::optional<uint64_t> durationMs;
};
struct SnapshotMsg {
  const DockSnapshot* payload = nullptr;
};
struct CustomData {
  std::string customId;
  std::string source;
  json::Value data;
};

// "dock.snapshot" with the snapshot as payload.
std::string snapshot_message_json(const DockSnapshot& s);
// The snapshot message carries its revision on the channel.
MessagePtr make_out_message(const SnapshotMsg& m);

}  // namespace kv::server

namespace kv::json {

template <>
struct EnumDef<kv::server::ToastLevel> {
  static constexpr std::array<std::string_view, 4> names{"info", "ok", "warn", "error"};
};

template <>
struct RecordDef<kv::server::Toast> {
  using M = kv::server::Toast;
  static constexpr std::string_view type = "dock.toast";
  static constexpr auto fields = std::make_tuple(required("level", &M::level), required("text", &M::text),
                                                 required("durationMs", &M::durationMs).omit_when_absent());
};

template <>
struct RecordDef<kv::server::SnapshotMsg> {
  static constexpr std::string_view type = "dock.snapshot";
  static constexpr auto fields = std::make_tuple(required("payload", &kv::server::SnapshotMsg::payload));
};

template <>
struct RecordDef<kv::server::CustomData> {
  using M = kv::server::CustomData;
  static constexpr std::string_view type = "custom.data";
  static constexpr auto fields = std::make_tuple(required("customId", &M::customId), required("source", &M::source),
                                                 required("data", &M::data));
};

}  // namespace kv::json
