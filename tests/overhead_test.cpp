// The overhead sky settings: the rules as a table, then the endpoints, the glasses'
// update and the UFO-beam trigger on the real server.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "json/record.hpp"
#include "overhead/overhead.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "support/messages.hpp"
#include "support/test_server.hpp"

namespace {

using kvtest::drain_snapshots;
using kv::OverheadConfig;
using kv::overhead::validate_overhead;
using nlohmann::json;

// The five messages are compared whole, both with what the rule check returns and with what the
// HTTP answer carries, so changing a wording in the program means changing it here too. The pitch
// text gives an inclusive range: 14 and 55 pass, 13.9 and 55.1 do not.
const char* kPitchMsg = "头顶内容仰角阈值必须在 14..=55 度之间";
const char* kDensityMsg = "流星密度必须是 low、normal 或 shower";
const char* kBeamMsg = "UFO 光束模式必须是 auto、always 或 hover";
const char* kTargetMsg = "UFO 吸附目标必须是 cow、pine、orb 或 random";
const char* kTriggerMsg = "吸附触发时间戳不能为负数";

// Each row edits one or two fields of a default record and names the first message expected. The
// two rows that break two rules fix the order: pitch is reported before beam mode, and beam mode
// before target.
TEST(ValidateOverhead, RulesInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(OverheadConfig&);
    // Null means the edited record must pass.
    const char* message;
  };
  // The NaN row matters because every ordered comparison with NaN is false: a check written as
  // "below 14 or above 55" would let it through, while "not (at least 14 and at most 55)" refuses
  // it.
  const Case cases[] = {
      {"defaults", [](OverheadConfig&) {}, nullptr},
      {"pitch 14", [](OverheadConfig& c) { c.minPitchDeg = 14; }, nullptr},
      {"pitch 55", [](OverheadConfig& c) { c.minPitchDeg = 55; }, nullptr},
      {"pitch 13.9", [](OverheadConfig& c) { c.minPitchDeg = 13.9; }, kPitchMsg},
      {"pitch 55.1", [](OverheadConfig& c) { c.minPitchDeg = 55.1; }, kPitchMsg},
      {"pitch NaN", [](OverheadConfig& c) { c.minPitchDeg = std::numeric_limits<double>::quiet_NaN(); }, kPitchMsg},
      {"density low", [](OverheadConfig& c) { c.meteorDensity = "low"; }, nullptr},
      {"density shower", [](OverheadConfig& c) { c.meteorDensity = "shower"; }, nullptr},
      {"density capital", [](OverheadConfig& c) { c.meteorDensity = "Normal"; }, kDensityMsg},
      {"density empty", [](OverheadConfig& c) { c.meteorDensity = ""; }, kDensityMsg},
      {"density padded", [](OverheadConfig& c) { c.meteorDensity = " low"; }, kDensityMsg},
      {"beam always", [](OverheadConfig& c) { c.ufoBeamMode = "always"; }, nullptr},
      {"beam hover", [](OverheadConfig& c) { c.ufoBeamMode = "hover"; }, nullptr},
      {"beam unknown", [](OverheadConfig& c) { c.ufoBeamMode = "never"; }, kBeamMsg},
      {"target random", [](OverheadConfig& c) { c.ufoAbductTarget = "random"; }, nullptr},
      {"target orb", [](OverheadConfig& c) { c.ufoAbductTarget = "orb"; }, nullptr},
      {"target unknown", [](OverheadConfig& c) { c.ufoAbductTarget = "sheep"; }, kTargetMsg},
      {"trigger 0", [](OverheadConfig& c) { c.beamTriggerAt = 0; }, nullptr},
      {"trigger -1", [](OverheadConfig& c) { c.beamTriggerAt = -1; }, kTriggerMsg},
      {"switches not checked", [](OverheadConfig& c) { c.enabled = c.ufo = c.meteors = false; }, nullptr},
      {"pitch and beam", [](OverheadConfig& c) { c.minPitchDeg = 80; c.ufoBeamMode = "x"; }, kPitchMsg},
      {"beam and target", [](OverheadConfig& c) { c.ufoBeamMode = "x"; c.ufoAbductTarget = "y"; }, kBeamMsg},
  };
  for (const auto& c : cases) {
    // A fresh default record for each row keeps one row's edit from reaching the next.
    OverheadConfig cfg = kv::default_overhead_config();
    c.edit(cfg);
    auto got = validate_overhead(cfg);
    if (c.message == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
    } else {
      // The placeholder equals none of the messages, so a record that wrongly passes shows up as a
      // readable mismatch.
      EXPECT_EQ(got.value_or("<passes>"), c.message) << c.name;
    }
  }
}

