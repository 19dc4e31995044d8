#include "server/snapshot_record.hpp"

#include "json/record.hpp"
#include "json/write.hpp"

namespace kv::server {

void write_codex_summary(json::Writer& w, const CodexSummary& c) {
  w.begin_object();
  w.key("available");
  w.boolean(c.available);
  w.key("activeModel");
  w.string(c.activeModel);
  w.key("summary");
  w.begin_object();
  w.key("running");
  w.unsigned_integer(c.summary.running);
  w.key("waitingApproval");
  w.unsigned_integer(c.summary.waitingApproval);
  w.key("doneToday");
  w.unsigned_integer(c.summary.doneToday);
  w.end_object();
  w.key("tasks");
  w.begin_array();
  for (const auto& t : c.tasks) codex_task_json(w, t);
  w.end_array();
  w.end_object();
}

void write_dock_snapshot(json::Writer& w, const DockSnapshot& s) {
  w.begin_object();
  w.key("version");
  w.unsigned_integer(s.version);
  w.key("revision");
  w.unsigned_integer(s.revision);
  w.key("updatedAt");
  w.integer(s.updatedAt);
  w.key("connection");
  w.begin_object();
  w.key("serverName");
  w.string(s.connection.serverName);
  w.key("lanUrls");
  w.begin_array();
  for (const auto& u : s.connection.lanUrls) w.string(u);
  w.end_array();
  w.key("pairedCount");
  w.unsigned_integer(s.connection.pairedCount);
  w.key("glassesOnline");
  w.unsigned_integer(s.connection.glassesOnline);
  if (s.connection.relayUrl) {
    w.key("relayUrl");
    w.string(*s.connection.relayUrl);
  }
  w.key("relayConnected");
  w.boolean(s.connection.relayConnected);
  w.key("activeApp");
  w.string(s.connection.activeApp);
  w.key("activeAppDisplay");
  w.string(s.connection.activeAppDisplay);
  w.end_object();
  w.key("layout");
  json::write(w, s.layout);
  w.key("screens");
  json::write(w, s.screens);
  w.key("profile");
  w.begin_object();
  w.key("id");
  w.string(s.profileId);
  w.key("name");
  w.string(s.profileName);
  w.end_object();
  w.key("todos");
  json::write(w, s.todos);
  w.key("codex");
  write_codex_summary(w, s.codex);
  w.key("deck");
  json::write(w, s.deck);
  w.key("topRail");
  w.begin_object();
  w.key("timeText");
  w.string(s.topRail.timeText);
  w.key("pendingTodos");
  w.unsigned_integer(s.topRail.pendingTodos);
  w.key("runningAgents");
  w.unsigned_integer(s.topRail.runningAgents);
  w.key("activeApp");
  w.string(s.topRail.activeApp);
  w.key("statusText");
  w.string(s.topRail.statusText);
  w.end_object();
  w.key("system");
  write_system_stats(w, s.system);
  w.key("customScreens");
  w.begin_object();
  for (const auto& [id, view] : s.customScreens) {
    w.key(id);
    w.value(view);
  }
  w.end_object();
  w.key("overhead");
  json::write(w, s.overhead);
  w.end_object();
}

std::string dock_snapshot_json(const DockSnapshot& s) {
  std::string out;
  out.reserve(4096);
  json::Writer w(out);
  write_dock_snapshot(w, s);
  return out;
}

}  // namespace kv::server
