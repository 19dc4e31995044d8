// The relay end to end against a small fake relay on loopback: the room handshake, the
// presence of the glasses, forwarding only while they are present, keep-alive pings, the
// reconnection schedule, the stop after a 403, and the room claim with its answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "dock/snapshot.hpp"
#include "link/area.hpp"
#include "link/relay.hpp"
#include "support/fake_relay.hpp"
#include "support/json_access.hpp"
#include "support/messages.hpp"
#include "support/test_server.hpp"

namespace {

using kvtest::expect_toast;
using namespace std::chrono_literals;
using kvtest::FakeRelay;
using kvtest::TestServer;

using kvtest::at;
using kvtest::parse;
using kvtest::str;

// Installs short relay timings for one test and hands back a value-initialised timing at its end.
// The setting is not tied to a server, so each test that needs it declares this object first:
// locals are destroyed in reverse order, and the server and the fake relay are gone before the
// timings change back.
struct Fast {
  Fast(std::chrono::milliseconds first = 50ms, std::chrono::milliseconds max = 400ms,
       std::chrono::milliseconds keepAlive = 300ms) {
    // The first two values are the first reconnection wait and its cap, the third is the
    // keep-alive interval. At 300 ms a ping falls well inside the 3 s that the tests wait for one.
    kv::relay::set_relay_timing({first, max, keepAlive, 3000ms});
  }
  ~Fast() { kv::relay::set_relay_timing({}); }
};

// Builds a new snapshot on each call, so the result is one moment's reading. A value that another
// thread is about to change has to be polled through eventually().
kv::server::ConnectionInfo connection(TestServer& s) { return kv::dock::lock_and_build_snapshot(*s.state()).connection; }

// Polls every 10 ms until the condition holds or the time is up. The condition can run many times,
// so it should only read.
template <class P>
bool eventually(P pred, std::chrono::milliseconds t = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: a thread that slept past it still sees a condition that came
  // true meanwhile.
  return pred();
}

TEST(RelaySession, HandshakePresenceAndForwarding) {
  Fast fast;
  FakeRelay relay;
  TestServer server;
  // The slash here and the space in "room 1" are chosen to need escaping: they must come out as
  // %2F in the query and %20 in the path.
  const std::string roomToken = "tok/1";
  const std::string deviceToken(64, 'd');
  (void)server.state()->change<std::monostate>({}, [&](kv::PersistentState& d) -> kv::server::Done {
    // The device is stored before the client starts, under the same pair id as the room. The later
    // hellos are judged against this device token, which is a different value from the room token.
    d.devices.push_back({"room 1", deviceToken, "G", kv::RelayBinding{relay.base(), "room 1", roomToken}});
    return std::monostate{};
  });
  // The extra slash after the base must not show up in the request: the target below still begins
  // with a single "/ws".
  kv::relay::start_relay_client(server.state(), {relay.base() + "/", "room 1", roomToken});
  ASSERT_TRUE(relay.wait_connected(3000ms));

  // The handshake: the room path with the credentials in its query, and only the headers
  // the protocol asks for.
  auto hs = relay.handshakes().at(0);
  EXPECT_EQ(hs.target, "/ws/room/room%201?role=desktop&token=tok%2F1");
  std::set<std::string> names;
  for (const auto& [k, v] : hs.headers) names.insert(k);
  // The sets must be equal, so an additional header fails the test just as a missing one does.
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version"}));
  for (const auto& [k, v] : hs.headers) {
    if (k == "host") {
      EXPECT_EQ(v, "127.0.0.1:" + std::to_string(relay.port()));
    }
  }

  // The relay can see the connection before the client has recorded it, hence the polling.
  EXPECT_TRUE(eventually([&] { return connection(server).relayConnected; }));
  EXPECT_EQ(connection(server).glassesOnline, 0u);

  // Nothing reaches the room while the glasses are away.
  EXPECT_EQ(server.send_json("POST", "/api/todos", R"({"title":"a"})").status, 200);
  EXPECT_TRUE(relay.quiet_for(300ms));

  relay.send_text(R"({"type":"relay.peer","role":"glasses","online":true})");
  // Reads the next text whatever its type, which also checks the order: the acknowledgement comes
  // first, then the snapshot.
  auto ack = relay.recv_text(3000ms);
  ASSERT_TRUE(ack);
  auto a = parse(*ack);
  EXPECT_EQ(str(a, "type"), "hello.ack");
  EXPECT_TRUE(at(a, "ok").as_bool());
  // Paired although no device token was sent: being in the room is enough until a hello brings a
  // wrong token.
  EXPECT_TRUE(at(a, "paired").as_bool());
  EXPECT_EQ(str(a, "serverName"), "Korvane Test");
  auto snap = relay.recv_text(3000ms);
  ASSERT_TRUE(snap);
  EXPECT_EQ(str(parse(*snap), "type"), "dock.snapshot");
  // Both messages carry the same revision, so the acknowledgement describes the very state that
  // the snapshot delivers.
  EXPECT_EQ(at(at(parse(*snap), "payload"), "revision").as_uint(), at(a, "revision").as_uint());
  EXPECT_TRUE(eventually([&] { return connection(server).glassesOnline == 1; }));
  // A repeated online notice changes nothing, so neither a second acknowledgement nor a second
  // snapshot may follow.
  relay.send_text(R"({"type":"relay.peer","role":"glasses","online":true})");
  EXPECT_TRUE(relay.quiet_for(300ms));

  // Present: every broadcast is forwarded.
  EXPECT_EQ(server.send_json("POST", "/api/todos", R"({"title":"b"})").status, 200);
  auto fwd = relay.recv_type("dock.snapshot", 3000ms);
  ASSERT_TRUE(fwd);
  const kv::json::Value forwarded = parse(*fwd);
  EXPECT_EQ(str(at(at(forwarded, "payload"), "todos").as_array().back(), "title"), "b");

  relay.send_text(R"({"type":"relay.peer","role":"glasses","online":false})");
  // The client handles the notice on its own time. Without this wait the next to-do could still be
  // forwarded under the old presence.
  EXPECT_TRUE(eventually([&] { return connection(server).glassesOnline == 0; }));
  EXPECT_EQ(server.send_json("POST", "/api/todos", R"({"title":"c"})").status, 200);
  // Neither another role nor a notice without its "online" member makes the glasses present. The
  // single quiet check below covers both of these and the to-do "c".
  relay.send_text(R"({"type":"relay.peer","role":"desktop","online":true})");
  relay.send_text(R"({"type":"relay.peer","role":"glasses"})");
  EXPECT_TRUE(relay.quiet_for(300ms));

  // A hello with another device's token is not let in.
  relay.send_text(R"({"type":"hello","client":"glasses-aiui","version":"1","deviceToken":"nope"})");
  ack = relay.recv_text(3000ms);
  ASSERT_TRUE(ack);
  EXPECT_FALSE(at(parse(*ack), "paired").as_bool());
  EXPECT_TRUE(relay.quiet_for(200ms));
  EXPECT_EQ(connection(server).glassesOnline, 0u);

  // Any readable client message counts the glasses as present.
  relay.send_text(R"({"type":"ping","ts":42})");
  auto pong = relay.recv_type("pong", 3000ms);
  ASSERT_TRUE(pong);
  EXPECT_EQ(at(parse(*pong), "ts").as_uint(), 42u);
  // Presence and pairing are separate: the last hello was refused, yet the ping alone brings the
  // count from 0 to 1.
  EXPECT_TRUE(eventually([&] { return connection(server).glassesOnline == 1; }));

  relay.send_text(R"({"type":"hello","client":"glasses-aiui","version":"1","deviceToken":")" + deviceToken + R"("})");
  ack = relay.recv_type("hello.ack", 3000ms);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(at(parse(*ack), "paired").as_bool());
  ASSERT_TRUE(relay.recv_type("dock.snapshot", 3000ms));
  relay.send_text(R"({"type":"hello","client":"glasses-aiui","version":"1"})");
  ack = relay.recv_type("hello.ack", 3000ms);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(at(parse(*ack), "paired").as_bool());

  // No pairing through the room, and the same "无法识别消息" as locally. A repeated member
  // keeps its last value here.
  relay.send_text(R"({"type":"pair.request","deviceName":"x"})");
  expect_toast(relay.recv_type("dock.toast", 3000ms), "error", "不支持的操作");
  // Three ways to be unreadable: not JSON at all, JSON that is not an object, and an object of an
  // unknown type.
  for (const char* bad : {"hello", "[]", R"({"type":"nope"})"}) {
    relay.send_text(bad);
    expect_toast(relay.recv_type("dock.toast", 3000ms), "error", "无法识别消息");
  }
  relay.send_text(R"({"type":"ping","ts":1,"ts":2})");
  pong = relay.recv_type("pong", 3000ms);
  ASSERT_TRUE(pong);
  EXPECT_EQ(at(parse(*pong), "ts").as_uint(), 2u);
  relay.send_text(R"({"type":"todo.toggle","id":"none"})");
  // The complaint is about the to-do and not about pairing, which shows that the command got past
  // the pairing check.
  expect_toast(relay.recv_type("dock.toast", 3000ms), "error", "待办不存在");

  // Keep-alive pings, and the relay's Ping is answered with its payload.
  EXPECT_TRUE(relay.wait_pings(1, 3000ms));
  relay.send_ping("abc");
  EXPECT_TRUE(relay.wait_pong("abc", 3000ms));

  // The relay closes the room: the sets empty and the client comes back.
  relay.close_room();
  EXPECT_TRUE(eventually([&] {
    auto c = connection(server);
    return c.glassesOnline == 0;
  }));
  // The 2 counts connections since the start: the first one and the one made after the room was
  // closed.
  EXPECT_TRUE(relay.wait_connected(3000ms, 2));
  EXPECT_TRUE(eventually([&] { return connection(server).relayConnected; }));
}

// A hello with a token that is not the room device's is refused, and the refusal holds:
// until the right token (or none) comes, the session refuses what an unpaired local
// session refuses and forwards no snapshot.
TEST(RelaySession, AHelloWithAnotherTokenHoldsUntilTheRightOne) {
  Fast fast;
  FakeRelay relay;
  TestServer server;
  const std::string roomToken = "room-token";
  const std::string deviceToken(64, 'e');
  (void)server.state()->change<std::monostate>({}, [&](kv::PersistentState& d) -> kv::server::Done {
    d.devices.push_back({"room 2", deviceToken, "G", kv::RelayBinding{relay.base(), "room 2", roomToken}});
    return std::monostate{};
  });
  auto created = server.send_json("POST", "/api/todos", R"({"title":"t"})");
  ASSERT_EQ(created.status, 200);
  const std::string id = str(parse(created.body), "id");
  // Works on the list from the HTTP answer and on the one inside a snapshot alike. A missing to-do
  // is reported as a failure, so that the returned false is not mistaken for "not done".
  auto done_in = [&](const kv::json::Value& todos) {
    for (const auto& t : todos.as_array())
      if (str(t, "id") == id) return at(t, "done").as_bool();
    ADD_FAILURE() << "no to-do " << id;
    return false;
  };
  auto todo_done = [&] { return done_in(parse(server.get("/api/todos").body)); };
  // The same message is sent three times and flips the flag only when accepted: refused it stays
  // false, then it becomes true, then false again.
  const std::string toggle = R"({"type":"todo.toggle","id":")" + id + R"("})";

  kv::relay::start_relay_client(server.state(), {relay.base(), "room 2", roomToken});
  ASSERT_TRUE(relay.wait_connected(3000ms));
  // The glasses come online: the room is trusted and they get the snapshot.
  relay.send_text(R"({"type":"relay.peer","role":"glasses","online":true})");
  // Both messages must be taken here, because the reads after the stale hello expect the very next
  // text to be its answer.
  ASSERT_TRUE(relay.recv_type("hello.ack", 3000ms));
  ASSERT_TRUE(relay.recv_type("dock.snapshot", 3000ms));

  relay.send_text(R"({"type":"hello","client":"glasses-aiui","version":"1","deviceToken":"stale"})");
  auto ack = relay.recv_text(3000ms);
  ASSERT_TRUE(ack);
  EXPECT_EQ(str(parse(*ack), "type"), "hello.ack");
  EXPECT_FALSE(at(parse(*ack), "paired").as_bool());
  EXPECT_TRUE(relay.quiet_for(200ms));
  // Taken after the refused hello and before the refused commands, so that the whole list can be
  // compared afterwards. This catches a to-do "x" created in spite of the refusal as well as a
  // changed flag.
  const std::string todos_before = server.get("/api/todos").body;

  // Refused as locally, and nothing changes.
  relay.send_text(toggle);
  auto refusal = relay.recv_text(3000ms);
  ASSERT_TRUE(refusal);
  expect_toast(refusal, "warn", "请先完成配对");
  relay.send_text(R"({"type":"todo.create","title":"x"})");
  expect_toast(relay.recv_text(3000ms), "warn", "请先完成配对");
  EXPECT_TRUE(relay.quiet_for(200ms));
  EXPECT_FALSE(todo_done());
  EXPECT_EQ(server.get("/api/todos").body, todos_before);
  // What needs no pairing is still answered; changes made elsewhere are not forwarded.
  relay.send_text(R"({"type":"ping","ts":5})");
  auto pong = relay.recv_text(3000ms);
  ASSERT_TRUE(pong);
  EXPECT_EQ(str(parse(*pong), "type"), "pong");
  EXPECT_EQ(server.send_json("POST", "/api/todos", R"({"title":"elsewhere"})").status, 200);
  EXPECT_TRUE(relay.quiet_for(300ms));

  // The room device's token lets the glasses in again.
  relay.send_text(R"({"type":"hello","client":"glasses-aiui","version":"1","deviceToken":")" + deviceToken + R"("})");
  // Read without regard to type: had the "elsewhere" change been held back and sent on
  // readmission, it would turn up here before the acknowledgement.
  ack = relay.recv_text(3000ms);
  ASSERT_TRUE(ack);
  EXPECT_EQ(str(parse(*ack), "type"), "hello.ack");
  EXPECT_TRUE(at(parse(*ack), "paired").as_bool());
  ASSERT_TRUE(relay.recv_type("dock.snapshot", 3000ms));
  relay.send_text(toggle);
  auto after = relay.recv_type("dock.snapshot", 3000ms);
  ASSERT_TRUE(after);
  // The accepted change must show in what the glasses receive as well as in what the server
  // answers over HTTP.
  EXPECT_TRUE(done_in(at(at(parse(*after), "payload"), "todos")));
  EXPECT_TRUE(todo_done());

  // Refused again, then a hello without a token: the room's trust, as before.
  relay.send_text(R"({"type":"hello","client":"glasses-aiui","version":"1","deviceToken":"stale"})");
  ack = relay.recv_type("hello.ack", 3000ms);
  ASSERT_TRUE(ack);
  EXPECT_FALSE(at(parse(*ack), "paired").as_bool());
  relay.send_text(R"({"type":"hello","client":"glasses-aiui","version":"1"})");
  ack = relay.recv_type("hello.ack", 3000ms);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(at(parse(*ack), "paired").as_bool());
  ASSERT_TRUE(relay.recv_type("dock.snapshot", 3000ms));
  relay.send_text(toggle);
  ASSERT_TRUE(relay.recv_type("dock.snapshot", 3000ms));
  // The second accepted toggle turns the flag back from true to false.
  EXPECT_FALSE(todo_done());
}

// Each upgrade is refused with 404, which unlike 403 is retried, so the gaps between handshakes
// show the waits themselves.
TEST(RelayClient, ReconnectsOnTheDoublingSchedule) {
  Fast fast(100ms, 400ms);
  FakeRelay relay;
  relay.set_upgrade_status(404);
  TestServer server;
  testing::internal::CaptureStderr();
  kv::relay::start_relay_client(server.state(), {relay.base(), "room-x", "secret-token"});
  // Six handshakes give five gaps. The waits add up to 100 + 200 + 3 × 400 = 1500 ms, far below
  // the limit of 10 s.
  const bool seen = relay.wait_handshakes(6, 10000ms);
  // The capture ends before the assertion, because a failing ASSERT returns at once and would
  // leave stderr captured for the tests that follow.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seen);
  auto hs = relay.handshakes();
  const long expected[] = {100, 200, 400, 400, 400};
  for (size_t i = 0; i < 5; ++i) {
    const long gap = std::chrono::duration_cast<std::chrono::milliseconds>(hs[i + 1].at - hs[i].at).count();
    // The lower bound allows 5 ms of measuring error. The upper one stays just under double: the
    // first gap must lie in 95 to 189 ms, so a schedule starting at 200 fails, and the fourth in
    // 395 to 789 ms, so an uncapped wait of 800 fails too.
    EXPECT_GE(gap, expected[i] - 5) << "wait " << i;
    EXPECT_LT(gap, expected[i] * 2 - 10) << "wait " << i;
  }
  EXPECT_NE(err.find("Korvane Relay 连接失败 (room-x): "), std::string::npos) << err;
  // The log line names the room but must not reveal its token.
  EXPECT_EQ(err.find("secret-token"), std::string::npos) << err;
  EXPECT_FALSE(connection(server).relayConnected);
}

TEST(RelayClient, StopsForGoodAfter403) {
  Fast fast;
  FakeRelay relay;
  relay.set_upgrade_status(403);
  TestServer server;
  testing::internal::CaptureStderr();
  kv::relay::start_relay_client(server.state(), {relay.base(), "room-403", "t"});
  ASSERT_TRUE(relay.wait_handshakes(1, 3000ms));
  // Long enough to expose a retry: with waits of 50, 100 and 200 ms, further handshakes would come
  // after about 50, 150 and 350 ms.
  std::this_thread::sleep_for(600ms);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(relay.handshakes().size(), 1u);
  EXPECT_NE(err.find("Korvane Relay 房间 room-403 凭据被拒绝 (403)，停止重连\n"), std::string::npos) << err;
}

TEST(RelayClient, NewClientOfARoomReplacesTheOld) {
  Fast fast;
  FakeRelay relay;
  TestServer server;
  kv::relay::start_relay_client(server.state(), {relay.base(), "room-r", "t"});
  // The first client must be connected before the second starts, otherwise the total of 2 below
  // would not prove a replacement.
  ASSERT_TRUE(relay.wait_connected(3000ms, 1));
  kv::relay::start_relay_client(server.state(), {relay.base(), "room-r", "t"});
  ASSERT_TRUE(relay.wait_connected(3000ms, 2));
  // Gives a replaced client time to come back. Its first wait would be 50 ms, so a reconnection
  // would appear as a third handshake.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay.handshakes().size(), 2u);
  EXPECT_EQ(kv::link::link_area(*server.state()).relayClients.with([](auto& m) { return m.size(); }), 1u);
  EXPECT_TRUE(connection(server).relayConnected);
}

// ---- the room claim ---------------------------------------------------------------------------

TEST(RelayClaim, RelayAnswersBecomeTheClaimsAnswer) {
  Fast fast;
  FakeRelay relay;
  kvtest::TestServerOptions options;
  // Two trailing slashes on purpose: the stored binding further down must hold the plain base
  // address.
  options.configure = [&](kv::server::ServerOptions& o) { o.relayUrl = relay.base() + "//"; };
  TestServer server(options);
  // The first two members are what the relay replies, the last two what the caller of the claim
  // must receive.
  struct Case {
    int status;
    const char* body;
    int answer;
    std::string message;
  };
  // A 429 keeps its status, 400 and 404 both read as a bad code, and a 500 or an unusable 200
  // becomes 502. A blank roomId counts as missing even with a pairId beside it; the pairId serves
  // only when there is no roomId, as the last claim of this test shows.
  const Case cases[] = {
      {429, "{}", 429, "配对尝试过多，请稍后再试"},
      {500, "{}", 502, "无法连接中继服务器：HTTP 500"},
      {404, "{}", 400, "配对码无效或已过期"},
      {400, "{}", 400, "配对码无效或已过期"},
      {200, R"({"relayToken":"x"})", 502, "无法连接中继服务器：中继响应缺少 roomId"},
      {200, R"({"roomId":"  ","pairId":"p"})", 502, "无法连接中继服务器：中继响应缺少 roomId"},
      {200, R"(["r","t"])", 502, "无法连接中继服务器：中继响应缺少 roomId"},
      {200, R"("r")", 502, "无法连接中继服务器：中继响应缺少 roomId"},
      {200, R"({"roomId":"r"})", 502, "无法连接中继服务器：中继响应缺少 token"},
  };
  for (const auto& c : cases) {
    relay.set_create_reply(c.status, c.body);
    auto r = server.send_json("POST", "/api/pair/claim", R"({"code":"123456"})");
    EXPECT_EQ(r.status, c.answer) << c.body;
    EXPECT_EQ(str(parse(r.body), "message"), c.message) << c.body;
  }
  relay.set_create_reply(200, "not json");
  auto r = server.send_json("POST", "/api/pair/claim", R"({"code":"123456"})");
  EXPECT_EQ(r.status, 502);
  // Only the opening is compared, since the rest depends on how the parser words its error.
  EXPECT_EQ(str(parse(r.body), "message").rfind("无法连接中继服务器：", 0), 0u);
  // None of the ten failed claims may leave a device behind.
  EXPECT_TRUE(server.state()->persisted().devices.empty());

  // Success: the device is stored with its binding and a client joins the room.
  relay.set_create_reply(200, R"({"roomId":" r-9 ","relayToken":"rt","token":"ignored"})");
  // One claim checks several clean-ups: " 654321 " and " r-9 " lose their spaces, a blank device
  // name becomes "Smart Glasses", and relayToken wins over token.
  r = server.send_json("POST", "/api/pair/claim", R"({"code":" 654321 ","deviceName":" "})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = parse(r.body);
  EXPECT_EQ(str(answer, "pairId"), "r-9");
  EXPECT_TRUE(at(answer, "viaRelay").as_bool());
  const std::string token = str(answer, "deviceToken");
  EXPECT_EQ(token.size(), 64u);

  const std::string body = relay.create_bodies().back();
  // The LAN addresses differ between machines, so only the text before and after them is compared.
  // The opening ends inside the first address, so the list must not be empty.
  EXPECT_EQ(body.rfind(R"({"code":"654321","role":"desktop","lanUrls":[")", 0), 0u) << body;
  EXPECT_NE(body.find(R"("deviceToken":")" + token + "\"}"), std::string::npos) << body;

  auto devices = server.state()->persisted().devices;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].pairId, "r-9");
  EXPECT_EQ(devices[0].deviceName, "Smart Glasses");
  EXPECT_EQ(devices[0].deviceToken, token);
  ASSERT_TRUE(devices[0].relay);
  EXPECT_EQ(*devices[0].relay, (kv::RelayBinding{relay.base(), "r-9", "rt"}));
  // The stored device must also reach the connection information, not just the persisted state.
  EXPECT_EQ(connection(server).pairedCount, 1u);

