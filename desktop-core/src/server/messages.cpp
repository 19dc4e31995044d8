#include "server/messages.hpp"

#include "json/write.hpp"

namespace kv::server {

namespace {

std::string_view level_name(ToastLevel l) {
  switch (l) {
    case ToastLevel::info: return "info";
    case ToastLevel::ok: return "ok";
    case ToastLevel::warn: return "warn";
    case ToastLevel::error: return "error";
  }
  return "info";
}

struct Emit {
  json::Writer& w;
  void operator()(const HelloAck& m) {
    w.key("ok");
    w.boolean(m.ok);
    w.key("paired");
    w.boolean(m.paired);
    w.key("serverName");
    w.string(m.serverName);
    w.key("revision");
    w.unsigned_integer(m.revision);
  }
  void operator()(const PairCodeMsg& m) {
    w.key("code");
    w.string(m.code);
    w.key("expiresAt");
    w.integer(m.expiresAt);
  }
  void operator()(const PairConfirmed& m) {
    w.key("pairId");
    w.string(m.pairId);
    w.key("deviceToken");
    w.string(m.deviceToken);
    w.key("lanUrls");
    w.begin_array();
    for (const auto& u : m.lanUrls) w.string(u);
    w.end_array();
  }
  void operator()(const Pong& m) {
    w.key("ts");
    w.integer(m.ts);
    w.key("serverTs");
    w.integer(m.serverTs);
  }
  void operator()(const SnapshotMsg& m) {
    w.key("payload");
    if (m.payload) write_dock_snapshot(w, *m.payload);
    else w.null();
  }
  void operator()(const Toast& m) {
    w.key("level");
    w.string(level_name(m.level));
    w.key("text");
    w.string(m.text);
    if (m.durationMs) {
      w.key("durationMs");
      w.unsigned_integer(*m.durationMs);
    }
  }
  void operator()(const DeckResult& m) {
    w.key("slotId");
    w.string(m.slotId);
    w.key("ok");
    w.boolean(m.ok);
    w.key("message");
    w.string(m.message);
    if (m.activeApp) {
      w.key("activeApp");
      w.string(*m.activeApp);
    }
  }
  void operator()(const CodexEvent& m) {
    w.key("taskId");
    w.string(m.taskId);
    w.key("status");
    w.string(codex_task_status_name(m.status));
    if (m.progressText) {
      w.key("progressText");
      w.string(*m.progressText);
    }
    if (m.logLine) {
      w.key("logLine");
      w.string(*m.logLine);
    }
  }
  void operator()(const SystemTick& m) {
    w.key("system");
    write_system_stats(w, m.system);
  }
  void operator()(const CustomData& m) {
    w.key("customId");
    w.string(m.customId);
    w.key("source");
    w.string(m.source);
    w.key("data");
    w.value(m.data);
  }
  void operator()(const IconsApp& m) {
    w.key("payload");
    w.value(m.payload);
  }
};

}  // namespace

std::string_view server_message_type(const ServerMessage& m) {
  static constexpr std::string_view names[] = {"hello.ack",   "pair.code",  "pair.confirmed", "pong",
                                               "dock.snapshot", "dock.toast", "deck.result",  "codex.event",
                                               "system.tick", "custom.data", "icons.app"};
  return names[m.index()];
}

std::string write_server_message(const ServerMessage& m) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(server_message_type(m));
  std::visit(Emit{w}, m);
  w.end_object();
  return out;
}

std::string snapshot_message_json(const DockSnapshot& s) { return write_server_message(SnapshotMsg{&s}); }

MessagePtr make_out_message(const ServerMessage& m) {
  auto out = std::make_shared<OutMessage>();
  out->type = std::string(server_message_type(m));
  if (const auto* snap = std::get_if<SnapshotMsg>(&m); snap && snap->payload) out->revision = snap->payload->revision;
  out->text = write_server_message(m);
  return out;
}

}  // namespace kv::server
