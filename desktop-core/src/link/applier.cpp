/*
 * Routes a decoded client message to the area that carries it out, by visiting the message variant
 * with one overload per handled kind. Each overload reduces its area's result to an optional
 * error, so the caller gets nothing on success and an ApiError on refusal.
 */
#include "link/applier.hpp"

#include "agents/area.hpp"
#include "deck/deck.hpp"
#include "layout/layout.hpp"
#include "overhead/overhead.hpp"
#include "timers/timers.hpp"
#include "todos/todos.hpp"

namespace kv::link {

using server::ApiError;
using server::AppState;

namespace {

// Keeps a reference to the caller's shared pointer, so it must not outlive the call it is made in.
// Codex dispatch gets the pointer itself; the other operations get the AppState behind it.
struct Apply {
  const std::shared_ptr<AppState>& state;

  std::optional<ApiError> operator()(TodoToggle& m) { return todos::apply_todo_toggle(*state, m.id, m.done); }

  std::optional<ApiError> operator()(TodoCreateMsg& m) {
    todos::TodoCreate input;
    input.title = std::move(m.title);
    input.priority = m.priority;
    auto r = todos::apply_todo_message(*state, input);
    // On success the variant holds the operation's result, which is dropped here.
    if (auto* err = std::get_if<ApiError>(&r)) return *err;
    return std::nullopt;
  }

  std::optional<ApiError> operator()(DeckPageMsg& m) {
    return deck::apply_deck_page(*state, m.pageIndex);
  }

  std::optional<ApiError> operator()(CodexDispatch& m) {
    // The task is recorded as coming from the glasses' voice, whatever `source` said.
    agents::CodexDispatch request;
    request.prompt = m.prompt;
    request.cwd = m.cwd;
    request.source = CodexTaskSource::glasses_voice;
    return server::error_of(agents::dispatch_codex_task(state, request));
  }

  std::optional<ApiError> operator()(CodexCancel& m) {
    return server::error_of(agents::cancel_codex_task(*state, m.taskId));
  }

  std::optional<ApiError> operator()(LayoutUpdate& m) { return layout::apply_layout_patch(*state, m.patch); }

  std::optional<ApiError> operator()(PomodoroActionMsg& m) {
    auto r = timers::apply_pomodoro_action(*state, m.action);
    if (auto* err = std::get_if<ApiError>(&r)) return *err;
    return std::nullopt;
  }

  std::optional<ApiError> operator()(CountdownActionMsg& m) {
    auto r = timers::apply_countdown_action(*state, m.id, m.action, std::nullopt, std::nullopt);
    if (auto* err = std::get_if<ApiError>(&r)) return *err;
    return std::nullopt;
  }

  std::optional<ApiError> operator()(OverheadUpdate& m) { return overhead::apply_overhead_update(*state, m.overhead); }

  // hello, pair.request, pair.join, ping, deck.invoke, icons.request: the sessions' own.
  template <class Other>
  std::optional<ApiError> operator()(Other&) {
    // A new kind added to the variant still compiles and ends up here until it gets its own
    // overload, which then wins over the template.
    return ApiError{400, kUnsupported};
  }
};

}  // namespace

std::optional<ApiError> apply_client_message(const std::shared_ptr<AppState>& state, ClientMessage message) {
  // message is a named by-value parameter and so an lvalue: the overloads can bind it by non-const
  // reference and move strings out of it.
  return std::visit(Apply{state}, message);
}

}  // namespace kv::link
