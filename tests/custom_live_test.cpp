// Custom screens, live: the guarded GET of http sources against fake data services on
// loopback, the store's entries and secrets file, the change test of source data, the
// publisher, the polling loop through the real server, and the feed-wait rule.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "custom/area.hpp"
#include "custom/entries.hpp"
#include "custom/fetch.hpp"
#include "custom/package.hpp"
#include "custom/poll.hpp"
#include "json/equal.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/secrets.hpp"
#include "server/broadcast.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kv::custom::custom_area;
using kv::json::Value;
using kvtest::FakeHttpService;
using kvtest::FakeReply;
using kvtest::TestServer;

// A text that does not parse marks the test as failed and yields a default Value, so the caller
// goes on without touching a missing result.
Value parse(std::string_view text) {
  auto r = kv::json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Value();
}

// A package with one http source "feed" (and a weather source), as a ".kvscreen" text.
std::string package_text(const std::string& id, const std::string& url, const std::string& headers = "",
                         int interval = 60) {
  // The URL goes in unescaped, so it must hold no quote or backslash. The headers must already be
  // the text of a JSON object; when they are empty, the member is left out altogether.
  std::string src = R"({"type": "http", "url": ")" + url + R"(", "intervalSecs": )" + std::to_string(interval);
  if (!headers.empty()) src += R"(, "headers": )" + headers;
  src += "}";
  return R"({"format": "korvane.screen/1", "id": ")" + id +
         R"(", "name": "Live", "author": "me", "version": "1.0.0", "size": {"widthM": 0.5, "heightM": 0.3},
  "sources": {"feed": )" + src + R"(, "sky": {"type": "weather"}}, "root": {"type": "text", "text": "{{feed.v}}"}})";
}

// Screen ids follow the position (s0, s1 and so on), so one package can be listed twice without
// two screens sharing an id. An empty list gives "[]", which the tests use to remove every screen.
std::string custom_screens_json(const std::vector<std::string>& ids) {
  std::string out = "[";
  int n = 0;
  for (const auto& id : ids) {
    if (n) out += ",";
    out += R"({"id":"s)" + std::to_string(n) + R"(","kind":"custom","customId":")" + id +
           R"(","yawDeg":-40,"pitchDeg":0,"distanceM":2,"widthM":0.5,"heightM":0.3})";
    ++n;
  }
  return out + "]";
}

// Turns network fetching on, which a plain TestServer leaves off. Each file is a path inside the
// data directory with its text. The background tasks stay off by default, so a test that wants the
// data loop starts it through DataLoop and controls when it runs.
kvtest::TestServerOptions live_options(std::vector<std::pair<std::string, std::string>> files = {},
                                       bool background = false) {
  kvtest::TestServerOptions o;
  o.configure = [](kv::server::ServerOptions& so) { so.network = true; };
  o.files = std::move(files);
  o.start_background_tasks = background;
  return o;
}

// Hands the awaited result to a promise that lives in the frame of run_on. The plain pointer stays
// valid because run_on does not return before the value is set.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> a, std::promise<T>* out) {
  out->set_value(co_await std::move(a));
}

// Runs a coroutine on the server's runtime and waits for its result.
template <class T>
T run_on(TestServer& server, asio::awaitable<T> a) {
  std::promise<T> p;
  // Call run_on from the test's thread: the get below blocks until the runtime has finished the
  // coroutine. That wait also keeps the promise alive for deliver.
  auto f = p.get_future();
  asio::co_spawn(server.state()->runtime->executor(), deliver(std::move(a), &p), asio::detached);
  return f.get();
}

// Builds the source in memory with no package file behind it, so the guard tests can hand any URL
// and any header straight to the fetch.
kv::custom::DataSource http_source(const std::string& url,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  kv::custom::DataSource s;
  s.name = "feed";
  s.type = "http";
  s.url = url;
  s.interval_secs = 60;
  s.headers = std::move(headers);
  return s;
}

// The text of a result: the value's compact JSON, or "!" and the failure message.
std::string outcome(const kv::Result<Value>& r) {
  // No JSON text starts with "!", so a failure can't be taken for a value in the comparisons.
  return r.ok() ? kv::json::to_string(*r) : "!" + r.error().message;
}

// The names "pkg" and "feed" are the key under which the stored secret is looked up. A test that
// wants a secret sent must store it under the same two names.
std::string get_checked(TestServer& server, const std::string& url,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  return outcome(run_on(server, kv::custom::http_get_checked(server.state(), "pkg", "feed",
                                                             http_source(url, std::move(headers)))));
}

// The size counts both quotes, so 262144 gives 262142 letters between them. total_bytes must be at
// least 2, as the unsigned subtraction would wrap below that.
std::string json_string_of(size_t total_bytes) { return "\"" + std::string(total_bytes - 2, 'x') + "\""; }

// Builds an answer with no Content-Length, whose body ends when the connection closes. The client
// then can't know the size beforehand. Each of head_lines must bring its own line end.
std::string raw_reply(const std::string& head_lines, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + head_lines + "Connection: close\r\n\r\n" + body;
}

// ---- the guard ----------------------------------------------------------------------------