  ASSERT_TRUE(relay.wait_connected(3000ms));
  EXPECT_EQ(relay.handshakes().back().target, "/ws/room/r-9?role=desktop&token=rt");

  // Only a pair id and a token: accepted.
  relay.set_create_reply(200, R"({"pairId":"p-1","token":"t-1"})");
  r = server.send_json("POST", "/api/pair/claim", R"({"code":"111111"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(parse(r.body), "pairId"), "p-1");
}

// The two situations must stay distinguishable: without a relay an unknown code is the caller's
// error (400), while a configured relay that cannot be reached is a gateway error (502).
TEST(RelayClaim, WithoutARelayOrWithAnUnreachableOne) {
  {
    TestServer server;
    auto r = server.send_json("POST", "/api/pair/claim", R"({"code":"123456"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(str(parse(r.body), "message"), "配对码无效或已过期");
  }
  kvtest::TestServerOptions options;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection attempt
  // fails without leaving the machine.
  options.configure = [](kv::server::ServerOptions& o) { o.relayUrl = "http://127.0.0.1:1"; };
  TestServer server(options);
  auto r = server.send_json("POST", "/api/pair/claim", R"({"code":"123456"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(str(parse(r.body), "message").rfind("无法连接中继服务器：", 0), 0u) << r.body;
}

}  // namespace
