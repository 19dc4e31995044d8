// The outbound HTTP client against a small loopback server: redirects, limits, headers;
// its transfers on the engine: side by side, ended by their time limit or by the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/curl_api.hpp"
#include "server/curl_multi.hpp"
#include "server/http_client.hpp"
#include "support/await.hpp"
#include "support/fake_http.hpp"

using namespace kv::server;
namespace asio = boost::asio;

namespace {

// Answers /hop/N with a redirect to /hop/N+1 (up to /hop/9), /away with a redirect to a
// refused address, /ua with the User-Agent it saw, anything else with "done".
class FakeServer {
 public:
  FakeServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  void loop() {
    while (!stop_) {
      asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stop_) continue;
      asio::streambuf buf;
      asio::read_until(sock, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string req(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      std::string resp;
      if (path.rfind("/hop/", 0) == 0) {
        int n = std::stoi(path.substr(5));
        resp = "HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(n + 1) + "\r\nContent-Length: 0\r\n\r\n";
      } else if (path == "/away") {
        resp = "HTTP/1.1 302 Found\r\nLocation: http://example.invalid/x\r\nContent-Length: 0\r\n\r\n";
      } else if (path == "/ua") {
        auto p = req.find("User-Agent: ");
        std::string ua = p == std::string::npos ? "" : req.substr(p + 12, req.find("\r\n", p) - p - 12);
        resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ua.size()) + "\r\n\r\n" + ua;
      } else {
        resp = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";
      }
      asio::write(sock, asio::buffer(resp), ec);
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::shared_ptr<HttpClient> client(unsigned max_addresses) {
  HttpClientOptions o;
  o.total_timeout = std::chrono::seconds(5);
  o.user_agent = "Korvane/0.2.8";
  o.max_addresses = max_addresses;
  o.allow_redirect = [](const std::string& url) { return url.rfind("http://127.0.0.1:", 0) == 0; };
  return HttpClient::create(o).value();
}

}  // namespace

TEST(HttpClient, FollowsAtMostFourRedirects) {
  FakeServer srv;
  auto c = client(5);
  HttpFetchRequest r;
  r.url = srv.base() + "/hop/1";
  auto resp = kvtest::run_await(c->fetch(r));
  ASSERT_TRUE(resp.ok()) << resp.error().full();
  // /hop/1 -> 2 -> 3 -> 4 -> 5: five addresses visited, the fifth redirect is the answer.
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->final_url, srv.base() + "/hop/5");
}

TEST(HttpClient, RefusedRedirectTargetEndsWithTheRedirect) {
  FakeServer srv;
  auto c = client(5);
  HttpFetchRequest r;
  r.url = srv.base() + "/away";
  auto resp = kvtest::run_await(c->fetch(r));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->final_url, srv.base() + "/away");
}

// What a redirect answer's Location makes of a request: followed, handed back as the
// answer, or a redirect error.
TEST(HttpClient, LocationsThatCannotBeFollowedAreRedirectErrors) {
  kvtest::FakeHttpService svc;
  svc.set("/land", {200, "application/json", "\"landed\""});
  const std::string port = std::to_string(svc.port());
  struct Case {
    std::string location;  // empty: no Location header at all
    std::string expected;  // "body:<body>", "status:<status>" or "redirect error"
  } cases[] = {
      {"/land", "body:\"landed\""},
      {"http://127.0.0.1:" + port + "/land", "body:\"landed\""},
      // Not readable as an address: the client cannot follow, the request fails.
      {"http://[zz/", "redirect error"},
      {"http://exa mple.com/", "redirect error"},
      {"http://127.0.0.1:99999/land", "redirect error"},
      {"https://", "redirect error"},
      {"http:", "redirect error"},
      {"http://a\x01b/", "redirect error"},
      // Addresses in other schemes are refused by the policy: the redirect is the answer.
      {"javascript:alert(1)", "status:302"},
      {"mailto:someone@example.com", "status:302"},
      {"ftp://127.0.0.1:" + port + "/land", "status:302"},
      // A 3xx answer without a Location is no redirect at all.
      {"", "status:302"},
  };
  auto c = client(5);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.location);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cs.location.empty()) headers.emplace_back("Location", cs.location);
    svc.set("/go", {302, "text/plain", "moved", headers});
    HttpFetchRequest r;
    r.url = svc.base() + "/go";
    auto resp = kvtest::run_await(c->fetch(r));
    if (cs.expected == "redirect error") {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().kind, kv::ErrorKind::Redirect);
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().full();
    if (cs.expected.rfind("body:", 0) == 0) {
      EXPECT_EQ(resp->body, cs.expected.substr(5));
    } else {
      EXPECT_EQ("status:" + std::to_string(resp->status), cs.expected);
      EXPECT_EQ(resp->final_url, svc.base() + "/go");
    }
  }
}