// ---- end to end ----------------------------------------------------------------------------------

class OverheadServer : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test has a server of its own. It must
  // stay declared above the receiver, whose initializer uses it.
  kvtest::TestServer server;
  // Subscribed before the test body runs, so the snapshot counts include the first change a test
  // makes.
  std::shared_ptr<kv::server::BroadcastReceiver> rx = server.state()->broadcast->subscribe();
  OverheadConfig stored() const { return server.state()->persisted().overhead; }
};

// The body gives four known fields and an unknown one. The unknown "x" is dropped, the missing
// fields come from the defaults, and the whole number 30 comes back as 30.0. The answer is
// compared as text, so key order counts as well.
TEST_F(OverheadServer, PutReplacesTheWholeRecord) {
  auto r = server.send_json("PUT", "/api/settings/overhead",
                            R"({"minPitchDeg":30,"meteorDensity":"shower","ufo":false,"beamTriggerAt":42,"x":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(r.body,
            R"({"ok":true,"overhead":{"enabled":true,"minPitchDeg":30.0,"meteors":true,"meteorDensity":"shower",)"
            R"("constellations":true,"constellationLines":true,"constellationLabels":true,"ufo":false,)"
            R"("ufoBeamMode":"auto","ufoAbductTarget":"cow","beamTriggerAt":42}})");
  EXPECT_EQ(stored().beamTriggerAt, 42);
  EXPECT_EQ(drain_snapshots(*rx), 1u);
  // The GET answer is the bare record, without the "ok" wrapper that PUT puts around it.
  EXPECT_EQ(json::parse(server.get("/api/settings/overhead").body), json::parse(r.body)["overhead"]);

  // {} stores the whole default record, the trigger time included.
  r = server.send_json("PUT", "/api/settings/overhead", "{}");
  ASSERT_EQ(r.status, 200);
  // The 42 and the other values of the first PUT must be gone, which a merge into the stored
  // record would not achieve.
  EXPECT_EQ(stored(), kv::default_overhead_config());
  EXPECT_EQ(drain_snapshots(*rx), 1u);
  // Read straight after the answer, so the change has to be on disk by the time the PUT returns.
  auto file = json::parse(kvtest::read_text(server.data_dir() / "state.json"));
  EXPECT_EQ(file["overhead"]["beamTriggerAt"], 0);
}

// Two kinds of refusal: a record that reads well but breaks a rule gets 400 and that rule's
// message, while JSON that does not fit the record (a fraction for the integer time, null, a
// repeated key, a number for a string) gets 422, whose body is not checked.
TEST_F(OverheadServer, PutRefusals) {
  struct Case {
    const char* body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {R"({"minPitchDeg":13.9})", 400, kPitchMsg},
      {R"({"minPitchDeg":80,"ufoBeamMode":"nope"})", 400, kPitchMsg},
      {R"({"meteorDensity":"LOW"})", 400, kDensityMsg},
      {R"({"ufoBeamMode":"nope"})", 400, kBeamMsg},
      {R"({"ufoAbductTarget":"sheep"})", 400, kTargetMsg},
      {R"({"beamTriggerAt":-1})", 400, kTriggerMsg},
      {R"({"beamTriggerAt":1.5})", 422, nullptr},
      {R"({"ufo":null})", 422, nullptr},
      {R"({"ufo":true,"ufo":false})", 422, nullptr},
      {R"({"meteorDensity":1})", 422, nullptr},
  };
  for (const auto& c : cases) {
    auto r = server.send_json("PUT", "/api/settings/overhead", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.message) {
      EXPECT_EQ(json::parse(r.body), json({{"ok", false}, {"message", c.message}})) << c.body;
    }
  }
  // One check after the loop covers all the rows, since none of them may store or publish
  // anything.
  EXPECT_EQ(stored(), kv::default_overhead_config());
  EXPECT_EQ(drain_snapshots(*rx), 0u);
}

