/*
 * Exercises spans end to end through a meter that exports to a loopback collector: parent and
 * child ids, times taken from the fake clock, status codes, repeated End, empty spans from
 * contexts without a real span, span sharing through derived contexts, and the format of newID.
 * Each span test ends its spans, calls flushOK, and then reads the spans array of the last traces
 * body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/telemetry/testutil_test.h"

namespace tavrin::telemetry {
namespace {

using Labels = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Checks only the character set, so an empty string also passes and any upper-case digit fails.
bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The clock steps place the root at kStartNanos to +4s and the child at +1s to +3s, which the time
// assertions below check.
TEST_F(MeterTest, ChildSpansNameTheirParent) {
  auto root = meter_->StartSpan("agent.poll");
  Context ctx = ContextWithSpan(Context::Background(), root);
  clock_.Advance(1s);
  auto child = StartChild(ctx, "installation.apply");
  child->SetAttr("state", "RUNNING");
  child->SetAttr("app", "wiki");
  clock_.Advance(2s);
  child->End();
  clock_.Advance(1s);
  root->End();
  flushOK();

  json spans = lastSpans();
  ASSERT_EQ(spans.size(), 2u);
  const json& c = spans[0];  // in the order they ended
  const json& r = spans[1];
  EXPECT_EQ(c["name"], "installation.apply");
  EXPECT_EQ(r["name"], "agent.poll");

  const std::string traceID = r["traceId"];
  EXPECT_EQ(traceID.size(), 32u);
  EXPECT_TRUE(isLowerHex(traceID)) << traceID;
  EXPECT_EQ(r["spanId"].get<std::string>().size(), 16u);
  EXPECT_TRUE(isLowerHex(r["spanId"])) << r["spanId"];
  // A root's parentSpanID_ is empty, so copyHexID in End returns false, hasParent stays false, and
  // the exported span has no parentSpanId field.
  EXPECT_FALSE(r.contains("parentSpanId"));

  EXPECT_EQ(c["traceId"], traceID);
  EXPECT_EQ(c["parentSpanId"], r["spanId"]);
  EXPECT_NE(c["spanId"], r["spanId"]);
  EXPECT_EQ(c["parentSpanId"], root->SpanID());
  EXPECT_EQ(traceID, root->TraceID());

  for (const json& s : spans) EXPECT_EQ(s["kind"], 1);
  EXPECT_EQ(r["startTimeUnixNano"], std::to_string(kStartNanos));
  EXPECT_EQ(r["endTimeUnixNano"], std::to_string(kStartNanos + 4'000'000'000));
  EXPECT_EQ(c["startTimeUnixNano"], std::to_string(kStartNanos + 1'000'000'000));
  EXPECT_EQ(c["endTimeUnixNano"], std::to_string(kStartNanos + 3'000'000'000));
  EXPECT_EQ(attrMap(c["attributes"]), (Labels{{"app", "wiki"}, {"state", "RUNNING"}}));
  ASSERT_TRUE(r.contains("attributes"));
  // The root never had SetAttr called, yet the attributes key is still present, as an empty list.
  EXPECT_TRUE(r["attributes"].empty());
}

// statusCode_ starts at 0, and End maps anything other than 2 to 1, so an unmarked span exports
// OK.
TEST_F(MeterTest, StatusCodes) {
  struct Case {
    std::string name;
    std::function<void(Span&)> mark;
    int code;
    std::optional<std::string> errorAttr;
  };
  const std::vector<Case> cases = {
      {"ok", [](Span&) {}, 1, std::nullopt},
      {"failed without error", [](Span& s) { s.SetError(); }, 2, std::nullopt},
      {"failed with error", [](Span& s) { s.SetError(Error("compose up: exit status 1")); }, 2,
       "compose up: exit status 1"},
  };
  for (const Case& c : cases) {
    auto span = meter_->StartSpan(c.name);
    c.mark(*span);
    span->End();
  }
  flushOK();
  json spans = lastSpans();
  ASSERT_EQ(spans.size(), cases.size());
  // Spans come back in End order, which here is case order, so index i matches cases[i].
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(spans[i]["status"]["code"], cases[i].code);
    auto attrs = attrMap(spans[i]["attributes"]);
    if (cases[i].errorAttr) {
      EXPECT_EQ(attrs["error"], *cases[i].errorAttr);
    } else {
      // SetError() with no argument sets only the code, so no error attribute appears.
      EXPECT_EQ(attrs.count("error"), 0u);
    }
  }
}

// End neither clears meter_ nor marks the span ended, so a second call appends the same data again
// with the same spanId.
TEST_F(MeterTest, EndingTwiceRecordsTwice) {
  auto span = meter_->StartSpan("twice");
  span->End();
  span->End();
  flushOK();
  json spans = lastSpans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]["spanId"], spans[1]["spanId"]);
}

// Each context yields an empty span. With no holder, or a holder whose span is null,
// SpanFromContext makes a fresh default Span. An empty span's meter_ is null, so its children are
// empty too.
TEST_F(MeterTest, ChildOfAContextWithoutSpanIsEmpty) {
  struct Case {
    std::string name;
    Context ctx;
  };
  const std::vector<Case> cases = {
      {"plain context", Context::Background()},
      {"empty span in context", ContextWithSpan(Context::Background(), std::make_shared<Span>())},
      {"null span in context", ContextWithSpan(Context::Background(), nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = StartChild(c.ctx, "compose.up");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->Empty());
    EXPECT_EQ(child->TraceID(), "");
    EXPECT_EQ(child->SpanID(), "");
    // On an empty span hasAttrs_ is false and meter_ is null, so SetAttr, SetError and End all do
    // nothing.
    child->SetAttr("app", "wiki");
    child->SetError(Error("x"));
    child->End();
    auto grandchild = child->StartChild("health.wait");
    EXPECT_TRUE(grandchild->Empty());
    grandchild->End();
    EXPECT_TRUE(SpanFromContext(c.ctx)->Empty());
  }
  // The free StartChild returns an empty span rather than null when the parent pointer is null.
  EXPECT_TRUE(StartChild(std::shared_ptr<Span>(), "x")->Empty());
  flushOK();
  // Nothing was buffered, and the test expects the sink to receive no traces body at all.
  EXPECT_TRUE(sink_.Traces().empty());
}

// The span is looked up through a context derived with WithCancel, so the value must be found
// through the parent chain.
TEST_F(MeterTest, ContextCarriesTheSameSpan) {
  auto span = meter_->StartSpan("maintenance.execute");
  Context ctx = ContextWithSpan(Context::Background(), span);
  auto [inner, cancel] = WithCancel(ctx);
  auto got = SpanFromContext(inner);
  EXPECT_EQ(got.get(), span.get());
  got->SetAttr("type", "UPGRADE");  // seen by the opener: shared by reference
  span->End();
  cancel();
  flushOK();
  EXPECT_EQ(attrMap(lastSpans()[0]["attributes"]), (Labels{{"type", "UPGRADE"}}));
}

// 8 random bytes give 16 hex digits and 16 bytes give 32. All 50 ids must be distinct.
TEST(NewID, GivesFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    const std::string id = newID(8);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(isLowerHex(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(newID(16).size(), 32u);
}

}  // namespace
}  // namespace tavrin::telemetry
