// One heartbeat: the request, the telemetry settings of its answer, the
// export at its end and the report of a local break-glass promotion.
#include <gtest/gtest.h>

#include "internal/breakglass/breakglass.h"
#include "testing/loopkit/loop_fixture.h"
#include "testing/otlpsink/otlp_sink.h"

namespace tavrin::agentloop {
namespace {

// Each test drives doHeartbeat directly against the fixture's scripted platform, meter, logs and
// dir. Because cfg is a member, a test can point export at the sink or set a state dir before it
// beats.
class HeartbeatTest : public loopFixture {
 protected:
  // The background context is never done, so no failure here is hidden by the ctx.Done() checks,
  // and every non-blocked error must log "heartbeat failed".
  Status beat() { return doHeartbeat(Context::Background(), base, env, cfg); }
  // The reply is serialised once and set as the body the fixture's platform returns to heartbeats.
  void answer(json resp) { platform.SetHeartbeatResponse(resp.dump()); }

  // The resource attributes and the gauge value of a metric in an OTLP body.
  static std::map<std::string, std::string> resourceOf(const std::string& body) {
    std::map<std::string, std::string> out;
    auto j = json::parse(body);
    // Only the first resourceMetrics entry is read, and each attribute key is mapped to its
    // stringValue.
    for (auto& a : j["resourceMetrics"][0]["resource"]["attributes"]) out[a["key"]] = a["value"]["stringValue"];
    return out;
  }
  static std::optional<double> metricValue(const std::string& body, const std::string& name) {
    auto j = json::parse(body);
    for (auto& m : j["resourceMetrics"][0]["scopeMetrics"][0]["metrics"]) {
      if (m["name"] != name) continue;
      // A metric is read as a gauge if it has one and as a sum otherwise. Only the first data
      // point's asDouble is returned, and nullopt means the first scope has no metric by that
      // name.
      auto& kind = m.contains("gauge") ? m["gauge"] : m["sum"];
      return kind["dataPoints"][0]["asDouble"].get<double>();
    }
    return std::nullopt;
  }

  // A member, so that it outlives the meter's kept-alive connection: the
  // fixture drops the meter first.
  testkit::OtlpSink sink;
  // StateDir starts empty, so tests that exercise the break-glass marker point it at the fixture's
  // dir first.
  config::Config cfg = [] {
    config::Config c;
    c.StateDir = "";
    return c;
  }();
};

// The fixture checks each request's signature, so verified proves the heartbeat went out signed.
// Exactly one POST shows that one beat sends one request.
TEST_F(HeartbeatTest, SendsVersionAndCapabilitiesSigned) {
  env.version = "9.9.9";
  env.detect = [](const config::Config&) {
    transport::Capabilities c;
    c.Runtime = "DOCKER";
    c.Arch = "amd64";
    return c;
  };
  ASSERT_TRUE(beat());
  auto req = platform.RequestsTo("POST", "/agent/v1/heartbeat");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].verified) << req[0].verify_error;
  auto body = json::parse(req[0].body);
  EXPECT_EQ(body["agentVersion"], "9.9.9");
  EXPECT_EQ(body["capabilities"]["runtime"], "DOCKER");
  EXPECT_EQ(body["capabilities"]["arch"], "amd64");
}

// The steps run in order on one meter: on, on again, off, off again. applyHeartbeatTelemetry
// reconfigures and logs only when the endpoint differs from the meter's current one, so each
// repeat must log nothing and each transition exactly one line.
TEST_F(HeartbeatTest, PlatformEndpointTurnsExportOnAndOff) {
  struct Step {
    std::string endpoint;
    std::string logged;  // empty: nothing logged
    bool enabled;
  } steps[] = {
      {sink.URL(), "telemetry export configured", true},
      {sink.URL(), "", true},
      {"", "telemetry export disabled (no OTLP endpoint configured)", false},
      {"", "", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.endpoint);
    logs.clear();
    answer({{"serverStatus", "ONLINE"}, {"otlpEndpoint", s.endpoint}});
    ASSERT_TRUE(beat());
    EXPECT_EQ(base.meter->Enabled(), s.enabled);
    EXPECT_EQ(base.meter->Endpoint(), s.endpoint);
    size_t configured = logs.count("telemetry export configured");
    size_t disabled = logs.count("telemetry export disabled (no OTLP endpoint configured)");
    EXPECT_EQ(configured + disabled, s.logged.empty() ? 0u : 1u);
    if (!s.logged.empty()) {
      EXPECT_EQ(logs.count(s.logged), 1u);
    }
    if (s.logged == "telemetry export configured") {
      EXPECT_EQ(logs.with(s.logged)[0].attrs["otlpEndpoint"], sink.URL());
    }
  }
  // The heartbeat that turned export on also exported, at its end.
  EXPECT_FALSE(sink.Metrics().empty());
}

