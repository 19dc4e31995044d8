/*
 * Connects the feeds to the outside world and to the screens that show them. Requests go through
 * the custom area's capped read and come back as plain replies, with failures as text. The refresh
 * loop alternates between checking need, waiting and fetching, and the screens-changed signal
 * drives it: a new version makes it check again, closing it ends it. A preview runs a single fetch
 * outside that loop, and only while the feed holds nothing.
 */
#include "feeds/area.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "base/clock.hpp"
#include "custom/area.hpp"
#include "server/app_state.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"
#include "server/task_end.hpp"

namespace kv::feeds {

namespace asio = boost::asio;

namespace {

// Takes its arguments by value because the coroutine may outlive the call that made it. On failure
// only the error text is set.
asio::awaitable<HttpGetReply> outside_get_once(std::shared_ptr<const server::AppState> state, uint64_t cap,
                                               std::string url, HttpHeaders headers) {
  server::HttpFetchRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  auto read = custom::read_outside(std::move(state), std::move(request), cap, custom::BodyRule::Any);
  Result<custom::OutsideBody> body = co_await std::move(read);
  HttpGetReply reply;
  if (!body.ok()) {
    reply.error = body.error().message;
    co_return reply;
  }
  // The read hands over a body, not a status, so every success is reported as 200.
  reply.status = 200;
  reply.body = std::move(body->body);
  reply.content_type = std::move(body->contentType);
  co_return reply;
}

}  // namespace

HttpGet outside_get(const server::AppState& state, uint64_t cap) {
  // Needs a state already owned by a shared_ptr; the returned function then keeps it alive.
  std::shared_ptr<const server::AppState> shared = state.shared_from_this();
  return [shared, cap](std::string url, HttpHeaders headers) {
    return outside_get_once(shared, cap, std::move(url), std::move(headers));
  };
}

int64_t now_secs() {
  const int64_t ms = now_ms();
  // Rounds down on both sides of zero: 1500 gives 1, and -1 gives -1 where plain division would
  // give 0.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

asio::awaitable<void> run_feed_loop(std::shared_ptr<server::AppState> state, FeedLoop loop) {
  // Read before the first need check, so a screen placed between that check and the wait still
  // ends the wait.
  uint64_t seen = state->sourceFeeds->screensChanged.version();
  for (;;) {
    if (!server::feed_needed(*state, loop.packageId, loop.sourceType)) {
      auto changed = server::wait_screens_changed(*state, seen);
      if (co_await std::move(changed) == server::WaitEnd::Shutdown) co_return;
      continue;
    }
    const int64_t now = now_secs();
    const std::chrono::seconds wait =
        server::feed_wait(loop.lastAttempt(*state), now, loop.periodSecs(*state, now));
    auto waited = server::wait_or_screens_changed(*state, seen, wait);
    const server::WaitEnd end = co_await std::move(waited);
    if (end == server::WaitEnd::Shutdown) co_return;
    // Goes back to the need check instead of fetching, since the change may have removed the
    // feed's last screen.
    if (end == server::WaitEnd::ScreensChanged) continue;
    // The attempt must move what lastAttempt returns, even when it fails; otherwise the next wait
    // is zero and the loop fetches again without a pause.
    auto attempt = loop.fetch(state);
    co_await std::move(attempt);
  }
}

namespace {

asio::awaitable<std::optional<json::Value>> preview_feed(
    std::shared_ptr<server::AppState> state, std::function<bool(const server::AppState&)> held,
    std::function<asio::awaitable<json::Value>(std::shared_ptr<server::AppState>)> fetch) {
  // Checked before fetching, so a feed that already has data causes no request.
  if (held(*state)) co_return std::nullopt;
  auto first = fetch(std::move(state));
  json::Value view = co_await std::move(first);
  co_return view;
}

}  // namespace

server::SourcePreview feed_preview(std::function<bool(const server::AppState&)> held,
                                   std::function<asio::awaitable<json::Value>(std::shared_ptr<server::AppState>)> fetch) {
  return [held = std::move(held), fetch = std::move(fetch)](std::shared_ptr<server::AppState> state) {
    return preview_feed(std::move(state), held, fetch);
  };
}

void spawn_feed_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle, FeedLoop loop) {
  // The loops end when the screens-changed signal closes, which ends every wait on it.
  std::weak_ptr<server::AppState> weak = state;
  // Holds the state weakly, so the handle does not keep it alive; once the state is gone, aborting
  // does nothing.
  handle.abortFn = [weak] {
    if (auto s = weak.lock()) s->sourceFeeds->screensChanged.close();
  };
  auto executor = state->runtime->executor();
  asio::co_spawn(executor, run_feed_loop(std::move(state), std::move(loop)), server::task_end());
}

}  // namespace kv::feeds
