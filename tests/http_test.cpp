// The HTTP front end to end: the router's table rules, the header layers, the local-only
// guard and its Origin check, the body limit and readers, the served UI files, and the
// program's start failure on a taken port.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "dock/app_state.hpp"
#include "dock/routes.hpp"
#include "dock/snapshot.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "server/http.hpp"
#include "server/http_server.hpp"
#include "server/http_util.hpp"
#include "server/runtime.hpp"
#include "support/net.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace httptest {

// The record that the router and reader tests send and receive as JSON. Its namespace closes
// before the codec definition because a specialisation of kv::json::RecordDef must stand in a
// namespace that encloses kv::json, which httptest does not.
struct Probe {
  std::string name;
  // May be left out of the JSON and then stays 0, while name is required. So {"name":"a"} is
  // accepted and {} is refused with a missing field `name`.
  uint32_t count = 0;
};

}  // namespace httptest

// Tells the JSON code how to read and write a Probe. read_json_body<Probe> and add_json<Probe>
// further down both work through this description, so a change here shows in the expected bodies
// of both tests.
template <>
struct kv::json::RecordDef<httptest::Probe> {
  using Probe = httptest::Probe;
  static constexpr std::string_view name = "Probe";
  static Probe init() { return {}; }
  // The order here is the order of the written members: the router test expects
  // {"name":"a","count":3}. required makes a missing member an error, and defaulted keeps the
  // value that init() gave.
  static constexpr auto fields = std::make_tuple(required("name", &Probe::name), defaulted("count", &Probe::count));
};
// Both codec lines stand at global scope after RecordDef is complete and before the first test
// that uses Probe as a body.
KV_JSON_DECLARE_CODEC(httptest::Probe);
KV_JSON_DEFINE_CODEC(httptest::Probe)

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using httptest::Probe;
using kv::server::HttpRequest;
using kv::server::HttpResponse;
using kv::server::RequestContext;
using kv::server::Router;
using kvtest::HttpResult;
using kvtest::TestServer;
using kvtest::TestServerOptions;
using namespace std::chrono_literals;

// The exact bytes of the 403 that the local-only guard gives, telling the user to act on the
// computer that runs the program. Tests compare the whole text, so member order, the absence of
// spaces and the unescaped UTF-8 all count.
const char* const kGuardBody = "{\"ok\":false,\"message\":\"请在运行 Korvane 的电脑上操作\"}";
// The body of the 404 for a path below /api/ that has no route. The guard tests also use it as
// proof that a request got past the guard and reached the router.
const char* const kNoApiBody = "{\"ok\":false,\"message\":\"接口不存在\"}";
// The body of the 421 given when the Host header names something other than this machine. It
// differs from kGuardBody, so a test can tell which of the two rules refused a request.
const char* const kForeignHostBody = "{\"ok\":false,\"message\":\"请通过 localhost 或这台电脑的地址访问 Korvane\"}";

// Makes a handler that answers 200 with one fixed text. The text is captured by value, so it does
// not depend on the caller's argument. A coroutine lambda reads its captures from the closure
// object and not from the coroutine's frame, so the Handler has to stay alive until its coroutine
// has finished.
kv::server::Handler answer_with(std::string text) {
  return [text](RequestContext&) -> asio::awaitable<kv::server::Answer> {
    co_return kv::server::text_response(http::status::ok, text);
  };
}

using kvtest::own_lan_address;

// ---- router table ------------------------------------------------------------------------