TEST(HttpClient, ABadLocationPastTheRedirectLimitIsTheAnswer) {
  kvtest::FakeHttpService svc;
  for (int i = 1; i <= 4; ++i)
    svc.set("/hop/" + std::to_string(i), {302, "text/plain", "", {{"Location", "/hop/" + std::to_string(i + 1)}}});
  svc.set("/hop/5", {302, "text/plain", "", {{"Location", "http://[zz/"}}});
  auto c = client(5);
  HttpFetchRequest r;
  r.url = svc.base() + "/hop/1";
  auto resp = kvtest::run_await(c->fetch(r));
  ASSERT_TRUE(resp.ok()) << resp.error().full();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->final_url, svc.base() + "/hop/5");

  // One hop earlier the same Location is one the client would follow, and fails.
  svc.set("/hop/4", {302, "text/plain", "", {{"Location", "http://[zz/"}}});
  auto failed = kvtest::run_await(c->fetch(r));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, kv::ErrorKind::Redirect);
}

TEST(HttpClient, WithoutAPolicyAnotherSchemeCannotBeFollowed) {
  kvtest::FakeHttpService svc;
  svc.set("/go", {301, "text/plain", "", {{"Location", "ftp://127.0.0.1:" + std::to_string(svc.port()) + "/x"}}});
  HttpClientOptions o;
  o.total_timeout = std::chrono::seconds(5);
  auto c = HttpClient::create(o).value();
  HttpFetchRequest r;
  r.url = svc.base() + "/go";
  auto resp = kvtest::run_await(c->fetch(r));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().kind, kv::ErrorKind::Redirect);
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST(HttpClient, UserAgentAndBodyLimit) {
  FakeServer srv;
  auto c = client(5);
  HttpFetchRequest r;
  r.url = srv.base() + "/ua";
  auto resp = kvtest::run_await(c->fetch(r));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->body, "Korvane/0.2.8");
  r.url = srv.base() + "/plain";
  r.max_body_bytes = 2;
  EXPECT_FALSE(kvtest::run_await(c->fetch(r)).ok());
}

// ---- redirects between hosts ----------------------------------------------------------------

namespace {

// A client whose names "public.test" and "sneaky.test" lead to loopback, the way a public
// name could; every redirect target passes its address rule.
std::shared_ptr<HttpClient> naming_client(uint16_t public_port, uint16_t other_port) {
  HttpClientOptions o;
  o.total_timeout = std::chrono::seconds(5);
  o.user_agent = "Korvane/0.2.8";
  o.allow_redirect = [](const std::string&) { return true; };
  for (uint16_t p : {public_port, other_port}) {
    o.resolve_overrides.push_back("public.test:" + std::to_string(p) + ":127.0.0.1");
    o.resolve_overrides.push_back("sneaky.test:" + std::to_string(p) + ":127.0.0.1");
  }
  return HttpClient::create(o).value();
}

}  // namespace

