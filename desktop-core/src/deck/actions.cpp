#include "deck/actions.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "agents/area.hpp"
#include "deck/area.hpp"
#include "deck/installed_apps.hpp"
#include "deck/messages.hpp"
#include "json/unicode.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "server/messages.hpp"
#include "server/runtime.hpp"
#include "server/task_end.hpp"

namespace kv::deck {

namespace {

std::atomic<int64_t> g_time_limit_ms{kActionTimeLimit.count()};

ActionRun failed(std::string text) {
  ActionRun r;
  r.kind = ActionRun::Kind::Failed;
  r.error = std::move(text);
  return r;
}

}  // namespace

// ---- output --------------------------------------------------------------------------------

void LimitedOutput::add(std::string_view chunk) {
  if (kept_.size() >= kKeptOutputBytes) return;
  kept_.append(chunk.substr(0, kKeptOutputBytes - kept_.size()));
}

std::string LimitedOutput::text() const { return std::string(text::trim(text::lossy_utf8(kept_))); }

std::string exit_status_text(const platform::ExitStatus& status) {
  if (!status.exited) return "signal: " + std::to_string(status.signal);
  const auto code = static_cast<uint32_t>(status.code);
  if ((code & 0x80000000u) != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", code);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

// ---- the runner ------------------------------------------------------------------------------

std::chrono::milliseconds action_time_limit() { return std::chrono::milliseconds(g_time_limit_ms.load()); }

void set_action_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

boost::asio::awaitable<ActionRun> run_action_command(ActionCommand command, std::chrono::milliseconds limit,
                                                     std::shared_ptr<platform::ChildRegistry> registry) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (command.detach) {
    if (registry && registry->closed()) co_return failed("the program is stopping");
    if (auto st = platform::detach_spawn(command.spec); !st.ok()) co_return failed(st.error().full());
    ActionRun r;
    r.kind = ActionRun::Kind::Exited;
    r.status.exited = true;
    co_return r;
  }
  platform::AsyncRunOptions options;
  options.deadline = deadline;
  options.max_output_bytes = kKeptOutputBytes;
  options.read_chunk_bytes = kOutputChunkBytes;
  options.stop_at_exit = command.stopAtExit;
  options.registry = std::move(registry);
  auto ex = co_await boost::asio::this_coro::executor;
  auto op = platform::run_process_async(ex, std::move(command.spec), std::move(options));
  Result<platform::RunOutcome> outcome = co_await std::move(op);
  if (!outcome) co_return failed(outcome.error().full());
  ActionRun r;
  if (outcome->timed_out) {
    r.kind = ActionRun::Kind::TimedOut;
    co_return r;
  }
  r.kind = ActionRun::Kind::Exited;
  r.status = *outcome->status;
  LimitedOutput out;
  out.add(outcome->out);
  LimitedOutput err;
  err.add(outcome->err);
  r.out = out.text();
  r.err = err.text();
  co_return r;
}

ActionCommand opener_command(DeckActionType kind, const std::string& target) {
  ActionCommand c;
  c.stopAtExit = true;
  if (kind == DeckActionType::OpenApp && has_extension(target, "desktop")) {
    c.spec.program = "gio";
    c.spec.args = {"launch", target};
  } else if (kind == DeckActionType::OpenApp && platform::find_in_path(target)) {
    c.spec.program = target;
    c.detach = true;
  } else {
    c.spec.program = "xdg-open";
    c.spec.args = {target};
  }
  return c;
}

ActionCommand standard_app_command(const platform::StandardLaunch& launch) {
  ActionCommand c;
  c.spec = launch.command;
  c.stopAtExit = launch.opener;
  c.detach = !launch.opener;
  return c;
}

std::string missing_app_text(platform::StandardApp app) {
  using platform::StandardApp;
  const char* what = "";
  switch (app) {
    case StandardApp::FileManager: what = "文件管理器"; break;
    case StandardApp::WebBrowser: what = "网页浏览器"; break;
    case StandardApp::Terminal: what = "终端"; break;
    case StandardApp::TextEditor: what = "文本编辑器"; break;
    case StandardApp::Calculator: what = "计算器"; break;
    case StandardApp::SystemMonitor: what = "系统监视器"; break;
    case StandardApp::Settings: what = "系统设置"; break;
    case StandardApp::Calendar: what = "日历"; break;
    case StandardApp::TaskList: what = "待办事项"; break;
  }
  return std::string("未找到") + what + "程序";
}

ActionCommand shell_command(const std::string& target) {
  ActionCommand c;
  c.spec.program = "/bin/sh";
  c.spec.args = {"-c", target};
  return c;
}

// ---- deck actions ----------------------------------------------------------------------------

namespace {

std::optional<DeckSlot> find_slot(const DeckState& deck, const std::string& id) {
  for (const auto& page : deck.pages) {
    for (const auto& slot : page.slots) {
      if (slot.id == id) return slot;
    }
  }
  return std::nullopt;
}

std::string trimmed(const std::string& s) { return std::string(text::trim(text::lossy_utf8(s))); }

DeckActionResult fail(std::string message) { return DeckActionResult{false, std::move(message), std::nullopt}; }

DeckActionResult dispatch_codex(const std::shared_ptr<server::AppState>& state, const std::string& prompt) {
  agents::CodexDispatch request;
  request.prompt = prompt;
  request.source = CodexTaskSource::desktop;
  auto r = agents::dispatch_codex_task(state, request);
  if (auto* refused = std::get_if<server::ApiError>(&r)) return fail(std::move(refused->message));
  return DeckActionResult{true, "已派发 Codex 任务", std::nullopt};
}

DeckActionResult outcome_of(const ActionRun& run, const DeckSlot& slot, const std::optional<std::string>& app) {
  switch (run.kind) {
    case ActionRun::Kind::TimedOut: return fail("动作执行超时");
    case ActionRun::Kind::Failed: return fail(run.error);
    case ActionRun::Kind::Exited: break;
  }
  if (run.status.success()) {
    return DeckActionResult{true, run.out.empty() ? "已执行：" + slot.label : run.out, app};
  }
  return fail("动作失败（" + exit_status_text(run.status) + "）" + run.err);
}

boost::asio::awaitable<DeckActionResult> perform(std::shared_ptr<server::AppState> state, std::string slot_id) {
  std::optional<DeckSlot> found = find_slot(state->persisted().deck, slot_id);
  if (!found) co_return fail("Deck 槽位不存在");
  const DeckSlot slot = std::move(*found);

  std::optional<std::string> app;
  if (slot.actionType == DeckActionType::OpenApp) {
    std::string m = slot.matchApp ? trimmed(*slot.matchApp) : std::string();
    app = m.empty() ? trimmed(slot.target) : m;
  }

  const bool codex_goes_on = slot.actionType == DeckActionType::CodexMacro && state->options.mock;
  if (state->options.dryRun && !codex_goes_on) co_return DeckActionResult{true, "模拟执行：" + slot.label, app};

  ActionCommand command;
  std::optional<platform::StandardApp> standard;
  switch (slot.actionType) {
    case DeckActionType::CodexMacro: co_return dispatch_codex(state, slot.target);
    case DeckActionType::Hotkey: co_return fail("当前版本未启用快捷键动作");
    case DeckActionType::Shell: command = shell_command(slot.target); break;
    case DeckActionType::OpenUrl:
      if (slot.target.find(':') == std::string::npos || slot.target.starts_with("-")) co_return fail("无效的 URL");
      [[fallthrough]];
    case DeckActionType::OpenApp: {
      std::string target = trimmed(slot.target);
      // A leading "-" would reach the opener as an option.
      if (target.empty() || target.find('"') != std::string::npos || target.starts_with("-"))
        co_return fail("无效的动作目标");
      standard = platform::standard_app_for(target);
      if (!standard) command = opener_command(slot.actionType, target);
      break;
    }
  }
  if (standard) {
    // Found afresh for each run (an application installed meanwhile counts), on the
    // blocking pool: the search reads a few files.
    const platform::StandardApp wanted = *standard;
    auto job = [wanted] { return platform::find_standard_app(wanted, platform::AppSearch::from_environment()); };
    std::optional<platform::StandardLaunch> found = co_await server::run_blocking(*state->runtime, std::move(job));
    if (!found) co_return fail(missing_app_text(wanted));
    command = standard_app_command(*found);
  }
  auto op = run_action_command(std::move(command), action_time_limit(), state->runtime->children());
  ActionRun run = co_await std::move(op);
  co_return outcome_of(run, slot, app);
}

}  // namespace

boost::asio::awaitable<DeckActionResult> run_deck_action(std::shared_ptr<server::AppState> state,
                                                         std::string slot_id) {
  DeckActionResult result;
  try {
    result = co_await perform(state, slot_id);
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  if (result.activeApp) {
    const std::string& app = *result.activeApp;
    (void)state->change<std::monostate>(
        {}, [&](server::LiveState& live, server::ChangeOptions& o) -> server::Done {
          const DeckLive& now = live.part<DeckLive>();
          if (now.activeApp == app && now.activeAppDisplay == app) {
            o.publish = false;
            return std::monostate{};
          }
          DeckLive& deck = live.edit<DeckLive>();
          deck.activeApp = app;
          deck.activeAppDisplay = app;
          return std::monostate{};
        });
  }
  server::Toast toast{result.ok ? server::ToastLevel::ok : server::ToastLevel::error, result.message, 2400};
  state->broadcast->send(server::make_out_message(toast));
  co_return result;
}

std::string deck_result_frame(const std::string& slot_id, const DeckActionResult& result) {
  return server::write_message(DeckResult{slot_id, result.ok, result.message, result.activeApp});
}

boost::asio::awaitable<void> deck_action_task(std::shared_ptr<server::AppState> state, std::string slot_id,
                                              DeckResultPlace place) {
  DeckActionResult result = co_await run_deck_action(std::move(state), slot_id);
  if (place) place(deck_result_frame(slot_id, result));
}

void spawn_deck_action_task(std::shared_ptr<server::AppState> state, std::string slot_id, DeckResultPlace place) {
  auto ex = state->runtime->executor();
  boost::asio::co_spawn(ex, deck_action_task(std::move(state), std::move(slot_id), std::move(place)),
                        server::task_end());
}

}  // namespace kv::deck