TEST(HttpServe, ResponseHeadIsWhatBeastWrites) {
  using kv::server::HttpResponse;
  namespace http = boost::beast::http;
  // One response to write in two ways. An empty reason means that none is set, and Beast then uses
  // its standard text for the status.
  struct Case {
    http::status status;
    unsigned version;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // The rows vary what can change the head: a custom reason, HTTP/1.0, a field with an empty
  // value, a field name in lower case, and a status number (599) that the http::status enum does
  // not name and that therefore needs the cast.
  const std::vector<Case> cases = {
      {http::status::ok, 11, "", {{"Content-Type", "application/json"}, {"access-control-allow-private-network", "true"}}},
      {http::status::not_found, 11, "Nope", {{"Vary", "origin, access-control-request-method"}}},
      {http::status::no_content, 10, "", {}},
      {http::status::partial_content, 11, "", {{"Content-Range", "bytes 0-1/10"}, {"X-Empty", ""}}},
      {static_cast<http::status>(599), 11, "", {{"Server", "x"}}},
  };
  for (const Case& c : cases) {
    HttpResponse r{c.status, c.version};
    if (!c.reason.empty()) r.reason(c.reason);
    for (const auto& [name, value] : c.fields) r.set(name, value);
    // Asks for the opposite of the version's default, so a Connection field has to be written in
    // every row: keep-alive for the HTTP/1.0 row and close for the HTTP/1.1 rows.
    r.keep_alive(c.version == 10);
    r.body() = "{}";
    r.content_length(r.body().size());
    std::ostringstream beast_head;
    // base() is the header part alone, so Beast prints the status line and the fields without the
    // body. That text is the reference for response_head, compared byte for byte, field order and
    // letter case included.
    beast_head << r.base();
    EXPECT_EQ(kv::server::response_head(r), beast_head.str()) << r.result_int();
  }
}

// Checks the route table without a server. Matching works on the raw path and decoding comes after
// it, which is why an escaped slash can be part of a parameter without splitting the path.
TEST(Router, MatchesExactRawPathsAndDecodesParameters) {
  Router r;
  r.add(http::verb::get, "/api/todos", answer_with("list"));
  r.add(http::verb::post, "/api/todos", answer_with("create"));
  r.add(http::verb::patch, "/api/todos/{id}", answer_with("patch"));
  r.add(http::verb::delete_, "/api/todos/{id}", answer_with("delete"));
  r.add(http::verb::put, "/api/settings/pomodoro", answer_with("put"));
  r.add(http::verb::get, "/api/icons/app/{file}", answer_with("file"));
  // Added after the {file} pattern that would also match it. The row for this path expects no
  // parameters, which shows that the literal route wins although it came later; with {file} it
  // would carry "special".
  r.add(http::verb::get, "/api/icons/app/special", answer_with("literal"));

  // What a match has to yield. allow is the text for the Allow header and is filled only when the
  // path is known but the method is not; an unknown path leaves it empty, which is how 405 and 404
  // are told apart.
  struct Case {
    http::verb method;
    std::string path;
    bool handled;
    std::string allow;
    std::vector<std::string> params;
  };
  const std::vector<Case> cases = {
      {http::verb::get, "/api/todos", true, "", {}},
      {http::verb::head, "/api/todos", true, "", {}},
      {http::verb::post, "/api/todos", true, "", {}},
      {http::verb::get, "/api/todos/", false, "", {}},
      {http::verb::get, "/API/TODOS", false, "", {}},
      {http::verb::get, "//api/todos", false, "", {}},
      {http::verb::delete_, "/api/todos", false, "GET,HEAD,POST", {}},
      {http::verb::patch, "/api/todos/a%20b%2Fc", true, "", {"a b/c"}},
      {http::verb::patch, "/api/todos/%E4%BD%A0", true, "", {"你"}},
      {http::verb::get, "/api/todos/x", false, "PATCH,DELETE", {}},
      {http::verb::get, "/api/settings/pomodoro", false, "PUT", {}},
      {http::verb::head, "/api/settings/pomodoro", false, "PUT", {}},
      {http::verb::get, "/api/icons/app/a.png", true, "", {"a.png"}},
      {http::verb::get, "/api/icons/app/special", true, "", {}},
      {http::verb::get, "/api/todos/x/y", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The last argument says whether the request asks for a WebSocket upgrade; here none does.
    auto m = r.match(c.method, c.path, false);
    EXPECT_EQ(m.handler != nullptr, c.handled);
    EXPECT_EQ(m.allow, c.allow);
    EXPECT_EQ(m.params, c.params);
  }
}

// A WebSocket path has two handlers, and the upgrade flag given to match() decides which one comes
// back. The test looks only at the match and runs neither of them.
TEST(Router, WebSocketUpgradeGoesToTheUpgradeHandler) {
  Router r;
  bool upgraded = false;
  r.add_websocket(
      "/ws/ui",
      [&](std::shared_ptr<kv::server::AppState>, boost::beast::tcp_stream, HttpRequest,
          std::optional<asio::ip::tcp::endpoint>) -> asio::awaitable<void> {
        upgraded = true;
        co_return;
      },
      answer_with("plain"));
  // Exactly one of the two pointers may be set. A caller can therefore test upgrade and handler
  // without a rule for the case that both are there.
  auto up = r.match(http::verb::get, "/ws/ui", true);
  EXPECT_NE(up.upgrade, nullptr);
  EXPECT_EQ(up.handler, nullptr);
  auto plain = r.match(http::verb::get, "/ws/ui", false);
  EXPECT_EQ(plain.upgrade, nullptr);
  EXPECT_NE(plain.handler, nullptr);
  // The path counts as a GET route for the Allow text, so a POST to it gets the same list as any
  // route added for GET.
  EXPECT_EQ(r.match(http::verb::post, "/ws/ui", false).allow, "GET,HEAD");
}

// ---- answers through the router ----------------------------------------------------------

struct DispatchCase {
  std::string content_type;  // empty: none sent
  std::string body;
  bool runs;                 // whether the handler is reached
  unsigned status;
  std::string answer_type;
  // Compared whole except in the 400 row, where the text after the fixed start is the parser's own
  // reason.
  std::string answer;
};

// Drives a JSON route through match() and Router::dispatch with no socket. It covers the three
// refusals that come before the handler (415, 400 and 422) and the four ways a handler can end: a
// record, an ApiError, a ready response and an exception.
TEST(Router, JsonRoutesReadTheBodyAndMapTheAnswer) {
  Router r;
  bool ran = false;
  // The name in the body selects how the handler ends. ran is set before any of the branches, so
  // it is true for the error and the exception too and false only when the body was refused.
  r.add_json<Probe>(http::verb::post, "/probe",
                    [&ran](RequestContext&, Probe p) -> asio::awaitable<kv::server::Answer> {
                      ran = true;
                      if (p.name == "error") co_return kv::server::ApiError{409, "已存在"};
                      if (p.name == "raw") co_return kv::server::text_response(http::status::accepted, "raw");
                      // The exception's text must stay inside: the answer is a plain 500 with
                      // "Internal Server Error" and no "boom" in it.
                      if (p.name == "throw") throw std::runtime_error("boom");
                      // Shows that the record was both read and written by the codec: a body with
                      // count 2 has to come back with count 3.
                      ++p.count;
                      co_return p;
                    });
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  // The rows follow the order of the checks. Content type comes first (415), then the syntax of
  // the JSON (400), then its fit to the record (422), and only then the handler runs.
  const std::vector<DispatchCase> cases = {
      {"", R"({"name":"a"})", false, 415, text, "Expected request with `Content-Type: application/json`"},
      {json, R"({"name":)", false, 400, text, ""},
      {json, "{}", false, 422, text, "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {json, R"({"name":"a","count":2})", true, 200, json, R"({"name":"a","count":3})"},
      {json, R"({"name":"error"})", true, 409, json, R"({"ok":false,"message":"已存在"})"},
      {json, R"({"name":"raw"})", true, 202, text, "raw"},
      {json, R"({"name":"throw"})", true, 500, text, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // One flag is shared by all rows, so it has to be cleared here or an earlier run would count
    // for a refused body.
    ran = false;
    HttpRequest req{http::verb::post, "/probe", 11};
    if (!c.content_type.empty()) req.set(http::field::content_type, c.content_type);
    req.body() = c.body;
    auto m = r.match(http::verb::post, "/probe", false);
    ASSERT_NE(m.handler, nullptr);
    // The first member, the application state, is null, which works because the handlers of this
    // test never touch it. The last one, the peer's address, is left out as well.
    RequestContext ctx{nullptr, req, "/probe", "", {}, std::nullopt};
    // A new context for each row: once run() has returned for lack of work, an io_context stays
    // stopped until it is restarted.
    asio::io_context io;
    std::optional<HttpResponse> res;
    // dispatch has to turn a handler's exception into a response itself. An exception that came
    // out of the coroutine would arrive here as e.
    asio::co_spawn(io, Router::dispatch(*m.handler, ctx), [&](std::exception_ptr e, HttpResponse out) {
      ASSERT_FALSE(e);
      res = std::move(out);
    });
    io.run();
    // A failed ASSERT inside the completion lambda leaves only that lambda. The empty optional is
    // what stops the test here, before res is read.
    ASSERT_TRUE(res);
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ((*res)[http::field::content_type], c.answer_type);
    if (c.status == 400) EXPECT_EQ(res->body().rfind("Failed to parse the request body as JSON: ", 0), 0u);
    else EXPECT_EQ(res->body(), c.answer);
  }
}

// ---- readers -----------------------------------------------------------------------------

struct ReaderCase {
  std::string content_type;  // empty: none sent
  std::string body;
  int status;                // 0: accepted
  // Only the start of the refusal text, since a parser or a codec may add its own details after
  // it. Unused when status is 0.
  std::string text_prefix;
};

// Runs read_json_body on a hand-made request. The reader returns either the record or a finished
// refusal. An accepted record goes to *out and an empty 200 stands for success; a refusal comes
// back as it is and leaves *out untouched.
HttpResponse run_reader(const ReaderCase& c, Probe* out) {
  HttpRequest req{http::verb::post, "/x", 11};
  if (!c.content_type.empty()) req.set(http::field::content_type, c.content_type);
  req.body() = c.body;
  RequestContext ctx{nullptr, req, "/x", "", {}, std::nullopt};
  auto v = kv::server::read_json_body<Probe>(ctx);
  if (auto* p = std::get_if<Probe>(&v)) {
    *out = *p;
    return HttpResponse{http::status::ok, 11};
  }
  return std::get<HttpResponse>(v);
}

TEST(Readers, JsonBodyRefusalsArePlainText) {
  const std::string k415 = "Expected request with `Content-Type: application/json`";
  // The media type is matched without regard to case, its parameters are ignored, and a +json
  // suffix counts as JSON, but text/json does not. A repeated member is an error only for a known
  // field: two of `name` give 422, while two of `other` pass. 1.5 does not fit the integer count.
  const std::vector<ReaderCase> cases = {
      {"", "{\"name\":\"a\"}", 415, k415},
      {"text/plain", "{\"name\":\"a\"}", 415, k415},
      {"text/json", "{\"name\":\"a\"}", 415, k415},
      {"application/json", "{\"name\":\"a\"}", 0, ""},
      {"Application/JSON; charset=utf-8", "{\"name\":\"a\"}", 0, ""},
      {"application/vnd.korvane+json", "{\"name\":\"a\"}", 0, ""},
      {"application/json", "{\"name\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {"application/json", "{\"name\":\"a\",\"name\":\"b\"}", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {"application/json", "{\"name\":\"a\",\"count\":1.5}", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", "{\"name\":\"a\",\"other\":1,\"other\":2}", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    // A new record for each row, so the name "a" found after an accepted body must have come from
    // that body.
    Probe p;
    HttpResponse res = run_reader(c, &p);
    if (c.status == 0) {
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_EQ(p.name, "a");
      continue;
    }
    EXPECT_EQ(static_cast<int>(res.result_int()), c.status);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res.body().rfind(c.text_prefix, 0), 0u) << res.body();
  }
}

// Covers the query reader in two layers: read_query_object, which knows the allowed keys and
// refuses a repeated one, and parse_query below it, which only splits and decodes.
TEST(Readers, QueryKnownKeyTwiceIsRefused) {
  HttpRequest req{http::verb::get, "/x", 11};
  // The known keys are q and limit. Others are dropped without a complaint, even when they are
  // repeated or badly escaped.
  auto read = [&](std::string_view q) {
    RequestContext ctx{nullptr, req, "/x", q, {}, std::nullopt};
    return kv::server::read_query_object(ctx, {"q", "limit"});
  };
  auto twice = read("q=a&q=b");
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(twice));
  auto& res = std::get<HttpResponse>(twice);
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(), "Failed to deserialize query string: duplicate field `q`");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");

  // %E5%8C%97+%E4%BA%AC decodes to two characters with a space between them, because a plus sign
  // means a space in a query. Numbers stay text at this level: limit comes back as the string "5".
  auto fine = read("other=1&other=2&q=%E5%8C%97+%E4%BA%AC&limit=5&bad=%zz");
  ASSERT_TRUE(std::holds_alternative<kv::json::Value>(fine));
  const auto& v = std::get<kv::json::Value>(fine);
  ASSERT_NE(v.find("q"), nullptr);
  EXPECT_EQ(v.find("q")->as_string(), "北 京");
  EXPECT_EQ(v.find("limit")->as_string(), "5");
  EXPECT_EQ(v.find("other"), nullptr);

  // Four pieces give three pairs, since the empty one between the two & signs is dropped. A bad
  // escape such as %zz is kept as written, the byte FF is no valid UTF-8 and becomes U+FFFD (EF BF
  // BD), and a key without an equals sign still counts.
  auto pairs = kv::server::parse_query("a=%zz&b=%FF&&c");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].second, "%zz");
  EXPECT_EQ(pairs[1].second, "\xEF\xBF\xBD");
  EXPECT_EQ(pairs[2].first, "c");
}

// Ties api_error_response to the kGuardBody constant that the guard tests compare with, so a
// change in how error bodies are written fails here without a server.
TEST(Answers, ErrorBodyIsCompactUtf8) {
  auto res = kv::server::api_error_response({403, "请在运行 Korvane 的电脑上操作"});
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), kGuardBody);
}

// ---- the served API --------------------------------------------------------------------------

TEST(HttpServe, HealthStateAndSystemAnswer) {
  TestServer server;
  auto health = server.get("/api/health");
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.header("content-type"), "application/json");
  auto v = kv::json::parse(health.body);
  ASSERT_TRUE(v.ok()) << health.body;
  const auto& o = v->as_object();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.first);
  // Compares names and order together, so an added, dropped or moved member of the health answer
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "port", "lanUrls", "codexAvailable", "pairedDevices",
                                             "glassesOnline", "relayUrl", "relayConnected", "dataDir",
                                             "activeFeeds"}));
  EXPECT_EQ(v->find("version")->as_string(), "0.2.8");
  EXPECT_EQ(v->find("port")->as_uint(), server.port());
  EXPECT_TRUE(v->find("relayUrl")->is_null());
  EXPECT_EQ(v->find("pairedDevices")->as_uint(), 0u);
  ASSERT_EQ(v->find("lanUrls")->as_array().size(), 1u);
  EXPECT_EQ(v->find("dataDir")->as_string(), server.data_dir().string());
  EXPECT_EQ(health.header("access-control-allow-origin"), "*");
  EXPECT_EQ(health.header("access-control-allow-private-network"), "true");
  EXPECT_EQ(health.header("access-control-expose-headers"), "*");

  auto state1 = server.get("/api/state");
  auto state2 = server.get("/api/state");
  ASSERT_EQ(state1.status, 200);
  // Two reads with no change between them must give the same bytes, so nothing that varies from
  // one request to the next, such as a time, may get into the state.
  EXPECT_EQ(state1.body, state2.body);
  EXPECT_EQ(state1.body.rfind("{\"version\":1,\"revision\":", 0), 0u);
  // The served text must equal the snapshot built directly from the same state, so the route adds
  // nothing of its own.
  EXPECT_EQ(state1.body, kv::server::dock_snapshot_json(kv::dock::lock_and_build_snapshot(*server.state())));

  auto head = server.request("HEAD", "/api/state");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD sends no body but has to announce the length that GET would send, so the length comes
  // from the real body.
  EXPECT_EQ(head.header("content-length"), std::to_string(state1.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");

  auto system = server.get("/api/system");
  ASSERT_EQ(system.status, 200);
  EXPECT_EQ(system.body.rfind("{\"sampledAt\":", 0), 0u) << system.body;
}

TEST(HttpServe, WrongMethodOnKnownPathIs405WithAllow) {
  TestServer server;
  // The Allow list comes from the routes of the path and not from the method asked, so it is the
  // same for the three. The cross-origin header has to be present on this refusal as well.
  for (const std::string method : {"DELETE", "POST", "PURGE"}) {
    auto r = server.request(method, "/api/health");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.header("allow"), "GET,HEAD");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-private-network"), "true");
  }
}