TEST(GuardedGet, TableOfChecks) {
  TestServer server(live_options());
  FakeHttpService svc;
  const std::string b = svc.base();
  svc.set("/ok", {200, "application/json; charset=utf-8", R"({"v":1})"});
  svc.set("/problem", {200, "Application/Problem+JSON", "42"});
  svc.set("/null", {200, "application/json", "null"});
  svc.set("/text", {200, "text/plain", R"({"v":1})"});
  svc.set("/textjson", {200, "text/json", R"({"v":1})"});
  svc.set("/jsonp", {200, "application/jsonp", R"({"v":1})"});
  svc.set("/nojson", {200, "application/json", "{nope"});
  // The status is judged before the content type: this HTML page is reported as HTTP 404, not as
  // an answer of the wrong type.
  svc.set("/html404", {404, "text/html", "<html>missing</html>"});
  // This target and the next can be read as URLs but are not followed, so the redirect's own
  // status becomes the result. The two after them can't be read at all, one for its host and one
  // for a port above 65535, and get a message of their own.
  svc.set("/away", {302, "text/plain", "", {{"Location", "http://example.com/x"}}});
  svc.set("/other-scheme", {302, "text/plain", "", {{"Location", "javascript:alert(1)"}}});
  svc.set("/bad-location", {302, "text/plain", "", {{"Location", "http://[zz/"}}});
  svc.set("/bad-port", {307, "application/json", "", {{"Location", "http://127.0.0.1:99999/ok"}}});
  svc.set("/no-location", {302, "application/json", "{}"});
  // The cap is 256 × 1024 = 262144 bytes. A body of exactly that size passes, and one byte more is
  // refused.
  svc.set("/exact", {200, "application/json", json_string_of(262144)});
  svc.set("/over", {200, "application/json", json_string_of(262145)});
  // With no announced length, the cap has to hold while the body is being read. These two repeat
  // the boundary on that path.
  svc.set("/exact-unsized", {0, "", "", {}, 0ms, raw_reply("Content-Type: application/json\r\n", json_string_of(262144))});
  svc.set("/over-unsized", {0, "", "", {}, 0ms, raw_reply("Content-Type: application/json\r\n", json_string_of(262145))});
  svc.set("/loop/1", {302, "application/json", "", {{"Location", "/loop/2"}}});
  // Each step leads to the next, up to /loop/6. The answer of /loop/5 is then replaced below, so a
  // request for /loop/1 takes four redirects: 1 to 2, 2 to 3, 3 to 4 and 4 to 5.
  for (int i = 2; i <= 6; ++i)
    svc.set("/loop/" + std::to_string(i), {302, "application/json", "", {{"Location", "/loop/" + std::to_string(i + 1)}}});
  svc.set("/loop/5", {200, "application/json", "\"after four redirects\""});

  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {b + "/ok", R"({"v":1})"},
      {b + "/problem", "42"},
      {b + "/null", "null"},
      {b + "/text", "!响应不是 application/json"},
      {b + "/textjson", "!响应不是 application/json"},
      {b + "/jsonp", "!响应不是 application/json"},
      {b + "/nojson", "!响应不是有效的 JSON"},
      {b + "/html404", "!HTTP 404"},
      {b + "/away", "!HTTP 302"},
      {b + "/other-scheme", "!HTTP 302"},
      {b + "/bad-location", "!重定向到不允许的地址"},
      {b + "/bad-port", "!重定向到不允许的地址"},
      {b + "/no-location", "!HTTP 302"},
      {b + "/exact", json_string_of(262144)},
      {b + "/over", "!响应超过 256 KB"},
      {b + "/exact-unsized", json_string_of(262144)},
      {b + "/over-unsized", "!响应超过 256 KB"},
      {b + "/loop/1", "\"after four redirects\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string got = get_checked(server, c.url);
    // For the quarter-megabyte answers a mismatch prints only the first 100 characters instead of
    // both bodies.
    if (c.expected.size() > 100) EXPECT_TRUE(got == c.expected) << got.substr(0, 100);
    else EXPECT_EQ(got, c.expected);
  }

  // A fifth redirect in a row is not followed: its answer is the result.
  svc.set("/loop/5", {302, "application/json", "", {{"Location", "/loop/6"}}});
  // This target answers with success, so following one redirect too many would show up as "too
  // far" and not as another failure.
  svc.set("/loop/6", {200, "application/json", "\"too far\""});
  EXPECT_EQ(get_checked(server, b + "/loop/1"), "!HTTP 302");
}

