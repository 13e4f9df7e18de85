// The agent's own telemetry: cumulative counters and gauges, copies of its log
// records and its trace spans, held in memory by one Meter and sent to an
// OTLP/HTTP collector as JSON when Flush is called (once per heartbeat).
//
// Absent meters. The agent holds its meter as a std::shared_ptr<Meter> that
// may be null (no telemetry at all). Member functions work on a present
// meter; every operation also exists as a free function of the same name
// whose first argument is a `Meter*`, and those do nothing (or give the empty
// answer) when the pointer is null:
//
//   telemetry::RecordHeartbeat(meter.get(), ok);
//   auto span = telemetry::StartSpan(meter.get(), "agent.poll");
//
// Spans are shared by reference (std::shared_ptr<Span>) and never null when
// they come from this package: without a meter an operation hands out an
// empty span on which everything succeeds and does nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"

namespace tavrin::httpc {
class Client;
}

namespace tavrin::telemetry {

// Attribute and label tables; std::map keeps keys in ascending byte order.
using Attrs = std::map<std::string, std::string>;

// Capacity of the log and span buffers; older entries are dropped first.
inline constexpr size_t kMaxBuffered = 1000;
// Whole-request limit of one export request.
inline constexpr Duration kExportTimeout = std::chrono::seconds(10);

// What the link manager records; it holds a possibly null pointer to it and
// records nothing when it has none.
class LinkRecorder {
 public:
  virtual ~LinkRecorder() = default;
  // tavrin_link_apply_total{kind,role,result} += 1.
  virtual void RecordLinkApply(const std::string& kind, const std::string& role, const std::string& result) = 0;
  // tavrin_link_probe_total{kind,result} += 1, tavrin_link_probe_duration_seconds{kind} += seconds,
  // tavrin_link_up{link,kind} = result == "ok".
  virtual void RecordLinkProbe(const std::string& linkID, const std::string& kind, const std::string& result,
                               double seconds) = 0;
};

class Span;
class teeHandler;

class Meter final : public LinkRecorder, public std::enable_shared_from_this<Meter> {
  struct token {};

 public:
  // Use New.
  Meter(token, std::string endpoint, Attrs resource, NowFunc now);
  ~Meter() override;
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Sets the collector's base URL; export is on exactly when it is not empty.
  // Series, logs and spans are kept.
  void Configure(std::string endpoint);
  bool Enabled() const;
  std::string Endpoint() const;
  // Merges the entries with non-empty values; never removes a key.
  void SetResourceAttrs(const Attrs& attrs);

  // Only when enabled: adds delta to the "sum" series of that name and labels.
  void AddCounter(const std::string& name, Attrs labels, double delta);
  // Only when enabled: the "gauge" series of that name and labels holds value.
  void SetGauge(const std::string& name, Attrs labels, double value);

  void RecordHeartbeat(bool ok);
  // Ignored unless the clock state was measured.
  void RecordClockSkew(bool measured, bool synced, double skewSeconds);
  // result: the installation's final state, or "FAILED" when refused before the apply.
  void RecordInstallationApply(const std::string& app, const std::string& action, const std::string& result,
                               double seconds);
  void RecordServiceUp(const std::string& installationID, const std::string& installationName,
                       const std::string& service, bool up);
  void RecordLinkApply(const std::string& kind, const std::string& role, const std::string& result) override;
  void RecordLinkProbe(const std::string& linkID, const std::string& kind, const std::string& result,
                       double seconds) override;
  void RecordImagePull(const std::string& result);
  void RecordDrOp(const std::string& op, const std::string& result);
  void RecordMaintenanceOp(const std::string& type, const std::string& phase, const std::string& result);

  // Sends the series (always all of them) and the waiting log records and
  // spans, one request per signal, metrics, logs, traces in that order. Logs
  // and spans leave the buffers whether or not their request succeeds. Any
  // HTTP answer counts as delivered; the first transport error is returned.
  // A disabled meter sends nothing and keeps its buffers.
  [[nodiscard]] Status Flush(const Context& ctx);

  // A root span with fresh ids.
  std::shared_ptr<Span> StartSpan(std::string name);

  // A handler that forwards every record to `inner` and copies it into this
  // meter's log buffer.
  std::shared_ptr<log::Handler> LogHandler(std::shared_ptr<log::Handler> inner);

 private:
  friend class Span;
  friend class teeHandler;

  struct series {
    std::string name;
    std::string kind;  // "sum" or "gauge"
    double value = 0;
    Attrs labels;
  };
  // Buffered records are kept compact (numbers, raw ids) because up to a
  // thousand of each wait while export is off; the OTLP texts are made when
  // a body is built.
  struct logRecord {
    int64_t timeNano = 0;
    log::Level level = log::Level::Info;
    std::string body;
    Attrs attrs;
  };
  struct spanData {
    std::array<uint8_t, 16> traceID{};
    std::array<uint8_t, 8> spanID{};
    std::array<uint8_t, 8> parentSpanID{};
    bool hasParent = false;  // false for a root span
    std::string name;
    int64_t startNano = 0;
    int64_t endNano = 0;
    int statusCode = 1;  // 1 OK, 2 error
    Attrs attrs;
  };

