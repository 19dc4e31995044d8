// The glasses link's pure rules: reading client messages, the written forms of the server
// messages, device tokens, pairing codes over a real state in a temporary folder, the deck
// action queue and the relay address rules.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <thread>

#include "agents/messages.hpp"
#include "base/clock.hpp"
#include "deck/messages.hpp"
#include "dock/app_state.hpp"
#include "dock/routes.hpp"
#include "json/parse.hpp"
#include "layout/messages.hpp"
#include "link/area.hpp"
#include "link/channels.hpp"
#include "link/client_message.hpp"
#include "link/pairing.hpp"
#include "link/registry.hpp"
#include "link/relay.hpp"
#include "overhead/messages.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "server/client_messages.hpp"
#include "server/messages.hpp"
#include "server/runtime.hpp"
#include "support/temp_dir.hpp"
#include "todos/messages.hpp"

namespace {

using namespace kv;
using namespace kv::link;
using kv::server::ApiError;

// ---- client messages -------------------------------------------------------------------------

// The kinds the areas add, as the assembled server has them.
const server::ClientMessages& kinds() {
  // Built on the first call and kept for the whole test program, so the reference handed out stays
  // valid and the tests share one set of kinds.
  static const std::shared_ptr<const server::ClientMessages> all = dock::build_client_messages();
  return *all;
}
// Goes from raw text, so the JSON rules (repeated members, trailing characters) are tested
// together with the message rules. A refusal comes back as nullopt, without a reason.
std::optional<ClientMessage> read(std::string_view text) { return read_client_message(kinds(), text); }

// The record an area's kind read.
template <class T>
T body_of(const std::optional<ClientMessage>& m) {
  // The message must be present and of an area's kind, and T must be exactly the type stored: the
  // pointer form of any_cast matches no base or convertible type. The record is returned by copy,
  // so it outlives the temporary passed in.
  return *std::any_cast<T>(&std::get<server::AreaMessage>(*m).body);
}

// One row of the table below: a text, and the type name that must come out of it.
struct ReadCase {
  const char* text;
  const char* type;  // nullptr: the read fails
};

// Runs every text through the same reader the other tests use and compares only the resulting type
// name; the member values are checked in the next test.
TEST(ClientMessage, ReadsOrRefusesEachText) {
  // Integers must be written as integers: 1.0 and 1e3 are refused although they are whole. The ts
  // value 9223372036854775808 is one past the largest int64, while pageIndex takes
  // 18446744073709551615, the largest uint64, and refuses -1. Unknown members are skipped, but a
  // repeated member refuses the text, also inside a patch. In the array form the values follow the
  // type in order, and hello needs its last, empty value written as null. Null is not the same as
  // absent everywhere: source may be left out but not be null, while done may be null.
  const ReadCase cases[] = {
      {R"({"ts":5,"type":"ping"})", "ping"},
      {R"({"type":"ping","ts":1.5})", nullptr},
      {R"({"type":"ping","ts":1.0})", nullptr},
      {R"({"type":"ping","ts":1e3})", nullptr},
      {R"({"type":"ping","ts":-3})", "ping"},
      {R"({"type":"ping","ts":9223372036854775808})", nullptr},
      {R"({"type":"ping","ts":1,"extra":{"a":[1,2]}})", "ping"},
      {R"({"type":"ping","ts":1,"ts":2})", nullptr},
      {R"({"type":"ping","type":"ping","ts":1})", nullptr},
      {R"(["ping",7])", "ping"},
      {R"(["hello","desktop-sim","1.0"])", nullptr},
      {R"(["hello","desktop-sim","1.0",null])", "hello"},
      {R"([])", nullptr},
      {R"({"type":"Ping","ts":1})", nullptr},
      {R"({"ts":1})", nullptr},
      {R"({"type":7,"ts":1})", nullptr},
      {R"({"type":"nope"})", nullptr},
      {R"("ping")", nullptr},
      {"hello", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {R"( {"type":"ping","ts":1} )", "ping"},
      {R"({"type":"ping","ts":1} x)", nullptr},
      {R"({"type":"todo.toggle","id":"x"})", "todo.toggle"},
      {R"({"type":"todo.toggle","id":"x","done":null})", "todo.toggle"},
      {R"({"type":"todo.toggle","id":"x","done":"yes"})", nullptr},
      {R"({"type":"todo.create","title":"x","priority":"p4"})", nullptr},
      {R"({"type":"todo.create","title":"x"})", "todo.create"},
      {R"({"type":"todo.create","title":"x","priority":"p1"})", "todo.create"},
      {R"({"type":"deck.page","pageIndex":-1})", nullptr},
      {R"({"type":"deck.page","pageIndex":99})", "deck.page"},
      {R"({"type":"deck.page","pageIndex":18446744073709551615})", "deck.page"},
      {R"({"type":"hello","client":"glasses","version":"1.0"})", nullptr},
      {R"({"type":"hello","client":"desktop-sim","version":"1.0"})", "hello"},
      {R"({"type":"hello","client":"glasses-aiui","version":"1.0","deviceToken":null})", "hello"},
      {R"({"type":"hello","client":"glasses-aiui"})", nullptr},
      {R"({"type":"codex.dispatch","prompt":"x","source":"desktop"})", nullptr},
      {R"({"type":"codex.dispatch","prompt":"x","source":"glasses_voice"})", "codex.dispatch"},
      {R"({"type":"codex.dispatch","prompt":"x","source":null})", nullptr},
      {R"({"type":"codex.dispatch","prompt":"x"})", "codex.dispatch"},
      {R"(["codex.dispatch","x",null])", "codex.dispatch"},
      {R"({"type":"codex.cancel","taskId":"t"})", "codex.cancel"},
      {R"({"type":"layout.update","patch":{}})", "layout.update"},
      {R"({"type":"layout.update"})", nullptr},
      {R"({"type":"layout.update","patch":{"snapDeg":256}})", nullptr},
      {R"({"type":"layout.update","patch":{"snapDeg":8.0}})", nullptr},
      {R"({"type":"layout.update","patch":{"snapDeg":8,"snapDeg":4}})", nullptr},
      {R"({"type":"layout.update","patch":{"recenterMode":"tilt"}})", nullptr},
      {R"({"type":"layout.update","patch":{"headGain":1,"dwellMs":null}})", "layout.update"},
      {R"({"type":"icons.request"})", "icons.request"},
      {R"({"type":"icons.request","version":"v2"})", "icons.request"},
      {R"({"type":"pomodoro.action","action":"start"})", "pomodoro.action"},
      {R"({"type":"pomodoro.action"})", nullptr},
      {R"({"type":"countdown.action","action":"quick_start"})", "countdown.action"},
      {R"({"type":"countdown.action","action":"select","id":"c1"})", "countdown.action"},
      {R"({"type":"overhead.update","overhead":{}})", "overhead.update"},
      {R"({"type":"overhead.update","overhead":{"ufo":null}})", nullptr},
      {R"({"type":"overhead.update","overhead":{"beamTriggerAt":1.5}})", nullptr},
      {R"({"type":"pair.request","deviceName":"x"})", "pair.request"},
      {R"({"type":"pair.join","code":"123456","deviceName":"x"})", "pair.join"},
      {R"({"type":"pair.join","code":123456,"deviceName":"x"})", nullptr},
      {R"({"type":"deck.invoke","slotId":"s1"})", "deck.invoke"},
  };
  // The text is printed with each failure, since the row could not be told from the line number
  // inside a loop.
  for (const auto& c : cases) {
    auto m = read(c.text);
    if (c.type == nullptr) {
      EXPECT_FALSE(m.has_value()) << c.text;
    } else {
      // Must be an ASSERT, because the next line dereferences the optional. A failure here ends
      // the test, so the rows after it are not tried.
      ASSERT_TRUE(m.has_value()) << c.text;
      EXPECT_EQ(client_message_type(*m), c.type) << c.text;
    }
  }
}

// A type name alone would not show a value put in the wrong member or a missing default, so the
// records themselves are opened here.
TEST(ClientMessage, KeepsMemberValuesAndDefaults) {
  auto ping = read(R"(["ping",7])");
  ASSERT_TRUE(ping);
  EXPECT_EQ(std::get<Ping>(*ping).ts, 7);
  EXPECT_EQ(std::get<Ping>(*read(R"({"type":"ping","ts":-3})")).ts, -3);

  // A null done gives an empty optional, which stays distinct from an explicit true or false.
  EXPECT_FALSE(body_of<todos::TodoToggle>(read(R"({"type":"todo.toggle","id":"x","done":null})")).done);
  EXPECT_EQ(body_of<todos::TodoToggle>(read(R"({"type":"todo.toggle","id":"x","done":true})")).done,
            std::optional<bool>(true));

  auto create = body_of<todos::TodoCreateMsg>(read(R"({"type":"todo.create","title":"t"})"));
  // A missing priority is left empty by the reader; no default is filled in at this stage.
  EXPECT_FALSE(create.priority);

  auto d1 = body_of<agents::CodexDispatchMsg>(read(R"({"type":"codex.dispatch","prompt":"p"})"));
  // An absent source becomes desktop, although the table above shows that a client writing
  // "desktop" itself is refused. Only the default leads to this value.
  EXPECT_EQ(d1.source.value, CodexTaskSource::desktop);
  EXPECT_FALSE(d1.cwd);
  auto d2 = body_of<agents::CodexDispatchMsg>(
      read(R"({"type":"codex.dispatch","prompt":"p","cwd":"/w","source":"glasses_voice"})"));
  EXPECT_EQ(d2.source.value, CodexTaskSource::glasses_voice);
  EXPECT_EQ(d2.cwd, std::optional<std::string>("/w"));

  auto layout = body_of<layout::LayoutUpdate>(read(R"({"type":"layout.update","patch":{"snapDeg":8}})"));
  // In a patch only the members that were sent carry a value. The others stay empty, so whoever
  // applies the patch can tell "not sent" from a real setting.
  EXPECT_EQ(layout.patch.snapDeg, std::optional<uint8_t>(8));
  EXPECT_FALSE(layout.patch.fovYawMaxDeg);

  // Absent sky settings take the defaults, not the stored values.
  auto sky = body_of<overhead::OverheadUpdate>(read(R"({"type":"overhead.update","overhead":{"ufo":false}})"));
  // The expected value is the full default with one change, and the whole struct is compared, so
  // any other setting that moved away from its default fails the test too.
  OverheadConfig expected = default_overhead_config();
  expected.ufo = false;
  EXPECT_EQ(sky.overhead, expected);

  auto hello = std::get<Hello>(*read(R"({"type":"hello","client":"desktop-sim","version":"1.0"})"));
  EXPECT_EQ(hello.client, ClientKind::DesktopSim);
  EXPECT_FALSE(hello.deviceToken);
}

// The two entry points differ on purpose here. With DuplicateKeys::Fold the parser has already
// reduced the two ts members to the last one, 2, before the message is read; reading the same text
// directly refuses it.
TEST(ClientMessage, ParsedValueKeepsTheLastOfARepeatedMember) {
  auto v = json::parse(R"({"type":"ping","ts":1,"ts":2})", json::ParseOptions{json::DuplicateKeys::Fold});
  ASSERT_TRUE(v.ok());
  auto m = read_client_message_value(kinds(), *v);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<Ping>(*m).ts, 2);
  EXPECT_FALSE(read(R"({"type":"ping","ts":1,"ts":2})"));
}

// ---- server messages ---------------------------------------------------------------------------

TEST(ServerMessage, WritesTheFixedForms) {
  using namespace kv::server;
  // The whole text is compared, so member order, spacing and unescaped Chinese characters are part
  // of the form. An empty optional is left out rather than written as null: this toast has no
  // durationMs, while toast_message below supplies 2400.
  EXPECT_EQ(write_message(Toast{ToastLevel::warn, "请先完成配对", std::nullopt}),
            R"({"type":"dock.toast","level":"warn","text":"请先完成配对"})");
  EXPECT_EQ(write_message(toast_message(ToastLevel::error, "无法识别消息")),
            R"({"type":"dock.toast","level":"error","text":"无法识别消息","durationMs":2400})");
  EXPECT_EQ(write_message(deck::DeckResult{"s1", false, "Deck 槽位不存在", std::nullopt}),
            R"({"type":"deck.result","slotId":"s1","ok":false,"message":"Deck 槽位不存在"})");
  // Both trailing optionals are empty, and neither leaves a trace in the text.
  EXPECT_EQ(write_message(agents::CodexEvent{"t1", CodexTaskStatus::running, std::nullopt, std::nullopt}),
            R"({"type":"codex.event","taskId":"t1","status":"running"})");
  EXPECT_EQ(write_message(link::HelloAck{true, true, "Desk", 7}),
            R"({"type":"hello.ack","ok":true,"paired":true,"serverName":"Desk","revision":7})");
  // The code travels as a string, which keeps its leading zero; as a number 012345 would become
  // 12345.
  EXPECT_EQ(write_message(link::PairCodeMsg{"012345", 1700000300000}),
            R"({"type":"pair.code","code":"012345","expiresAt":1700000300000})");
  EXPECT_EQ(write_message(link::Pong{5, 1700000000000}), R"({"type":"pong","ts":5,"serverTs":1700000000000})");
  // The confirmation carries the pair id and token only: the device name "n" does not appear in
  // the expected text.
  PairedDevice d{"p", "t", "n", std::nullopt};
  EXPECT_EQ(write_message(build_pair_confirmed(d, {"ws://10.0.0.2:28420/ws/glasses"})),
            R"({"type":"pair.confirmed","pairId":"p","deviceToken":"t","lanUrls":["ws://10.0.0.2:28420/ws/glasses"]})");
}

// ---- devices and tokens ------------------------------------------------------------------------------

bool is_lower_hex(const std::string& s) {
  // The empty string needs its own test, because find_first_not_of returns npos for it and it
  // would otherwise pass.
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Two devices are made with the same name, so that the last checks can show that the id and the
// token do not derive from it.
TEST(PairedDevices, NewDeviceHasAUuidAndA64DigitToken) {
  PairedDevice a = new_paired_device("G");
  PairedDevice b = new_paired_device("G");
  // "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", lower-case hexadecimal.
  ASSERT_EQ(a.pairId.size(), 36u);
  // The dashes stand at 8, 13, 18 and 23, after groups of 8, 4, 4 and 4 digits; every other
  // position must be a lower-case hexadecimal digit.
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(a.pairId[i], '-') << a.pairId;
    else EXPECT_TRUE(is_lower_hex(a.pairId.substr(i, 1))) << a.pairId;
  }
  // Index 14 opens the third group and holds the UUID version, 4 for a random one. Index 19 opens
  // the fourth group and holds the variant, which limits it to 8, 9, a or b.
  EXPECT_EQ(a.pairId[14], '4');
  EXPECT_NE(std::string("89ab").find(a.pairId[19]), std::string::npos);
  EXPECT_EQ(a.deviceToken.size(), 64u);
  EXPECT_TRUE(is_lower_hex(a.deviceToken)) << a.deviceToken;
  EXPECT_EQ(a.deviceName, "G");
  // A new device has no relay binding; it stays empty at creation.
  EXPECT_FALSE(a.relay);
  EXPECT_NE(a.pairId, b.pairId);
  EXPECT_NE(a.deviceToken, b.deviceToken);
}

// No trimming, no case folding and no prefix match: a token counts only when it equals a stored
// one character for character, at any position in the list.
TEST(PairedDevices, TokenComparisonIsExact) {
  const std::string t(64, 'a');
  std::string upper(64, 'A');
  EXPECT_TRUE(token_matches_any(t, {"other", t}));
  EXPECT_FALSE(token_matches_any(upper, {t}));
  EXPECT_FALSE(token_matches_any(" " + t, {t}));
  EXPECT_FALSE(token_matches_any(t.substr(0, 63), {t}));
  // An empty token is refused even when an empty one is stored, so a device saved without a token
  // cannot be matched by a client that sends none.
  EXPECT_FALSE(token_matches_any("", {""}));
  EXPECT_FALSE(token_matches_any(t, {}));
}

TEST(PairedDevices, CodeFormatAndNames) {
  EXPECT_TRUE(is_pair_code("000123"));
  // Length, blanks at either end, letters and full-width digits are all refused: a code is exactly
  // six ASCII digits, and nothing is trimmed before the check.
  for (const char* bad : {"12345", "1234567", "12a456", " 123456", "123456 ", "１２３４５６", ""})
    EXPECT_FALSE(is_pair_code(bad)) << bad;
  EXPECT_EQ(choose_device_name(std::nullopt, "Smart Glasses"), "Smart Glasses");
  // U+3000, the ideographic space, counts as blank, so this name falls back to the default. The
  // next case shows that trimming serves only this test: a name with content keeps its outer
  // blanks.
  EXPECT_EQ(choose_device_name(std::string(" \u3000 "), "Smart Glasses"), "Smart Glasses");
  EXPECT_EQ(choose_device_name(std::string(" My G "), "Smart Glasses"), " My G ");
}

// ---- pairing codes over a real state -------------------------------------------------------------------

class PairingCodes : public ::testing::Test {
 protected:
  // Gives each test its own state on an empty temporary folder, so saved devices and waiting codes
  // never carry over from one test to the next.
  void SetUp() override {
    runtime = std::make_shared<server::Runtime>(1, 1);
    server::ServerOptions o;
    o.dataDir = dir.path();
    o.serverName = "Test";
    o.loadCodexHistory = false;
    o.network = false;
    auto built = dock::app_state_new(std::move(o), runtime);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use state without
    // checking it.
    ASSERT_TRUE(built.ok()) << built.error().full();
    state = std::move(built).value();
    // Several tests expect this receiver to be empty until they act, so it is taken last, once the
    // state is complete.
    rx = state->broadcast->subscribe();
  }

  // Passing now lets a test place a code in time without waiting. The EXPECT does not stop the
  // test, but on an error result std::get throws, so no false code is returned.
  std::string generate(std::optional<PairRequester> r = std::nullopt, PairClock::time_point now = PairClock::now()) {
    auto g = generate_pairing_code(*state, std::move(r), now);
    EXPECT_TRUE(std::holds_alternative<GeneratedCode>(g));
    return std::get<GeneratedCode>(g).code;
  }

  // Joins status and message into one string, for example "400 ...", so a single comparison covers
  // both. It makes a real claim: when it returns "ok", a device has been paired and the code is
  // used up.
  std::string claim_error(const std::string& code, bool byGlasses, PairClock::time_point now = PairClock::now()) {
    auto r = claim_pairing_code(*state, code, std::nullopt, byGlasses, now);
    if (auto* e = std::get_if<ApiError>(&r)) return std::to_string(e->status) + " " + e->message;
    return "ok";
  }

  // Counts the devices in the persisted part of the state, the one a claim has to save.
  size_t devices() { return state->persisted().devices.size(); }

  // Members are destroyed in reverse order, so the folder declared first is removed only after the
  // state that writes to it has been released.
  kvtest::TempDir dir;
  std::shared_ptr<server::Runtime> runtime;
  std::shared_ptr<server::AppState> state;
  std::shared_ptr<server::BroadcastReceiver> rx;
};

// The glasses and the deck reach the one Codex dispatch: the same trimming, the same answers.
TEST_F(PairingCodes, CodexDispatchFromTheGlassesAnswersAsTheDeckDoes) {
  struct Case {
    std::string prompt;
    uint16_t status;
    const char* message;
  };
  // The blank prompts answer 400 and the real one 503, which also shows the order of the checks:
  // the prompt is judged before the Codex CLI is looked for. The second prompt is blank only if
  // U+3000 is trimmed along with the tab and newline.
  for (const Case& c : std::vector<Case>{{"", 400, "Codex 提示词不能为空"},
                                         {" \t\u3000\n", 400, "Codex 提示词不能为空"},
                                         {"fix the build", 503, "未找到 Codex CLI"}}) {
    // The message is put together by hand, with the kind looked up in the state's own link area,
    // so running it takes the same path as a message that was read from text.
    server::AreaMessage message{link_area(*state).clientMessages->find("codex.dispatch"),
                                agents::CodexDispatchMsg{c.prompt, std::nullopt, {}}};
    ASSERT_TRUE(message.kind);
    const server::ClientOutcome outcome = message.run(state);
    const ApiError* err = std::get_if<ApiError>(&outcome);
    ASSERT_TRUE(err) << c.prompt;
    EXPECT_EQ(err->status, c.status) << c.prompt;
    EXPECT_EQ(err->message, c.message) << c.prompt;
  }
  // Refused dispatches are answered to the caller alone; nothing is broadcast.
  EXPECT_FALSE(rx->try_recv());
}

TEST_F(PairingCodes, GeneratedCodeIsClaimedOnceByTheGlasses) {
  // Taken before the code is made, so that the expiry can be bracketed: it must lie between this
  // time plus 300000 ms and the time after the call plus 300000 ms, however long the call took.
  const int64_t before = now_ms();
  auto g = std::get<GeneratedCode>(generate_pairing_code(*state, std::nullopt));
  EXPECT_TRUE(is_pair_code(g.code));
  EXPECT_GE(g.expiresAt, before + 300000);
  EXPECT_LE(g.expiresAt, now_ms() + 300000);

  // The control panel cannot claim its own code; the glasses can, once.
  EXPECT_EQ(claim_error(g.code, false), "400 配对码无效或已过期");
  // The blank name is replaced by the default. That this claim succeeds also shows that the
  // refused one before it did not use up the code.
  auto r = claim_pairing_code(*state, g.code, std::string("  "), true);
  ASSERT_TRUE(std::holds_alternative<PairedDevice>(r));
  EXPECT_EQ(std::get<PairedDevice>(r).deviceName, "Smart Glasses");
  EXPECT_EQ(devices(), 1u);
  // A used code gets the same answer as an unknown one.
  EXPECT_EQ(claim_error(g.code, true), "400 配对码无效或已过期");

  // One snapshot for the new device.
  auto item = rx->try_recv();
  ASSERT_TRUE(item);
  auto msg = std::get<server::MessagePtr>(*item);
  EXPECT_EQ(msg->type, "dock.snapshot");
  EXPECT_NE(msg->text.find("\"pairedCount\":1"), std::string::npos);
  // Generating the code and the two refused claims published nothing; the successful claim
  // accounts for the one message.
  EXPECT_FALSE(rx->try_recv());
}

// The mirror image of the test above: a code asked for by a session is claimed from the other
// side, with byGlasses false, and is refused to the glasses.
TEST_F(PairingCodes, RequestedCodeConfirmsToItsSession) {
  auto wake = std::make_shared<WakeEvent>();
  auto channel = std::make_shared<PairingChannel>(wake);
  ConnectionId id{};
  id[0] = 1;
  const std::string code = generate(PairRequester{"Rokid", channel, id});
  EXPECT_EQ(claim_error(code, true), "400 配对码无效或已过期");

  auto r = claim_pairing_code(*state, code, std::nullopt, false);
  ASSERT_TRUE(std::holds_alternative<PairedDevice>(r));
  const auto& device = std::get<PairedDevice>(r);
  // The claim gave no name, so the one sent with the request is used.
  EXPECT_EQ(device.deviceName, "Rokid");
  // The confirmation is already in the channel when the claim returns, so try_pop needs no
  // waiting. It must carry the same id and token as the returned device, since this is how the
  // session learns them.
  auto confirmed = channel->try_pop();
  ASSERT_TRUE(confirmed);
  const PairConfirmed& c = *confirmed;
  EXPECT_EQ(c.pairId, device.pairId);
  EXPECT_EQ(c.deviceToken, device.deviceToken);
  EXPECT_EQ(c.lanUrls.size(), 1u);
}

TEST_F(PairingCodes, CodeOfAGoneOrRenewedSessionIsVoid) {
  auto wake = std::make_shared<WakeEvent>();
  auto channel = std::make_shared<PairingChannel>(wake);
  ConnectionId id{};
  id[0] = 2;
  const std::string first = generate(PairRequester{"G", channel, id});
  const std::string second = generate(PairRequester{"G", channel, id});
  // Both codes were made for the same connection id; the newer one replaced the older.
  EXPECT_EQ(claim_error(first, false), "400 配对码无效或已过期");

  channel->close();
  // Closing the channel is enough to void the code, as there is no session left to confirm to.
  EXPECT_EQ(claim_error(second, false), "400 配对码无效或已过期");

  // The earlier channel is closed by now, so the third code gets a new one under the same id.
  // Unregistering that id then voids the code, even though the connection was never registered in
  // this test.
  const std::string third = generate(PairRequester{"G", std::make_shared<PairingChannel>(wake), id});
  unregister_connection(*state, id);
  EXPECT_EQ(claim_error(third, false), "400 配对码无效或已过期");
  EXPECT_EQ(devices(), 0u);
}

TEST_F(PairingCodes, ExpiryFollowsTheMonotonicClock) {
  // One fixed start is used for both codes and the claim times are computed from it, so the limit
  // is tested to the second without sleeping.
  const auto t0 = PairClock::now();
  const std::string code = generate(std::nullopt, t0);
  // The end is exclusive: at exactly 300 seconds the code has expired, at 299 it still works.
  EXPECT_EQ(claim_error(code, true, t0 + std::chrono::seconds(300)), "400 配对码无效或已过期");

  const std::string fresh = generate(std::nullopt, t0);
  EXPECT_EQ(claim_error(fresh, true, t0 + std::chrono::seconds(299)), "ok");
}

// The format is checked first and has its own message, so a mistyped code can be told from one
// that is unknown or expired.
TEST_F(PairingCodes, MalformedCodesAreRefusedAsSuch) {
  for (const char* bad : {"12345", "1234567", "12a456", " 123456"})
    EXPECT_EQ(claim_error(bad, true), "400 配对码必须是 6 位数字") << bad;
}

TEST_F(PairingCodes, GuessingVoidsTheWaitingCodes) {
  const std::string code = generate();
  // Must differ from the generated code and still be six digits, so that it is refused as a wrong
  // guess and not as malformed.
  std::string wrong = code == "000000" ? "000001" : "000000";
  // Runs one time fewer than kTotalJoinAttempts, leaving the last allowed guess for the line after
  // the loop.
  for (uint32_t i = 0; i + 1 < kTotalJoinAttempts; ++i) EXPECT_EQ(claim_error(wrong, true), "400 配对码无效或已过期");
  // The twentieth failed guess voids the codes that wait for the glasses.
  EXPECT_EQ(claim_error(wrong, true), "400 配对码无效或已过期");
  // The correct code now fails with the same answer as a wrong one, so the caller cannot see that
  // it was voided.
  EXPECT_EQ(claim_error(code, true), "400 配对码无效或已过期");

  // A code generated afterwards works again.
  EXPECT_EQ(claim_error(generate(), true), "ok");
}

TEST_F(PairingCodes, FailedSaveKeepsTheCode) {
  const std::string code = generate();
  // The data folder is replaced by a file, so the state file cannot be written (even as root).
  const auto moved = dir.path().string() + ".moved";
  // The real folder is only moved aside, under a sibling name, so that it can be put back with its
  // content later in the test.
  std::filesystem::rename(dir.path(), moved);
  kvtest::write_text(dir.path(), "not a folder");
  // The failed claim must leave everything as it was: no device remains in memory that the disk
  // does not have, and the code is not used up, as the retry below proves.
  EXPECT_EQ(claim_error(code, true), "500 无法保存或读取本地数据");
  EXPECT_EQ(devices(), 0u);

  // The file has to go first, because a folder cannot be renamed onto an existing file.
  std::filesystem::remove(dir.path());
  std::filesystem::rename(moved, dir.path());
  EXPECT_EQ(claim_error(code, true), "ok");
  EXPECT_EQ(devices(), 1u);
}

TEST_F(PairingCodes, DeviceTokenCheckReadsThePairedDevices) {
  auto r = claim_pairing_code(*state, generate(), std::string("G"), true);
  const std::string token = std::get<PairedDevice>(r).deviceToken;
  std::string upper = token;
  // The cast to unsigned char is required by toupper, which is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check_device_token(token, *state));
  EXPECT_FALSE(check_device_token(upper, *state));
  // A missing token and an empty one are both refused while a paired device exists.
  EXPECT_FALSE(check_device_token(std::nullopt, *state));
  EXPECT_FALSE(check_device_token(std::string(), *state));
}

TEST_F(PairingCodes, RegistryPublishesOnlyChanges) {
  ConnectionId a{}, b{};
  a[0] = 1;
  b[0] = 2;
  // Reads the connections in the link area's part of the live state, through read_live like other
  // readers.
  auto count = [&] { return state->read_live([](const server::LiveState& l) { return l.part<LinkLive>().connections.size(); }); };
  // Empties the receiver while counting, so each call reports only the messages since the call
  // before.
  auto published = [&] {
    size_t n = 0;
    while (rx->try_recv()) ++n;
    return n;
  };
  register_connection(*state, a, true);
  register_connection(*state, b, true);
  // Repeats the first call exactly: it adds no connection and publishes nothing, hence two of each
  // below.
  register_connection(*state, a, true);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(published(), 2u);
  // The changed flag is published once; the second, identical call is silent.
  register_connection(*state, a, false);
  register_connection(*state, a, false);
  EXPECT_EQ(published(), 1u);
  unregister_connection(*state, b);
  unregister_connection(*state, a);
  EXPECT_EQ(count(), 0u);
  // Two removals but one message: b was still registered with true, while a had already been set
  // to false.
  EXPECT_EQ(published(), 1u);
}

// ---- the deck action queue -----------------------------------------------------------------------------

TEST(DeckQueue, SixteenPlacesFreedWhenTaken) {
  auto wake = std::make_shared<WakeEvent>();
  auto q = DeckQueue::create(wake);
  std::vector<DeckQueue::Reservation> places;
  // Fills all sixteen places and keeps the reservations alive in the vector, because dropping one
  // would free its place again.
  for (int i = 0; i < 16; ++i) {
    auto r = q->try_reserve();
    ASSERT_TRUE(r);
    places.push_back(std::move(*r));
  }
  EXPECT_FALSE(q->try_reserve());
  // Putting a result turns the reservation into a waiting entry but does not free the place; only
  // taking it out with try_pop does.
  places[0].put("result");
  EXPECT_FALSE(q->try_reserve());  // the result waits in its place until taken
  EXPECT_EQ(q->try_pop(), std::optional<std::string>("result"));
  EXPECT_TRUE(q->try_reserve());   // reserved and dropped unused: freed again
  EXPECT_TRUE(q->try_reserve());
  // Fifteen places were held and one was free; this releases a second one.
  places.pop_back();  // a reservation dropped unused frees its place
  EXPECT_TRUE(q->try_reserve());

  q->close();
  // A result that arrives after close is dropped without an error, so a slow action may finish
  // after its session has ended.
  places[1].put("late");
  EXPECT_FALSE(q->try_pop());
}

// ---- relay addresses -----------------------------------------------------------------------------------

TEST(RelayAddress, ResolvesTheVariable) {
  // A null value stands for an unset variable, an empty expected value for no relay at all.
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  };
  // Unset gives the default address, but set to blank turns the relay off, as do the words off,
  // none and disabled in any case. Outer blanks and trailing slashes are removed first, so
  // "disabled/" counts as well. ws and wss become http and https; an address already in http form
  // keeps its spelling, even "HTTPS". A missing or other scheme, or nothing after it, gives no
  // relay.
  const Case cases[] = {
      {nullptr, std::string(relay::kDefaultRelayBase)},
      {"  OFF  ", std::nullopt},
      {"NONE", std::nullopt},
      {"disabled/", std::nullopt},
      {" \t ", std::nullopt},
      {"", std::nullopt},
      {"WSS://Relay.Example.com:8443//", std::string("https://Relay.Example.com:8443")},
      {"ws://relay.local:9000/", std::string("http://relay.local:9000")},
      {"HTTPS://Relay.Example.com/base/", std::string("HTTPS://Relay.Example.com/base")},
      {"http://10.0.0.5:8080", std::string("http://10.0.0.5:8080")},
      {"ftp://relay.example.com", std::nullopt},
      {"relay.example.com", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay::resolve_relay_base_value(c.value), c.expected) << (c.value ? c.value : "(unset)");
  // The byte 0xff is never valid in UTF-8; such a value is treated like an unset variable, not
  // like a bad address.
  EXPECT_EQ(relay::resolve_relay_base_value("\xff"), std::string(relay::kDefaultRelayBase));
}

TEST(RelayAddress, BuildsTheRoomAddress) {
  // Only the scheme is rewritten and the trailing slashes dropped; the host keeps its capitals and
  // a base path survives.
  EXPECT_EQ(relay::relay_ws_base("HTTPS://Relay.Example.com/"), "wss://Relay.Example.com");
  EXPECT_EQ(relay::relay_ws_base("http://h:1/base//"), "ws://h:1/base");
  EXPECT_EQ(relay::relay_ws_base("wss://h"), "wss://h");
  EXPECT_EQ(relay::relay_ws_base("ws://h/"), "ws://h");
  EXPECT_EQ(relay::relay_ws_base(""), "");
  // Each part needs escaping for its place: the slash in the room becomes %2F so it stays one path
  // segment, ä becomes its two UTF-8 bytes %C3%A4, and & and = in the token would otherwise start
  // or split a query parameter.
  RelayBinding b{"https://h", "room 1/ä", "t&k=v"};
  EXPECT_EQ(relay::relay_room_url("wss://h", b), "wss://h/ws/room/room%201%2F%C3%A4?role=desktop&token=t%26k%3Dv");
  RelayBinding plain{"https://h", "r1", "abc-DEF_0.9~"};
  EXPECT_EQ(relay::relay_room_url("", plain), "/ws/room/r1?role=desktop&token=abc-DEF_0.9~");
}

}  // namespace