TEST(GuardedGet, RefusedAddressesAreNeverContacted) {
  TestServer server(live_options());
  FakeHttpService svc;
  svc.set("/ok", {200, "application/json", "1"});
  const std::string port = std::to_string(svc.port());
  // Each URL is wrong in its own way: an upper-case scheme, a blank in the path, user information,
  // an empty port, a port that is too long, the IPv6 loopback, a private address and a foreign
  // scheme. Most use the port of a service that would answer /ok, so a refusal that came too late
  // would leave a request behind.
  for (const std::string& url : std::vector<std::string>{"HTTP://127.0.0.1:" + port + "/ok", "http://127.0.0.1:" + port + "/o k",
                                "http://me@127.0.0.1:" + port + "/ok", "http://127.0.0.1:/ok",
                                "http://127.0.0.1:1234567/ok", "http://[::1]:" + port + "/ok",
                                "http://10.0.0.1:" + port + "/ok", "ftp://127.0.0.1:" + port + "/ok"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(get_checked(server, url), "!地址不被允许");
  }
  EXPECT_TRUE(svc.requests().empty());
  // Any letter case of the loopback name is the machine itself.
  EXPECT_EQ(get_checked(server, "http://LocalHost:" + port + "/ok"), "1");
}

TEST(GuardedGet, ContentLengthOverTheCapIsRefusedBeforeTheBody) {
  TestServer server(live_options());
  FakeHttpService svc;
  // The head announces 300,000 bytes, then the service sends a few and keeps the
  // connection open: reading any of the body would wait for the time limit.
  svc.set("/big", {0, "", "", {}, 0ms,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 300000\r\n\r\n\"xx", 8000ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get_checked(server, svc.base() + "/big"), "!响应超过 256 KB");
  // The bound separates the two ways to fail. The service holds the connection open for 8 s, so an
  // answer within 3 s can only come from the announced length.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(GuardedGet, FailuresOfTheConnectionAndTheTimeLimit) {
  TestServer server(live_options());
  uint16_t closed_port = 0;
  {
    FakeHttpService gone;
    // Only the port number outlives this block. The service is destroyed at its end, so nothing
    // listens there and the connection fails.
    closed_port = gone.port();
  }
  EXPECT_EQ(get_checked(server, "http://127.0.0.1:" + std::to_string(closed_port) + "/x"), "!网络请求失败");

  FakeHttpService svc;
  // The answer is held back for 11 s, longer than the time limit of the request.
  svc.set("/slow", {200, "application/json", "1", {}, 11000ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get_checked(server, svc.base() + "/slow"), "!请求超时");
  const auto took = std::chrono::steady_clock::now() - start;
  // The two bounds bracket a limit of about 10 s. The upper one stays below the 11 s of the
  // service, so the late answer can't be what ended the wait.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 10900ms);
}

TEST(GuardedGet, OfflineModeSendsNothing) {
  TestServer server;  // network fetching off
  FakeHttpService svc;
  svc.set("/ok", {200, "application/json", "1"});
  EXPECT_EQ(get_checked(server, svc.base() + "/ok"), "!离线模式：未启用联网抓取");
  // The service was up and had an answer ready, so an empty list shows that the refusal came
  // before any connection.
  EXPECT_TRUE(svc.requests().empty());
}

TEST(RequestErrors, TimeOutAnywhereInTheChain) {
  using kv::Error;
  using kv::ErrorKind;
  EXPECT_EQ(kv::custom::request_error_message(Error::of_kind(ErrorKind::TimedOut, "operation timed out")), "请求超时");
  // The cause chain is searched to its end: the kind that decides here sits two levels below the
  // outer error.
  EXPECT_EQ(kv::custom::request_error_message(Error("fetch", Error("read", Error::of_kind(ErrorKind::TimedOut, "t")))),
            "请求超时");
  EXPECT_EQ(kv::custom::request_error_message(Error("connection refused")), "网络请求失败");
  // The kind decides, not the wording. An error that merely says it timed out gets the general
  // message.
  EXPECT_EQ(kv::custom::request_error_message(Error("timed out, says the text only")), "网络请求失败");
  EXPECT_EQ(kv::custom::request_error_message(Error::of_kind(ErrorKind::Redirect, "bad Location")), "重定向到不允许的地址");
  EXPECT_EQ(kv::custom::request_error_message(Error("fetch", Error::of_kind(ErrorKind::Redirect, "bad Location"))),
            "重定向到不允许的地址");
  // A time-out anywhere wins over a redirect error.
  Error both = Error::of_kind(ErrorKind::Redirect, "redirect");
  // A cause is held as a shared pointer to a constant error, so the chain is built by hand here to
  // put the time-out beneath the redirect.
  both.cause = std::make_shared<const Error>(Error::of_kind(ErrorKind::TimedOut, "t"));
  EXPECT_EQ(kv::custom::request_error_message(both), "请求超时");
  // Other kinds fall through to the general message, and TooLarge is one of them.
  EXPECT_EQ(kv::custom::request_error_message(Error::of_kind(ErrorKind::TooLarge, "big")), "网络请求失败");
}

TEST(RequestErrors, JsonContentTypes) {
  // What counts is the part before the semicolon, without blanks or tabs around it and in any
  // letter case. It must be application/json or an application type that ends in +json. A stray
  // control or non-ASCII byte stays part of the name and spoils the match. An empty optional
  // stands for an answer with no such header.
  struct Case {
    std::optional<std::string> value;
    bool json;
  } cases[] = {
      {"application/json", true},        {"application/json; charset=utf-8", true},
      {" Application/JSON ;x", true},   {"application/problem+json", true},
      {"application/vnd.api+JSON", true}, {"text/json", false},
      {"application/jsonp", false},      {"application/json\x01", false},
      {"application/json\xc3\xa9", false}, {"\tapplication/json\t", true},
      {"", false},                       {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    // The function takes an optional view, so the string is wrapped again. The view points into
    // the table's own string, which outlives the call.
    EXPECT_EQ(kv::custom::is_json_content_type(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt),
              c.json);
  }
}

TEST(RequestErrors, AnnouncedLengths) {
  struct Case {
    // Only digits are accepted: a sign, a blank or an exponent gives no value, while leading zeros
    // do no harm. The largest 64-bit number still fits, and one more gives no value instead of
    // wrapping round to 0.
    const char* value;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"0", 0},       {"262144", 262144}, {"000300000", 300000}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+5", std::nullopt}, {"-1", std::nullopt},
      {"12 ", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(kv::custom::parse_content_length(c.value), c.bytes);
  }
}

// ---- Authorization ------------------------------------------------------------------------

// Saves the secrets as a change does, at `path`.
kv::Status save_secrets_at(const std::filesystem::path& path, kv::custom::SecretStore store) {
  // The store carries its own target path. It is taken by value, so the caller's store keeps its
  // path and can be saved to several places in turn.
  store.path = path;
  return kv::custom::save_secret_store(store);
}

void store_secret(TestServer& server, const std::string& id, const std::string& source, const std::string& value) {
  // Held in memory only, as if read from the file at start.
  auto& secrets = custom_area(*server.state()).secrets;
  // The store is copied, changed and set back as a whole, so the entries of other packages and
  // sources stay as they were.
  kv::custom::SecretStore s = secrets.get();
  s.values[id][source] = value;
  secrets.set(std::move(s));
}

// Counts every occurrence, so a header sent twice gives 2, which a lookup by name would not show.
// Names are compared exactly, and the callers pass them in lower case.
size_t count_header(const kvtest::SeenRequest& r, const std::string& name) {
  size_t n = 0;
  for (const auto& h : r.headers) n += h.first == name;
  return n;
}

TEST(GuardedGet, AuthorizationComesFromTheStoredSecretOnly) {
  TestServer server(live_options());
  FakeHttpService svc;
  svc.set("/ok", {200, "application/json", "1"});
  // Header names ignore letter case, so both spellings of Authorization must be dropped while
  // X-Key goes through.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"AUTHORIZATION", "from-package"}, {"X-Key", "k1"}, {"authorization", "again"}};

  EXPECT_EQ(get_checked(server, svc.base() + "/ok", headers), "1");
  // The first request went out with no secret stored and the second has one. The package headers
  // are the same in both, so any difference comes from the store.
  store_secret(server, "pkg", "feed", "Bearer stored-1");
  EXPECT_EQ(get_checked(server, svc.base() + "/ok", headers), "1");

  auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(count_header(seen[0], "authorization"), 0u);
  EXPECT_EQ(seen[0].header("x-key"), "k1");
  EXPECT_EQ(seen[0].header("user-agent"), "Korvane/0.2.8");
  // A count of one shows that the stored value takes the place of the package's own headers and is
  // not added beside them.
  EXPECT_EQ(count_header(seen[1], "authorization"), 1u);
  EXPECT_EQ(seen[1].header("authorization"), "Bearer stored-1");
  // Secrets are kept by package and source name: another source of the package has none.
  auto other = run_on(server, kv::custom::http_get_checked(server.state(), "pkg", "other", http_source(svc.base() + "/ok")));
  EXPECT_EQ(outcome(other), "1");
  EXPECT_EQ(count_header(svc.requests().back(), "authorization"), 0u);
}

TEST(GuardedGet, RedirectToAnotherOriginGoesWithoutTheSecret) {
  TestServer server(live_options());
  // Both services run on loopback and differ only in their port, which is enough to make them two
  // origins.
  FakeHttpService first, other;
  other.set("/land", {200, "application/json", "\"landed\""});
  first.set("/same", {302, "text/plain", "", {{"Location", "/land"}}});
  first.set("/land", {200, "application/json", "\"home\""});
  first.set("/elsewhere", {301, "text/plain", "", {{"Location", other.base() + "/land"}}});
  // The same port under another name is another origin too.
  first.set("/renamed", {307, "text/plain", "", {{"Location", "http://localhost:" + std::to_string(first.port()) + "/land"}}});
  store_secret(server, "pkg", "feed", "Bearer s3cret");

  EXPECT_EQ(get_checked(server, first.base() + "/same"), "\"home\"");
  EXPECT_EQ(get_checked(server, first.base() + "/elsewhere"), "\"landed\"");
  EXPECT_EQ(get_checked(server, first.base() + "/renamed"), "\"home\"");

  auto a = first.requests();
  // The first service sees two requests for /same, one for /elsewhere and two for /renamed, five
  // in all. The landing of /elsewhere reaches the other service. The indexes below rely on this
  // order.
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].header("authorization"), "Bearer s3cret");  // /same
  EXPECT_EQ(a[1].header("authorization"), "Bearer s3cret");  // /land, same origin
  EXPECT_EQ(a[2].header("authorization"), "Bearer s3cret");  // /elsewhere
  EXPECT_EQ(a[3].header("authorization"), "Bearer s3cret");  // /renamed
  EXPECT_EQ(count_header(a[4], "authorization"), 0u);        // /land as localhost
  auto b = other.requests();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(count_header(b[0], "authorization"), 0u);
}

// ---- polling through the real server ------------------------------------------------------

class Messages {
 public:
  // Subscribes on construction, so create it before the action whose messages the test wants to
  // see.
  explicit Messages(const TestServer& server) : rx_(server.state()->broadcast->subscribe()) {}
  ~Messages() { rx_->close(); }
  // The texts of the "custom.data" messages sent since the last call.
  std::vector<std::string> custom_data() {
    std::vector<std::string> out;
    // try_recv takes what is already queued and does not wait, so a test that expects a message
    // has to ask repeatedly. Messages of other types are taken out and dropped on the way.
    while (auto item = rx_->try_recv())
      if (auto* msg = std::get_if<kv::server::MessagePtr>(&*item))
        if ((*msg)->type == "custom.data") out.push_back((*msg)->text);
    return out;
  }

 private:
  std::shared_ptr<kv::server::BroadcastReceiver> rx_;
};

// Tries f every 5 ms until it holds or the limit has passed. f may run many times, so one that
// collects things must add to what it already has.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit, in case the condition came true during the final sleep.
  return f();
}

std::string active_feeds(const TestServer& server) {
  Value health = parse(server.get("/api/health").body);
  const Value* feeds = health.find("activeFeeds");
  return feeds ? kv::json::to_string(*feeds) : "<none>";
}

// The data loop of a test server, started as the server starts it and stopped as the
// server stops it (the handle's abort), which must end it.
class DataLoop {
 public:
  explicit DataLoop(const TestServer& server) : state_(server.state()) {
    kv::custom::spawn_custom_data_loop(state_, handle_);
  }
  // Stopping in the destructor means that a test which leaves early through a failed ASSERT still
  // ends its loop. Declare the DataLoop after the server, so that it is destroyed first. After an
  // explicit stop this one finds the flag already cleared.
  ~DataLoop() { EXPECT_TRUE(stop()); }
  // Aborts the loop; whether it ended.
  bool stop() {
    // The abort is a request, and the loop ends on the server's runtime a little later. Its end is
    // seen by the running flag going false, which is given the 3 s of eventually.
    handle_.abort();
    return eventually([&] { return !custom_area(*state_).dataLoopRunning.load(); });
  }

 private:
  // Holding a share of the state keeps the flag that stop() polls alive as long as this object
  // exists.
  std::shared_ptr<kv::server::AppState> state_;
  kv::server::TaskHandle handle_;
};

size_t requests_to(const FakeHttpService& svc, const std::string& target) {
  size_t n = 0;
  for (const auto& r : svc.requests()) n += r.target == target;
  return n;
}

TEST(CustomDataLoop, PlacedSourceIsPolledOnItsIntervalAndPushedOnlyWhenChanged) {
  FakeHttpService svc;
  svc.set("/data", {200, "application/json", R"({"v":1,"w":[true,null]})"});
  // The service must come first, because its port is part of the URL in the package. The package
  // file is in place when the server starts.
  TestServer server(live_options({{"custom-screens/live.kvscreen", package_text("live", svc.base() + "/data")}}));
  // One interval second is 5 ms here: the 60-second interval lasts 300 ms.
  custom_area(*server.state()).pollSecondNs = 5'000'000;
  // Subscribing before the loop starts means that the first push can't be missed.
  Messages messages(server);
  DataLoop loop(server);

  // Nothing is placed: no timer, no request, no "http" feed.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(active_feeds(server), "[]");

  // Placing the screen starts a pass at once.
  ASSERT_EQ(server.send_json("PUT", "/api/screens", custom_screens_json({"live"})).status, 200);
  ASSERT_TRUE(eventually([&] { return requests_to(svc, "/data") == 1; }, 1000ms));
  EXPECT_EQ(active_feeds(server), R"(["http"])");
  std::vector<std::string> sent;
  // custom_data empties the queue on each call, so the messages are gathered in sent across the
  // attempts.
  ASSERT_TRUE(eventually([&] {
    for (auto& m : messages.custom_data()) sent.push_back(m);
    return !sent.empty();
  }));
  EXPECT_EQ(sent, std::vector<std::string>{
                      R"({"type":"custom.data","customId":"live","source":"feed","data":{"v":1,"w":[true,null]}})"});
  // The pushed value is also kept by the server: /api/state shows it under the package and source
  // names.
  Value state = parse(server.get("/api/state").body);
  EXPECT_EQ(kv::json::to_string(*state.find("customScreens")->find("live")->find("data")->find("feed")),
            R"({"v":1,"w":[true,null]})");

  // The same data with its members in another order: fetched again, not pushed again.
  svc.set("/data", {200, "application/json", R"({"w":[true,null],"v":1})"});
  // Requests are counted from the start of the test, so 2 means one fetch after the first.
  ASSERT_TRUE(eventually([&] { return requests_to(svc, "/data") >= 2; }, 2000ms));
  // The request is seen before its answer has been handled. The pause leaves time for a push that
  // must not come, as an absence can't be waited for.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(messages.custom_data().empty());
  // Not before its interval: two fetches are at least 300 ms apart.
  EXPECT_LE(requests_to(svc, "/data"), 3u);

  // 1 then 1.0 is a change.
  svc.set("/data", {200, "application/json", R"({"w":[true,null],"v":1.0})"});
  sent.clear();
  ASSERT_TRUE(eventually([&] {
    for (auto& m : messages.custom_data()) sent.push_back(m);
    return !sent.empty();
  }));
  // The text keeps the member order and the 1.0 of the new answer, so the value is passed on as it
  // was read, not in the form of the earlier one.
  EXPECT_EQ(sent[0], R"({"type":"custom.data","customId":"live","source":"feed","data":{"w":[true,null],"v":1.0}})");

  // A failing fetch keeps the last good value and says nothing.
  svc.set("/data", {500, "application/json", "{}"});
  // The count is taken after the answer was switched to 500, so the next fetch above it is one
  // that fails.
  const size_t before = requests_to(svc, "/data");
  ASSERT_TRUE(eventually([&] { return requests_to(svc, "/data") > before; }, 2000ms));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(messages.custom_data().empty());
  state = parse(server.get("/api/state").body);
  EXPECT_EQ(kv::json::to_string(*state.find("customScreens")->find("live")->find("data")->find("feed")),
            R"({"w":[true,null],"v":1.0})");

  // Removing the screen stops the polling, the "http" feed and drops the cached value.
  ASSERT_EQ(server.send_json("PUT", "/api/screens", "[]").status, 200);
  ASSERT_TRUE(eventually([&] { return active_feeds(server) == "[]"; }));
  EXPECT_TRUE(eventually([&] { return custom_area(*server.state()).data.get().empty(); }));
  // The count is taken only after the feed and the cached value are gone. The 700 ms that follow
  // span two intervals of 300 ms, enough for a timer still running to show itself.
  const size_t stopped_at = requests_to(svc, "/data");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(requests_to(svc, "/data"), stopped_at);
}

TEST(CustomDataLoop, EndsAtShutdown) {
  FakeHttpService svc;
  svc.set("/data", {200, "application/json", "1"});
  // The loop waits in two ways, depending on whether there is a source to poll, and the abort has
  // to end both.
  for (bool placed : {false, true}) {
    SCOPED_TRACE(placed ? "waiting on the timer and the signal" : "waiting on the signal alone");
    TestServer server(live_options({{"custom-screens/live.kvscreen", package_text("live", svc.base() + "/data")}}));
    if (placed) {
      // The screen is placed before the loop starts, so its first pass already finds a source.
      ASSERT_EQ(server.send_json("PUT", "/api/screens", custom_screens_json({"live"})).status, 200);
    }
    DataLoop loop(server);
    ASSERT_TRUE(eventually([&] { return custom_area(*server.state()).dataLoopRunning.load(); }));
    if (placed) {
      ASSERT_TRUE(eventually([&] { return requests_to(svc, "/data") == 1; }));
    }
    // The running flag and the first request can both be seen before the loop has gone back to
    // waiting. The short pause lets it get there, so the abort meets it in the wait.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(loop.stop());
  }
}

TEST(CustomDataLoop, TheSecretGoesOutOnceAndNowhereElse) {
  const std::string secret = "Bearer zz-9f1c-secret";
  kvtest::TempDir keys;
  // The key file lies in a folder of its own, outside the server's data directory. It has to be
  // set before the secrets are saved, since the server must later open them with the same key.
  kv::platform::set_secret_key_file_for_testing(keys / "k.key");
  FakeHttpService svc;
  svc.set("/data", {200, "application/json", R"({"v":"ok"})"});
  {
    // A package whose own Authorization survived in its file, and the stored secret.
    kvtest::TempDir seed;
    kv::custom::SecretStore store;
    store.values["live"]["feed"] = secret;
    ASSERT_TRUE(save_secrets_at(seed / "secrets.json", store).ok());
    // The secrets are sealed in one folder and handed over as text, so the server finds a finished
    // file at its start and never gets the plain value through its API.
    const std::string sealed = kvtest::read_text(seed / "secrets.json");
    ::testing::internal::CaptureStderr();
    // Declared outside the server's block, so the captured output is read after the server is gone
    // and includes what it writes while stopping.
    std::string said;
    {
      TestServer server(live_options(
          {{"custom-screens/live.kvscreen", package_text("live", svc.base() + "/data", R"({"Authorization": "pkg-own"})")},
           {"secrets.json", sealed}}));
      Messages messages(server);
      DataLoop loop(server);
      ASSERT_EQ(server.send_json("PUT", "/api/screens", custom_screens_json({"live"})).status, 200);
      ASSERT_TRUE(eventually([&] { return requests_to(svc, "/data") == 1; }));
      std::vector<std::string> answers = {server.get("/api/state").body, server.get("/api/health").body,
                                          server.get("/api/screens").body};
      // Three answers are there already, so more than three means that at least one pushed message
      // is among the texts searched.
      ASSERT_TRUE(eventually([&] {
        for (auto& m : messages.custom_data()) answers.push_back(m);
        return answers.size() > 3;
      }));
      for (const auto& a : answers) EXPECT_EQ(a.find("zz-9f1c"), std::string::npos) << a;
      // Every file of the data directory.
      for (const auto& e : std::filesystem::recursive_directory_iterator(server.data_dir())) {
        if (!e.is_regular_file()) continue;
        const std::string text = kvtest::read_text(e.path());
        EXPECT_EQ(text.find("zz-9f1c"), std::string::npos) << e.path();
      }
    }
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("zz-9f1c"), std::string::npos) << said;
  }
  auto seen = svc.requests();
  // The poll second is not shortened here, unlike in the interval test, so no second fetch falls
  // within the test.
  ASSERT_EQ(seen.size(), 1u);
  // The package brings its own Authorization as well, so a single header with the stored value
  // shows which of the two was used.
  EXPECT_EQ(count_header(seen[0], "authorization"), 1u);
  EXPECT_EQ(seen[0].header("authorization"), secret);
  // The key file setting is not tied to this test's objects, so it is taken back before the
  // temporary folder goes.
  kv::platform::set_secret_key_file_for_testing(std::nullopt);
}

