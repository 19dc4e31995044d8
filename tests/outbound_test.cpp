// Slow outside services against the whole program: every service address pointed at a
// loopback socket that accepts and never answers (a "black hole"), as a user on a bad
// network meets it. A stop ends whatever is in flight at once; nothing else (UI files,
// timers, other requests) waits behind held transfers, which hold no thread; identical
// reads in flight go out once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/clock.hpp"
#include "json/parse.hpp"
#include "platform/process.hpp"
#include "server/app_state.hpp"
#include "support/fake_http.hpp"
#include "support/feeds.hpp"
#include "support/json_access.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "timers/area.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvtest::BlackHole;
using kvtest::FakeHttpService;
using kvtest::FakeReply;

// A request written whole on a connection of its own and left waiting for its answer.
class HeldRequest {
 public:
  HeldRequest(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "")
      : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!body.empty())
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    asio::write(socket_, asio::buffer(text));
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// Custom screens on the layout, one per package id.
std::string screens_json(const std::vector<std::string>& ids) {
  std::string out = "[";
  int yaw = -40;  // clear of the free zone straight ahead
  for (const auto& id : ids) {
    if (out.size() > 1) out += ",";
    out += R"({"id":"s-)" + id + R"(","kind":"custom","yawDeg":)" + std::to_string(yaw) +
           R"(,"pitchDeg":0,"distanceM":2,"widthM":0.6,"heightM":0.4,"customId":")" + id + "\"}";
    yaw += 80;
  }
  return out + "]";
}

// A package with one http source, read every 60 seconds.
std::string http_package(const std::string& id, const std::string& url) {
  return R"({"format": "korvane.screen/1", "id": ")" + id +
         R"(", "name": "Live", "author": "me", "version": "1.0.0", "size": {"widthM": 0.5, "heightM": 0.3},
  "sources": {"feed": {"type": "http", "url": ")" +
         url + R"(", "intervalSecs": 60}}, "root": {"type": "text", "text": "{{feed.v}}"}})";
}

#ifdef KORVANE_PANEL_BIN

// The built program, headless, on a data folder and an ephemeral port, with the service
// addresses given.
struct Program {
  kv::platform::ChildProcess child;
  uint16_t port = 0;
};

std::optional<Program> start_program(const fs::path& data, const std::vector<std::pair<std::string, std::string>>& env) {
  kv::platform::Command cmd;
  cmd.program = KORVANE_PANEL_BIN;
  cmd.args = {"--headless"};
  cmd.extra_env = {{"KORVANE_PORT", "0"}, {"KORVANE_DATA_DIR", data.string()}};
  for (const auto& e : env) cmd.extra_env.push_back(e);
  cmd.stdout_mode = kv::platform::OutputMode::Discard;
  auto child = kv::platform::ChildProcess::spawn(cmd);
  EXPECT_TRUE(child.ok()) << child.error().full();
  if (!child) return std::nullopt;
  Program p{std::move(child).value(), 0};
  // The running line names the port; it comes once the program serves.
  std::string err;
  char buf[512];
  while (err.find("按 Ctrl+C 停止") == std::string::npos) {
    auto n = p.child.read_stderr(buf);
    if (!n || *n == 0) break;
    err.append(buf, *n);
  }
  const std::string marker = "http://127.0.0.1:";
  const size_t at = err.find(marker);
  EXPECT_NE(at, std::string::npos) << err;
  if (at == std::string::npos) return std::nullopt;
  p.port = static_cast<uint16_t>(std::stoul(err.substr(at + marker.size())));
  // Serving: the health answer comes.
  for (int i = 0; i < 200; ++i) {
    if (kvtest::http_request(p.port, "GET", "/api/health").status == 200) return p;
    std::this_thread::sleep_for(25ms);
  }
  ADD_FAILURE() << "the program does not answer";
  return std::nullopt;
}