TEST_F(OverheadServer, GlassesUpdateTakesDefaultsNotStoredValues) {
  auto& state = *server.state();
  OverheadConfig first = kv::default_overhead_config();
  first.minPitchDeg = 40;
  first.meteorDensity = "low";
  // An empty result means the update was accepted; otherwise it holds the error's status and
  // message.
  ASSERT_FALSE(kv::overhead::apply_overhead_update(state, first).has_value());
  EXPECT_EQ(drain_snapshots(*rx), 1u);

  // The message's record is read whole: only `ufo` given, the rest from the defaults.
  auto record = kv::json::read_text<OverheadConfig>(R"({"ufo":false})");
  ASSERT_TRUE(std::holds_alternative<OverheadConfig>(record));
  ASSERT_FALSE(kv::overhead::apply_overhead_update(state, std::get<OverheadConfig>(record)).has_value());
  // Pitch 40 and density "low" from the first update must not survive the second, which named only
  // `ufo`.
  OverheadConfig want = kv::default_overhead_config();
  want.ufo = false;
  EXPECT_EQ(stored(), want);
  EXPECT_EQ(drain_snapshots(*rx), 1u);

  OverheadConfig bad = kv::default_overhead_config();
  bad.ufoBeamMode = "sometimes";
  auto err = kv::overhead::apply_overhead_update(state, bad);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->status, 400);
  EXPECT_EQ(err->message, kBeamMsg);
  EXPECT_EQ(stored(), want);
  EXPECT_EQ(drain_snapshots(*rx), 0u);
}

TEST_F(OverheadServer, UfoBeamSwitchesOnAndStampsTheTime) {
  OverheadConfig off = kv::default_overhead_config();
  off.enabled = false;
  off.ufo = false;
  off.meteors = false;
  off.constellationLabels = false;
  off.minPitchDeg = 33;
  off.ufoBeamMode = "hover";
  off.ufoAbductTarget = "orb";
  off.meteorDensity = "shower";
  ASSERT_FALSE(kv::overhead::apply_overhead_update(*server.state(), off).has_value());
  // Discards the snapshot of the setup update, so the later count belongs to the trigger alone.
  drain_snapshots(*rx);

  const int64_t before = kv::now_ms();
  auto r = server.request("POST", "/api/overhead/ufo-beam", "ignored body", {{"content-type", "text/plain"}});
  const int64_t after = kv::now_ms();
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = json::parse(r.body);
  EXPECT_EQ(answer["ok"], true);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // check.
  EXPECT_EQ(r.body.rfind(R"({"ok":true,"overhead":{"enabled":true,)", 0), 0u) << r.body;
  OverheadConfig want = off;
  want.enabled = true;
  want.ufo = true;
  // The stamp cannot be known beforehand, so it is copied from the store. The comparison then
  // proves the other fields untouched, and the clock readings around the request bound the stamp
  // itself.
  want.beamTriggerAt = stored().beamTriggerAt;
  EXPECT_EQ(stored(), want);
  EXPECT_GE(want.beamTriggerAt, before);
  EXPECT_LE(want.beamTriggerAt, after);
  EXPECT_EQ(answer["overhead"]["beamTriggerAt"].get<int64_t>(), want.beamTriggerAt);
  EXPECT_EQ(drain_snapshots(*rx), 1u);

  // Every trigger publishes its own revision.
  ASSERT_EQ(server.request("POST", "/api/overhead/ufo-beam").status, 200);
  // This must hold even if both triggers fall in the same millisecond and leave the record equal.
  EXPECT_EQ(drain_snapshots(*rx), 1u);
}

TEST_F(OverheadServer, FailedSaveAnswers500) {
  const auto state_file = server.data_dir() / "state.json";
  // The file has to go first, as a directory cannot be created where a file of that name exists.
  std::filesystem::remove(state_file);
  std::filesystem::create_directory(state_file);  // the atomic rename over it now fails
  const json failed = {{"ok", false}, {"message", "无法保存或读取本地数据"}};
  auto r = server.send_json("PUT", "/api/settings/overhead", R"({"ufo":false})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body), failed);
  r = server.request("POST", "/api/overhead/ufo-beam");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body), failed);
  // A change that could not be saved must not remain in memory or be announced either.
  EXPECT_EQ(stored(), kv::default_overhead_config());
  EXPECT_EQ(drain_snapshots(*rx), 0u);
}

}  // namespace