// ---- the interval plan --------------------------------------------------------------------

TEST(HttpPass, IntervalsOf60And300Seconds) {
  using Clock = std::chrono::steady_clock;
  // The due lists hold positions in this vector, not names: 0 is the fast source and 1 the slow
  // one.
  std::vector<kv::custom::HttpSourceJob> jobs = {{"a", "fast", "https://a.example/x", {}, 60},
                                                 {"b", "slow", "https://b.example/x", {}, 300}};
  // One schedule runs through all the calls below and remembers when each source was last due. The
  // calls therefore depend on each other and must go forward in time.
  kv::custom::FetchSchedule schedule;
  const Clock::time_point t0{};
  auto at = [&](int secs) { return kv::custom::plan_http_pass(jobs, schedule, t0 + std::chrono::seconds(secs), 1s); };

  auto p = at(0);
  EXPECT_EQ(p.due, (std::vector<size_t>{0, 1}));
  // Both sources are new and so due at once. The wait runs to the nearer of the next times, 60 s
  // and 300 s.
  EXPECT_EQ(p.wait, 60s);
  p = at(60);
  EXPECT_EQ(p.due, (std::vector<size_t>{0}));
  EXPECT_EQ(p.wait, 60s);
  p = at(90);  // woken early (a screens change): nothing due
  EXPECT_TRUE(p.due.empty());
  // The fast source was last due at 60 and is due again at 120, so 30 s remain.
  EXPECT_EQ(p.wait, 30s);
  for (int t : {120, 180, 240}) EXPECT_EQ(at(t).due, (std::vector<size_t>{0}));
  p = at(300);
  EXPECT_EQ(p.due, (std::vector<size_t>{0, 1}));
  // A source dropped and placed again keeps its schedule.
  std::vector<kv::custom::HttpSourceJob> slow_only = {jobs[1]};
  // The slow source was last due at 300, so it is not due at 400 but is at 600. In the shortened
  // list its position is 0, which shows that the schedule goes by the source and not by its place
  // in the list.
  EXPECT_TRUE(kv::custom::plan_http_pass(slow_only, schedule, t0 + 400s, 1s).due.empty());
  EXPECT_EQ(kv::custom::plan_http_pass(slow_only, schedule, t0 + 600s, 1s).due, (std::vector<size_t>{0}));
  // With no job the wait is a day.
  EXPECT_EQ(kv::custom::plan_http_pass({}, schedule, t0, 1s).wait, 86400s);
}