// SIGTERM, then how long until the program had ended (at most `limit`, after which it is
// killed) and how.
struct Ended {
  std::chrono::milliseconds took{0};
  std::optional<kv::platform::ExitStatus> status;
};
Ended terminate(Program& p, std::chrono::milliseconds limit = 10s) {
  Ended e;
  const auto start = Clock::now();
  EXPECT_EQ(::kill(static_cast<pid_t>(p.child.pid()), SIGTERM), 0);
  while (!e.status && Clock::now() - start < limit) {
    auto st = p.child.try_wait();
    if (!st.ok()) break;
    e.status = *st;
    if (!e.status) std::this_thread::sleep_for(5ms);
  }
  e.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!e.status) {
    p.child.kill_group();
    (void)p.child.wait();
  }
  return e;
}

// Each outbound request of the program held by a black hole when the stop comes: the
// program ends within 2 s, cleanly, and lets go of its data folder at once.
TEST(OutboundStop, EndsWhateverIsInFlightWithinTwoSeconds) {
  struct Case {
    const char* name;
    bool updateCheck;  // the manifest address is the black hole (the check runs 5 s after start)
    bool customSource;  // a package "live" whose http source is the black hole
    // Makes the program send its requests; gives the requests of its own to keep open.
    std::function<std::vector<std::unique_ptr<HeldRequest>>(uint16_t port)> start;
    size_t held;  // connections the black hole must hold before the stop
  };
  const Case cases[] = {
      {"update check", true, false, [](uint16_t) { return std::vector<std::unique_ptr<HeldRequest>>(); }, 1},
      {"news refresh", false, false,
       [](uint16_t port) {
         std::vector<std::unique_ptr<HeldRequest>> held;
         held.push_back(std::make_unique<HeldRequest>(port, "POST", "/api/news/refresh"));
         return held;
       },
       1},
      {"placed news and weather screens", false, false,
       [](uint16_t port) {
         const kvtest::HttpResult placed = kvtest::http_request(port, "PUT", "/api/screens", screens_json({"weather", "news-ticker"}), {{"content-type", "application/json"}});
         EXPECT_EQ(placed.status, 200) << placed.body;
         return std::vector<std::unique_ptr<HeldRequest>>();
       },
       2},
      {"one GET /api/weather", false, false,
       [](uint16_t port) {
         std::vector<std::unique_ptr<HeldRequest>> held;
         held.push_back(std::make_unique<HeldRequest>(port, "GET", "/api/weather"));
         return held;
       },
       1},
      {"a custom screen's http source", false, true,
       [](uint16_t port) {
         const kvtest::HttpResult placed = kvtest::http_request(port, "PUT", "/api/screens", screens_json({"live"}), {{"content-type", "application/json"}});
         EXPECT_EQ(placed.status, 200) << placed.body;
         return std::vector<std::unique_ptr<HeldRequest>>();
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlackHole hole;
    FakeHttpService releases;  // no manifest published: the check ends at once
    kvtest::TempDir data;
    if (c.customSource) {
      fs::create_directories(data / "custom-screens");
      kvtest::write_text(data / "custom-screens" / "live.kvscreen", http_package("live", hole.base() + "/data"));
    }
    const std::vector<std::pair<std::string, std::string>> env = {
        {"KORVANE_WEATHER_URL", hole.base()},
        {"KORVANE_GEOCODING_URL", hole.base()},
        {"KORVANE_V2EX_URL", hole.base()},
        {"KORVANE_HN_URL", hole.base()},
        {"KORVANE_AIHOT_URL", hole.base()},
        {"KORVANE_QUOTES_URL", hole.base()},
        {"KORVANE_OTA_URL", (c.updateCheck ? hole.base() : releases.base()) + "/ota-manifest.json"},
    };
    auto program = start_program(data.path(), env);
    ASSERT_TRUE(program);
    auto requests = c.start(program->port);
    ASSERT_TRUE(hole.wait_for_connections(c.held, 20s)) << hole.connections() << " held";

    const Ended ended = terminate(*program);
    if (!ended.status) {
      ADD_FAILURE() << "still running 10 s after SIGTERM";
      continue;
    }
    EXPECT_LT(ended.took, 2s);
    EXPECT_TRUE(ended.status->success()) << "code " << ended.status->code << " signal " << ended.status->signal;

    // The folder is free: a second program on it starts right away.
    auto second = start_program(data.path(), env);
    ASSERT_TRUE(second) << "the second program did not start";
    const Ended second_ended = terminate(*second);
    ASSERT_TRUE(second_ended.status);
    EXPECT_TRUE(second_ended.status->success());
  }
}

#endif  // KORVANE_PANEL_BIN

// ---- nothing waits behind a slow service ------------------------------------------------------

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The best of a few GET / round trips.
std::chrono::milliseconds ui_file_latency(const kvtest::TestServer& server) {
  auto best = std::chrono::milliseconds::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto r = server.get("/");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>panel</html>");
    best = std::min(best, took);
  }
  return best;
}

TEST(SlowServices, HeldTransfersDelayNoFileNoTimerAndHoldNoThread) {
  BlackHole hole;
  kvtest::ScopedEnv geocoding{"KORVANE_GEOCODING_URL", hole.base()};
  kvtest::TempDir ui;
  kvtest::write_text(ui / "index.html", "<html>panel</html>");
  kvtest::TestServerOptions options;
  const fs::path ui_dir = ui.path();
  options.configure = [ui_dir](kv::server::ServerOptions& so) {
    so.network = true;
    so.builtinUiDir = ui_dir;
  };
  kvtest::TestServer server(options);
  // Held well past the timer below, whatever the default limit.
  kvtest::shorten_outbound_limit(server, 60s);
  kvtest::BackgroundLoop ticks(server, [](std::shared_ptr<kv::server::AppState> s, kv::server::TaskHandle& h) {
    kv::timers::spawn_timer_tick_loop(std::move(s), h);
  });
  kvtest::WsClient ui_session(server.port(), "/ws/ui");
  ASSERT_TRUE(ui_session.recv_type("dock.snapshot"));

  // One place search held, then 31 more (each its own address: none shares another's).
  std::vector<std::unique_ptr<HeldRequest>> held;
  held.push_back(std::make_unique<HeldRequest>(server.port(), "GET", "/api/weather/search?q=place0"));
  ASSERT_TRUE(hole.wait_for_connections(1));
  const size_t threads_with_one = thread_count();
  for (int i = 1; i < 32; ++i)
    held.push_back(std::make_unique<HeldRequest>(server.port(), "GET", "/api/weather/search?q=place" + std::to_string(i)));
  ASSERT_TRUE(hole.wait_for_connections(32)) << hole.connections();
  EXPECT_EQ(thread_count(), threads_with_one) << "a thread per transfer";

  EXPECT_LT(ui_file_latency(server), 100ms);

  // A quick timer of 10 s: its end is announced when it comes.
  const int64_t before = kv::now_ms();
  auto started = server.send_json("POST", "/api/countdown/action", R"({"action":"quick_start","durationSecs":10})");
  ASSERT_EQ(started.status, 200) << started.body;
  const int64_t after = kv::now_ms();
  std::optional<int64_t> toast_at;
  const auto give_up = Clock::now() + 20s;
  while (!toast_at && Clock::now() < give_up) {
    auto frame = ui_session.recv(500ms);
    if (!frame) continue;
    auto msg = kv::json::parse(*frame);
    ASSERT_TRUE(msg.ok());
    if (kvtest::str(*msg, "type") == "dock.toast" && kvtest::str(*msg, "text") == "倒计时结束：计时 10 秒")
      toast_at = kv::now_ms();
  }
  ASSERT_TRUE(toast_at) << "no end toast";
  EXPECT_GE(*toast_at, before + 10000);
  EXPECT_LT(*toast_at - (after + 10000), 500);

  // Still held, still one thread for all of them; files still served at once.
  EXPECT_EQ(hole.connections(), 32u);
  EXPECT_EQ(thread_count(), threads_with_one);
  EXPECT_LT(ui_file_latency(server), 100ms);
}

// ---- identical reads in flight ------------------------------------------------------------------

// Eight identical requests at once, each needing the same outside data: one connection
// to the service, and every request gets its answer from it.
TEST(SlowServices, IdenticalReadsInFlightShareOneRequest) {
  constexpr std::string_view kForecast =
      R"({"current":{"temperature_2m":18.26,"apparent_temperature":17,"relative_humidity_2m":70,"weather_code":3,"wind_speed_10m":9.9,"is_day":1},)"
      R"("hourly":{"time":["2024-06-01T13:00"],"temperature_2m":[18.2],"precipitation_probability":[20]},)"
      R"("daily":{"time":["2024-06-01"],"temperature_2m_max":[22],"temperature_2m_min":[15],"weather_code":[3],)"
      R"("sunrise":["2024-06-01T04:51"],"sunset":["2024-06-01T18:59"]}})";
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, FakeReply>> replies;  // target at the service -> reply
    size_t connections;                                       // to the service, for all eight
    std::string expect;                                       // a text every answer holds
  };
  const std::chrono::milliseconds hold = 800ms;  // each reply comes this late: the eight overlap
  auto later = [&](FakeReply r) { return kvtest::delayed(std::move(r), hold); };
  // One line of the quote service: 35 fields, the name at 1, the price at 3, the previous
  // close at 4, the change at 31 and the percent at 32.
  std::string quote = "v_usAAPL=\"0~Apple~0~190.5~1690.50";
  for (int i = 5; i < 31; ++i) quote += "~0";
  quote += "~9.50~0.56~0~0\";\n";
  const Case cases[] = {
      {"weather", "GET", "/api/weather",
       {{"/v1/forecast?latitude=31.22222&longitude=121.45806"
         "&current=temperature_2m,apparent_temperature,relative_humidity_2m,weather_code,wind_speed_10m,is_day"
         "&hourly=temperature_2m,precipitation_probability"
         "&daily=temperature_2m_max,temperature_2m_min,weather_code,sunrise,sunset"
         "&forecast_hours=12&forecast_days=3&timezone=auto",
         later({200, "application/json", std::string(kForecast)})}},
       1, "\"stale\":false"},
      {"place search", "GET", "/api/weather/search?q=%E5%8C%97%E4%BA%AC",
       {{"/v1/search?name=%E5%8C%97%E4%BA%AC&count=8&language=zh",
         later({200, "application/json", R"({"generationtime_ms":1})"})}},
       1, R"({"results":[]})"},
      {"stocks", "GET", "/api/stocks",
       {{"/q=sh000001,hkHSI,usAAPL,usNVDA", later({200, "text/html; charset=GBK", quote})}}, 1, "\"stale\":false"},
      {"news", "GET", "/api/news",
       {{"/api/v1/hot-topics", later({500, "application/json", "{}"})},
        {"/api/v1/search?tags=front_page&hitsPerPage=15",
         later({200, "application/json", R"({"hits":[{"objectID":"9","title":"one"}]})"})},
        {"/api/topics/hot.json", later({200, "application/json", R"([{"id":1,"title":"two"}])"})}},
       3, "\"stale\":false"},
      {"custom source", "POST", "/api/custom-screens/live/preview",
       {{"/data", later({200, "application/json", R"({"v":7})"})}}, 1, "\"feed\":{\"v\":7}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpService svc;
    for (const auto& [target, reply] : c.replies) svc.set(target, reply);
    kvtest::ScopedEnv weather{"KORVANE_WEATHER_URL", svc.base()};
    kvtest::ScopedEnv geocoding{"KORVANE_GEOCODING_URL", svc.base() + "/"};
    kvtest::ScopedEnv quotes{"KORVANE_QUOTES_URL", svc.base()};
    kvtest::ScopedEnv v2ex{"KORVANE_V2EX_URL", svc.base()};
    kvtest::ScopedEnv hn{"KORVANE_HN_URL", svc.base()};
    kvtest::ScopedEnv aihot{"KORVANE_AIHOT_URL", svc.base()};
    kvtest::TestServerOptions options = kvtest::online_server();
    options.files = {{"custom-screens/live.kvscreen", http_package("live", svc.base() + "/data")}};
    kvtest::TestServer server(options);

    std::vector<std::future<kvtest::HttpResult>> answers;
    for (int i = 0; i < 8; ++i)
      answers.push_back(std::async(std::launch::async, [&] { return server.request(c.method, c.target); }));
    std::vector<kvtest::HttpResult> got;
    for (auto& a : answers) got.push_back(a.get());
    EXPECT_EQ(svc.connections(), c.connections);
    for (const auto& r : got) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_NE(r.body.find(c.expect), std::string::npos) << r.body;
    }
  }
}

}  // namespace
