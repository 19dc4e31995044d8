// What the weather, news and stocks feeds share: the one outbound GET over the program's
// shared HTTP client with the capped body read and the fixed failure texts, the wall
// clock in whole seconds, the refresh loop that keeps a feed fresh while a placed screen
// shows it, and the decoding of replies in other encodings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/http_get.hpp"
#include "json/value.hpp"
#include "server/source_views.hpp"

namespace kv::server {
class AppState;
struct TaskHandle;
}  // namespace kv::server

namespace kv::feeds {

// A GET of at most `cap` body bytes through the shared client, merged with an identical
// one in flight (custom::read_outside). A reply that is not a success arrives as its
// failure text ("HTTP 500", "响应超过 256 KB", "请求超时", "网络请求失败", …), never with an
// address in it. A success carries the reply's Content-Type. The function holds the state.
HttpGet outside_get(const server::AppState& state, uint64_t cap);

// Current UTC time in whole Unix seconds (fractions dropped).
int64_t now_secs();

// One feed's refresh loop.
struct FeedLoop {
  // The built-in package that shows the feed; also its name in the active-feeds set.
  std::string packageId;
  // The data-source type of custom screens that show it.
  std::string sourceType;
  // The end of the last attempt (whole Unix seconds), read under the feed's own lock.
  std::function<std::optional<int64_t>(server::AppState&)> lastAttempt;
  // Seconds between attempts at this instant.
  std::function<int64_t(server::AppState&, int64_t now)> periodSecs;
  // One attempt from start to end.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<server::AppState>)> fetch;
};

// While the feed is needed (its package placed, or a placed package declares a source of
// its type) fetches once its period has passed since the last attempt, whoever made it;
// otherwise sleeps until the placed screens change. Records the answer in the active-feeds
// set on every pass. Ends when the screens-changed signal closes.
boost::asio::awaitable<void> run_feed_loop(std::shared_ptr<server::AppState> state, FeedLoop loop);

// What a package preview shows for a feed's source type: one fetch now (stored and
// published as the loop does) and its view while the feed holds nothing yet (`held` says
// whether it does), otherwise nothing: the preview shows the feed's view.
server::SourcePreview feed_preview(std::function<bool(const server::AppState&)> held,
                                   std::function<boost::asio::awaitable<json::Value>(std::shared_ptr<server::AppState>)> fetch);

// Starts the loop on the server's runtime; aborting the handle closes the screens-changed
// signal, which ends this loop and every other wait on that signal.
void spawn_feed_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle, FeedLoop loop);

// ---- decoding of replies -------------------------------------------------------------
// The replies of outside services read the way browsers read them (the WHATWG Encoding
// Standard): its names of encodings, GBK / gb18030, windows-1252 (which the web reads for
// ISO-8859-1 and US-ASCII too), UTF-16, and any other encoding the system's converter
// knows. Never fails: a malformed sequence becomes U+FFFD and decoding goes on.

enum class Encoding { Utf8, Utf16le, Utf16be, Windows1252, Gb18030, System };

struct EncodingChoice {
  Encoding encoding = Encoding::Utf8;
  // For Encoding::System: the name the system converter is asked for.
  std::string system_name;
};

// The encoding an encoding name (a charset label, any letter case, surrounding ASCII
// white space ignored) stands for: the WHATWG names of UTF-8, UTF-16LE / BE, windows-1252
// and GBK / gb18030, a few names the web reads as a larger encoding (EUC-KR, Shift_JIS,
// Big5, ISO-8859-9, ISO-8859-11 / TIS-620), else the name itself for the system converter.
// An empty name, and one the system converter does not know, read as UTF-8.
EncodingChoice encoding_for_label(std::string_view label);

// GBK / gb18030 bytes as UTF-8 (the WHATWG gb18030 decoder).
std::string decode_gbk(std::string_view bytes);
// windows-1252 bytes as UTF-8 (the five bytes the code page leaves out stay C1 controls).
std::string decode_windows_1252(std::string_view bytes);
// UTF-16 without its byte-order mark; an unpaired surrogate or an odd last byte is U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian);

// The bytes in that encoding as UTF-8.
std::string decode_text(std::string_view bytes, const EncodingChoice& choice);

}  // namespace kv::feeds