// ---- source data equality -----------------------------------------------------------------

TEST(SourceDataEquality, OrderOfMembersDoesNotCountKindsDo) {
  // Member order inside an object is ignored, at any depth, while the order in an array counts. An
  // integer and a number with a fraction part are different kinds, so 1 and 1.0 differ, but 1.0
  // and 1.00 are the same value.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":{"x":null,"y":"s"}})", R"({"a":{"y":"s","x":null}})", true},
      {"1", "1.0", false},
      {"1.0", "1.00", true},
      {"-1", "-1", true},
      {"-1", "1", false},
      {"[1,2]", "[2,1]", false},
      {"[]", "{}", false},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {"true", "1", false},
      {"null", "null", true},
      {R"("a")", R"("a")", true},
      {"18446744073709551615", "18446744073709551615", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(kv::json::same_value(parse(c.a), parse(c.b)), c.same);
    // Both directions are tried because a comparison that only looked up the members of its first
    // side would accept {"a":1} against an object with one member more.
    EXPECT_EQ(kv::json::same_value(parse(c.b), parse(c.a)), c.same);
  }
}

// ---- store entries, publisher and feed rule -----------------------------------------------

std::string screens_with(const std::string& extra) {
  // Two screens show the same package. The extra text is pasted straight after the second one, so
  // it must be empty or start with a comma.
  return R"([{"id":"a","kind":"custom","customId":"live","yawDeg":-40,"pitchDeg":0,"distanceM":2,"widthM":0.5,"heightM":0.3},
  {"id":"b","kind":"custom","customId":"live","yawDeg":40,"pitchDeg":0,"distanceM":2,"widthM":0.5,"heightM":0.3})" +
         extra + "]";
}

