// The glasses link end to end: the real server on an ephemeral loopback port, real
// WebSocket clients on /ws/glasses and /ws/ui, pairing in both directions, tokens, the
// pairing gate, shared changes reaching every client, and the Origin rules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/clock.hpp"
#include "dock/snapshot.hpp"
#include "link/area.hpp"
#include "support/json_access.hpp"
#include "support/messages.hpp"
#include "support/net.hpp"
#include "support/test_server.hpp"

namespace {

using kvtest::expect_toast;
using namespace std::chrono_literals;
using kvtest::TestServer;
using kvtest::WsClient;

using kvtest::at;
using kvtest::parse;
using kvtest::str;

// Every state change moves the revision forward, so the tests compare revisions by difference (r0
// + 1) instead of expecting fixed numbers.
uint64_t revision_of(const std::string& snapshot) { return at(at(parse(snapshot), "payload"), "revision").as_uint(); }
uint64_t connection_count(const std::string& snapshot, std::string_view key) {
  // The counts live under payload.connection; the key is "pairedCount" for stored devices or
  // "glassesOnline" for open paired sessions.
  return at(at(at(parse(snapshot), "payload"), "connection"), key).as_uint();
}

// No frame at all within the time.
bool silent(WsClient& c, std::chrono::milliseconds t = 300ms) { return !c.recv(t).has_value(); }

// The headers of a valid opening handshake, for upgrades sent as plain HTTP requests. A plain
// request lets a test read the exact status (101, 400, 403, 421), where WsClient only throws on a
// refusal.
std::vector<std::pair<std::string, std::string>> upgrade_headers(std::optional<std::string> origin = std::nullopt) {
  std::vector<std::pair<std::string, std::string>> h = {{"Connection", "Upgrade"},
                                                        {"Upgrade", "websocket"},
                                                        {"Sec-WebSocket-Version", "13"},
                                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // With no origin the header is left out altogether, which is how a program that is not a browser
  // connects.
  if (origin) h.emplace_back("Origin", *origin);
  return h;
}

// A WebSocket client that sends an Origin header (and a Host, when given), as a page in a
// browser would.
WsClient browser_ws(uint16_t port, const std::string& path, const std::string& origin, const std::string& host = "") {
  std::vector<std::pair<std::string, std::string>> headers = {{"Origin", origin}};
  // An empty host adds no Host pair. When the server refuses the upgrade, the WsClient constructor
  // throws std::runtime_error.
  if (!host.empty()) headers.emplace_back("Host", host);
  return WsClient(port, path, "127.0.0.1", std::move(headers));
}

// Pairs a glasses connection with a code from the control panel; gives the device token.
std::string pair_by_join(TestServer& server) {
  // The EXPECTs here do not stop the helper. A failed pairing gives an empty string, so the caller
  // has to check the token before using it.
  auto gen = server.request("POST", "/api/pair/generate");
  EXPECT_EQ(gen.status, 200) << gen.body;
  const std::string code = str(parse(gen.body), "code");
  // This session ends when the helper returns, but the server notices that a little later. Callers
  // therefore wait for the online count to fall to 0 before they count sessions of their own.
  WsClient g(server.port(), "/ws/glasses");
  g.send(R"({"type":"pair.join","code":")" + code + R"(","deviceName":"Test Glasses"})");
  auto confirmed = g.recv_type("pair.confirmed");
  EXPECT_TRUE(confirmed);
  return confirmed ? str(parse(*confirmed), "deviceToken") : std::string();
}

// Reads the count from the server's state in this process, so it works with no client open and
// adds no session of its own.
size_t glasses_online(TestServer& server) {
  return kv::dock::lock_and_build_snapshot(*server.state()).connection.glassesOnline;
}

// Polls every 10 ms up to 200 times, about two seconds, because the server handles the end of a
// session after the client has already gone. Gives false when the count never gets to n.
bool wait_glasses_online(TestServer& server, size_t n) {
  for (int i = 0; i < 200; ++i) {
    if (glasses_online(server) == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ---- the unpaired gate ----------------------------------------------------------------------------

TEST(GlassesSession, UnpairedSessionOnlyAnswersWhatItMay) {
  TestServer server;
  WsClient g(server.port(), "/ws/glasses");
  // Unlike /ws/ui, which opens with a snapshot, an unpaired glasses session is told nothing on
  // connecting.
  EXPECT_TRUE(silent(g));

  // A hello without a token still gets its ack, with ok and paired both false, so the client
  // learns that it has to pair.
  g.send(R"({"type":"hello","client":"glasses-aiui","version":"1.0"})");
  auto ack = g.recv();
  ASSERT_TRUE(ack);
  auto a = parse(*ack);
  EXPECT_EQ(str(a, "type"), "hello.ack");
  EXPECT_FALSE(at(a, "ok").as_bool());
  EXPECT_FALSE(at(a, "paired").as_bool());
  EXPECT_EQ(str(a, "serverName"), "Korvane Test");

  g.send(R"({"type":"todo.toggle","id":"x"})");
  expect_toast(g.recv(), "warn", "请先完成配对");

  // Unreadable texts, whatever the cause.
  for (const char* bad : {"hello", R"({"type":"ping","ts":1.5})", R"({"type":"ping","ts":1,"ts":2})",
                          R"({"type":"nope"})", ""}) {
    // In turn: no JSON, a fractional ts, a repeated key, an unknown type and an empty text. Each
    // gets the parse error and not the pairing notice, and the session stays open for the next
    // one.
    g.send(bad);
    expect_toast(g.recv(), "error", "无法识别消息");
  }

  // Here ts comes before type, so the reader must not depend on key order. The pong gives back the
  // same ts.
  g.send(R"({"ts":5,"type":"ping"})");
  auto pong = g.recv();
  ASSERT_TRUE(pong);
  auto p = parse(*pong);
  EXPECT_EQ(str(p, "type"), "pong");
  EXPECT_EQ(at(p, "ts").as_uint(), 5u);
  // Both clocks are this machine's; five seconds is room for a slow run.
  EXPECT_NEAR(static_cast<double>(at(p, "serverTs").as_uint()), static_cast<double>(kv::now_ms()), 5000.0);

  // No broadcast reaches an unpaired session.
  server.send_json("POST", "/api/todos", R"({"title":"a"})");
  EXPECT_TRUE(silent(g));
  EXPECT_EQ(glasses_online(server), 0u);
}

// The UI socket is one-way: it pushes snapshots and drops whatever the client writes, even text
// that is not JSON.
TEST(UiSession, ReceivesEveryBroadcastAndIgnoresItsTexts) {
  TestServer server;
  WsClient ui(server.port(), "/ws/ui");
  // Keeps the opening snapshot as the base for the revision check at the end.
  auto first = ui.recv_type("dock.snapshot");
  ASSERT_TRUE(first);
  ui.send(R"({"type":"hello","client":"desktop-sim","version":"1"})");
  ui.send(R"({"type":"ping","ts":1})");
  ui.send("not json");
  EXPECT_TRUE(silent(ui));

  // One accepted change gives one frame. Being exactly one revision after the opening snapshot, it
  // also shows that the three ignored texts changed nothing.
  EXPECT_EQ(server.send_json("POST", "/api/todos", R"({"title":"a"})").status, 200);
  auto next = ui.recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(str(parse(*next), "type"), "dock.snapshot");
  EXPECT_EQ(revision_of(*next), revision_of(*first) + 1);
}

// ---- pairing --------------------------------------------------------------------------------------

TEST(Pairing, DesktopCodeJoinedByTheGlasses) {
  TestServer server;
  auto gen = server.request("POST", "/api/pair/generate");
  ASSERT_EQ(gen.status, 200);
  auto body = parse(gen.body);
  EXPECT_TRUE(at(body, "ok").as_bool());
  const std::string code = str(body, "code");
  EXPECT_EQ(code.size(), 6u);
  // expiresAt is in milliseconds and must lie more than 290 seconds ahead. The clock is read after
  // the answer came, so the time of the request is already taken off.
  EXPECT_GT(at(body, "expiresAt").as_uint(), static_cast<uint64_t>(kv::now_ms()) + 290000);
  EXPECT_EQ(at(body, "lanUrls").as_array().size(), 1u);
  // Keys in their fixed order.
  EXPECT_EQ(gen.body.rfind(R"({"ok":true,"code":")", 0), 0u) << gen.body;

  WsClient g(server.port(), "/ws/glasses");
  g.send(R"({"type":"pair.join","code":")" + code + R"(","deviceName":"Lens"})");
  // A plain recv, not recv_type, so that the order is checked as well: the confirmation first,
  // then the snapshot.
  auto confirmed = g.recv();
  ASSERT_TRUE(confirmed);
  auto c = parse(*confirmed);
  EXPECT_EQ(str(c, "type"), "pair.confirmed");
  EXPECT_EQ(str(c, "deviceToken").size(), 64u);
  auto snap = g.recv();
  ASSERT_TRUE(snap);
  EXPECT_EQ(str(parse(*snap), "type"), "dock.snapshot");
  // The snapshot already counts this device and this session, so pairing is stored and the session
  // marked online before it is built.
  EXPECT_EQ(connection_count(*snap, "pairedCount"), 1u);
  EXPECT_EQ(connection_count(*snap, "glassesOnline"), 1u);
  // The broadcasts of the same changes are older than what was sent: nothing follows.
  EXPECT_TRUE(silent(g));

  // The device is kept in the persisted state under the name the glasses sent and the pairId they
  // were told.
  auto devices = server.state()->persisted().devices;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].deviceName, "Lens");
  EXPECT_EQ(devices[0].pairId, str(c, "pairId"));

  // Paired now: state-changing kinds are handled.
  g.send(R"({"type":"todo.toggle","id":"missing"})");
  expect_toast(g.recv(), "error", "待办不存在");

  WsClient other(server.port(), "/ws/glasses");
  // The first join used the code up, so a second session sending the same digits is refused as if
  // the code had never existed.
  other.send(R"({"type":"pair.join","code":")" + code + R"(","deviceName":"Again"})");
  expect_toast(other.recv(), "error", "配对码无效或已过期");
  // The raw string puts a blank before the digits, making seven characters. A join does not trim
  // its code and refuses this by its form; the claim endpoint in the next test does trim.
  other.send(R"({"type":"pair.join","code":" )" + code + R"(","deviceName":"Again"})");
  expect_toast(other.recv(), "error", "配对码必须是 6 位数字");
}

// The opposite direction: the glasses ask for a code and the control panel claims it over HTTP.
// The waiting session then gets its confirmation without sending anything more.
TEST(Pairing, GlassesCodeClaimedByTheControlPanel) {
  TestServer server;
  WsClient g(server.port(), "/ws/glasses");
  g.send(R"({"type":"pair.request","deviceName":"Rokid Max"})");
  auto codeMsg = g.recv();
  ASSERT_TRUE(codeMsg);
  auto cm = parse(*codeMsg);
  EXPECT_EQ(str(cm, "type"), "pair.code");
  const std::string code = str(cm, "code");

  // The code is sent with a blank on each side and still accepted, since a claim trims it first.
  auto res = server.send_json("POST", "/api/pair/claim", R"({"code":" )" + code + R"( "})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto answer = parse(res.body);
  EXPECT_FALSE(at(answer, "viaRelay").as_bool());
  // rfind with position 0 only looks at the start, so a result of 0 means that the body begins
  // with this text. It fixes the order of the first keys.
  EXPECT_EQ(res.body.rfind(R"({"ok":true,"pairId":")", 0), 0u) << res.body;

  auto confirmed = g.recv();
  ASSERT_TRUE(confirmed);
  auto c = parse(*confirmed);
  EXPECT_EQ(str(c, "type"), "pair.confirmed");
  // Both sides get the same token: the claimant in the HTTP answer, the glasses in their
  // confirmation.
  EXPECT_EQ(str(c, "deviceToken"), str(answer, "deviceToken"));
  auto snap = g.recv_type("dock.snapshot");
  ASSERT_TRUE(snap);
  EXPECT_EQ(connection_count(*snap, "pairedCount"), 1u);
  EXPECT_EQ(connection_count(*snap, "glassesOnline"), 1u);
  EXPECT_EQ(server.state()->persisted().devices.at(0).deviceName, "Rokid Max");

  // The code is spent.
  auto again = server.send_json("POST", "/api/pair/claim", R"({"code":")" + code + R"("})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(str(parse(again.body), "message"), "配对码无效或已过期");
  // Six characters, but the blank is in the middle where trimming does not remove it, so the
  // six-digit rule fails.
  auto bad = server.send_json("POST", "/api/pair/claim", R"({"code":"12 456"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(str(parse(bad.body), "message"), "配对码必须是 6 位数字");
  // A body without the code field is refused with 422, before the 400 checks on what the code
  // contains.
  EXPECT_EQ(server.send_json("POST", "/api/pair/claim", R"({"deviceName":"x"})").status, 422);

  // Closing the session lowers the count again.
  g.close();
  // The pairing itself lasts; only the online count falls when the session closes.
  EXPECT_TRUE(wait_glasses_online(server, 0));
}

// A code the glasses asked for belongs to their session. Once that is gone nobody is left to
// confirm to, so a later claim must fail and store no device.
TEST(Pairing, ClosedSessionVoidsItsCode) {
  TestServer server;
  std::string code;
  {
    // The inner block ends the session, while code is declared outside it so that it can still be
    // claimed afterwards.
    WsClient g(server.port(), "/ws/glasses");
    g.send(R"({"type":"pair.request","deviceName":"x"})");
    auto m = g.recv();
    ASSERT_TRUE(m);
    code = str(parse(*m), "code");
  }
  // The session's end takes its pending code with it.
  auto pending = [&] { return server.state()->read_live([](const kv::server::LiveState& l) { return l.part<kv::link::LinkLive>().pairingCodes.size(); }); };
  // Up to two seconds for the server to notice the end of the session. Claiming before the list is
  // empty would race with that cleanup.
  for (int i = 0; i < 200 && pending() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(server.send_json("POST", "/api/pair/claim", R"({"code":")" + code + R"("})").status, 400);
  EXPECT_TRUE(server.state()->persisted().devices.empty());
}

// Limits guessing within one session: four wrong codes get the normal refusal, the fifth gets a
// different notice and the connection is closed.
TEST(Pairing, GuessingSessionIsClosed) {
  TestServer server;
  WsClient g(server.port(), "/ws/glasses");
  for (int i = 0; i < 4; ++i) {
    // The raw string ends after five zeros and i adds the sixth digit, giving 000000 to 000003. No
    // code was generated, so none of them can match by luck.
    g.send(R"({"type":"pair.join","code":"00000)" + std::to_string(i) + R"(","deviceName":"x"})");
    expect_toast(g.recv(), "error", "配对码无效或已过期");
  }
  g.send(R"({"type":"pair.join","code":"000009","deviceName":"x"})");
  expect_toast(g.recv(), "error", "配对尝试过多，请稍后再试");
  // An empty recv may only mean that the time ran out; closed() below tells a closed connection
  // from a quiet one.
  EXPECT_FALSE(g.recv(2000ms));
  EXPECT_TRUE(g.closed());
}

// ---- tokens ---------------------------------------------------------------------------------------

TEST(DeviceToken, QueryAndHelloPairASession) {
  TestServer server;
  const std::string token = pair_by_join(server);
  ASSERT_EQ(token.size(), 64u);
  // The session used for pairing must be gone first, or the count of 1 expected below would be 2.
  ASSERT_TRUE(wait_glasses_online(server, 0));

  {
    // The token is found by its name and not by its place: another parameter comes before it. The
    // snapshot then arrives without any hello.
    WsClient g(server.port(), "/ws/glasses?x=1&token=" + token);
    auto snap = g.recv();
    ASSERT_TRUE(snap);
    EXPECT_EQ(str(parse(*snap), "type"), "dock.snapshot");
    EXPECT_EQ(connection_count(*snap, "glassesOnline"), 1u);
    // A hello without a token does not undo the pairing made by the query. It is acknowledged as
    // paired and brings a fresh snapshot.
    g.send(R"({"type":"hello","client":"glasses-aiui","version":"1"})");
    auto ack = g.recv();
    ASSERT_TRUE(ack);
    EXPECT_TRUE(at(parse(*ack), "paired").as_bool());
    auto again = g.recv();
    ASSERT_TRUE(again);
    EXPECT_EQ(str(parse(*again), "type"), "dock.snapshot");
  }
  ASSERT_TRUE(wait_glasses_online(server, 0));

  // A percent-escaped token is decoded first.
  {
    char escaped[4];
    // "%%" prints one percent sign and "%02X" two hex digits, so a first character 'a' becomes
    // "%61". With the closing null that fills the four bytes exactly.
    std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(token[0]));
    WsClient g(server.port(), "/ws/glasses?token=" + std::string(escaped) + token.substr(1));
    auto snap = g.recv();
    ASSERT_TRUE(snap);
    EXPECT_EQ(str(parse(*snap), "type"), "dock.snapshot");
  }
  ASSERT_TRUE(wait_glasses_online(server, 0));

  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Tokens are compared with their case. A wrong one does not refuse the upgrade: the session
  // opens unpaired and stays silent.
  WsClient g(server.port(), "/ws/glasses?token=" + upper);
  EXPECT_TRUE(silent(g));
  // The same wrong token in a hello gets an ack with paired false and no snapshot.
  g.send(R"({"type":"hello","client":"glasses-aiui","version":"1","deviceToken":")" + upper + R"("})");
  auto ack = g.recv();
  ASSERT_TRUE(ack);
  EXPECT_FALSE(at(parse(*ack), "paired").as_bool());
  EXPECT_TRUE(silent(g));
  // The right token still pairs this very session, so the two failed tries have not locked it.
  g.send(R"({"type":"hello","client":"glasses-aiui","version":"1","deviceToken":")" + token + R"("})");
  ack = g.recv();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(at(parse(*ack), "ok").as_bool());
  auto snap = g.recv();
  ASSERT_TRUE(snap);
  // The ack and the snapshot after it carry the same revision, so a client can match them.
  EXPECT_EQ(revision_of(*snap), at(parse(*ack), "revision").as_uint());
  EXPECT_EQ(connection_count(*snap, "glassesOnline"), 1u);

  // A simulator's hello takes the connection out of the count.
  g.send(R"({"type":"hello","client":"desktop-sim","version":"1"})");
  EXPECT_TRUE(g.recv_type("hello.ack"));
  EXPECT_TRUE(wait_glasses_online(server, 0));
}

TEST(DeviceToken, TwoTokensAreRefused) {
  TestServer server;
  // With two tokens the server does not choose one. The handshake headers are complete here, so
  // the 400 can only come from the query, and the body names the parameter.
  auto r = server.request("GET", "/ws/glasses?token=a&token=b", "", upgrade_headers());
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("token"), std::string::npos) << r.body;
  // One token but no upgrade headers: this is refused as a handshake.
  EXPECT_EQ(server.request("GET", "/ws/glasses?token=a").status, 400);
  auto plain = server.get("/ws/glasses");
  // Only the 4xx class is checked for a plain GET, so the exact status may change.
  EXPECT_GE(plain.status, 400);
  EXPECT_LT(plain.status, 500);
  // The counterpart: the same path with complete headers is upgraded.
  EXPECT_EQ(server.request("GET", "/ws/glasses", "", upgrade_headers()).status, 101);
}

// ---- shared changes ----------------------------------------------------------------------------------

TEST(SharedChanges, OneClientsChangeReachesEveryClient) {
  TestServer server;
  const std::string token = pair_by_join(server);
  ASSERT_TRUE(wait_glasses_online(server, 0));
  WsClient g(server.port(), "/ws/glasses?token=" + token);
  // Takes the opening snapshot off the queue, so that the next frame g reads belongs to the first
  // change.
  ASSERT_TRUE(g.recv_type("dock.snapshot"));
  // The UI connects after the glasses are known to be paired, so its first snapshot already counts
  // them and r0 is a settled base.
  WsClient ui(server.port(), "/ws/ui");
  auto start = ui.recv_type("dock.snapshot");
  ASSERT_TRUE(start);
  const uint64_t r0 = revision_of(*start);
  EXPECT_EQ(connection_count(*start, "glassesOnline"), 1u);

  // The title has two blanks on each side; the stored one must come back trimmed.
  g.send(R"({"type":"todo.create","title":"  买牛奶  ","priority":"p1"})");
  auto u1 = ui.recv();
  auto g1 = g.recv();
  ASSERT_TRUE(u1 && g1);
  // Both clients get the same revision, one after r0: one change is one step, however many clients
  // listen.
  EXPECT_EQ(revision_of(*u1), r0 + 1);
  EXPECT_EQ(revision_of(*g1), r0 + 1);
  const kv::json::Value v0 = parse(*start);
  const size_t before = at(at(v0, "payload"), "todos").as_array().size();
  const kv::json::Value v1 = parse(*u1);
  const auto& todos = at(at(v1, "payload"), "todos").as_array();
  ASSERT_EQ(todos.size(), before + 1);
  EXPECT_EQ(str(todos.back(), "title"), "买牛奶");
  EXPECT_EQ(str(todos.back(), "priority"), "p1");
  EXPECT_FALSE(at(todos.back(), "done").as_bool());
  // The UI gets 300 ms and then g another 100 ms: each change sends one frame to a client, never a
  // second.
  EXPECT_TRUE(silent(ui) && silent(g, 100ms));

  const std::string id = str(todos.back(), "id");
  g.send(R"({"type":"todo.toggle","id":")" + id + R"("})");
  auto u2 = ui.recv();
  ASSERT_TRUE(u2);
  EXPECT_EQ(revision_of(*u2), r0 + 2);
  const kv::json::Value v2 = parse(*u2);
  EXPECT_TRUE(at(at(at(v2, "payload"), "todos").as_array().back(), "done").as_bool());
  // Reads the snapshot of the toggle, which would otherwise turn up where the toast is expected
  // next.
  ASSERT_TRUE(g.recv_type("dock.snapshot"));

  // Refused changes are answered to the sender alone. The UI stays silent, as nothing changed and
  // there is no new revision to send.
  g.send(R"({"type":"todo.create","title":"   "})");
  expect_toast(g.recv(), "error", "待办标题不能为空");
  g.send(R"({"type":"deck.page","pageIndex":99})");
  expect_toast(g.recv(), "error", "Deck 页码超出范围");
  EXPECT_TRUE(silent(ui, 200ms));

  // A failed save: the data folder is replaced by a file.
  const auto dir = server.data_dir();
  const auto moved = dir.string() + ".moved";
  // With a plain file standing where the folder was, the server can no longer write its data
  // there.
  std::filesystem::rename(dir, moved);
  kvtest::write_text(dir, "x");
  g.send(R"({"type":"todo.create","title":"lost"})");
  expect_toast(g.recv(), "error", "无法保存或读取本地数据");
  EXPECT_TRUE(silent(ui, 200ms));
  // The file has to go before the folder can take its name back.
  std::filesystem::remove(dir);
  std::filesystem::rename(moved, dir);
  EXPECT_EQ(server.state()->persisted().todos.size(), before + 1);
}

// ---- Origin ------------------------------------------------------------------------------------------

TEST(Origin, ForeignPagesGetNoLocalPrivilege) {
  TestServer server;
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());

  // On /ws/ui the Origin alone decides: a foreign one gets 403, while the server's own address or
  // no Origin at all is upgraded.
  EXPECT_EQ(server.request("GET", "/ws/ui", "", upgrade_headers("http://evil.example")).status, 403);
  EXPECT_EQ(server.request("GET", "/ws/ui", "", upgrade_headers(own)).status, 101);
  EXPECT_EQ(server.request("GET", "/ws/ui", "", upgrade_headers()).status, 101);

  // A simulator's hello without a token: paired comes back true only when the connection has the
  // local privilege. Without an ack the lambda gives false, but its own EXPECT has then failed
  // already, so the EXPECT_FALSE below cannot pass unnoticed.
  auto hello_paired = [](auto& client) {
    client.send(R"({"type":"hello","client":"desktop-sim","version":"1"})");
    auto ack = client.recv();
    EXPECT_TRUE(ack);
    return ack && at(parse(*ack), "paired").as_bool();
  };
  {
    // The glasses path accepts a foreign Origin, unlike /ws/ui, but such a page has to pair like
    // any other device.
    WsClient foreign = browser_ws(server.port(), "/ws/glasses", "http://evil.example");
    EXPECT_FALSE(hello_paired(foreign));
  }
  // A page whose name was rebound to this machine sends a matching Host and Origin: the
  // Host names another machine, and the upgrade is refused.
  EXPECT_THROW(browser_ws(server.port(), "/ws/glasses", "http://attacker.example", "attacker.example"),
               std::runtime_error);
  {
    WsClient page = browser_ws(server.port(), "/ws/glasses", own);
    EXPECT_TRUE(hello_paired(page));
  }
  {
    // localhost counts as this machine too, when Host and Origin both name it with the server's
    // port.
    WsClient by_name = browser_ws(server.port(), "/ws/glasses", "http://localhost:" + std::to_string(server.port()),
                                  "localhost:" + std::to_string(server.port()));
    EXPECT_TRUE(hello_paired(by_name));
  }
  {
    std::vector<std::pair<std::string, std::string>> h = upgrade_headers("http://attacker.example");
    h.emplace_back("Host", "attacker.example");
    // The Origin is foreign as well, which alone would give 403. The 421 shows that the Host is
    // judged first.
    EXPECT_EQ(server.request("GET", "/ws/ui", "", h).status, 421);
  }
  // No Origin header, so this is a local program and not a page, and it has the privilege.
  WsClient tool(server.port(), "/ws/glasses");
  EXPECT_TRUE(hello_paired(tool));
  // A simulator is never counted among the glasses.
  EXPECT_EQ(glasses_online(server), 0u);
}

}  // namespace

// ---- message and frame limits ------------------------------------------------------------------

namespace {

// Looks through at most five frames for the parse-error toast, since other frames may come before
// it. A text of plain 'a's is never JSON, so this toast proves that the message was taken in whole
// and read, not refused for its size.
bool answers_unreadable(kvtest::RawWs& ws) {
  for (int i = 0; i < 5; ++i) {
    auto f = ws.read_frame();
    if (!f) return false;
    if (f->opcode == 1 && f->payload.find("无法识别消息") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(LinkLimits, UnpairedPeersOnTheNetworkSendOnlyShortMessages) {
  auto lan = kvtest::own_lan_address();
  if (!lan) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  kvtest::TestServerOptions opts;
  // Listening on every interface makes the server reachable at that address.
  opts.bind_address = "0.0.0.0";
  TestServer server(opts);

  kvtest::RawWs small(*lan, server.port(), "/ws/glasses");
  // 60 KiB is still within the limit for an unpaired peer, so it fails only as unreadable text.
  small.send_text(std::string(60 * 1024, 'a'));
  EXPECT_TRUE(answers_unreadable(small));

  // Refused as soon as the frame announces its length, long before 70 KiB are sent.
  kvtest::RawWs big(*lan, server.port(), "/ws/glasses");
  // The header announces 71680 bytes and one byte follows. A server that waited for the whole
  // payload would never answer.
  big.send_header(true, 1, 70 * 1024);
  big.send_bytes("a");
  EXPECT_EQ(big.close_code(), 1009);

  // Several frames that add up to more are refused too.
  kvtest::RawWs pieces(*lan, server.port(), "/ws/glasses");
  // An unfinished text frame of 40 KiB, then the header of a final continuation frame (opcode 0)
  // of 40 KiB. Each would pass alone; together they make 80 KiB, and the second header is enough
  // for the refusal.
  pieces.send_header(false, 1, 40 * 1024);
  pieces.send_bytes(std::string(40 * 1024, 'a'));
  pieces.send_header(true, 0, 40 * 1024);
  EXPECT_EQ(pieces.close_code(), 1009);

  // This machine's own sessions keep the large limit.
  kvtest::RawWs local("127.0.0.1", server.port(), "/ws/glasses");
  local.send_text(std::string(200 * 1024, 'a'));
  EXPECT_TRUE(answers_unreadable(local));
}

TEST(LinkLimits, FramesOver16MiBAreRefusedWith1009) {
  TestServer server;
  kvtest::RawWs one("127.0.0.1", server.port(), "/ws/glasses");
  // One byte over: 16777217. Again only the header and a single byte are sent.
  one.send_header(true, 1, 16u * 1024 * 1024 + 1);
  one.send_bytes("a");
  EXPECT_EQ(one.close_code(), 1009);

  // A message over 16 MiB in smaller frames is still taken.
  kvtest::RawWs split("127.0.0.1", server.port(), "/ws/glasses");
  // Two frames of 9 MiB make a message of 18 MiB. For a local session the limit holds for each
  // frame and not for their sum, unlike the network case above.
  const std::string nine(9u * 1024 * 1024, 'a');
  split.send_header(false, 1, nine.size());
  split.send_bytes(nine);
  split.send_header(true, 0, nine.size());
  split.send_bytes(nine);
  EXPECT_TRUE(answers_unreadable(split));
}

// ---- frames and the opening handshake as the protocol has them --------------------------------------

namespace {

// A Close frame's payload: the code and a reason.
std::string close_payload(uint16_t code, const std::string& reason = "") {
  // The code goes out high byte first, in network order: 1000 is 0x03E8, so the bytes are 03 and
  // E8. The reason follows without a length of its own.
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  return p + reason;
}

// Sends `bytes` one at a time, so that the server gets every header in pieces.
void send_piecewise(kvtest::RawWs& ws, const std::string& bytes) {
  for (char c : bytes) {
    // One byte for each send, with a short pause so that the bytes tend to arrive in separate
    // reads.
    ws.send_bytes(std::string(1, c));
    std::this_thread::sleep_for(1ms);
  }
}

const char* const kWsPaths[] = {"/ws/glasses", "/ws/ui"};

}  // namespace

// The most significant bit of a 64-bit payload length must be 0: such a frame is a
// protocol error (1002), not a message that is too big (1009).
TEST(WsFrames, LengthWithItsTopBitSetIsAProtocolError) {
  TestServer server;
  for (const char* path : kWsPaths) {
    SCOPED_TRACE(path);
    // Only the top bit, all bits, and the top bit with a small length below it. Code that dropped
    // the bit would take the last one for an ordinary 70000-byte frame.
    for (const uint64_t length : {uint64_t{1} << 63, ~uint64_t{0}, (uint64_t{1} << 63) + 70000}) {
      kvtest::RawWs whole("127.0.0.1", server.port(), path);
      whole.send_header(true, 1, length);
      EXPECT_EQ(whole.close_code(), 1002) << length;
      kvtest::RawWs pieces("127.0.0.1", server.port(), path);
      // The same length on an unfinished binary frame, byte by byte: the answer must depend
      // neither on the opcode nor on how the header is split.
      send_piecewise(pieces, kvtest::RawWs::frame_header(false, 2, length));
      EXPECT_EQ(pieces.close_code(), 1002) << length;
    }
    // Without that bit, a length past the limits stays a message too big.
    kvtest::RawWs big("127.0.0.1", server.port(), path);
    // The largest length that the protocol allows, one below the first refused value.
    big.send_header(true, 1, (uint64_t{1} << 63) - 1);
    EXPECT_EQ(big.close_code(), 1009);
  }
}

// Close codes the protocol defines (1000–1003, 1007–1014) and those for applications
// (3000–4999) are echoed; any other is a protocol error.
TEST(WsFrames, CloseCodesOutsideTheDefinedRangesAreRefused) {
  TestServer server;
  struct Case {
    uint16_t code;
    uint16_t answer;
  };
  // Each range is tested at its edges: 999 and 1000, 1014 to 1016, 2999 and 3000, 4999 and 5000.
  // 1004, 1005, 1006 and 1015 lie among the defined codes but must not be sent in a Close frame.
  const std::vector<Case> cases = {
      {1000, 1000}, {1001, 1001}, {1002, 1002}, {1003, 1003}, {1007, 1007}, {1008, 1008}, {1009, 1009},
      {1010, 1010}, {1011, 1011}, {1012, 1012}, {1013, 1013}, {1014, 1014}, {3000, 3000}, {4999, 4999},
      {0, 1002},    {999, 1002},  {1004, 1002}, {1005, 1002}, {1006, 1002}, {1015, 1002}, {1016, 1002},
      {2999, 1002}, {5000, 1002}, {5014, 1002}, {65535, 1002},
  };
  for (const char* path : kWsPaths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + std::to_string(c.code));
      // A fresh connection for each case, as a Close ends the one it is sent on.
      kvtest::RawWs ws("127.0.0.1", server.port(), path);
      const std::string payload = close_payload(c.code);
      ws.send_header(true, 8, payload.size());
      ws.send_bytes(payload);
      EXPECT_EQ(ws.close_code(), c.answer);
    }
  }
  // With a reason, in pieces, and after a message: the same.
  for (const auto& [code, answer] : std::vector<std::pair<uint16_t, uint16_t>>{{1014, 1014}, {5000, 1002}, {4000, 4000}}) {
    SCOPED_TRACE(code);
    kvtest::RawWs ws("127.0.0.1", server.port(), "/ws/glasses");
    ws.send_text(R"({"type":"ping"})");
    const std::string payload = close_payload(code, "bye");
    // The payload is five bytes, two for the code and three for "bye". Header and payload go out
    // in single bytes, so the server has to put the code together from two reads.
    send_piecewise(ws, kvtest::RawWs::frame_header(true, 8, payload.size()) + payload);
    EXPECT_EQ(ws.close_code(), answer);
  }
  // A close without a code is answered as before.
  kvtest::RawWs bare("127.0.0.1", server.port(), "/ws/ui");
  bare.send_header(true, 8, 0);
  // The UI socket sends its opening snapshot first, so frames are skipped until the Close (opcode
  // 8) or the end of the connection.
  auto f = bare.read_frame();
  while (f && f->opcode != 8) f = bare.read_frame();
  ASSERT_TRUE(f);
  // The answer is exactly two bytes, code 1000 and no reason.
  EXPECT_EQ(f->payload, close_payload(1000));
}

// The opening key must decode to 16 bytes.
TEST(WsHandshake, KeyThatIsNot16BytesIsRefused) {
  TestServer server;
  struct Case {
    std::string key;
    int status;
  };
  // Sixteen bytes in base64 are 22 characters and two '=', 24 in all. The refused keys break this
  // in different ways: too short, padding missing or cut, too much padding, a character outside
  // the alphabet, or more text after the padding.
  const std::vector<Case> cases = {
      {"dGhlIHNhbXBsZSBub25jZQ==", 101},
      {"AAAAAAAAAAAAAAAAAAAAAA==", 101},
      {"abc", 400},
      {"", 400},
      {"AAAAAAAAAAAAAAAAAAAAAAAA", 400},  // 18 bytes
      {"dGhlIHNhbXBsZSBub25jZQ", 400},
      {"dGhlIHNhbXBsZSBub25jZQ=", 400},
      {"dGhlIHNhbXBsZSBub25j====", 400},
      {"!GhlIHNhbXBsZSBub25jZQ==", 400},
      {"dGhlIHNhbXBsZSBub25jZQ==AAAA", 400},
  };
  for (const char* path : kWsPaths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.key);
      // Built here because upgrade_headers always sends a valid key. Everything but the key is
      // correct.
      const std::vector<std::pair<std::string, std::string>> h = {{"Connection", "Upgrade"},
                                                                  {"Upgrade", "websocket"},
                                                                  {"Sec-WebSocket-Version", "13"},
                                                                  {"Sec-WebSocket-Key", c.key}};
      auto r = server.request("GET", path, "", h);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 400) {
        // The text is compared too, so that a 400 for some other header cannot pass for this one.
        EXPECT_EQ(r.body, "The WebSocket handshake Sec-WebSocket-Key field is invalid");
      }
    }
  }
}
