// The coding agents' own state, their exported operations, their routes and the glasses' messages.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/locked.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/async_sync.hpp"
#include "storage/codex_task.hpp"

namespace kv::server {
class ClientMessages;
class Router;
class SourceViews;
}  // namespace kv::server

namespace kv::agents {

struct AgentsArea {
  // The last agents status (both quota objects), nothing until the first refresh.
  Locked<std::optional<json::Value>> overview;
  // The user's home folder: the Codex quota logs and the Claude Code settings below it.
  std::filesystem::path homeDir;
  // Whether the Codex CLI was found at start.
  bool codexAvailable = false;
  // The program whose capture mode the status-line tee script runs (this one when empty).
  std::filesystem::path teeProgram;
  // Connect and disconnect of the Claude Code status line run one at a time.
  server::AsyncSemaphore linkPermit{1};
};

inline AgentsArea& agents_area(const server::AppState& state) { return state.area<AgentsArea>(); }

// A prompt to run (the body of POST /api/codex/dispatch, or what the glasses and the
// deck hand over).
struct CodexDispatch {
  std::string prompt;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<CodexTaskSource> source;
  friend bool operator==(const CodexDispatch&, const CodexDispatch&) = default;
};

// Checks the request, registers its "queued" task (event and snapshot), starts its run
// and gives a copy of the task; the caller never waits for the run.
std::variant<CodexTask, server::ApiError> dispatch_codex_task(const std::shared_ptr<server::AppState>& state,
                                                              const CodexDispatch& request);

// The agents' part of the live record: every Codex task of this server's life (newest
// first), the handles of the live ones (a task is live exactly while its id has a handle)
// and the active model.
struct CodexLive {
  std::vector<CodexTask> tasks;
  std::map<std::string, server::TaskHandle> taskHandles;
  std::string activeModel;
};

// "agents" and "codex".
void register_source_views(server::SourceViews& views);

// GET /api/codex/tasks, POST /api/codex/dispatch, POST /api/codex/tasks/{id}/cancel,
// GET /api/agents, POST /api/agents/claude/connect and /disconnect.
void register_routes(server::Router& router);

// "codex.dispatch" and "codex.cancel".
void register_client_messages(server::ClientMessages& messages);

// The background refresh of the agents status: at once, then every 60 seconds.
void spawn_agents_loop(std::shared_ptr<server::AppState> state, server::TaskHandle handle);

// The whole history of the Codex home folder in the environment (empty without one), read
// once at start.
std::vector<CodexTask> load_codex_history();
// Whether an executable "codex" is found in the folders of PATH (as "which codex" would).
bool probe_codex_cli();

}  // namespace kv::agents

KV_JSON_DECLARE_CODEC(kv::agents::CodexDispatch);