TEST(CustomStore, PlacedIdsEntriesAndThePublisher) {
  // No data loop is started in this test, so the address in the package is never polled.
  TestServer server(live_options({{"custom-screens/live.kvscreen", package_text("live", "https://data.example/v")}}));
  auto& state = *server.state();
  auto put = server.send_json("PUT", "/api/screens",
                              screens_with(R"(,{"id":"w","kind":"custom","customId":"weather","yawDeg":40,"pitchDeg":0,"distanceM":2,"widthM":0.5,"heightM":0.3})"));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(kv::server::placed_custom_ids(state), (std::set<std::string>{"live", "weather"}));
  // Only screens of kind custom count, and only with an id.
  std::vector<kv::Screen> screens(4);
  // The four screens cover the cases: an id on another kind, a custom screen without an id, and
  // two that count. Those two come as b then a, and the set returns them sorted.
  screens[0].kind = kv::ScreenKind::Todo;
  screens[0].customId = "todo-with-id";
  screens[1].kind = kv::ScreenKind::Custom;
  screens[2].kind = kv::ScreenKind::Custom;
  screens[2].customId = "b";
  screens[3].kind = kv::ScreenKind::Custom;
  screens[3].customId = "a";
  EXPECT_EQ(kv::server::placed_custom_ids(screens), (std::set<std::string>{"a", "b"}));
  const auto installed = kv::custom::installed_custom_ids(state);
  EXPECT_EQ(installed.count("live"), 1u);
  // No file was given for the weather package, yet it counts as installed because it is built in.
  EXPECT_EQ(installed.count("weather"), 1u);

  // A package placed twice gets one message per matching source; the weather package and
  // the live one both declare weather sources.
  Messages messages(server);
  // Publishing goes by the type of a source, and the message carries the source's own name: sky in
  // one package, weather in the other. Messages come in the order of the package ids, and the two
  // screens of live still give one message.
  kv::server::publish_custom_source_data(state, "weather", parse(R"({"t":3})"));
  EXPECT_EQ(messages.custom_data(),
            (std::vector<std::string>{R"({"type":"custom.data","customId":"live","source":"sky","data":{"t":3}})",
                                      R"({"type":"custom.data","customId":"weather","source":"weather","data":{"t":3}})"}));
  kv::server::publish_custom_source_data(state, "stocks", parse("1"));
  EXPECT_TRUE(messages.custom_data().empty());
  EXPECT_TRUE(kv::server::custom_source_in_use(state, "weather"));
  // The type http counts as in use because the placed live package declares such a source, even
  // though nothing is polling it here.
  EXPECT_TRUE(kv::server::custom_source_in_use(state, "http"));
  EXPECT_FALSE(kv::server::custom_source_in_use(state, "stocks"));

  // The feed rule records its answer under the built-in package id.
  EXPECT_TRUE(kv::server::feed_needed(state, "weather", "weather"));
  EXPECT_FALSE(kv::server::feed_needed(state, "stocks", "stocks"));
  // Asking whether a feed is needed also updates the list of active feeds. A no adds nothing, and
  // http is missing because that entry belongs to the polling loop, which is not running.
  EXPECT_EQ(active_feeds(server), R"(["weather"])");
  kv::server::set_feed_active(state, "weather", true);
  kv::server::set_feed_active(state, "news-ticker", false);
  // Switching on a feed that is already active does not list it twice, and switching off one that
  // was not active changes nothing.
  EXPECT_EQ(active_feeds(server), R"(["weather"])");

  // The entry, hidden or not, with the secret names and never a header or a value.
  store_secret(server, "live", "feed", "Bearer hidden-value");
  auto entry = kv::custom::custom_screen_entry_by_id(state, "live");
  ASSERT_TRUE(entry.has_value());
  // The whole text is compared, so the member order is fixed as well. The hosts come from the URLs
  // of the http sources, so the weather source adds none.
  EXPECT_EQ(kv::json::to_json(*entry),
            R"({"id":"live","name":"Live","author":"me","version":"1.0.0","description":"","tags":[],)"
            R"("size":{"widthM":0.5,"heightM":0.3},"sources":[{"name":"feed","type":"http","url":"https://data.example/v",)"
            R"("intervalSecs":60},{"name":"sky","type":"weather"}],"hosts":["data.example"],"builtin":false,)"
            R"("hidden":false,"valid":true,"errors":[],"secrets":["feed"]})");
  auto weather = kv::custom::custom_screen_entry_by_id(state, "weather");
  ASSERT_TRUE(weather.has_value());
  EXPECT_TRUE(weather->builtin);
  EXPECT_TRUE(weather->secrets.empty());
  EXPECT_FALSE(kv::custom::custom_screen_entry_by_id(state, "ghost").has_value());
  // The names come back sorted although they are written here as b, then a.
  EXPECT_EQ(kv::custom::secret_source_names({{"p", {{"b", "1"}, {"a", "2"}}}}, "p"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(kv::custom::secret_source_names({}, "p").empty());
}

TEST(CustomStore, SecretsFileIsProtectedSortedAndPretty) {
  kvtest::TempDir keys, dir;
  kv::platform::set_secret_key_file_for_testing(keys / "k.key");
  kv::custom::SecretStore store;
  // The folder sub does not exist yet, so saving has to create it. A store without secrets is
  // written as an empty object and not skipped.
  EXPECT_TRUE(save_secrets_at(dir / "sub" / "secrets.json", store).ok());
  EXPECT_EQ(kvtest::read_text(dir / "sub" / "secrets.json"), "{}\n");
  store.values["zeta"]["src"] = "Bearer z";
  store.values["alpha"]["b"] = "token-b";
  store.values["alpha"]["a"] = "token-a";
  ASSERT_TRUE(save_secrets_at(dir / "secrets.json", store).ok());
  const std::string text = kvtest::read_text(dir / "secrets.json");
  EXPECT_EQ(text.find("token-"), std::string::npos) << text;
  EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
  // Packages and sources were added in reverse order, so these positions show that the file is
  // sorted at both levels. The searched texts include the line breaks and indents, which fixes the
  // layout too.
  EXPECT_LT(text.find("\"alpha\": {\n    \"a\": \"kvsec1:"), text.find("\n    \"b\": \"kvsec1:"));
  EXPECT_LT(text.find("\"b\": \"kvsec1:"), text.find("\n  \"zeta\": {\n    \"src\": \"kvsec1:"));
  EXPECT_EQ(text.back(), '\n');
  // Reading takes the data directory, not the file path, and opens the protected values again, so
  // the result equals the plain store.
  auto back = kv::custom::read_secret_store(dir.path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->values, store.values);
  // A path without a parent folder is refused.
  auto no_parent = save_secrets_at("secrets.json", store);
  // This has to stop the test on a surprise success, as the next line reads the error.
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message, "路径缺少父目录");
  kv::platform::set_secret_key_file_for_testing(std::nullopt);
}

TEST(CustomStore, PlainSecretsOfAnOlderFileAreProtectedAtStart) {
  kvtest::TempDir keys;
  kv::platform::set_secret_key_file_for_testing(keys / "k.key");
  {
    // The value lies in the file unprotected. By the time the server is up the file has been
    // rewritten, while the copy in memory keeps the plain value that requests need.
    TestServer server(live_options({{"secrets.json", R"({"live": {"feed": "Bearer old-plain"}})"}}));
    const std::string text = kvtest::read_text(server.data_dir() / "secrets.json");
    EXPECT_EQ(text.find("old-plain"), std::string::npos) << text;
    // A reverse search that may start only at position 0 tests whether the text begins with this
    // string, and gives 0 if it does.
    EXPECT_EQ(text.rfind("{\n  \"live\": {\n    \"feed\": \"kvsec1:", 0), 0u) << text;
    auto values = custom_area(*server.state()).secrets.get().values;
    EXPECT_EQ(values["live"]["feed"], "Bearer old-plain");
  }
  kv::platform::set_secret_key_file_for_testing(std::nullopt);
}

// ---- the screens-changed signal and the feed wait ----------------------------------------

TEST(ScreensChanged, WaitsEndOnChangeOnTimeAndAtTheEnd) {
  TestServer server;
  auto& state = *server.state();
  auto& signal = state.sourceFeeds->screensChanged;
  // seen is the version this waiter has already taken in. A wait ends once the signal's version
  // has moved past it, so a raise between two waits is not lost.
  uint64_t seen = signal.version();

  auto timed = run_on(server, kv::server::wait_or_screens_changed(state, seen, 20ms));
  EXPECT_EQ(timed, kv::server::WaitEnd::Elapsed);

  // seen is also updated by the wait, so it must outlive the coroutine. The test reads it again
  // only after the result is there.
  auto pending = asio::co_spawn(state.runtime->executor(), kv::server::wait_or_screens_changed(state, seen, 10s),
                                asio::use_future);
  // Gives the coroutine time to start waiting, so the signal wakes a real waiter instead of being
  // noticed at the start of the wait.
  std::this_thread::sleep_for(20ms);
  signal.send();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get(), kv::server::WaitEnd::ScreensChanged);
  EXPECT_EQ(seen, signal.version());
  // Two raises while nobody waits end one wait, which moves past both.
  signal.send();
  signal.send();
  EXPECT_EQ(run_on(server, kv::server::wait_screens_changed(state, seen)), kv::server::WaitEnd::ScreensChanged);
  EXPECT_EQ(seen, signal.version());

  // The two waits below run at the same time and each moves its own version on, so each needs its
  // own variable.
  uint64_t seen2 = seen;
  auto forever = asio::co_spawn(state.runtime->executor(), kv::server::wait_screens_changed(state, seen), asio::use_future);
  auto timed_long = asio::co_spawn(state.runtime->executor(), kv::server::wait_or_screens_changed(state, seen2, 1h),
                                   asio::use_future);
  std::this_thread::sleep_for(20ms);
  signal.close();
  // Checked before the get calls, which would otherwise block the test for as long as a wait
  // failed to end.
  ASSERT_EQ(forever.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(timed_long.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(forever.get(), kv::server::WaitEnd::Shutdown);
  EXPECT_EQ(timed_long.get(), kv::server::WaitEnd::Shutdown);
  // A wait that starts after the end ends at once.
  EXPECT_EQ(run_on(server, kv::server::wait_screens_changed(state, seen)), kv::server::WaitEnd::Shutdown);
}

TEST(FeedWait, NeverLongerThanThePeriod) {
  using kv::server::feed_wait;
  // The wait is the period less the time since the last attempt, held between 0 and the period:
  // last 1000, now 1300 and period 900 leave 900 - 300 = 600. In the rows with INT64_MIN and
  // INT64_MAX the difference does not fit into 64 bits, so a plain signed subtraction would
  // overflow before the result could be limited.
  struct Case {
    std::optional<int64_t> last;
    int64_t now;
    int64_t period;
    int64_t wait;
  } cases[] = {
      {std::nullopt, 1000, 900, 0},  // never tried: at once
      {1000, 1000, 900, 900},        // just tried
      {1000, 1300, 900, 600},
      {1000, 1900, 900, 0},          // due
      {1000, 5000, 900, 0},
      {5000, 1000, 900, 900},        // the clock went back: the last attempt counts as now
      {INT64_MAX, INT64_MIN, 30, 30},
      {INT64_MIN, INT64_MAX, 30, 0},
      {100, 100, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.last.value_or(-1)) + " " + std::to_string(c.now));
    EXPECT_EQ(feed_wait(c.last, c.now, c.period).count(), c.wait);
  }
}

}  // namespace