  void appendLog(int64_t timeNano, log::Level level, std::string message, Attrs attrs);
  void appendSpan(spanData span);
  TimePoint now() const { return now_(); }
  [[nodiscard]] Status post(const Context& ctx, const std::string& endpoint, const std::string& path,
                            const std::string& body) const;
  // Bodies as JSON text; called under mu_.
  std::string metricsBody(TimePoint at) const;
  std::string logsBody() const;
  std::string tracesBody() const;

  mutable std::mutex mu_;
  bool enabled_ = false;
  std::string endpoint_;
  Attrs resource_;
  std::map<std::string, series> series_;
  std::deque<logRecord> logs_;
  std::deque<spanData> spans_;
  size_t maxBuf_ = kMaxBuffered;
  std::unique_ptr<httpc::Client> httpc_;
  const NowFunc now_;

  friend std::shared_ptr<Meter> New(std::string endpoint, Attrs resource, NowFunc now);
};

// A meter exporting to `endpoint` (export off when empty) with the given
// resource attributes. `now` is the clock of time stamps and span times.
std::shared_ptr<Meter> New(std::string endpoint, Attrs resource, NowFunc now = SystemNow);

// Null-safe forms of the Meter operations.
void Configure(Meter* m, std::string endpoint);
bool Enabled(const Meter* m);
std::string Endpoint(const Meter* m);  // empty for an absent meter
void SetResourceAttrs(Meter* m, const Attrs& attrs);
void AddCounter(Meter* m, const std::string& name, Attrs labels, double delta);
void SetGauge(Meter* m, const std::string& name, Attrs labels, double value);
void RecordHeartbeat(Meter* m, bool ok);
void RecordClockSkew(Meter* m, bool measured, bool synced, double skewSeconds);
void RecordInstallationApply(Meter* m, const std::string& app, const std::string& action, const std::string& result,
                             double seconds);
void RecordServiceUp(Meter* m, const std::string& installationID, const std::string& installationName,
                     const std::string& service, bool up);
void RecordLinkApply(LinkRecorder* r, const std::string& kind, const std::string& role, const std::string& result);
void RecordLinkProbe(LinkRecorder* r, const std::string& linkID, const std::string& kind, const std::string& result,
                     double seconds);
void RecordImagePull(Meter* m, const std::string& result);
void RecordDrOp(Meter* m, const std::string& op, const std::string& result);
void RecordMaintenanceOp(Meter* m, const std::string& type, const std::string& phase, const std::string& result);
[[nodiscard]] Status Flush(Meter* m, const Context& ctx);     // no meter: nothing sent, no error
std::shared_ptr<Span> StartSpan(Meter* m, std::string name);  // no meter: an empty span
// No meter: the tee only forwards to `inner`.
std::shared_ptr<log::Handler> LogHandler(Meter* m, std::shared_ptr<log::Handler> inner);

// Whether a service health counts as up for tavrin_service_up: "healthy",
// "running" or "complete".
bool HealthIsUp(std::string_view health);

// OTLP severity number of a log level: 5 debug, 9 info, 13 warn, 17 error.
int severityNumber(log::Level level);

// One trace span, used by the task that opened it and the calls it makes.
// A default-constructed span is empty: every operation on it does nothing and
// its children are empty too.
class Span {
 public:
  Span() = default;

  // A child with the same trace id and this span as parent; empty when this
  // span is.
  std::shared_ptr<Span> StartChild(std::string name) const;
  // Sets one attribute (not on an empty span).
  void SetAttr(const std::string& key, std::string value);
  // Marks the span failed; the `error` attribute holds the error's message.
  void SetError(const Error& err);
  // Marks the span failed without an `error` attribute.
  void SetError();
  // Hands the span to its meter's buffer. Ending twice records it twice.
  void End();

  const std::string& TraceID() const { return traceID_; }
  const std::string& SpanID() const { return spanID_; }
  const std::string& ParentSpanID() const { return parentSpanID_; }
  const std::string& Name() const { return name_; }
  bool Empty() const { return meter_ == nullptr; }

 private:
  friend class Meter;
  std::shared_ptr<Meter> meter_;
  std::string name_;
  std::string traceID_;
  std::string spanID_;
  std::string parentSpanID_;
  int64_t start_ = 0;
  bool hasAttrs_ = false;  // false in an empty span
  Attrs attrs_;
  int statusCode_ = 0;  // 0 unset, 2 error
};

// A child of `parent`; an empty span when `parent` is null or empty.
std::shared_ptr<Span> StartChild(const std::shared_ptr<Span>& parent, std::string name);
// A child of the span that `ctx` carries (an empty span when it carries none).
std::shared_ptr<Span> StartChild(const Context& ctx, std::string name);

// A context carrying `span` for the calls below.
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
// The span `ctx` carries, or an empty span.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);

// n bytes from the cryptographic random source as 2n lower-case hex digits.
std::string newID(size_t n);

}  // namespace tavrin::telemetry
