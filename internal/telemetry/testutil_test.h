// Helpers shared by the telemetry tests: a steerable clock, a meter wired to
// a loopback collector, and readers of the bodies it received.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/telemetry/telemetry.h"
#include "testing/otlpsink/otlp_sink.h"

namespace tavrin::telemetry {

using json = nlohmann::json;

// Its time lives in a shared atomic counter, so every NowFunc from Func sees Advance, even after
// the FakeClock itself is gone.
class FakeClock {
 public:
  explicit FakeClock(int64_t startNanos) : nanos_(std::make_shared<std::atomic<int64_t>>(startNanos)) {}
  NowFunc Func() const {
    auto n = nanos_;
    return [n] { return TimePoint(std::chrono::nanoseconds(n->load())); };
  }
  int64_t Nanos() const { return nanos_->load(); }
  // Moves time forward by adding d in nanoseconds to the shared counter.
  void Advance(std::chrono::nanoseconds d) { nanos_->fetch_add(d.count()); }

 private:
  std::shared_ptr<std::atomic<int64_t>> nanos_;
};

// 2026-01-02T03:04:05.000000006Z.
inline constexpr int64_t kStartNanos = 1767323045000000006;

// An inner handler that keeps what reaches it, minimum level info.
class RecordingHandler final : public log::Handler {
 public:
  struct Line {
    std::vector<std::pair<std::string, std::string>> bound;  // from WithAttrs
    log::Record record;
  };
  struct Shared {
    std::mutex mu;
    std::vector<Line> lines;
  };

  // Handlers derived through WithAttrs copy shared_, so records from any of them land in one list
  // that Lines on the original returns.
  RecordingHandler() : shared_(std::make_shared<Shared>()) {}

  bool Enabled(const Context&, log::Level level) const override { return level >= log::Level::Info; }
  Status Handle(const Context&, const log::Record& rec) override {
    std::lock_guard<std::mutex> lk(shared_->mu);
    shared_->lines.push_back(Line{bound_, rec});
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) const override {
    // The copy keeps the same shared_ and the bindings made so far, then appends the new pairs in
    // order.
    auto h = std::make_shared<RecordingHandler>(*this);
    for (const log::Attr& a : attrs) h->bound_.emplace_back(a.key, a.value.Text());
    return h;
  }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    // Returns a snapshot copy under the lock, so callers can inspect it while handlers keep
    // writing.
    return shared_->lines;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<std::pair<std::string, std::string>> bound_;
};

// Fixture with a meter that exports to the sink's URL and takes its time from clock_.
class MeterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Meter> newMeter(const std::string& endpoint) {
    return New(endpoint, {{"service.name", "tavrin-agent"}, {"tavrin.server.id", "srv-1"}}, clock_.Func());
  }

  void flushOK() {
    auto st = meter_->Flush(Context::Background());
    // ASSERT inside this void helper stops only the helper. The calling test goes on.
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  static json parse(const std::string& body) {
    // Parsing with exceptions off gives a discarded value on invalid JSON, which is reported
    // rather than thrown.
    json j = json::parse(body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << body;
    return j;
  }

  // The body of the last request to one signal's path.
  json last(const std::vector<std::string>& bodies) {
    EXPECT_FALSE(bodies.empty());
    // When no body arrived this returns an empty object, so the index chains in the readers below
    // do not run on missing data.
    if (bodies.empty()) return json::object();
    return parse(bodies.back());
  }

  json lastMetrics() { return last(sink_.Metrics())["resourceMetrics"][0]["scopeMetrics"][0]["metrics"]; }
  json lastLogs() { return last(sink_.Logs())["resourceLogs"][0]["scopeLogs"][0]["logRecords"]; }
  json lastSpans() { return last(sink_.Traces())["resourceSpans"][0]["scopeSpans"][0]["spans"]; }

  // An attribute list as a table, checking the list is sorted by key and
  // every value is a stringValue.
  static std::map<std::string, std::string> attrMap(const json& list) {
    std::map<std::string, std::string> out;
    std::string prev;
    EXPECT_TRUE(list.is_array()) << list.dump();
    if (!list.is_array()) return out;
    for (size_t i = 0; i < list.size(); i++) {
      const json& kv = list[i];
      const std::string key = kv.at("key").get<std::string>();
      if (i > 0) {
        // Strictly increasing keys also means that no key repeats.
        EXPECT_LT(prev, key) << "attributes not sorted: " << list.dump();
      }
      prev = key;
      // Each value object must hold exactly one member, and that member must be stringValue.
      EXPECT_EQ(kv.at("value").size(), 1u) << kv.dump();
      EXPECT_TRUE(kv.at("value").at("stringValue").is_string()) << kv.dump();
      out[key] = kv.at("value").at("stringValue").get<std::string>();
    }
    return out;
  }

  // clock_ and sink_ are declared before meter_ because newMeter reads both during member
  // initialisation.
  FakeClock clock_{kStartNanos};
  testkit::OtlpSink sink_;
  std::shared_ptr<Meter> meter_ = newMeter(sink_.URL());
};

}  // namespace tavrin::telemetry