TEST(HttpClient, NoRedirectFromAnotherHostToThisMachine) {
  kvtest::FakeHttpService pub, local;
  local.set("/inside", {200, "application/json", "\"inside\""});
  const std::string local_port = std::to_string(local.port());
  pub.set("/to-literal", {302, "text/plain", "", {{"Location", "http://127.0.0.1:" + local_port + "/inside"}}});
  pub.set("/to-name", {302, "text/plain", "", {{"Location", "http://localhost:" + local_port + "/inside"}}});
  pub.set("/to-mapped", {302, "text/plain", "", {{"Location", "http://[::ffff:127.0.0.1]:" + local_port + "/inside"}}});
  // A name that is not loopback by its text but leads there.
  pub.set("/to-sneaky", {302, "text/plain", "", {{"Location", "http://sneaky.test:" + local_port + "/inside"}}});
  auto c = naming_client(pub.port(), local.port());
  const std::string base = "http://public.test:" + std::to_string(pub.port());

  for (const char* path : {"/to-literal", "/to-name", "/to-mapped", "/to-sneaky"}) {
    SCOPED_TRACE(path);
    HttpFetchRequest r;
    r.url = base + path;
    auto resp = kvtest::run_await(c->fetch(r));
    ASSERT_TRUE(resp.ok()) << resp.error().full();
    EXPECT_EQ(resp->status, 302);
    EXPECT_EQ(resp->final_url, base + path);
  }
  EXPECT_TRUE(local.requests().empty());

  // Loopback to loopback (a source the user named) is followed.
  local.set("/hop", {302, "text/plain", "", {{"Location", "http://localhost:" + local_port + "/inside"}}});
  HttpFetchRequest r;
  r.url = local.base() + "/hop";
  auto resp = kvtest::run_await(c->fetch(r));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->body, "\"inside\"");
  EXPECT_EQ(local.requests().size(), 2u);
}

TEST(HttpClient, SecretHeadersStayWithTheFirstOrigin) {
  kvtest::FakeHttpService a, b;
  a.set("/start", {302, "text/plain", "", {{"Location", b.base() + "/next"}}});
  b.set("/next", {302, "text/plain", "", {{"Location", a.base() + "/back"}}});
  a.set("/back", {200, "application/json", "1"});
  auto c = client(5);
  HttpFetchRequest r;
  r.url = a.base() + "/start";
  r.headers = {{"authorization", "Bearer x"}, {"X-Api-Key", "k"}, {"X-Plain", "p"}};
  r.secret_headers = {"x-api-key"};
  auto resp = kvtest::run_await(c->fetch(r));
  ASSERT_TRUE(resp.ok()) << resp.error().full();
  EXPECT_EQ(resp->body, "1");
  auto at_a = a.requests();
  auto at_b = b.requests();
  ASSERT_EQ(at_a.size(), 2u);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].header("authorization"), "");
  EXPECT_EQ(at_b[0].header("x-api-key"), "");
  EXPECT_EQ(at_b[0].header("x-plain"), "p");
  // Back at the first origin the secret headers go again.
  EXPECT_EQ(at_a[1].header("authorization"), "Bearer x");
  EXPECT_EQ(at_a[1].header("x-api-key"), "k");
}

// libcurl is opened at run time: one table for the process, which the client's requests
// go through.
TEST(HttpLibrary, LoadsOnceAndCarriesTheClient) {
  FakeServer srv;
  auto c = client(5);
  HttpFetchRequest r;
  r.url = srv.base() + "/ua";
  auto resp = kvtest::run_await(c->fetch(r));
  ASSERT_TRUE(resp.ok()) << resp.error().full();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "Korvane/0.2.8");

  auto first = kv::platform::curl_api();
  auto second = kv::platform::curl_api();
  ASSERT_TRUE(first.ok()) << first.error().full();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  EXPECT_NE(text.str().find(kv::platform::kCurlLibrary), std::string::npos) << "libcurl is not mapped";
}