TEST(HttpServe, PreflightIsAnsweredByTheCrossOriginLayer) {
  TestServer server;
  // The origin is the server's own address and port, which the Origin check accepts; a foreign one
  // gets no grant, as ForeignOriginMayNotChangeState shows.
  auto api = server.request("OPTIONS", "/api/todos", "",
                            {{"origin", "http://127.0.0.1:" + std::to_string(server.port())},
                             {"access-control-request-method", "POST"}});
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body, "");
  EXPECT_EQ(api.header("access-control-allow-origin"), "*");
  EXPECT_EQ(api.header("access-control-allow-methods"), "*");
  EXPECT_EQ(api.header("access-control-allow-headers"), "*");
  EXPECT_EQ(api.header("access-control-allow-private-network"), "true");
  EXPECT_EQ(api.header("vary"), "origin, access-control-request-method, access-control-request-headers");

  // Outside /api/ the cross-origin layer still answers OPTIONS by itself, but the private network
  // header is kept for API paths.
  auto page = server.request("OPTIONS", "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("access-control-allow-origin"), "*");
  EXPECT_FALSE(page.header("access-control-allow-private-network"));
  // "/api" alone is not under "/api/".
  EXPECT_FALSE(server.request("OPTIONS", "/api").header("access-control-allow-private-network"));
}

TEST(HttpServe, BodyLimitIs2MiB) {
  TestServer server;
  // One byte over 2 MiB: 2 * 1024 * 1024 is 2097152.
  const std::string over(2097153, 'x');
  auto r = server.request("PUT", "/api/layout", over, {{"content-type", "application/json"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("access-control-allow-private-network"), "true");

  // A chunked body is counted as it arrives.
  std::string chunked;
  const std::string block(65536, 'y');
  // 10000 is hexadecimal for 65536. Thirty-two such chunks would be exactly 2 MiB, so the
  // thirty-third is the one that goes over: 33 * 65536 is 2162688.
  for (int i = 0; i < 33; ++i) chunked += "10000\r\n" + block + "\r\n";
  chunked += "0\r\n\r\n";
  auto c = server.request("PUT", "/api/layout", chunked,
                          {{"content-type", "application/json"}, {"transfer-encoding", "chunked"}});
  EXPECT_EQ(c.status, 413);
  EXPECT_EQ(c.body, "Failed to buffer the request body: length limit exceeded");

  // Only a handler reads a body: paths without one answer as they would without it.
  for (const std::string& body : {std::string(2097152, 'x'), over}) {
    // Both sizes, at the limit and one byte over, must give the same answers: with no route for
    // the path or method, 404 and 405 come before any word about the body's length.
    SCOPED_TRACE(body.size());
    auto none = server.request("PUT", "/api/nothing", body, {{"content-type", "application/json"}});
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, kNoApiBody);
    auto wrong = server.request("PUT", "/api/health", body, {{"content-type", "application/json"}});
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
  }
}

// Sends raw request bytes on a fresh connection and reads one answer.
http::response<http::string_body> raw_exchange(uint16_t port, const std::string& bytes,
                                               const std::string& host = "127.0.0.1") {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address(host), port});
  // The bytes go out just as given, with no header added or corrected, so a test can send requests
  // that an HTTP library would refuse to build. The caller supplies the blank line that ends the
  // head.
  asio::write(sock, asio::buffer(bytes));
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  // The error goes into ec instead of being thrown, so a connection that ends early does not end
  // the test with an exception.
  http::read(sock, buf, res, ec);
  return res;
}

// A NUL byte does not end a body: what follows it is trailing text like any other.
TEST(HttpServe, BodyWithANulByteIsNoJson) {
  using namespace std::string_literals;
  TestServer server;
  const auto before = server.get("/api/todos").body;
  // The s suffix makes a std::string from the literal's full length. Built from a plain char
  // pointer, the text would stop at the NUL and the junk after it would never be sent.
  auto r = server.send_json("POST", "/api/todos", "{\"title\":\"x\"}\0junk"s);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << r.body;
  EXPECT_EQ(server.get("/api/todos").body, before);
  // The same JSON without the tail is accepted, so the tail alone was the reason for the 400.
  EXPECT_EQ(server.send_json("POST", "/api/todos", R"({"title":"x"})").status, 200);
}

