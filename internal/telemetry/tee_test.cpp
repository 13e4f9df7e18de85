/*
 * Tests the log tee. It checks the level ranges behind severity numbers, that a record reaches
 * both the text output and the meter, and that records the inner handler rejects go nowhere. It
 * also checks that span ids are attached, how bound attributes merge with record attributes, and
 * that a tee without a meter only forwards. Copies are read from the last logs body the loopback
 * sink received after flushOK.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/telemetry/testutil_test.h"

namespace tavrin::telemetry {
namespace {

using Labels = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// inner_ is declared before logger_ so it is initialised first. logger_ also relies on the base
// fixture's meter_ already existing.
class TeeTest : public MeterTest {
 protected:
  std::shared_ptr<RecordingHandler> inner_ = std::make_shared<RecordingHandler>();
  log::Logger logger_{meter_->LogHandler(inner_)};
};

TEST(SeverityNumber, MapsLevelRanges) {
  struct Case {
    int level;
    int want;
  };
  // The cases sit on both sides of each range boundary: -1/0, 3/4 and 7/8.
  const std::vector<Case> cases = {{-8, 5}, {-4, 5}, {-1, 5}, {0, 9}, {3, 9}, {4, 13}, {7, 13}, {8, 17}, {12, 17}};
  for (const Case& c : cases) EXPECT_EQ(severityNumber(log::Level(c.level)), c.want) << c.level;
}

TEST_F(TeeTest, WarnWithErrorIsCopiedAndStillWritten) {
  // The real text output, to see the line still reaches it.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // This logger uses a real TextHandler at Info level in place of the fixture's recording handler.
  log::Logger logger(meter_->LogHandler(std::make_shared<log::TextHandler>(out, log::Level::Info)));
  logger.Warn("heartbeat failed", {{"error", Error("dial tcp: connection refused")}, {"attempt", 3}});

  std::rewind(out);
  char buf[512] = {};
  // The read is capped at sizeof buf - 1 bytes, so buf keeps a terminating zero.
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_THAT(std::string(buf, n), ::testing::HasSubstr("level=WARN msg=\"heartbeat failed\""));

  flushOK();
  json logs = lastLogs();
  ASSERT_EQ(logs.size(), 1u);
  // Warn falls in the 4 to 7 range, so it maps to 13.
  EXPECT_EQ(logs[0]["severityNumber"], 13);
  EXPECT_EQ(logs[0]["severityText"], "WARN");
  EXPECT_EQ(logs[0]["body"]["stringValue"], "heartbeat failed");
  // Non-string values are copied as their Text(): the integer 3 becomes "3".
  EXPECT_EQ(attrMap(logs[0]["attributes"]), (Labels{{"attempt", "3"}, {"error", "dial tcp: connection refused"}}));
  const std::string t = logs[0]["timeUnixNano"];
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
}

TEST_F(TeeTest, LevelsGiveSeverityNumbersAndNames) {
  struct Case {
    log::Level level;
    int number;
    std::string text;
  };
  // Levels between the named ones share the lower name's severity number: level 2 gives 9 and
  // level 10 gives 17. The expected severityText carries the offset.
  const std::vector<Case> cases = {{log::Level::Info, 9, "INFO"},
                                   {log::Level(2), 9, "INFO+2"},
                                   {log::Level::Warn, 13, "WARN"},
                                   {log::Level::Error, 17, "ERROR"},
                                   {log::Level(10), 17, "ERROR+2"}};
  for (const Case& c : cases) logger_.Log(Context::Background(), c.level, c.text);
  flushOK();
  json logs = lastLogs();
  ASSERT_EQ(logs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(logs[i]["severityNumber"], cases[i].number) << cases[i].text;
    EXPECT_EQ(logs[i]["severityText"], cases[i].text);
  }
}

// The recording handler accepts Info and above, and the tee's Enabled defers to it, so a debug
// record produces neither a line nor a copy.
TEST_F(TeeTest, DebugReachesNeitherOutputNorMeter) {
  logger_.Debug("telemetry flush failed", {{"error", Error("x")}});
  EXPECT_TRUE(inner_->Lines().empty());
  flushOK();
  EXPECT_TRUE(sink_.Logs().empty());
}

TEST_F(TeeTest, RecordsUnderASpanCarryItsIds) {
  auto span = meter_->StartSpan("agent.poll");
  Context ctx = ContextWithSpan(Context::Background(), span);
  logger_.InfoCtx(ctx, "under span");
  auto child = StartChild(ctx, "installation.apply");
  // The child shares the root's trace id, but its own span id is attached.
  logger_.InfoCtx(ContextWithSpan(ctx, child), "under child");
  logger_.InfoCtx(Context::Background(), "plain");
  // A context carrying an empty span adds nothing either.
  logger_.InfoCtx(ContextWithSpan(Context::Background(), std::make_shared<Span>()), "empty span");
  flushOK();

  json logs = lastLogs();
  ASSERT_EQ(logs.size(), 4u);
  auto a0 = attrMap(logs[0]["attributes"]);
  EXPECT_EQ(a0["trace_id"], span->TraceID());
  EXPECT_EQ(a0["span_id"], span->SpanID());
  auto a1 = attrMap(logs[1]["attributes"]);
  EXPECT_EQ(a1["trace_id"], span->TraceID());
  EXPECT_EQ(a1["span_id"], child->SpanID());
  for (int i : {2, 3}) {
    auto a = attrMap(logs[i]["attributes"]);
    EXPECT_EQ(a.count("trace_id"), 0u) << i;
    EXPECT_EQ(a.count("span_id"), 0u) << i;
  }
}

// The tee keeps a key-sorted table where record keys overwrite bound ones. The inner handler sees
// bound attrs and record attrs separately, as given.
TEST_F(TeeTest, BoundAttributesApplyAndRecordKeysWin) {
  log::Logger scoped = logger_.With({{"installation", "inst-1"}, {"app", "wiki"}});
  scoped.Info("first");
  scoped.Info("second", {{"app", "override"}, {"took", 90s}});
  logger_.Info("unscoped");
  flushOK();

  json logs = lastLogs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(attrMap(logs[0]["attributes"]), (Labels{{"app", "wiki"}, {"installation", "inst-1"}}));
  EXPECT_EQ(attrMap(logs[1]["attributes"]),
            (Labels{{"app", "override"}, {"installation", "inst-1"}, {"took", "1m30s"}}));
  EXPECT_TRUE(logs[2]["attributes"].empty());

  // The inner handler got its own WithAttrs and every record unchanged.
  auto lines = inner_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  using P = std::pair<std::string, std::string>;
  // The recording handler keeps the bound pairs in binding order, unlike the sorted table in the
  // copy.
  EXPECT_THAT(lines[0].bound, ::testing::ElementsAre(P{"installation", "inst-1"}, P{"app", "wiki"}));
  EXPECT_EQ(lines[1].record.message, "second");
  ASSERT_EQ(lines[1].record.attrs.size(), 2u);
  EXPECT_EQ(lines[1].record.attrs[0].key, "app");
  EXPECT_TRUE(lines[2].bound.empty());
}

// Each WithAttrs copies base_ and overwrites same-named keys, so the later binding wins.
TEST_F(TeeTest, LaterBindingOfTheSameKeyReplacesTheEarlier) {
  logger_.With({{"phase", "PRECHECK"}}).With({{"phase", "EXECUTE"}}).Info("x");
  flushOK();
  EXPECT_EQ(attrMap(lastLogs()[0]["attributes"]), (Labels{{"phase", "EXECUTE"}}));
}

// LogHandler with a null meter builds a forwarding-only tee. The inner handler still receives the
// binding and still drops debug.
TEST(TeeWithoutMeter, OnlyForwards) {
  auto inner = std::make_shared<RecordingHandler>();
  log::Logger logger(LogHandler(nullptr, inner));
  logger.With({{"k", "v"}}).Warn("forwarded");
  logger.Debug("dropped");
  auto lines = inner->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].record.message, "forwarded");
  EXPECT_EQ(lines[0].bound.size(), 1u);
}

}  // namespace
}  // namespace tavrin::telemetry
