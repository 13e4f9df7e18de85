/*
 * Tests Meter through the MeterTest fixture. Each test records series, logs or spans, flushes into
 * the fixture's local OTLP sink and parses the posted JSON bodies. Together they pin down the OTLP
 * shape and how series accumulate and persist across flushes while logs and spans are sent only
 * once. They also cover behaviour with an empty or unreachable endpoint, the 1000-entry buffer
 * bound, concurrent recording during flushes, and the null-safe free functions. pointsByName
 * flattens a metrics array into comparable points keyed by metric name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "internal/telemetry/testutil_test.h"

namespace tavrin::telemetry {
namespace {

using ::testing::ElementsAre;
using Labels = std::map<std::string, std::string>;

// The one data point of a metric with that name, its kind and value.
struct Point {
  // Either "sum" or "gauge", depending on which object the metric carries.
  std::string kind;
  double value = 0;
  // Each attribute key mapped to its stringValue.
  Labels labels;
};

// A metric with several series gives several points under one name. A metric lacking both "sum"
// and "gauge" makes at() throw, which fails the test.
std::map<std::string, std::vector<Point>> pointsByName(const json& metrics) {
  std::map<std::string, std::vector<Point>> out;
  for (const json& m : metrics) {
    const std::string name = m.at("name");
    const bool isSum = m.contains("sum");
    const json& data = isSum ? m.at("sum") : m.at("gauge");
    for (const json& p : data.at("dataPoints")) {
      Labels labels;
      for (const json& kv : p.at("attributes")) labels[kv.at("key")] = kv.at("value").at("stringValue");
      out[name].push_back(Point{isSum ? "sum" : "gauge", p.at("asDouble").get<double>(), labels});
    }
  }
  return out;
}

TEST_F(MeterTest, MetricsBodyHasTheShapeACollectorAccepts) {
  // Recorded out of name order, so the check on names below shows that the export sorts them.
  meter_->SetGauge("b_gauge", {{"zone", "z"}, {"app", "a"}}, 2.5);
  meter_->AddCounter("a_total", {}, 1);
  meter_->AddCounter("c_total", {{"k", "v"}}, 3);
  flushOK();

  // Only series waited: the metrics request is the only one.
  auto reqs = sink_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/metrics");
  EXPECT_EQ(reqs[0].contentType, "application/json");

  json body = parse(reqs[0].body);
  ASSERT_EQ(body["resourceMetrics"].size(), 1u);
  const json& rm = body["resourceMetrics"][0];
  // These two attributes come from the fixture's resource, since no call in this test sets any.
  EXPECT_EQ(attrMap(rm["resource"]["attributes"]),
            (Labels{{"service.name", "tavrin-agent"}, {"tavrin.server.id", "srv-1"}}));
  ASSERT_EQ(rm["scopeMetrics"].size(), 1u);
  const json& metrics = rm["scopeMetrics"][0]["metrics"];
  ASSERT_EQ(metrics.size(), 3u);

  std::vector<std::string> names;
  for (const json& m : metrics) names.push_back(m["name"]);
  // The names come out as a, b, c even though they were recorded as b, a, c.
  EXPECT_THAT(names, ElementsAre("a_total", "b_gauge", "c_total"));

  const json& sum = metrics[0];
  EXPECT_FALSE(sum.contains("gauge"));
  EXPECT_EQ(sum["sum"]["aggregationTemporality"], 2);
  EXPECT_EQ(sum["sum"]["isMonotonic"], true);
  ASSERT_EQ(sum["sum"]["dataPoints"].size(), 1u);
  const json& sp = sum["sum"]["dataPoints"][0];
  EXPECT_TRUE(sp["asDouble"].is_number());
  EXPECT_EQ(sp["asDouble"], 1.0);
  // The fixture clock has not been advanced, so the stamp is the starting time.
  EXPECT_EQ(sp["timeUnixNano"], std::to_string(kStartNanos));
  ASSERT_TRUE(sp.contains("attributes"));
  EXPECT_TRUE(sp["attributes"].is_array());
  // An unlabelled counter still carries an attributes array, just an empty one.
  EXPECT_TRUE(sp["attributes"].empty());

  const json& gauge = metrics[1];
  EXPECT_FALSE(gauge.contains("sum"));
  ASSERT_EQ(gauge["gauge"].size(), 1u) << "a gauge holds its data points alone";
  const json& gp = gauge["gauge"]["dataPoints"][0];
  EXPECT_EQ(gp["asDouble"], 2.5);
  EXPECT_EQ(gp["timeUnixNano"], std::to_string(kStartNanos));
  EXPECT_EQ(attrMap(gp["attributes"]), (Labels{{"app", "a"}, {"zone", "z"}}));
  // zone was given first, yet app leads, because attributes are listed in key order.
  EXPECT_EQ(gp["attributes"][0]["key"], "app");
}

TEST_F(MeterTest, RecordingOperationsUseTheirMetricAndLabelNames) {
  struct Want {
    std::string name;
    std::string kind;
    Labels labels;
    double value;
  };
  struct Case {
    std::string label;
    std::function<void(Meter&)> record;
    std::vector<Want> want;  // every series the operation leaves
  };
  // Integer division drops the sub-second part before the cast, matching the whole seconds
  // RecordHeartbeat stores; for example, 2500000000 ns gives 2.
  const double nowSecs = double(kStartNanos / 1000000000);
  const std::vector<Case> cases = {
      {"heartbeat ok",
       [](Meter& m) { m.RecordHeartbeat(true); },
       {{"tavrin_agent_up", "gauge", {}, 1}, {"tavrin_agent_last_heartbeat_unixtime", "gauge", {}, nowSecs}}},
      {"heartbeat failed",
       [](Meter& m) { m.RecordHeartbeat(false); },
       {{"tavrin_agent_up", "gauge", {}, 0}, {"tavrin_agent_heartbeat_failures_total", "sum", {}, 1}}},
      {"clock measured",
       [](Meter& m) { m.RecordClockSkew(true, true, 0.25); },
       {{"tavrin_agent_clock_skew_seconds", "gauge", {}, 0.25}, {"tavrin_agent_clock_synced", "gauge", {}, 1}}},
      {"clock unsynced",
       [](Meter& m) { m.RecordClockSkew(true, false, 3); },
       {{"tavrin_agent_clock_skew_seconds", "gauge", {}, 3}, {"tavrin_agent_clock_synced", "gauge", {}, 0}}},
      {"clock not measured", [](Meter& m) { m.RecordClockSkew(false, true, 9); }, {}},
      {"installation apply",
       [](Meter& m) { m.RecordInstallationApply("wiki", "DEPLOY", "RUNNING", 12.5); },
       {{"tavrin_installation_apply_total", "sum", {{"app", "wiki"}, {"action", "DEPLOY"}, {"result", "RUNNING"}}, 1},
        {"tavrin_installation_apply_duration_seconds", "gauge", {{"app", "wiki"}, {"action", "DEPLOY"}}, 12.5}}},
      {"service up",
       [](Meter& m) { m.RecordServiceUp("inst-1", "Wiki", "web", true); },
       {{"tavrin_service_up",
         "gauge",
         {{"installation", "inst-1"}, {"installation_name", "Wiki"}, {"service", "web"}},
         1}}},
      {"service down",
       [](Meter& m) { m.RecordServiceUp("inst-1", "Wiki", "db", false); },
       {{"tavrin_service_up",
         "gauge",
         {{"installation", "inst-1"}, {"installation_name", "Wiki"}, {"service", "db"}},
         0}}},
      {"link apply",
       [](Meter& m) { m.RecordLinkApply("postgres", "PROVIDER", "ok"); },
       {{"tavrin_link_apply_total", "sum", {{"kind", "postgres"}, {"role", "PROVIDER"}, {"result", "ok"}}, 1}}},
      {"link probe ok",
       [](Meter& m) { m.RecordLinkProbe("link-1", "postgres", "ok", 0.5); },
       {{"tavrin_link_probe_total", "sum", {{"kind", "postgres"}, {"result", "ok"}}, 1},
        {"tavrin_link_probe_duration_seconds", "sum", {{"kind", "postgres"}}, 0.5},
        {"tavrin_link_up", "gauge", {{"link", "link-1"}, {"kind", "postgres"}}, 1}}},
      {"link probe error",
       [](Meter& m) { m.RecordLinkProbe("link-1", "postgres", "error", 2); },
       {{"tavrin_link_probe_total", "sum", {{"kind", "postgres"}, {"result", "error"}}, 1},
        {"tavrin_link_probe_duration_seconds", "sum", {{"kind", "postgres"}}, 2},
        {"tavrin_link_up", "gauge", {{"link", "link-1"}, {"kind", "postgres"}}, 0}}},
      {"image pull",
       [](Meter& m) { m.RecordImagePull("error"); },
       {{"tavrin_image_pull_total", "sum", {{"result", "error"}}, 1}}},
      {"dr op",
       [](Meter& m) { m.RecordDrOp("SNAPSHOT", "COMPLETED"); },
       {{"tavrin_dr_op_total", "sum", {{"op", "SNAPSHOT"}, {"result", "COMPLETED"}}, 1}}},
      {"maintenance op",
       [](Meter& m) { m.RecordMaintenanceOp("UPGRADE", "PRECHECK", "FAILED"); },
       {{"tavrin_maintenance_op_total", "sum", {{"type", "UPGRADE"}, {"phase", "PRECHECK"}, {"result", "FAILED"}}, 1}}},
  };
  // Each case gets a fresh meter and a cleared sink, so series from earlier cases cannot show up
  // in its body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sink_.Clear();
    auto meter = newMeter(sink_.URL());
    c.record(*meter);
    // has_value means the flush succeeded.
    ASSERT_TRUE(meter->Flush(Context::Background()).has_value());
    auto bodies = sink_.Metrics();
    // A call that records nothing leaves series_ empty, so Flush sends no metrics request at all.
    if (c.want.empty()) {
      EXPECT_TRUE(bodies.empty());
      continue;
    }
    ASSERT_EQ(bodies.size(), 1u);
    auto got = pointsByName(parse(bodies[0])["resourceMetrics"][0]["scopeMetrics"][0]["metrics"]);
    // Comparing counts catches any extra series the operation leaves behind.
    EXPECT_EQ(got.size(), c.want.size());
    for (const Want& w : c.want) {
      ASSERT_EQ(got[w.name].size(), 1u) << w.name;
      const Point& p = got[w.name][0];
      EXPECT_EQ(p.kind, w.kind) << w.name;
      EXPECT_EQ(p.value, w.value) << w.name;
      EXPECT_EQ(p.labels, w.labels) << w.name;
    }
  }
}

TEST_F(MeterTest, SeriesAccumulateAcrossExports) {
  // first and second hold the same two pairs, inserted in opposite order.
  Labels first;
  first["result"] = "ok";
  first["kind"] = "mysql";
  Labels second;
  second["kind"] = "mysql";
  second["result"] = "ok";
  meter_->AddCounter("probe_total", first, 1);
  meter_->AddCounter("probe_total", second, 2);
  meter_->AddCounter("probe_total", {{"kind", "mysql"}, {"result", "error"}}, 1);
  meter_->SetGauge("level", {{"k", "v"}}, 7);
  meter_->SetGauge("level", {{"k", "v"}}, 4);
  flushOK();

  auto got = pointsByName(lastMetrics());
  ASSERT_EQ(got["probe_total"].size(), 2u) << "the same labels in another order are one series";
  std::map<std::string, double> byResult;
  for (const Point& p : got["probe_total"]) byResult[p.labels.at("result")] = p.value;
  // 1 + 2 from the two tables whose result is ok.
  EXPECT_EQ(byResult["ok"], 3);
  EXPECT_EQ(byResult["error"], 1);
  ASSERT_EQ(got["level"].size(), 1u);
  EXPECT_EQ(got["level"][0].value, 4) << "a gauge keeps only its last value";

  // Nothing recorded since: every series goes out again, counters with
  // their running totals and the new time stamp.
  clock_.Advance(std::chrono::seconds(30));
  flushOK();
  ASSERT_EQ(sink_.Metrics().size(), 2u);
  json metrics = lastMetrics();
  got = pointsByName(metrics);
  EXPECT_EQ(got["probe_total"].size(), 2u);
  EXPECT_EQ(got["level"][0].value, 4);
  ASSERT_EQ(metrics.size(), 2u);
  // "level" sorts before "probe_total", so index 0 is the gauge and index 1 the counter; both
  // carry the advanced time.
  EXPECT_EQ(metrics[0]["name"], "level");
  EXPECT_EQ(metrics[0]["gauge"]["dataPoints"][0]["timeUnixNano"], std::to_string(clock_.Nanos()));
  EXPECT_EQ(metrics[1]["sum"]["dataPoints"][0]["timeUnixNano"], std::to_string(clock_.Nanos()));

  // One more on the ok series raises its running total from 3 to 4, which shows the flushes did
  // not reset it.
  meter_->AddCounter("probe_total", second, 1);
  flushOK();
  got = pointsByName(lastMetrics());
  for (const Point& p : got["probe_total"]) byResult[p.labels.at("result")] = p.value;
  EXPECT_EQ(byResult["ok"], 4);
}

TEST_F(MeterTest, WithoutEndpointMetricsAreDroppedButLogsAndSpansWait) {
  // A meter built with an empty endpoint starts disabled.
  meter_ = newMeter("");
  EXPECT_FALSE(meter_->Enabled());
  EXPECT_EQ(meter_->Endpoint(), "");
  // These counter and gauge calls are dropped, while the log and span below are buffered.
  meter_->AddCounter("dropped_total", {}, 1);
  meter_->SetGauge("dropped", {}, 1);
  meter_->RecordHeartbeat(true);
  log::Logger logger(meter_->LogHandler(std::make_shared<RecordingHandler>()));
  logger.Info("collected while disabled");
  meter_->StartSpan("agent.heartbeat")->End();

  flushOK();
  // A disabled Flush sends nothing and keeps the buffers.
  EXPECT_TRUE(sink_.Requests().empty());

  meter_->Configure(sink_.URL());
  EXPECT_TRUE(meter_->Enabled());
  EXPECT_EQ(meter_->Endpoint(), sink_.URL());
  flushOK();
  auto reqs = sink_.Requests();
  // Only logs and traces are sent, because no series exist to export.
  ASSERT_EQ(reqs.size(), 2u) << "the dropped series never existed";
  EXPECT_EQ(reqs[0].path, "/v1/logs");
  EXPECT_EQ(reqs[1].path, "/v1/traces");
  json logs = lastLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["body"]["stringValue"], "collected while disabled");
  json spans = lastSpans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["name"], "agent.heartbeat");

  // Sent once: the buffers were emptied by the export.
  flushOK();
  EXPECT_EQ(sink_.Requests().size(), 2u);
}

TEST_F(MeterTest, ConfigureEmptyTurnsExportOffAndKeepsEverything) {
  meter_->AddCounter("kept_total", {}, 1);
  meter_->Configure("");
  EXPECT_FALSE(meter_->Enabled());
  meter_->AddCounter("kept_total", {}, 5);  // dropped while disabled
  // The span is buffered even while export is off.
  meter_->StartSpan("waiting")->End();
  flushOK();
  EXPECT_TRUE(sink_.Requests().empty());

  meter_->Configure(sink_.URL());
  flushOK();
  auto got = pointsByName(lastMetrics());
  // Only the delta recorded while enabled counts: 1, not 6.
  EXPECT_EQ(got["kept_total"][0].value, 1);
  EXPECT_EQ(lastSpans().size(), 1u);
}

TEST_F(MeterTest, BuffersHoldTheNewest1000) {
  // Disabled, so recording only buffers until the endpoint is set.
  meter_ = newMeter("");
  log::Logger logger(meter_->LogHandler(std::make_shared<RecordingHandler>()));
  // i runs from 0 to 1000, giving 1001 entries, one past the bound, so exactly one span and one
  // log are evicted.
  for (int i = 0; i <= 1000; i++) {
    meter_->StartSpan("span-" + std::to_string(i))->End();
    logger.Info("log-" + std::to_string(i));
  }
  meter_->Configure(sink_.URL());
  flushOK();

  json spans = lastSpans();
  ASSERT_EQ(spans.size(), 1000u);
  EXPECT_EQ(spans.front()["name"], "span-1") << "the 1001st span drops the first";
  EXPECT_EQ(spans.back()["name"], "span-1000");
  json logs = lastLogs();
  ASSERT_EQ(logs.size(), 1000u);
  EXPECT_EQ(logs.front()["body"]["stringValue"], "log-1");
  EXPECT_EQ(logs.back()["body"]["stringValue"], "log-1000");
}

TEST_F(MeterTest, SignalsGoOutInOrderAndAnyAnswerCounts) {
  // The sink answers every request with status 500.
  sink_.SetStatus(500);
  meter_->AddCounter("x_total", {}, 1);
  // Feeding the handler directly puts one record into the logs buffer.
  meter_->LogHandler(std::make_shared<RecordingHandler>())
      ->Handle(Context::Background(), log::Record{clock_.Func()(), log::Level::Info, "hello", {}})
      .value();
  meter_->StartSpan("s")->End();

  flushOK();  // a 500 answer is not an error
  EXPECT_TRUE(sink_.WaitForRequests(3, std::chrono::seconds(2)));
  EXPECT_TRUE(sink_.WaitForRequests(1, std::chrono::seconds(2), "/v1/traces"));
  // No second trace request may arrive within 20 ms, which shows each signal was posted only once.
  EXPECT_FALSE(sink_.WaitForRequests(2, std::chrono::milliseconds(20), "/v1/traces"));
  auto reqs = sink_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/metrics");
  EXPECT_EQ(reqs[1].path, "/v1/logs");
  EXPECT_EQ(reqs[2].path, "/v1/traces");
  for (const auto& r : reqs) EXPECT_EQ(r.contentType, "application/json") << r.path;

  // Logs and spans were handed over even though the collector complained.
  sink_.SetStatus(200);
  flushOK();
  // Only one new request, for metrics: the first export cleared logs and spans, while the series
  // stays.
  EXPECT_EQ(sink_.Requests().size(), 4u);
  EXPECT_EQ(sink_.Requests().back().path, "/v1/metrics");
}

TEST_F(MeterTest, UnreachableCollectorLosesLogsAndSpansButKeepsSeries) {
  std::string deadURL;
  {
    // The sink is destroyed at the end of this block, leaving a URL nothing listens on.
    testkit::OtlpSink gone;
    deadURL = gone.URL();
  }
  meter_->Configure(deadURL);
  meter_->AddCounter("kept_total", {}, 2);
  meter_->StartSpan("lost")->End();
  meter_->LogHandler(std::make_shared<RecordingHandler>())
      ->Handle(Context::Background(), log::Record{clock_.Func()(), log::Level::Warn, "lost too", {}})
      .value();

  auto st = meter_->Flush(Context::Background());
  ASSERT_FALSE(st.has_value());
  // Metrics are posted first, so their error is the one Flush returns.
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("/v1/metrics"));

  meter_->Configure(sink_.URL());
  flushOK();
  auto reqs = sink_.Requests();
  // Only metrics are sent now: the span and log were cleared before the failed posts, while the
  // counter survives with its value of 2.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/metrics");
  EXPECT_EQ(pointsByName(lastMetrics())["kept_total"][0].value, 2);
}

TEST_F(MeterTest, CancelledContextFailsTheExport) {
  meter_->AddCounter("x_total", {}, 1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is cancelled before Flush, so the first post fails and its error is returned.
  cancel();
  auto st = meter_->Flush(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Text();
}

TEST_F(MeterTest, ResourceAttributesMergeWithoutRemoving) {
  // The empty server.name value is skipped.
  meter_->SetResourceAttrs({{"tavrin.org.id", "org-1"}, {"tavrin.org.name", "Acme"}, {"tavrin.server.name", ""}});
  // An empty table changes nothing.
  meter_->SetResourceAttrs({});
  // The empty org.name cannot erase "Acme", and server.name is now set to "box".
  meter_->SetResourceAttrs({{"tavrin.org.name", ""}, {"tavrin.server.name", "box"}});
  meter_->AddCounter("x_total", {}, 1);
  flushOK();
  json body = last(sink_.Metrics());
  EXPECT_EQ(attrMap(body["resourceMetrics"][0]["resource"]["attributes"]), (Labels{{"service.name", "tavrin-agent"},
                                                                                   {"tavrin.org.id", "org-1"},
                                                                                   {"tavrin.org.name", "Acme"},
                                                                                   {"tavrin.server.id", "srv-1"},
                                                                                   {"tavrin.server.name", "box"}}));
}

TEST_F(MeterTest, InvalidUtf8InALogDoesNotLoseTheExport) {
  meter_->LogHandler(std::make_shared<RecordingHandler>())
      ->Handle(Context::Background(),
               log::Record{clock_.Func()(), log::Level::Info, "bad \xff byte", {{"path", "/tmp/\xfe"}}})
      .value();
  flushOK();
  json logs = lastLogs();
  ASSERT_EQ(logs.size(), 1u);
  // Only the prefix is checked, because the invalid byte is replaced during export.
  EXPECT_THAT(logs[0]["body"]["stringValue"].get<std::string>(), ::testing::StartsWith("bad "));
}

TEST_F(MeterTest, RecordingWhileFlushingLosesNothing) {
  auto handler = meter_->LogHandler(std::make_shared<RecordingHandler>());
  log::Logger logger(handler);
  // 4 × 200 = 800 spans and 800 logs, which stays under the 1000-entry bound, so nothing is
  // evicted between flushes.
  constexpr int kTasks = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // t % 2 spreads the four tasks over two series.
        meter_->AddCounter("work_total", {{"task", std::to_string(t % 2)}}, 1);
        // The gauge races between tasks and is not checked.
        meter_->SetGauge("last", {}, i);
        auto span = meter_->StartSpan("work");
        logger.InfoCtx(ContextWithSpan(Context::Background(), span), "step");
        span->End();
      }
    });
  }
  // These flushes run while the tasks are still recording.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(meter_->Flush(Context::Background()).has_value());
  for (auto& t : tasks) t.join();
  flushOK();

  auto got = pointsByName(lastMetrics());
  double total = 0;
  for (const Point& p : got["work_total"]) total += p.value;
  // Series are never cleared, so the final export holds the full totals across both series: 800.
  EXPECT_EQ(total, kTasks * kEach);
  size_t spans = 0, logs = 0;
  // Logs and spans leave once per flush, so the counts are summed over every body the sink
  // received.
  for (const auto& b : sink_.Traces()) spans += parse(b)["resourceSpans"][0]["scopeSpans"][0]["spans"].size();
  for (const auto& b : sink_.Logs()) logs += parse(b)["resourceLogs"][0]["scopeLogs"][0]["logRecords"].size();
  EXPECT_EQ(spans, size_t(kTasks * kEach));
  EXPECT_EQ(logs, size_t(kTasks * kEach));
}

TEST(AbsentMeter, EveryOperationIsANoOp) {
  Meter* m = nullptr;
  Configure(m, "http://127.0.0.1:1");
  EXPECT_FALSE(Enabled(m));
  EXPECT_EQ(Endpoint(m), "");
  SetResourceAttrs(m, {{"a", "b"}});
  AddCounter(m, "x", {}, 1);
  SetGauge(m, "x", {}, 1);
  RecordHeartbeat(m, true);
  RecordClockSkew(m, true, true, 1);
  RecordInstallationApply(m, "a", "b", "c", 1);
  RecordServiceUp(m, "a", "b", "c", true);
  // These take LinkRecorder pointers, so a null one is passed directly.
  RecordLinkApply(nullptr, "k", "PROVIDER", "ok");
  RecordLinkProbe(nullptr, "l", "k", "ok", 1);
  RecordImagePull(m, "ok");
  RecordDrOp(m, "SNAPSHOT", "COMPLETED");
  RecordMaintenanceOp(m, "UPGRADE", "EXECUTE", "COMPLETED");
  // Flush on a null meter is a success with nothing sent.
  EXPECT_TRUE(Flush(m, Context::Background()).has_value());

  auto span = StartSpan(m, "agent.poll");
  // A null meter still yields a span object that reports itself empty. The calls below are
  // accepted, and its child is empty too.
  ASSERT_NE(span, nullptr);
  EXPECT_TRUE(span->Empty());
  EXPECT_EQ(span->TraceID(), "");
  span->SetAttr("k", "v");
  span->SetError(Error("boom"));
  span->End();
  EXPECT_TRUE(span->StartChild("child")->Empty());
}

TEST_F(MeterTest, LinkRecorderReachesTheMeter) {
  // The pointer converts implicitly, so Meter derives from LinkRecorder, and the free function
  // reaches the meter through that base.
  LinkRecorder* rec = meter_.get();
  RecordLinkApply(rec, "keycloak", "PROVIDER", "error");
  flushOK();
  auto got = pointsByName(lastMetrics());
  ASSERT_EQ(got["tavrin_link_apply_total"].size(), 1u);
  EXPECT_EQ(got["tavrin_link_apply_total"][0].labels.at("result"), "error");
}

TEST(HealthIsUp, CountsHealthyRunningAndComplete) {
  for (const char* h : {"healthy", "running", "complete"}) EXPECT_TRUE(HealthIsUp(h)) << h;
  // Case matters: "Healthy" fails, as does the empty string.
  for (const char* h : {"unhealthy", "starting", "exited", "", "Healthy"}) EXPECT_FALSE(HealthIsUp(h)) << h;
}

}  // namespace
}  // namespace tavrin::telemetry