// A library that cannot be opened, or one without curl's functions, is an error that names
// it and the reason, never a crash.
TEST(HttpLibrary, UnusableLibraryIsAnErrorWithItsReason) {
  struct Case {
    const char* library;
    const char* reason;
  };
  for (const Case& c : {Case{"libkorvane-no-such-curl.so.4", "cannot open shared object file"},
                        Case{"libm.so.6", "it has no curl_global_init"}}) {
    auto loaded = kv::platform::load_curl_api(c.library);
    ASSERT_FALSE(loaded.ok()) << c.library;
    const std::string text = loaded.error().full();
    EXPECT_EQ(text.rfind(std::string(c.library) + " could not be loaded: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

// ---- transfers on the engine ---------------------------------------------------------------

namespace {

// Fetches started at once on a context of their own, whose results come as futures.
struct Fetches {
  asio::io_context io;
  std::vector<std::future<std::optional<kv::Result<HttpFetchResponse>>>> results;
  std::thread thread;

  void start(const std::shared_ptr<HttpClient>& c, const std::string& url) {
    HttpFetchRequest r;
    r.url = url;
    results.push_back(asio::co_spawn(io, kvtest::awaited(c->fetch(r)), asio::use_future));
  }
  void run() {
    thread = std::thread([this] { io.run(); });
  }
  ~Fetches() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// Many transfers at once share the engine's one thread and run side by side: 64 requests
// that are each answered 400 ms late all end well within two such waits.
TEST(HttpTransfers, ManyAtOnceRunSideBySide) {
  kvtest::FakeHttpService svc;
  svc.set("/slow", {200, "application/json", "\"late\"", {}, std::chrono::milliseconds(400)});
  auto c = client(5);
  Fetches f;
  for (int i = 0; i < 64; ++i) f.start(c, svc.base() + "/slow");
  const auto start = std::chrono::steady_clock::now();
  f.run();
  for (auto& r : f.results) {
    auto got = r.get();
    ASSERT_TRUE(got && got->ok()) << (got ? got->error().full() : "");
    EXPECT_EQ((*got)->body, "\"late\"");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(svc.connections(), 64u);
  EXPECT_EQ(c->engine()->in_flight(), 0u);
}

// The time limit of a request still ends a transfer that the service never answers.
TEST(HttpTransfers, TheTimeLimitEndsAnUnansweredRequest) {
  kvtest::BlackHole hole;
  HttpClientOptions o;
  o.total_timeout = std::chrono::milliseconds(300);
  auto c = HttpClient::create(o).value();
  const auto start = std::chrono::steady_clock::now();
  HttpFetchRequest r;
  r.url = hole.base() + "/never";
  auto resp = kvtest::run_await(c->fetch(r));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().kind, kv::ErrorKind::TimedOut);
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// The engine's shutdown (the program's stop) ends every held transfer at once, as
// cancelled, and every later one before it connects.
TEST(HttpTransfers, ShutdownEndsHeldTransfersAtOnce) {
  kvtest::BlackHole hole;
  HttpClientOptions o;
  o.total_timeout = std::chrono::seconds(60);
  auto c = HttpClient::create(o).value();
  Fetches f;
  for (int i = 0; i < 16; ++i) f.start(c, hole.base() + "/held/" + std::to_string(i));
  f.run();
  ASSERT_TRUE(hole.wait_for_connections(16));
  EXPECT_EQ(c->engine()->in_flight(), 16u);

  const auto stop = std::chrono::steady_clock::now();
  c->engine()->shutdown();
  for (auto& r : f.results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    auto got = r.get();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().kind, kv::ErrorKind::Cancelled);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(1000));
  EXPECT_EQ(c->engine()->in_flight(), 0u);

  HttpFetchRequest late;
  late.url = hole.base() + "/late";
  auto refused = kvtest::run_await(c->fetch(late));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, kv::ErrorKind::Cancelled);
  EXPECT_EQ(hole.connections(), 16u);
}