// The meter already sits on the configured endpoint, so none of the three answers (another
// address, empty, a third) moves it and nothing is logged. Each beat's flush lands one body in the
// sink, which makes three in all.
TEST_F(HeartbeatTest, ConfiguredEndpointAlwaysWins) {
  cfg.OTLPMetricsEndpoint = sink.URL();
  base.meter = telemetry::New(sink.URL(), {{"service.name", "tavrin-agent"}}, clock.func());
  for (std::string ep : {"http://127.0.0.1:1", "", "http://127.0.0.1:2"}) {
    answer({{"otlpEndpoint", ep}});
    ASSERT_TRUE(beat());
    EXPECT_EQ(base.meter->Endpoint(), sink.URL());
  }
  EXPECT_EQ(logs.count("telemetry export configured"), 0u);
  EXPECT_EQ(logs.count("telemetry export disabled (no OTLP endpoint configured)"), 0u);
  EXPECT_EQ(sink.Metrics().size(), 3u);
}

// The second answer has an empty serverName, yet the second export still carries web-1. The test
// expects an empty platform value to leave a name set earlier in place.
TEST_F(HeartbeatTest, ResourceNamesStayUntilReplaced) {
  cfg.OTLPMetricsEndpoint = sink.URL();
  base.meter = telemetry::New(sink.URL(), {}, clock.func());
  answer({{"orgId", "org-1"}, {"orgName", "Org One"}, {"serverName", "web-1"}});
  ASSERT_TRUE(beat());
  answer({{"orgId", "org-1"}, {"orgName", "Org One"}, {"serverName", ""}});
  ASSERT_TRUE(beat());
  auto metrics = sink.Metrics();
  ASSERT_EQ(metrics.size(), 2u);
  auto res = resourceOf(metrics[1]);
  EXPECT_EQ(res["tavrin.server.name"], "web-1");
  EXPECT_EQ(res["tavrin.org.id"], "org-1");
  EXPECT_EQ(res["tavrin.org.name"], "Org One");
}

// A 500 and a 403 both fail the beat, and both still flush. Only the 403 maps to ErrAgentBlocked,
// and that one is left unlogged. A marker is saved, so the missing promotion report proves the
// report is skipped after a failure, not for lack of a marker.
TEST_F(HeartbeatTest, FailuresAreRecordedAndLoggedUnlessBlocked) {
  cfg.OTLPMetricsEndpoint = sink.URL();
  base.meter = telemetry::New(sink.URL(), {}, clock.func());
  ASSERT_TRUE(breakglass::SaveMarker(dir, "pair-1", "2026-01-02T03:04:05Z"));
  cfg.StateDir = dir;

  struct Case {
    int status;
    bool logged;
  } cases[] = {{500, true}, {403, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    logs.clear();
    sink.Clear();
    platform.Script("POST", "/agent/v1/heartbeat", {testkit::Answer::Refuse(c.status, "nope").WithDelay(0ms)});
    // Applied, this endpoint would move export away from the sink. The meter staying on the sink
    // shows that a failed heartbeat applies no telemetry settings.
    answer({{"otlpEndpoint", "http://127.0.0.1:1"}});
    auto st = beat();
    ASSERT_FALSE(st);
    EXPECT_EQ(Is(st.error(), transport::ErrAgentBlocked), c.status == 403);
    EXPECT_EQ(logs.count("heartbeat failed"), c.logged ? 1u : 0u);
    // Still exported, with the failure; telemetry left as it was.
    auto metrics = sink.Metrics();
    ASSERT_EQ(metrics.size(), 1u);
    // The test expects the up metric at 0 in the export of a failed beat.
    EXPECT_EQ(metricValue(metrics[0], "tavrin_agent_up"), 0.0);
    EXPECT_EQ(base.meter->Endpoint(), sink.URL());
    // No promotion report after a failed heartbeat.
    EXPECT_TRUE(platform.RequestsTo("POST", "/agent/v1/dr/break-glass/promoted").empty());
  }
}

// The first report is refused with 500, so the marker stays and the retry warning is logged. The
// second is accepted, the marker is cleared and success is logged once. The third beat finds no
// marker and sends nothing, so the count stays at two.
TEST_F(HeartbeatTest, PromotionIsReportedUntilAccepted) {
  cfg.StateDir = dir;
  ASSERT_TRUE(breakglass::SaveMarker(dir, "pair-1", "2026-01-02T03:04:05Z"));
  const std::string path = "/agent/v1/dr/break-glass/promoted";
  platform.Script("POST", path, {testkit::Answer::Refuse(500, "later"), testkit::Answer::NoContent()});

  ASSERT_TRUE(beat());
  EXPECT_EQ(logs.count("failed to report break-glass promotion; will retry"), 1u);
  EXPECT_TRUE(breakglass::LoadMarker(dir).value().has_value());

  ASSERT_TRUE(beat());
  auto sent = platform.RequestsTo("POST", path);
  ASSERT_EQ(sent.size(), 2u);
  // The accepted report must carry the pairing id and timestamp saved with the marker.
  EXPECT_EQ(json::parse(sent[1].body), json::parse(R"({"pairingId":"pair-1","promotedAt":"2026-01-02T03:04:05Z"})"));
  EXPECT_FALSE(breakglass::LoadMarker(dir).value().has_value());
  auto done = logs.with("reported break-glass promotion to platform; reconcile pending");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].attrs["pairingId"], "pair-1");

  ASSERT_TRUE(beat());
  EXPECT_EQ(platform.RequestsTo("POST", path).size(), 2u);
}

}  // namespace
}  // namespace tavrin::agentloop