TEST(HttpServe, MalformedChunkedBodyIs400) {
  TestServer server;
  // A chunk's size line has to be hexadecimal, and zz is not. The failure comes while the body is
  // being read, so the text begins with "Failed to buffer" and not with the JSON parser's words.
  auto res = raw_exchange(server.port(),
                          "POST /api/todos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n"
                          "zz\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body().rfind("Failed to buffer the request body: ", 0), 0u) << res.body();
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
}

TEST(HttpServe, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  const std::string one = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Both requests go out in one write, so the server may receive the second while it reads the
  // first. It has to keep those extra bytes for the next round.
  asio::write(sock, asio::buffer(one + one));
  // One buffer serves both reads. The first read may already take in bytes of the second answer,
  // and a new buffer in each round would lose them.
  boost::beast::flat_buffer buf;
  for (int i = 0; i < 2; ++i) {
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_TRUE(res.keep_alive());
  }
}

// Far more connections than the old fixed listen queue held, opened at once before any is
// read: every one is accepted and answered, health and the whole state alike, while
// changes go on.
TEST(HttpServe, HundredsOfConnectionsAtOnceAreAllAnswered) {
  TestServer server;
  constexpr int kConnections = 400;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> socks;
  for (int i = 0; i < kConnections; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    // A blocking connect returns once the kernel has finished the handshake, which may be before
    // the server accepts. The connections can therefore pile up in the listen queue, which is the
    // load this test wants.
    s->connect({asio::ip::make_address("127.0.0.1"), server.port()});
    socks.push_back(std::move(s));
  }
  std::atomic<bool> done{false};
  // Changes the state from a second thread while the answers are made, so state snapshots are
  // built during writes. It ends after 200 changes or as soon as done is set, whichever comes
  // first.
  std::thread changes([&] {
    for (int i = 0; !done && i < 200; ++i)
      server.send_json("POST", "/api/todos", R"({"title":"t)" + std::to_string(i) + R"("})");
  });
  // All requests are written before any answer is read. Even numbers ask for the small health
  // answer and odd ones for the whole state.
  for (int i = 0; i < kConnections; ++i) {
    const std::string target = i % 2 == 0 ? "/api/health" : "/api/state";
    asio::write(*socks[i], asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  }
  for (int i = 0; i < kConnections; ++i) {
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(*socks[i], buf, res);
    EXPECT_EQ(res.result_int(), 200u) << i;
    EXPECT_EQ(res.body().front(), '{') << i;
  }
  // Set before the join, so the writer stops after its current request instead of working through
  // what is left of its 200.
  done = true;
  changes.join();
}

// Builds the server from its parts instead of using TestServer, because the test needs to call
// stop() itself and then look at the connection and the port while the server object still exists.
TEST(HttpServe, StopClosesIdleConnectionsPromptly) {
  kv::server::Runtime rt(2, 2);
  rt.start();
  kvtest::TempDir dir;
  // Port 0 lets the system choose a free one. Binding therefore comes before the state is made,
  // since the options need the port that was really taken.
  auto bound = kv::server::HttpServer::bind(rt, "127.0.0.1", 0);
  ASSERT_TRUE(bound.ok());
  auto server = std::move(bound).value();
  kv::server::ServerOptions so;
  so.dataDir = dir.path();
  so.loadCodexHistory = false;
  so.network = false;
  so.port = server->port();
  // The runtime lives on the stack, so this shared pointer has a deleter that does nothing; the
  // usual one would delete a local object.
  auto rt_ptr = std::shared_ptr<kv::server::Runtime>(&rt, [](kv::server::Runtime*) {});
  auto state = kv::dock::app_state_new(so, rt_ptr);
  ASSERT_TRUE(state.ok());
  server->start(*state, kv::dock::build_router());

  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  // No Connection: close is sent, so after this answer the connection stays open and idle, which
  // is what stop() has to deal with.
  asio::write(sock, asio::buffer(std::string("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  ASSERT_EQ(res.result_int(), 200u);

  auto t0 = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  char c;
  boost::system::error_code ec;
  // Waits for the server's end of the connection. A byte received here would leave ec clear and
  // fail the test.
  asio::read(sock, asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec);  // closed by the server
  boost::system::error_code cec;
  asio::ip::tcp::socket late(io);
  late.connect({asio::ip::make_address("127.0.0.1"), server->port()}, cec);
  EXPECT_TRUE(cec);  // no longer listening... once the listener is gone
  // The server was bound to the runtime, so it is released before the runtime is joined.
  server.reset();
  rt.join();
}

TEST(HttpServe, WebSocketUpgradeIsHandedToTheEndpointAndStopEndsIt) {
  // Held by pointer so that the test can destroy the server at a chosen moment, while the
  // WebSocket client is still connected.
  auto server = std::make_unique<TestServer>();
  kvtest::WsClient ws(server->port(), "/ws/ui");
  EXPECT_FALSE(ws.closed());
  // Receiving this snapshot proves that the session is really running in its endpoint, so the stop
  // below meets a live session and not one that is still starting.
  server->state()->publish_snapshot();
  EXPECT_TRUE(ws.recv_type("dock.snapshot", 5000ms));
  // Stopping the server ends the open session instead of waiting for it.
  auto t0 = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// ---- limits for peers that have proven nothing ----------------------------------------------

// True when the server ends the connection (EOF or reset) within `within`.
bool closed_by_server(asio::ip::tcp::socket& sock, std::chrono::milliseconds within) {
  // Splits the milliseconds because tv_usec has to stay below one million: 300 ms becomes 0 s and
  // 300000 us, and 3000 ms becomes 3 s and 0 us.
  timeval tv{};
  tv.tv_sec = within.count() / 1000;
  tv.tv_usec = (within.count() % 1000) * 1000;
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  boost::system::error_code ec;
  sock.read_some(asio::buffer(&c, 1), ec);
  // A reset counts as closed too, since a system may send one instead of a normal end when the
  // server closes with unread bytes. A byte of an answer or any other error means that the
  // connection was not seen to end.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST(HttpLimits, RequestHeadMustArriveInTime) {
  // Allows 300 ms for a request head, short enough to watch it run out.
  TestServer server({}, kv::server::HttpLimits{300ms, 256});
  asio::io_context io;
  const asio::ip::tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), server.port()};

  // Nothing sent at all, and a head that never ends.
  asio::ip::tcp::socket silent(io);
  silent.connect(ep);
  asio::ip::tcp::socket slow(io);
  slow.connect(ep);
  // Two complete header lines but no blank line, so the server cannot take the head as finished.
  asio::write(slow, asio::buffer(std::string("GET /api/health HTTP/1.1\r\nHost: x\r\n")));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_server(silent, 3s));
  EXPECT_TRUE(closed_by_server(slow, 3s));
  // The two connections wait at the same time, so both must be gone well before 2 s although they
  // are checked one after the other.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // A kept-alive connection may idle between requests; the next head has its own time.
  asio::ip::tcp::socket kept(io);
  kept.connect(ep);
  const std::string one = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::beast::flat_buffer buf;
  asio::write(kept, asio::buffer(one));
  http::response<http::string_body> first;
  http::read(kept, buf, first);
  EXPECT_EQ(first.result_int(), 200u);
  // Twice the head's time limit. If the idle time between requests counted against the next head,
  // the connection would be dropped during this sleep.
  std::this_thread::sleep_for(600ms);
  asio::write(kept, asio::buffer(one.substr(0, 4)));  // the next request begins...
  EXPECT_TRUE(closed_by_server(kept, 3s));            // ...and is dropped when it stalls
}

TEST(HttpLimits, ConnectionsFromOtherMachinesAreCapped) {
  // A connection to the machine's own network address also comes from that address and not from
  // loopback, so the server treats it as a peer on the network. This lets one machine play both
  // parts; without such an address there is nothing to test.
  auto lan = own_lan_address();
  if (!lan) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  TestServerOptions opts;
  // The server has to listen on all IPv4 addresses here, or the network address could not be
  // reached.
  opts.bind_address = "0.0.0.0";
  // At most two connections from other machines at a time; the 10 s for a head keep the silent
  // ones from being dropped before the test is done with them.
  TestServer server(opts, kv::server::HttpLimits{10s, 2});
  asio::io_context io;
  const asio::ip::tcp::endpoint remote{asio::ip::make_address(*lan), server.port()};
  asio::ip::tcp::socket a(io), b(io), c(io);
  a.connect(remote);
  b.connect(remote);
  // Both are taken in before the third arrives.
  std::this_thread::sleep_for(100ms);
  c.connect(remote);
  EXPECT_TRUE(closed_by_server(c, 3s));
  // Status 0 is what the test client reports when the connection ended without an answer.
  EXPECT_EQ(server.request("GET", "/api/health", "", {}, *lan).status, 0);
  // This machine is always served.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.get("/api/health").status, 200);

  // A place that frees up is given to the next peer.
  a.close();
  int status = 0;
  // The server notices the closed connection a little later, so the request is tried up to 50
  // times with 20 ms between tries, about one second of waiting in all.
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = server.request("GET", "/api/health", "", {}, *lan).status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

// Everything the server sends on a fresh connection after `bytes`, until it closes (or the
// time runs out).
std::string exchange_until_closed(uint16_t port, const std::string& bytes, const std::string& host = "127.0.0.1",
                                  std::chrono::milliseconds within = 5000ms) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address(host), port});
  boost::system::error_code ec;
  // The server may answer and close while bytes are still going out, so a write error is no reason
  // to stop: the answer may still be there to read.
  asio::write(sock, asio::buffer(bytes), ec);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + within;
  // The time left is worked out again before each read, so `within` limits the whole exchange and
  // not each single read.
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    timeval tv{};
    tv.tv_sec = left.count() / 1000;
    // A receive timeout of zero means no timeout at all, and the time left may round down to 0 ms.
    // The extra microsecond keeps the value from being zero.
    tv.tv_usec = (left.count() % 1000) * 1000 + 1;
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const size_t n = sock.read_some(asio::buffer(buf), ec);
    // The end of the connection arrives as an error as well. What came before it is returned, and
    // an empty string means that the server sent nothing.
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// Counts how often part occurs, moving on by one character after each hit, so overlapping hits
// count too: "aa" is found twice in "aaa". The framing tests count status lines with it, since a
// second one would mean that hidden bytes were served as a request.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits (bounded) until the server counts `n` connections from `address`.
bool wait_counted(const TestServer& server, const std::string& address, size_t n) {
  // The server counts on its own threads, so the number is polled: 500 tries with 10 ms between
  // them, about 5 s. It must equal n at the moment of a try; merely passing through n between two
  // tries is not seen.
  for (int i = 0; i < 500; ++i) {
    if (server.connections_from(address) == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One peer on the network may hold 32 connections at once, whatever they do (silent ones
// included); another peer and this machine are still served.
TEST(HttpLimits, ConnectionsFromOneAddressAreCapped) {
  auto lan = own_lan_address();
  if (!lan) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  const auto lan6 = kvtest::own_lan_address_v6();
  TestServerOptions opts;
  // With an IPv6 address the listener takes both kinds, and that address is a second peer.
  opts.bind_address = lan6 ? "::" : "0.0.0.0";
  // Uses the default limits, so the 32 tested here is the server's own number and not one set by
  // the test.
  TestServer server(opts);
  asio::io_context io;
  const asio::ip::tcp::endpoint remote{asio::ip::make_address(*lan), server.port()};
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    held.back()->connect(remote);
  }
  // connect() can return before the server has counted the connection. Without this wait the one
  // after it might still find a free place.
  ASSERT_TRUE(wait_counted(server, *lan, 32));
  asio::ip::tcp::socket extra(io);
  extra.connect(remote);
  EXPECT_TRUE(closed_by_server(extra, 3s));
  EXPECT_EQ(server.request("GET", "/api/health", "", {}, *lan).status, 0);
  // Refused connections must not stay in the count, or the address would remain locked out after
  // its held connections have gone.
  EXPECT_EQ(server.connections_from(*lan), 32u);
  // This machine is never refused, and no other peer is counted against this one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.get("/api/health").status, 200);
  // Loopback connections are not counted at all, so this is 0 and not a leftover of the three
  // requests above.
  EXPECT_EQ(server.connections_from("127.0.0.1"), 0u);
  if (lan6) {
    asio::ip::tcp::socket other(io);
    other.connect({asio::ip::make_address(*lan6), server.port()});
    EXPECT_TRUE(wait_counted(server, *lan6, 1));
    // Served while the IPv4 address is still at its limit, which shows that the count is kept for
    // each address on its own.
    EXPECT_EQ(server.request("GET", "/api/health", "", {}, *lan6).status, 200);
  } else {
    std::cout << "no IPv6 address of this machine: the second peer is not tried\n";
  }
  // A place that frees up is given to the next connection from that peer.
  held.front()->close();
  // Waits until the freed place is counted, since the request right after it would otherwise still
  // be refused.
  ASSERT_TRUE(wait_counted(server, *lan, 31));
  EXPECT_EQ(server.request("GET", "/api/health", "", {}, *lan).status, 200);
  held.clear();
  EXPECT_TRUE(wait_counted(server, *lan, 0));
}

// A route that reads no body drops one sent along as it arrives, and refuses one over
// 64 KiB without reading it; a handler of bodies still gets them whole.
TEST(HttpLimits, BodiesOfRoutesThatReadNoneAreDropped) {
  TestServer server;
  // Exactly 64 KiB, the most that a route without a body reader will read and drop.
  const std::string at_limit(65536, 'x');
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  {
    // Dropped, and the connection goes on with the next request.
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // The head, its 65536 body bytes and the next request travel in one write. The server has to
    // drop exactly the body: one byte too few or too many, and the second request would no longer
    // parse.
    asio::write(sock, asio::buffer("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n" +
                                   at_limit + health));
    boost::beast::flat_buffer buf;
    for (int i = 0; i < 2; ++i) {
      http::response<http::string_body> res;
      http::read(sock, buf, res);
      EXPECT_EQ(res.result_int(), 200u) << i;
      EXPECT_TRUE(res.keep_alive()) << i;
    }
  }
  struct Case {
    std::string method;
    std::string target;
  };
  const std::vector<Case> routes = {{"GET", "/api/health"},       {"GET", "/api/state"},
                                    {"HEAD", "/api/todos"},       {"DELETE", "/api/todos/nothing"},
                                    {"POST", "/api/news/refresh"}, {"POST", "/api/pair/generate"}};
  for (const auto& c : routes) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Only the head is sent: the answer comes without the body.
    const std::string out = exchange_until_closed(
        server.port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n\r\n",
        "127.0.0.1", 3000ms);
    // The head announces 2 MiB and no body byte follows, so the refusal can only come from the
    // announced length.
    EXPECT_EQ(out.rfind("HTTP/1.1 413 ", 0), 0u) << out;
    // The body stays unread, so the connection cannot go on: its bytes would be taken for the next
    // request.
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    // An answer to HEAD has no body, so there the status line and the Connection header have to
    // do.
    if (c.method != "HEAD") {
      EXPECT_NE(out.find("Failed to buffer the request body: length limit exceeded"), std::string::npos) << out;
    }
    auto just_over = server.request(c.method, c.target, std::string(65537, 'x'));
    EXPECT_EQ(just_over.status, 413);
  }
  // A body of unknown length is counted as it arrives.
  std::string chunked;
  // 8000 is hexadecimal for 32768. Two chunks make exactly the 65536 that are allowed, and the
  // third brings the total to 98304.
  for (int i = 0; i < 3; ++i) chunked += "8000\r\n" + std::string(0x8000, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  auto c = server.request("GET", "/api/health", chunked, {{"transfer-encoding", "chunked"}});
  EXPECT_EQ(c.status, 413);
  auto small = server.request("GET", "/api/health", "4\r\nabcd\r\n0\r\n\r\n", {{"transfer-encoding", "chunked"}});
  EXPECT_EQ(small.status, 200);
  // A WebSocket upgrade reads no body either.
  auto ws = server.request("GET", "/ws/ui", std::string(65537, 'z'),
                           {{"connection", "Upgrade"},
                            {"upgrade", "websocket"},
                            {"sec-websocket-version", "13"},
                            {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(ws.status, 413);

  // The routes that read a body take it up to 2 MiB.
  std::string title(1024 * 1024, 'a');
  // A body of a little over 1 MiB lies between the two limits of 64 KiB and 2 MiB. Only 413 is
  // ruled out, since the point is how much is read and not what the route makes of it.
  auto big = server.send_json("PUT", "/api/layout", R"({"unknown":")" + title + R"("})");
  EXPECT_NE(big.status, 413) << big.body;
  auto package = server.request("POST", "/api/custom-screens", std::string(100000, '{'));
  EXPECT_NE(package.status, 413) << package.body;
  // Status 0 would be a connection closed without an answer, which the check for 413 alone would
  // let through.
  EXPECT_NE(package.status, 0) << package.body;
}

// A body from another machine must arrive within its own short time after the head; one
// from this machine has the longer transfer time.
TEST(HttpLimits, BodyFromAnotherMachineMustArriveInTime) {
  auto lan = own_lan_address();
  if (!lan) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  TestServerOptions opts;
  opts.bind_address = "0.0.0.0";
  kv::server::HttpLimits limits;
  // Only the time for bodies from other machines is shortened; the other limits keep their
  // defaults, so the local connection still has its longer time.
  limits.remoteBodyTimeout = 300ms;
  TestServer server(opts, limits);
  asio::io_context io;
  // A complete head that promises 100 bytes, followed by the first 10 of them. The same bytes go
  // to both connections, so only the peer's address can make the difference.
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789";
  asio::ip::tcp::socket remote(io), local(io);
  remote.connect({asio::ip::make_address(*lan), server.port()});
  local.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::write(remote, asio::buffer(head));
  asio::write(local, asio::buffer(head));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_server(remote, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  // The local one is still waited for, and answered once its body is in.
  pollfd wait_local{local.native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&wait_local, 1, 1000), 0);  // neither an answer nor the end
  // The missing 90 bytes, which complete the promised 100. The route drops the body and then
  // answers as usual.
  asio::write(local, asio::buffer(std::string(90, 'x')));
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(local, buf, res);
  EXPECT_EQ(res.result_int(), 200u);
}

// ---- request framing and Host ------------------------------------------------------------------

// A Transfer-Encoding this server does not decode leaves the body's end unknown: the bytes
// after the head are never read as a request of their own, on a read route or a write route.
TEST(Framing, UnknownTransferCodingEndsTheConnection) {
  TestServer server;
  // The list from the API and the saved file are both kept, so a change would show whether it
  // stayed in memory or reached the disk.
  const std::string todos_before = server.get("/api/todos").body;
  const std::string state_before = kvtest::read_text(server.data_dir() / "state.json");
  const std::string inner_body = R"({"title":"smuggled"})";
  const std::string inner = "POST /api/todos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(inner_body.size()) + "\r\n\r\n" + inner_body;
  const std::string inner_read = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string codings;
    std::string extra;  // more header lines
    unsigned status;
  };
  // A list whose last coding is a single chunked has a body with a known end, but gzip before it
  // is not decoded, hence 501. In the other rows the end of the body cannot be told, hence 400.
  // Two Transfer-Encoding lines count as one list: gzip and then chunked is the same as "gzip,
  // chunked".
  const std::vector<Case> cases = {
      {"gzip", "", 400},
      {"identity", "", 400},
      {"chunked, gzip", "", 400},
      {"xchunked", "", 400},
      {"chunked;x=1", "", 400},
      {"chunked, chunked", "", 400},
      {"", "", 400},
      {"gzip", "Content-Length: " + std::to_string(inner.size()) + "\r\n", 400},
      {"gzip", "Transfer-Encoding: identity\r\n", 400},
      {"gzip, chunked", "", 501},
      {"gzip", "Transfer-Encoding: chunked\r\n", 501},
  };
  for (const auto& c : cases) {
    for (const std::string head : {"GET /api/todos", "POST /api/todos"}) {
      SCOPED_TRACE(head + " / " + c.codings + " / " + c.extra);
      // The hidden request has the same method as the outer one, so both a read and a write are
      // tried in the hidden place.
      const std::string embedded = head[0] == 'G' ? inner_read : inner;
      const std::string out = exchange_until_closed(
          server.port(), head + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Transfer-Encoding: " + c.codings + "\r\n" + c.extra + "\r\n" + embedded);
      // One answer, and the connection ends after it.
      EXPECT_EQ(out.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << out;
      // A second status line would be the answer to the hidden request.
      EXPECT_EQ(count_of(out, "HTTP/1.1 "), 1u) << out;
      EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(server.get("/api/todos").body, todos_before);
  EXPECT_EQ(kvtest::read_text(server.data_dir() / "state.json"), state_before);
  // The plain chunked coding is still read as the body.
  const std::string body = R"({"title":"chunked"})";
  // Chunk sizes are written in hexadecimal: the 19 bytes of this body are announced as 13. The
  // coding's name is sent as "Chunked", so its letter case must not matter.
  std::stringstream size;
  size << std::hex << body.size();
  auto res = raw_exchange(server.port(), "POST /api/todos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                         "Transfer-Encoding: Chunked\r\n\r\n" + size.str() + "\r\n" + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_NE(server.get("/api/todos").body.find("chunked"), std::string::npos);
}

// HTTP/1.1 requires exactly one Host; a request with none or two is refused and the
// connection ends. HTTP/1.0 without Host is still served.
TEST(Framing, HostMustBeGivenOnce) {
  TestServer server;
  struct Case {
    std::string head;
    std::string status;  // the status line's start
  };
  // Next to a missing and a doubled Host, the rows hold single ones that are no plain host with an
  // optional port: an empty one, one with a path, one with a user part and one with two ports. The
  // HTTP/1.0 row shows that two are refused there as well, and the last row that an upgrade gets
  // no exception.
  const std::vector<Case> cases = {
      {"GET /api/health HTTP/1.1\r\n", "HTTP/1.1 400 "},
      {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 400 "},
      {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nHost: localhost\r\n", "HTTP/1.1 400 "},
      {"GET /api/health HTTP/1.1\r\nHost:\r\n", "HTTP/1.1 400 "},
      {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1/x\r\n", "HTTP/1.1 400 "},
      {"GET /api/health HTTP/1.1\r\nHost: user@127.0.0.1\r\n", "HTTP/1.1 400 "},
      {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:80:80\r\n", "HTTP/1.1 400 "},
      {"GET /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.0 400 "},
      {"GET /ws/ui HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // The next request on the same connection is never answered.
    const std::string out =
        exchange_until_closed(server.port(), c.head + "\r\nGET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
    // Looks for "HTTP/1." without the minor version, because the answer to an HTTP/1.0 request
    // begins with HTTP/1.0.
    EXPECT_EQ(count_of(out, "HTTP/1."), 1u) << out;
  }
  auto old = raw_exchange(server.port(), "GET /api/health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.result_int(), 200u);
  EXPECT_EQ(old.body().front(), '{');
  auto one = raw_exchange(server.port(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(one.result_int(), 200u);
}

// A page on another name made to resolve to this machine sends that name as Host, and its
// own reads carry no Origin: only names of this machine are served, on every path.
TEST(HostRule, OnlyNamesOfThisMachineAreServed) {
  // Not a reason to skip here: the loopback part runs without a network address, and the parts
  // that need one check for it.
  auto lan = own_lan_address();
  TestServerOptions opts;
  opts.bind_address = "0.0.0.0";
  TestServer server(opts);
  const std::string port = std::to_string(server.port());
  const std::vector<std::pair<std::string, std::string>> upgrade = {{"connection", "Upgrade"},
                                                                    {"upgrade", "websocket"},
                                                                    {"sec-websocket-version", "13"},
                                                                    {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Most of these contain a name that is allowed, at the start or as a part, so a comparison by
  // prefix would let them in. The last is an address that does not belong to this machine.
  for (const std::string& host : {std::string("attacker.example"), "attacker.example:" + port,
                                  "localhost.attacker.example:" + port, "127.0.0.1.nip.io:" + port,
                                  "203.0.113.9:" + port}) {
    SCOPED_TRACE(host);
    for (const std::string target : {"/api/state", "/api/health", "/", "/api/todos", "/api/deck"}) {
      auto r = server.request("GET", target, "", {{"host", host}});
      // The rule comes before routing: pages, API paths and the WebSocket endpoints below get the
      // same 421 and the same body.
      EXPECT_EQ(r.status, 421) << target;
      EXPECT_EQ(r.body, kForeignHostBody) << target;
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
    for (const std::string target : {"/ws/ui", "/ws/glasses"}) {
      auto headers = upgrade;
      headers.emplace_back("host", host);
      auto r = server.request("GET", target, "", headers);
      EXPECT_EQ(r.status, 421) << target;
      EXPECT_EQ(r.body, kForeignHostBody) << target;
    }
    if (lan) {
      EXPECT_EQ(server.request("GET", "/api/state", "", {{"host", host}}, *lan).status, 421);
    }
  }

  const std::string name = kv::platform::read_host_name();
  // These go over an IPv4 loopback connection, [::1] included, so it is the text of the header
  // that is judged and not the address the connection came in on. The port may be left out and
  // letter case does not matter.
  std::vector<std::string> own = {"127.0.0.1:" + port, "localhost:" + port, "LOCALHOST", "[::1]:" + port,
                                  "127.0.0.1"};
  // The host name may be empty when the system gives none, and ":port" alone would be no name to
  // test.
  if (!name.empty()) {
    own.push_back(name + ":" + port);
    own.push_back(name + ".local:" + port);
  }
  if (lan) own.push_back(*lan + ":" + port);
  for (const auto& host : own) {
    SCOPED_TRACE(host);
    for (const std::string target : {"/api/state", "/api/health", "/"}) {
      EXPECT_EQ(server.request("GET", target, "", {{"host", host}}).status, 200) << target;
    }
    auto headers = upgrade;
    headers.emplace_back("host", host);
    // 101 is the successful switch to WebSocket, so the rule lets upgrades through for the same
    // names as plain requests.
    EXPECT_EQ(server.request("GET", "/ws/ui", "", headers).status, 101);
  }
  // The glasses on the network reach the desktop by its address.
  if (lan) {
    EXPECT_EQ(server.request("GET", "/api/state", "", {}, *lan).status, 200);
    kvtest::WsClient glasses(server.port(), "/ws/glasses", *lan);
    glasses.send(R"({"type":"hello","client":"glasses-aiui","version":"1.0"})");
    EXPECT_TRUE(glasses.recv_type("hello.ack"));
  }
}

// ---- local-only guard and the Origin check ---------------------------------------------------

TEST(Guard, RefusesChangesFromAnotherMachine) {
  auto lan = own_lan_address();
  if (!lan) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  TestServerOptions opts;
  opts.bind_address = "0.0.0.0";
  TestServer server(opts);
  // The saved file and the revision in memory are both noted, because a change could raise the
  // revision without having reached the file yet.
  const auto before = kvtest::read_text(server.data_dir() / "state.json");
  const auto revision = server.state()->read_live([](const kv::server::LiveState& l) { return l.revision; });

  for (const std::string method : {"PUT", "POST", "PATCH", "DELETE"}) {
    auto r = server.request(method, "/api/layout", "{}", {{"content-type", "application/json"}}, *lan);
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body, kGuardBody);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The refusal still carries the cross-origin headers, since this request has no foreign
    // Origin; the refusal is about the peer's address.
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-private-network"), "true");
  }
  // An unknown path below /api/ is refused too, not handed to the catch-all.
  auto unknown = server.request("POST", "/api/nothing", "", {}, *lan);
  // 403 and not 404: the guard decides by the path's start and the method before any route is
  // looked up, so a peer on the network cannot tell which paths exist.
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body, kGuardBody);
  // Reading is open.
  auto state = server.request("GET", "/api/state", "", {}, *lan);
  EXPECT_EQ(state.status, 200);
  auto health = server.request("GET", "/api/health", "", {}, *lan);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("access-control-allow-private-network"), "true");
  // Paths outside /api/ and other methods pass the guard.
  EXPECT_EQ(server.request("POST", "/ws/glasses", "", {}, *lan).status, 405);
  // The 404 and the two 405 come from the routes themselves, which shows that the guard let these
  // requests by. PURGE is none of the four methods that the guard refuses.
  EXPECT_EQ(server.request("POST", "/index.html", "", {}, *lan).status, 404);
  EXPECT_EQ(server.request("PURGE", "/api/health", "", {}, *lan).status, 405);
  // The same refused request from this machine reaches the router.
  EXPECT_EQ(server.request("POST", "/api/nothing", "", {}, "127.0.0.1").body, kNoApiBody);

  EXPECT_EQ(kvtest::read_text(server.data_dir() / "state.json"), before);
  EXPECT_EQ(server.state()->read_live([](const kv::server::LiveState& l) { return l.revision; }), revision);
}

// Whatever spelling of an API path a peer on the network sends, it either is refused or
// reaches no handler; nothing changes.
TEST(Guard, NoSpellingOfAnApiPathSlipsPastTheGuard) {
  auto lan = own_lan_address();
  if (!lan) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  TestServerOptions opts;
  opts.bind_address = "0.0.0.0";
  TestServer server(opts);
  const auto before = kvtest::read_text(server.data_dir() / "state.json");
  const auto revision = server.state()->read_live([](const kv::server::LiveState& l) { return l.revision; });
  // A valid layout, so any spelling that did reach the handler would answer 200 and change the
  // file.
  const std::string body = R"({"fovYawMaxDeg":90,"snapDeg":2,"dwellEnabled":true})";

  struct Case {
    std::string target;
    int status;  // 0: any status but 200
  };
  // Three outcomes. A target without a leading slash is no path and gets 400. One that starts with
  // the raw text /api/ is refused with 403, whatever dots or escapes follow. The rest, such as
  // //api/layout or /%61pi/layout, do not look like API paths to the guard, and the router neither
  // decodes nor tidies them, so they meet no handler either.
  const std::vector<Case> cases = {
      {"api/layout", 400},
      {"http://x/api/layout", 400},
      {"http://127.0.0.1/api/layout", 400},
      {"*", 400},
      {"//api/layout", 0},
      {"/./api/layout", 0},
      {"/API/layout", 0},
      {"/api/./layout", 403},
      {"/api/x/../layout", 403},
      {"/%61pi/layout", 0},
      {"/api/%6Cayout", 403},
      {"/api%2Flayout", 0},
      {"%2Fapi/layout", 400},
      {"/api/layout?x=1", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string req = "PUT " + c.target + " HTTP/1.1\r\nHost: " + *lan +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    auto res = raw_exchange(server.port(), req, *lan);
    if (c.status != 0) {
      EXPECT_EQ(res.result_int(), static_cast<unsigned>(c.status)) << res.body();
    }
    // Checked for each row, as the ones with status 0 have no other demand on them.
    EXPECT_NE(res.result_int(), 200u) << res.body();
  }
  EXPECT_EQ(kvtest::read_text(server.data_dir() / "state.json"), before);
  EXPECT_EQ(server.state()->read_live([](const kv::server::LiveState& l) { return l.revision; }), revision);
  // The same body from this machine does change the layout, so the requests above were real.
  EXPECT_EQ(server.send_json("PUT", "/api/layout", body).status, 200);
  // A file that differs now shows that the comparison above can detect a change.
  EXPECT_NE(kvtest::read_text(server.data_dir() / "state.json"), before);
}

TEST(HttpServe, OnlyOriginFormTargetsAreServed) {
  TestServer server;
  struct Case {
    std::string request_line;
    unsigned status;
  };
  // The asterisk is accepted for OPTIONS alone, where HTTP gives it a meaning for the server as a
  // whole. A full address is refused even when it names this very machine.
  const std::vector<Case> cases = {
      {"GET api/health HTTP/1.1", 400},
      {"GET http://127.0.0.1/api/health HTTP/1.1", 400},
      {"GET * HTTP/1.1", 400},
      {"OPTIONS * HTTP/1.1", 200},
      {"GET /api/health HTTP/1.1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    auto res = raw_exchange(server.port(), c.request_line + "\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(res.result_int(), c.status);
  }
}

// A page whose name was made to resolve to 127.0.0.1 sends its own name as Host and
// Origin; that is no origin of ours, and no name of this machine either.
TEST(Guard, RebindingHostIsNoOwnOrigin) {
  TestServer server;
  const auto before = kvtest::read_text(server.data_dir() / "state.json");
  // Host and Origin agree with each other here, so comparing the two would find nothing wrong. It
  // is the Host rule that refuses the request, and without any cross-origin grant.
  auto put = server.request("PUT", "/api/layout", R"({"snapDeg":8})",
                            {{"host", "attacker.example"},
                             {"origin", "http://attacker.example"},
                             {"content-type", "application/json"}});
  EXPECT_EQ(put.status, 421);
  EXPECT_EQ(put.body, kForeignHostBody);
  EXPECT_FALSE(put.header("access-control-allow-origin"));
  EXPECT_EQ(kvtest::read_text(server.data_dir() / "state.json"), before);

  auto pre = server.request("OPTIONS", "/api/deck", "",
                            {{"host", "attacker.example"},
                             {"origin", "http://attacker.example"},
                             {"access-control-request-method", "PUT"}});
  // A preflight is refused too, although OPTIONS is otherwise answered by the cross-origin layer;
  // the Host rule therefore has to run before that layer.
  EXPECT_EQ(pre.status, 421);
  EXPECT_FALSE(pre.header("access-control-allow-origin"));
  EXPECT_FALSE(pre.header("access-control-allow-private-network"));

  auto ws = server.request("GET", "/ws/ui", "",
                           {{"host", "attacker.example"},
                            {"origin", "http://attacker.example"},
                            {"connection", "Upgrade"},
                            {"upgrade", "websocket"},
                            {"sec-websocket-version", "13"},
                            {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(ws.status, 421);
}

TEST(Guard, HostNamesThisMachineOnlyAsLocalhostOrOwnAddress) {
  using kv::server::host_names_this_machine;
  EXPECT_TRUE(host_names_this_machine("localhost"));
  EXPECT_TRUE(host_names_this_machine("LocalHost:8787"));
  EXPECT_TRUE(host_names_this_machine("127.0.0.1:8787"));
  EXPECT_TRUE(host_names_this_machine("127.3.4.5"));
  EXPECT_TRUE(host_names_this_machine("[::1]:8787"));
  EXPECT_FALSE(host_names_this_machine("attacker.example"));
  // The name has to match as a whole: an allowed name or address as the first part of a longer one
  // is a different host.
  EXPECT_FALSE(host_names_this_machine("localhost.attacker.example"));
  EXPECT_FALSE(host_names_this_machine("127.0.0.1.nip.io"));
  // What follows the colon has to be a number, and a colon with nothing after it is refused
  // further down as well.
  EXPECT_FALSE(host_names_this_machine("127.0.0.1:80x"));
  EXPECT_FALSE(host_names_this_machine("[::1"));
  EXPECT_FALSE(host_names_this_machine("203.0.113.9"));
  EXPECT_FALSE(host_names_this_machine(""));
  // Only the form of a Host counts: no text after a NUL, no user part, no path.
  EXPECT_FALSE(host_names_this_machine(std::string("127.0.0.81\0\0\0\0" "8", 15)));
  EXPECT_FALSE(host_names_this_machine("user@127.0.0.1"));
  EXPECT_FALSE(host_names_this_machine("127.0.0.1/x"));
  EXPECT_FALSE(host_names_this_machine("127.0.0.1:"));
  if (auto lan = own_lan_address()) {
    EXPECT_TRUE(host_names_this_machine(*lan + ":1"));
  }
  // The machine's own name, bare or as its multicast DNS name, in any case.
  const std::string name = kv::platform::read_host_name();
  if (!name.empty()) {
    EXPECT_TRUE(host_names_this_machine(name));
    EXPECT_TRUE(host_names_this_machine(name + ":8787"));
    EXPECT_TRUE(host_names_this_machine(name + ".local:8787"));
    EXPECT_TRUE(host_names_this_machine(name + ".LOCAL"));
    // The suffix .local is allowed only at the very end, and nothing may stand before or after the
    // machine's name otherwise.
    EXPECT_FALSE(host_names_this_machine(name + ".local.attacker.example"));
    EXPECT_FALSE(host_names_this_machine(name + ".attacker.example"));
    EXPECT_FALSE(host_names_this_machine("x" + name));
    EXPECT_FALSE(host_names_this_machine(name + ".local:80x"));
  }
}

TEST(Guard, ForeignOriginMayNotChangeState) {
  TestServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 404: reaches the router; 403: refused by the guard; 421: by the Host rule
  };
  const std::vector<Case> cases = {
      {{}, 404},
      {{{"origin", "http://127.0.0.1:" + port}}, 404},
      {{{"origin", "http://localhost:" + port}}, 404},
      {{{"origin", "http://LOCALHOST:" + port}}, 404},
      {{{"host", "127.0.0.1:" + port}, {"origin", "http://127.0.0.1:" + port}}, 404},
      {{{"host", "[::1]:" + port}, {"origin", "http://[::1]:" + port}}, 404},
      {{{"host", "localhost:9"}, {"origin", "http://localhost:9"}}, 404},
      // A Host that is a name other than localhost may have been rebound to this machine.
      {{{"host", "desk.lan:" + port}, {"origin", "http://desk.lan:" + port}}, 421},
      {{{"origin", "http://evil.example"}}, 403},
      {{{"origin", "null"}}, 403},
      {{{"origin", "http://127.0.0.1:1"}}, 403},
      {{{"origin", "https://127.0.0.1:" + port}}, 403},
      {{{"host", "127.0.0.1:" + port}, {"origin", "http://127.0.0.1.evil.example:" + port}}, 403},
      {{{"host", "desk.lan:" + port}, {"origin", "http://127.0.0.1.evil.example:" + port}}, 421},
  };
  for (const auto& c : cases) {
    std::string trace;
    // Joins the headers into one text, so a failure names the row it belongs to.
    for (const auto& [k, v] : c.headers) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    auto r = server.request("POST", "/api/nothing", "", c.headers);
    if (c.status != 404) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.status == 403 ? kGuardBody : kForeignHostBody);
      // Without these grants a browser does not let the foreign page read the refusal.
      EXPECT_FALSE(r.header("access-control-allow-origin"));
      EXPECT_FALSE(r.header("access-control-allow-private-network"));
    } else {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, kNoApiBody);
    }
  }
  // A foreign page may still be served a GET, but is not granted to read it.
  auto get = server.request("GET", "/api/health", "", {{"origin", "http://evil.example"}});
  EXPECT_EQ(get.status, 200);
  EXPECT_FALSE(get.header("access-control-allow-origin"));
  EXPECT_FALSE(get.header("access-control-allow-private-network"));
  auto pre = server.request("OPTIONS", "/api/todos", "", {{"origin", "http://evil.example"}});
  // The preflight is answered with 200, but the refusal lies in the absent headers: without the
  // grant the browser does not send the real request.
  EXPECT_EQ(pre.status, 200);
  EXPECT_FALSE(pre.header("access-control-allow-origin"));
  EXPECT_FALSE(pre.header("access-control-allow-private-network"));
}

// ---- served UI files ------------------------------------------------------------------------

struct UiCase {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;                          // "*" : not checked
  std::optional<std::string> content_type;   // checked when set
  std::optional<std::string> cache_control;  // nullopt: the header must be absent
  // Checked only when set, so rows without a redirect can leave it out. cache_control is
  // different: there an empty value demands that the header be absent.
  std::optional<std::string> location = std::nullopt;
};

// Lays out a UI folder in a temporary directory for each test. The folder is one level below the
// root so that a file can lie just outside it, where a path that climbs out or a link would find
// it.
class UiFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = root_.path() / "ui";
    std::filesystem::create_directories(ui_ / "assets");
    std::filesystem::create_directories(ui_ / "sub");
    kvtest::write_text(ui_ / "index.html", kIndex);
    kvtest::write_text(ui_ / "assets" / "index-abc.js", "console.log(1);");
    kvtest::write_text(ui_ / "assets" / "app.css", "body{}");
    // Both the name and the extension are in capitals: the content type has to be found without
    // regard to case, while the file is opened by its exact name.
    kvtest::write_text(ui_ / "assets" / "LOGO.PNG", "png");
    kvtest::write_text(ui_ / "sub" / "index.html", "<p>sub</p>");
    kvtest::write_text(ui_ / "data.unknownext", "u");
    // Lies beside the UI folder and not in it. No test may ever get this text as an answer.
    kvtest::write_text(root_.path() / "secret.txt", "secret");
    // A link to itself. The name exists, but opening it fails, so it stands for a read error as
    // opposed to a missing file.
    std::filesystem::create_symlink("loop.js", ui_ / "loop.js");
  }
  static constexpr const char* kIndex = "<!doctype html><title>Korvane Panel</title>";
  kvtest::TempDir root_;
  std::filesystem::path ui_;
};

TEST_F(UiFiles, StaticFileRules) {
  TestServerOptions opts;
  // A member cannot be captured by value on its own, so the path is copied to a local first; the
  // lambda then does not depend on the test object.
  auto ui = ui_;
  opts.configure = [ui](kv::server::ServerOptions& o) { o.builtinUiDir = ui; };
  TestServer server(opts);
  const std::string idx = kIndex;
  const std::optional<std::string> nc = "no-cache";
  const std::optional<std::string> none;
  // The index page answers for paths with no file, so clients can have routes of their own such as
  // /deck. The cache header follows the requested path and not the file sent: /deck and
  // /assets/missing.js both get the index page, but only the first gets no-cache. A folder without
  // its final slash is redirected, and a folder that has no index of its own falls back to the
  // main page.
  const std::vector<UiCase> cases = {
      {"GET", "/", {}, 200, idx, "text/html", nc},
      {"GET", "/index.html", {}, 200, idx, "text/html", nc},
      {"GET", "/api", {}, 200, idx, "text/html", nc},
      {"GET", "/deck", {}, 200, idx, "text/html", nc},
      {"GET", "/settings/weather?x=1", {}, 200, idx, "text/html", nc},
      {"GET", "/assets/index-abc.js", {}, 200, "console.log(1);", "text/javascript", none},
      {"GET", "/assets/app.css", {}, 200, "body{}", "text/css", none},
      {"GET", "/assets/LOGO.PNG", {}, 200, "png", "image/png", none},
      {"GET", "/data.unknownext", {}, 200, "u", "application/octet-stream", none},
      {"GET", "/assets/missing.js", {}, 200, idx, "text/html", none},
      {"GET", "/page.HTML", {}, 200, idx, "text/html", none},
      {"GET", "/../secret.txt", {}, 200, idx, "text/html", none},
      {"GET", "/%2e%2e/secret.txt", {}, 200, idx, "text/html", none},
      {"GET", "/assets/%2E%2E%2F%2E%2E%2Fsecret.txt", {}, 200, idx, "text/html", none},
      {"GET", "/%2Fetc%2Fpasswd", {}, 200, idx, "text/html", nc},
      {"GET", "/assets", {}, 307, "", std::nullopt, nc, "/assets/"},
      {"GET", "/sub", {}, 307, "", std::nullopt, nc, "/sub/"},
      {"GET", "/sub/", {}, 200, "<p>sub</p>", "text/html", nc},
      {"GET", "/assets/", {}, 200, idx, "text/html", nc},
      {"DELETE", "/x", {}, 405, "", std::nullopt, nc},
      {"POST", "/index.html", {}, 405, "", std::nullopt, nc},
      {"GET", "/api/nothing", {}, 404, kNoApiBody, "application/json", none},
      {"POST", "/api/nothing", {}, 404, kNoApiBody, "application/json", none},
      {"HEAD", "/index.html", {}, 200, "", "text/html", nc},
      {"GET", "/index.html", {{"range", "bytes=2-8"}}, 206, idx.substr(2, 7), "text/html", nc},
      {"GET", "/index.html", {{"range", "bytes=-5"}}, 206, idx.substr(idx.size() - 5), "text/html", nc},
      {"GET", "/index.html", {{"range", "bytes=0-1,3-4"}}, 416, "", std::nullopt, nc},
      {"GET", "/index.html", {{"range", "bytes=9999-"}}, 416, "", std::nullopt, nc},
      {"GET", "/index.html", {{"if-unmodified-since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 412, "", std::nullopt,
       nc},
      {"GET", "/loop.js", {}, 500, "*", "text/plain; charset=utf-8", none},
      // Names no file system holds are read errors, not missing files.
      {"GET", "/a%00b.js", {}, 500, "读取界面资源失败：Invalid argument (os error 22)", "text/plain; charset=utf-8", none},
      {"GET", "/" + std::string(300, 'n') + ".js", {}, 500, "读取界面资源失败：File name too long (os error 36)",
       "text/plain; charset=utf-8", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = server.request(c.method, c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.content_type) {
      EXPECT_EQ(r.header("content-type"), c.content_type);
    }
    // Compared in every row, so a header that appears where none is expected fails as well as a
    // missing one.
    EXPECT_EQ(r.header("cache-control"), c.cache_control);
    if (c.location) {
      EXPECT_EQ(r.header("location"), c.location);
    }
  }
  auto loop = server.get("/loop.js");
  EXPECT_EQ(loop.body.rfind("读取界面资源失败：", 0), 0u) << loop.body;

  auto head = server.request("HEAD", "/assets/index-abc.js");
  // The length of console.log(1); is 15 bytes, announced although HEAD sends none of them.
  EXPECT_EQ(head.header("content-length"), "15");
  auto range = server.request("GET", "/index.html", "", {{"range", "bytes=2-8"}});
  // Both ends of a range are included: bytes 2 to 8 are 7 bytes, which is why the table expects
  // substr(2, 7). The number after the slash is the size of the whole file.
  EXPECT_EQ(range.header("content-range"), "bytes 2-8/" + std::to_string(idx.size()));
}

// Links inside the UI folder serve only what lies inside it once they are followed.
TEST_F(UiFiles, LinksOutOfTheFolderServeNothing) {
  namespace fs = std::filesystem;
  fs::create_directory_symlink("/etc", ui_ / "etc");
  // A relative link starts from the folder that holds it, so this one leads from the UI folder to
  // secret.txt beside it.
  fs::create_symlink("../secret.txt", ui_ / "out.txt");
  // A link that stays inside the folder and has to go on working, so links as such are not
  // refused.
  fs::create_symlink("assets/app.css", ui_ / "in.css");
  // Leads to the parent folder, so /up/secret.txt has no dots in its path and still leaves the UI
  // folder.
  fs::create_directory_symlink(root_.path(), ui_ / "up");
  // The served folder may itself be reached through a link.
  fs::create_directory_symlink(ui_, root_.path() / "ui-link");
  TestServerOptions opts;
  // The folder is served through its link. A check that follows links in the file's path has to do
  // so for the folder as well, or files inside it would seem to lie outside.
  auto ui = root_.path() / "ui-link";
  opts.configure = [ui](kv::server::ServerOptions& o) { o.builtinUiDir = ui; };
  TestServer server(opts);
  const std::string idx = kIndex;
  for (const std::string target : {"/etc/passwd", "/etc/hostname", "/out.txt", "/up/secret.txt", "/etc/"}) {
    SCOPED_TRACE(target);
    auto r = server.get(target);
    EXPECT_EQ(r.status, 200);
    // A link to the outside is treated like a missing file: the index page comes with 200, and
    // nothing shows that the target exists.
    EXPECT_EQ(r.body, idx);
  }
  // A link to a folder outside is no folder of the UI: no redirect that would reveal it.
  EXPECT_EQ(server.get("/etc").body, idx);
  EXPECT_EQ(server.get("/in.css").body, "body{}");
  EXPECT_EQ(server.get("/assets/app.css").body, "body{}");

  // Without a fallback page the same requests find nothing at all.
  fs::remove(ui_ / "index.html");
  // With the fallback gone the links give the same empty 404 as a name that is not there.
  for (const std::string target : {"/etc/passwd", "/out.txt", "/up/secret.txt"}) {
    SCOPED_TRACE(target);
    auto r = server.get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(UiFiles, ConditionalRequestsAnswer304) {
  TestServerOptions opts;
  auto ui = ui_;
  opts.configure = [ui](kv::server::ServerOptions& o) { o.builtinUiDir = ui; };
  TestServer server(opts);
  auto first = server.get("/assets/app.css");
  ASSERT_EQ(first.status, 200);
  auto etag = first.header("etag");
  auto modified = first.header("last-modified");
  ASSERT_TRUE(etag && modified);
  // The tag from the first answer is sent back unchanged. The file has not changed since, so a 304
  // without a body is enough.
  auto by_tag = server.request("GET", "/assets/app.css", "", {{"if-none-match", *etag}});
  EXPECT_EQ(by_tag.status, 304);
  EXPECT_EQ(by_tag.body, "");
  auto by_date = server.request("GET", "/assets/app.css", "", {{"if-modified-since", *modified}});
  EXPECT_EQ(by_date.status, 304);
  auto other_tag = server.request("GET", "/assets/app.css", "", {{"if-none-match", "\"other\""}});
  EXPECT_EQ(other_tag.status, 200);
  // If-Range asks for the part only if the file still has the given tag. It does not, so the range
  // is ignored and the whole file comes with 200 instead of two bytes with 206.
  auto stale_range = server.request("GET", "/assets/app.css", "", {{"range", "bytes=0-1"}, {"if-range", "\"old\""}});
  EXPECT_EQ(stale_range.status, 200);
  EXPECT_EQ(stale_range.body, "body{}");
}

TEST_F(UiFiles, ServesLargeFilesWholeAndFollowsAFolderSwap) {
  std::string big;
  // The repeating alphabet makes position visible: a block that is lost, doubled or moved by a
  // number of bytes that is no multiple of 26 changes the text.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  kvtest::write_text(ui_ / "assets" / "big.js", big);
  TestServerOptions opts;
  auto ui = ui_;
  opts.configure = [ui](kv::server::ServerOptions& o) { o.builtinUiDir = ui; };
  TestServer server(opts);
  auto r = server.get("/assets/big.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print 300000 characters on a failure.
  EXPECT_TRUE(r.body == big);
  // The range begins just before 65536 and ends just after 131072, so it crosses two multiples of
  // 64 KiB. It holds 131080 - 65530 + 1 = 65551 bytes.
  auto part = server.request("GET", "/assets/big.js", "", {{"range", "bytes=65530-131080"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == big.substr(65530, 131080 - 65530 + 1));

  auto other = root_.path() / "ui2";
  std::filesystem::create_directories(other);
  kvtest::write_text(other / "index.html", "<p>new</p>");
  // Changes the folder while the server runs. The next request has to use the new one, where
  // big.js does not exist, so its path falls back to the new index page.
  server.state()->uiDir->set(other);
  EXPECT_EQ(server.get("/").body, "<p>new</p>");
  EXPECT_EQ(server.get("/assets/big.js").body, "<p>new</p>");
}

TEST_F(UiFiles, FolderWithoutIndexAnswers404) {
  std::filesystem::remove(ui_ / "index.html");
  TestServerOptions opts;
  auto ui = ui_;
  opts.configure = [ui](kv::server::ServerOptions& o) { o.builtinUiDir = ui; };
  TestServer server(opts);
  auto r = server.get("/deck");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  // The path decides about the cache header even for the empty 404, so a client asks again once
  // the page exists.
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  // Only the fallback is gone; files that exist are served as before.
  EXPECT_EQ(server.get("/assets/app.css").status, 200);
}

TEST(UiMissing, BareServerAnswersHealthAtRoot) {
  TestServer server;  // no UI folder at all
  auto root = server.get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("content-type"), "application/json");
  // Without a UI folder the root gives the health answer in place of a page. Only the start is
  // compared, since the members after the version depend on the machine.
  EXPECT_EQ(root.body.rfind("{\"ok\":true,\"version\":\"0.2.8\",", 0), 0u) << root.body;
  EXPECT_FALSE(root.header("cache-control"));
  auto head = server.request("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-type"), "application/json");
  auto post = server.request("POST", "/");
  // Only reads are served at the root here. A POST gets an empty 404, while unknown API paths keep
  // their JSON body.
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "");
  auto page = server.get("/index.html");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "");
  auto api = server.get("/api/nothing");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, kNoApiBody);
}

// ---- the program ------------------------------------------------------------------------------

TEST(Program, TakenPortFailsWithExitCode1) {
  asio::io_context io;
  // Port 0 makes the system choose a free port, and the acceptor holds it until the test ends, so
  // the program is sure to find it taken.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("0.0.0.0"), 0});
  const uint16_t port = taken.local_endpoint().port();
  kvtest::TempDir data;
  kv::platform::Command cmd;
  cmd.program = KORVANE_PANEL_BIN;
  cmd.args = {"--headless"};
  // The port is given with a leading plus sign, which the program has to accept: the messages
  // checked below show the plain number. The data folder is a temporary one, so the start-up
  // record lands there.
  cmd.extra_env = {{"KORVANE_PORT", "+" + std::to_string(port)}, {"KORVANE_DATA_DIR", data.path().string()}};
  kv::platform::RunLimits limits;
  // Bounds the run in case the program does start and stays up.
  limits.timeout = 20s;
  limits.max_output_bytes = 4096;
  auto out = kv::platform::run_process(cmd, limits);
  ASSERT_TRUE(out.ok()) << out.error().full();
  // Checked before the exit status, so a program that kept running is told apart from one that
  // ended with the wrong code.
  ASSERT_FALSE(out->timed_out);
  ASSERT_TRUE(out->status);
  EXPECT_TRUE(out->status->exited);
  EXPECT_EQ(out->status->code, 1);
  const std::string p = std::to_string(port);
  EXPECT_NE(out->err.find("端口 " + p + " 已被占用或无法监听："), std::string::npos) << out->err;
  EXPECT_NE(out->err.find("眼镜依赖固定端口 " + p + "，请先退出占用该端口的程序（例如另一个 Korvane）后再打开。"),
            std::string::npos)
      << out->err;
  // Headless too, the failure leaves a start-up record, and the text names it.
  const std::string log = kvtest::read_text(data / "startup.log");
  EXPECT_NE(log.find(" stage=setup exe="), std::string::npos) << log;
  EXPECT_NE(log.find("端口 " + p + " 已被占用或无法监听："), std::string::npos) << log;
  // The heading has to be the very first thing on the error stream, so nothing else may be printed
  // before it.
  EXPECT_EQ(out->err.rfind("Korvane Panel 启动失败：\n\n", 0), 0u) << out->err;
  EXPECT_NE(out->err.find("诊断日志：" + (data / "startup.log").string()), std::string::npos) << out->err;
}

}  // namespace
