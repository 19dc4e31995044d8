/*
 * Keeps one outgoing WebSocket per relay room alive and works out the relay address. Starting a
 * client spawns a coroutine on its own strand, which dials, runs a session over the connection,
 * pauses and dials again until it is stopped or the relay answers 403. The RelayStop shared by
 * these steps carries the flag and a hook for whatever the task is waiting on, so each step sets
 * the hook before it waits and clears it afterwards. Both are touched on the strand only, and an
 * abort from elsewhere is posted there.
 */
#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/percent.hpp"
#include "json/unicode.hpp"
#include "link/area.hpp"
#include "link/relay.hpp"
#include "link/ws_open.hpp"
#include "platform/curl_api.hpp"
#include "platform/env.hpp"
#include "server/runtime.hpp"
#include "server/task_end.hpp"

namespace kv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using server::AppState;

namespace {

// Guards g_timing; readers get a copy, so no reference to it leaves the lock.
std::mutex g_timing_mutex;
RelayTiming g_timing;

// Changes only A to Z and keeps the length, so an offset found in the lowered text also fits the
// original.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A text shorter than the prefix is simply not equal, as substr stops at the end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// White space trimmed at both ends, then every "/" at the end.
std::string trim_base(std::string_view s) {
  std::string out(text::trim(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The parts of an absolute URL as libcurl's parser reads it.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 literal keeps its brackets
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
};

// Nothing when the part is absent. With flags 0 libcurl does not fill in a default port, so a
// missing port stays visible to the caller. The string libcurl allocates is copied, then released
// with libcurl's own free.
std::optional<std::string> url_part(const platform::CurlApi& c, CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (c.url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  c.free(out);
  return s;
}

// Nothing when the URL cannot be read, or when libcurl cannot be loaded.
std::optional<UrlParts> parse_url(const std::string& url) {
  const auto curl = platform::curl_api();
  if (!curl.ok()) return std::nullopt;
  const platform::CurlApi& c = **curl;
  CURLU* u = c.url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> result;
  // The flag lets ws and wss through even when the loaded libcurl has no support for them; callers
  // check the scheme themselves.
  if (c.url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto scheme = url_part(c, u, CURLUPART_SCHEME);
    auto host = url_part(c, u, CURLUPART_HOST);
    if (scheme && host && !host->empty()) {
      UrlParts p;
      p.scheme = ascii_lower(*scheme);
      p.host = *host;
      p.port = url_part(c, u, CURLUPART_PORT);
      p.path = url_part(c, u, CURLUPART_PATH).value_or("/");
      if (p.path.empty()) p.path = "/";
      p.query = url_part(c, u, CURLUPART_QUERY);
      result = std::move(p);
    }
  }
  // Reached whether or not the URL was accepted; the returns above come before a handle exists.
  c.url_cleanup(u);
  return result;
}

// The newline is joined on first, so line and ending go out in one insertion.
void log_line(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

// ---- one connection attempt ----------------------------------------------------------------------

struct Attempt {
  // Null when the attempt failed; `description` then holds the reason for the log.
  std::unique_ptr<link::WsConn> conn;
  std::optional<unsigned> status;  // a complete HTTP reply refused the upgrade
  std::string description;
};

// Dials once, bounded by attemptLimit and by `stop`. Failures come back in the Attempt for the
// client loop to judge.
asio::awaitable<Attempt> attempt(asio::any_io_executor ex, const std::string& roomUrl, ssl::context& tls,
                                 std::shared_ptr<RelayStop> stop) {
  Attempt out;
  const auto curl = platform::curl_api();  // loaded by run_relay_client, on the blocking pool
  if (!curl.ok()) {
    out.description = curl.error().full();
    co_return out;
  }
  auto url = parse_url(roomUrl);
  if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
    out.description = "URL error: not a ws:// or wss:// address with a host";
    co_return out;
  }
  const bool secure = url->scheme == "wss";
  link::WsDialTarget target;
  target.host = url->host;
  // The brackets of an IPv6 literal belong in the Host header but not in the address to dial:
  // "[::1]" is dialled as "::1".
  if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']')
    target.host = target.host.substr(1, target.host.size() - 2);
  target.port = url->port.value_or(secure ? "443" : "80");
  // Names the port only when the URL does; the default of 443 or 80 is used for dialling alone.
  target.host_header = url->host + (url->port ? ":" + *url->port : std::string());
  target.target = url->path + (url->query ? "?" + *url->query : std::string());

  auto dial = link::WsDial::create(ex, secure ? &tls : nullptr);
  // Shared with the timer's handler, which may still be queued when this coroutine has returned.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(ex);
  deadline.expires_after(relay_timing().attemptLimit);
  deadline.async_wait([dial, timed_out](boost::system::error_code ec) {
    // An error here means the timer was cancelled because the dial had already finished.
    if (ec) return;
    *timed_out = true;
    dial->cancel();
  });
  stop->onStop = [dial] { dial->cancel(); };

  auto op = dial->run(std::move(target), [stop] { return stop->stopped; });
  link::WsDialOutcome r = co_await std::move(op);
  deadline.cancel();
  // The dial is over, so a later stop must not reach it through the old hook.
  stop->onStop = nullptr;
  // A refusal counts only when the deadline has not fired; a 403 seen after it leaves `status`
  // empty, and the client goes on retrying.
  if (r.refused_status && !*timed_out) {
    out.status = r.refused_status;
    out.description = "WebSocket upgrade refused: HTTP " + std::to_string(*r.refused_status);
  } else if (r.error) {
    out.description = *timed_out ? "连接超时" : r.failed_step + ": " + r.error.message();
  }
  out.conn = std::move(r.conn);
  co_return out;
}

// Waits `d` unless the task is told to stop first.
asio::awaitable<void> pause(asio::any_io_executor ex, std::chrono::milliseconds d, std::shared_ptr<RelayStop> stop) {
  // Held by the hook as well as by this coroutine.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(d);
  stop->onStop = [timer] { timer->cancel(); };
  boost::system::error_code ec;
  // redirect_error turns the cancellation into a plain return, so the caller has to look at
  // `stopped` itself.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  stop->onStop = nullptr;
}

asio::awaitable<void> run_relay_client(std::shared_ptr<AppState> state, RelayBinding binding,
                                       std::shared_ptr<RelayStop> stop) {
  auto ex = co_await asio::this_coro::executor;
  const std::string roomUrl = relay_room_url(relay_ws_base(binding.url), binding);
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths();
  // The handshake fails unless the relay's certificate verifies against the default paths set
  // above.
  tls->set_verify_mode(ssl::verify_peer);

  // libcurl, whose parser reads the room address, is loaded (when this is the program's
  // first use of it) on the blocking pool rather than on this I/O thread.
  auto load = [] { return platform::curl_api().ok(); };
  const bool loaded = co_await server::run_blocking(*state->runtime, std::move(load));
  (void)loaded;  // a failure is each attempt's reason

  // Taken once for the delays, so a later set_relay_timing does not change them for this client;
  // attempts and sessions read the timing afresh.
  const RelayTiming timing = relay_timing();
  auto delay = timing.firstDelay;
  while (!stop->stopped) {
    auto attempt_op = attempt(ex, roomUrl, *tls, stop);
    Attempt a = co_await std::move(attempt_op);
    // A stop may have come during the dial; this check keeps a connection just made from starting
    // a session.
    if (stop->stopped) break;
    if (a.conn) {
      // A connection that succeeded starts the delays over, however short its session was.
      delay = timing.firstDelay;
      auto session = run_relay_session(std::move(a.conn), state, binding, stop);
      co_await std::move(session);
    } else if (a.status && *a.status == 403) {
      // Only 403 ends the client for good. Other HTTP refusals and network errors are logged and
      // tried again.
      log_line("Korvane Relay 房间 " + binding.roomId + " 凭据被拒绝 (403)，停止重连");
      co_return;
    } else {
      log_line("Korvane Relay 连接失败 (" + binding.roomId + "): " + a.description);
    }
    if (stop->stopped) break;
    auto wait_op = pause(ex, delay, stop);
    co_await std::move(wait_op);
    // With the default times, repeated failures wait 1, 2, 4, 8 and 16 seconds, then 30 each time,
    // since 32 is capped.
    delay = std::min(delay * 2, timing.maxDelay);
  }
}

}  // namespace

RelayTiming relay_timing() {
  std::lock_guard lock(g_timing_mutex);
  return g_timing;
}

void set_relay_timing(RelayTiming timing) {
  std::lock_guard lock(g_timing_mutex);
  g_timing = timing;
}

std::optional<std::string> resolve_relay_base_value(const char* raw) {
  // An unset or badly encoded variable selects the built-in relay, while one that is set but blank
  // turns the relay off.
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::string(kDefaultRelayBase);
  const std::string value = trim_base(raw);
  if (value.empty()) return std::nullopt;
  const std::string lower = ascii_lower(value);
  if (lower == "off" || lower == "none" || lower == "disabled") return std::nullopt;

  std::string converted;
  // The scheme is recognised in the lowered text but the rest is cut from `value`, so its letter
  // case survives.
  if (starts_with(lower, "wss://")) converted = "https://" + value.substr(6);
  else if (starts_with(lower, "ws://")) converted = "http://" + value.substr(5);
  else if (starts_with(lower, "https://") || starts_with(lower, "http://")) converted = value;
  else return std::nullopt;

  // The prefix alone is not enough: the address must also parse and have a host.
  auto url = parse_url(converted);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  while (!converted.empty() && converted.back() == '/') converted.pop_back();
  return converted;
}

std::optional<std::string> resolve_relay_base() {
  const auto v = platform::env_value("KORVANE_RELAY_URL");
  return resolve_relay_base_value(v ? v->c_str() : nullptr);
}

std::string relay_ws_base(std::string_view url) {
  const std::string value = trim_base(url);
  if (value.empty()) return {};
  const std::string lower = ascii_lower(value);
  if (starts_with(lower, "https://")) return "wss://" + value.substr(8);
  if (starts_with(lower, "http://")) return "ws://" + value.substr(7);
  // Another scheme is passed on unchanged; attempt() then rejects it.
  return value;
}

// Encoding keeps a "/" or "&" in the id or token from changing the path or adding a parameter. The
// result contains the token, and the log lines here name the room id instead.
std::string relay_room_url(std::string_view wsBase, const RelayBinding& b) {
  return std::string(wsBase) + "/ws/room/" + percent_encode(b.roomId) + "?role=desktop&token=" +
         percent_encode(b.token);
}

void start_relay_client(std::shared_ptr<AppState> state, RelayBinding binding) {
  const std::string key = binding.roomId;
  auto strand = asio::make_strand(state->runtime->executor());
  auto stop = std::make_shared<RelayStop>();

  link::RelayClientEntry entry;
  // May be called from another thread, as it only posts. `stopped` is set before the hook runs, so
  // the task sees it on waking, and the hook is copied because the task may clear onStop
  // meanwhile.
  entry.handle.abortFn = [strand, stop]() {
    asio::post(strand, [stop] {
      stop->stopped = true;
      if (auto f = stop->onStop) f();
    });
  };
  asio::co_spawn(strand, run_relay_client(state, std::move(binding), stop),
                 server::task_end([ended = entry.ended] { ended->store(true); }));

  std::optional<server::TaskHandle> old;
  link::link_area(*state).relayClients.with([&](std::map<std::string, link::RelayClientEntry>& table) {
    auto [it, inserted] = table.emplace(key, entry);
    // The room already had a client: its handle is moved out for the abort below, outside the
    // table's lock.
    if (!inserted) {
      old = std::move(it->second.handle);
      it->second = entry;
    }
  });
  if (old) old->abort();
}

}  // namespace kv::relay
