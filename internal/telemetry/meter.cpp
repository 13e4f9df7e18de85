/*
 * Collects metric series, log records and spans in memory behind one mutex and exports them as
 * OTLP JSON over HTTP. Recording methods update series_, which is keyed by name plus labels, or
 * append to the bounded logs_ and spans_ queues. Flush snapshots all three under the lock by
 * serialising them through metricsBody, logsBody and tracesBody, then posts each body outside the
 * lock. Series are never cleared, so every export repeats running totals and last gauge values,
 * while logs and spans are emptied once serialised. The free functions at the end accept a null
 * Meter and do nothing.
 */
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/httpc/httpc.h"
#include "internal/telemetry/telemetry.h"

namespace tavrin::telemetry {

using json = nlohmann::json;

namespace {

// Renders a fixed-size binary id as hex text through HexEncode; the 16-byte trace ids and 8-byte
// span ids made in StartSpan all pass through here.
template <size_t N>
std::string hexOf(const std::array<uint8_t, N>& id) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(id.data()), N));
}

// Builds the key that identifies one series: the name, then "|k=v" for each label in the table's
// iteration order. For example, "probe_total" with kind=mysql and result=ok gives
// "probe_total|kind=mysql|result=ok". The tests show that the same labels inserted in another
// order still land in one series.
std::string seriesKey(const std::string& name, const Attrs& labels) {
  std::string key = name;
  for (const auto& [k, v] : labels) {
    key += '|';
    key += k;
    key += '=';
    key += v;
  }
  return key;
}

// Every attribute table becomes a list sorted by key; values are always texts.
json attrs(const Attrs& table) {
  // An empty table still yields an empty JSON array rather than null, so every data point and
  // record carries an attributes field.
  json list = json::array();
  for (const auto& [k, v] : table) {
    list.push_back({{"key", k}, {"value", {{"stringValue", v}}}});
  }
  return list;
}

// Wraps the resource table as the OTLP resource object that all three export bodies share.
json resourceOf(const Attrs& resource) { return {{"attributes", attrs(resource)}}; }

// Log messages and attribute values come from anywhere; an invalid UTF-8
// sequence must not cost the whole export, so it is replaced.
std::string encode(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// The endpoint decides the starting state: an empty one leaves the meter disabled. A null now
// falls back to SystemNow, so time stamps always have a source. The HTTP client is built once here
// with kExportTimeout and reused by every post.
Meter::Meter(token, std::string endpoint, Attrs resource, NowFunc now)
    : enabled_(!endpoint.empty()),
      endpoint_(std::move(endpoint)),
      resource_(std::move(resource)),
      now_(now ? std::move(now) : NowFunc(SystemNow)) {
  httpc::Options opts;
  opts.timeout = kExportTimeout;
  httpc_ = std::make_unique<httpc::Client>(opts);
}

Meter::~Meter() = default;

// StartSpan relies on shared_from_this, so a Meter must live in a shared_ptr; New supplies the
// token and creates it with make_shared.
std::shared_ptr<Meter> New(std::string endpoint, Attrs resource, NowFunc now) {
  return std::make_shared<Meter>(Meter::token{}, std::move(endpoint), std::move(resource), std::move(now));
}

// Changes only the destination: the series, logs and spans already held stay, so switching back on
// later exports them. An empty endpoint stops counters and gauges from being recorded but does not
// stop logs and spans from buffering.
void Meter::Configure(std::string endpoint) {
  std::lock_guard<std::mutex> lk(mu_);
  enabled_ = !endpoint.empty();
  endpoint_ = std::move(endpoint);
}

bool Meter::Enabled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return enabled_;
}

std::string Meter::Endpoint() const {
  std::lock_guard<std::mutex> lk(mu_);
  return endpoint_;
}

// Merges into the resource attributes. Keys with an empty value are skipped, so a key can be added
// or overwritten but never removed.
void Meter::SetResourceAttrs(const Attrs& table) {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [k, v] : table) {
    if (!v.empty()) resource_[k] = v;
  }
}

// The first delta for a key creates the series with kind "sum"; later deltas add to the stored
// value and keep its kind. While the meter is disabled the call is dropped and leaves no series
// behind.
void Meter::AddCounter(const std::string& name, Attrs labels, double delta) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!enabled_) return;
  const std::string key = seriesKey(name, labels);
  auto it = series_.find(key);
  if (it == series_.end()) {
    series_.emplace(key, series{name, "sum", delta, std::move(labels)});
    return;
  }
  it->second.value += delta;
}

// Replaces the whole series, so a gauge keeps only its last value, and a key earlier used as a
// counter becomes a gauge.
void Meter::SetGauge(const std::string& name, Attrs labels, double value) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!enabled_) return;
  const std::string key = seriesKey(name, labels);
  series_.insert_or_assign(key, series{name, "gauge", value, std::move(labels)});
}

// Success sets up to 1 and stores the current time as whole Unix seconds. Failure sets up to 0 and
// counts the failure, leaving the last success time as it was.
void Meter::RecordHeartbeat(bool ok) {
  if (ok) {
    SetGauge("tavrin_agent_up", {}, 1);
    SetGauge("tavrin_agent_last_heartbeat_unixtime", {}, double(UnixSeconds(now())));
    return;
  }
  SetGauge("tavrin_agent_up", {}, 0);
  AddCounter("tavrin_agent_heartbeat_failures_total", {}, 1);
}

void Meter::RecordClockSkew(bool measured, bool synced, double skewSeconds) {
  // Nothing is recorded when the skew could not be measured, so the previous gauges keep their
  // values.
  if (!measured) return;
  SetGauge("tavrin_agent_clock_skew_seconds", {}, skewSeconds);
  SetGauge("tavrin_agent_clock_synced", {}, synced ? 1 : 0);
}

void Meter::RecordInstallationApply(const std::string& app, const std::string& action, const std::string& result,
                                    double seconds) {
  AddCounter("tavrin_installation_apply_total", {{"app", app}, {"action", action}, {"result", result}}, 1);
  // The duration gauge leaves out the result label, so one series per app and action holds the
  // most recent duration whatever the outcome.
  SetGauge("tavrin_installation_apply_duration_seconds", {{"app", app}, {"action", action}}, seconds);
}

void Meter::RecordServiceUp(const std::string& installationID, const std::string& installationName,
                            const std::string& service, bool up) {
  SetGauge("tavrin_service_up",
           {{"installation", installationID}, {"installation_name", installationName}, {"service", service}},
           up ? 1 : 0);
}

void Meter::RecordLinkApply(const std::string& kind, const std::string& role, const std::string& result) {
  AddCounter("tavrin_link_apply_total", {{"kind", kind}, {"role", role}, {"result", result}}, 1);
}

void Meter::RecordLinkProbe(const std::string& linkID, const std::string& kind, const std::string& result,
                            double seconds) {
  AddCounter("tavrin_link_probe_total", {{"kind", kind}, {"result", result}}, 1);
  // Probe durations are added as a counter keyed only by kind, so the exported value is the total
  // seconds spent probing, not the time of the last probe.
  AddCounter("tavrin_link_probe_duration_seconds", {{"kind", kind}}, seconds);
  // A link counts as up only when result is exactly "ok".
  SetGauge("tavrin_link_up", {{"link", linkID}, {"kind", kind}}, result == "ok" ? 1 : 0);
}

void Meter::RecordImagePull(const std::string& result) {
  AddCounter("tavrin_image_pull_total", {{"result", result}}, 1);
}

void Meter::RecordDrOp(const std::string& op, const std::string& result) {
  AddCounter("tavrin_dr_op_total", {{"op", op}, {"result", result}}, 1);
}

void Meter::RecordMaintenanceOp(const std::string& type, const std::string& phase, const std::string& result) {
  AddCounter("tavrin_maintenance_op_total", {{"type", type}, {"phase", phase}, {"result", result}}, 1);
}

// The record is built before the lock is taken, which keeps the critical section short. Nothing
// checks enabled_, so logs buffer while export is off. Once more than maxBuf_ are held, the oldest
// are dropped first.
void Meter::appendLog(int64_t timeNano, log::Level level, std::string message, Attrs table) {
  logRecord rec{timeNano, level, std::move(message), std::move(table)};
  std::lock_guard<std::mutex> lk(mu_);
  logs_.push_back(std::move(rec));
  while (logs_.size() > maxBuf_) logs_.pop_front();
}

// Spans get the same bounded, oldest-first eviction as logs, and are likewise buffered whether or
// not the meter is enabled.
void Meter::appendSpan(spanData span) {
  std::lock_guard<std::mutex> lk(mu_);
  spans_.push_back(std::move(span));
  while (spans_.size() > maxBuf_) spans_.pop_front();
}

// Reads series_ and resource_ without locking; Flush calls it with mu_ already held. Every data
// point shares one time stamp, the flush time in nanoseconds written as decimal text.
std::string Meter::metricsBody(TimePoint at) const {
  const std::string stamp = std::to_string(UnixNanos(at));
  // Grouped by name; std::map lists the metrics in ascending byte order.
  std::map<std::string, std::vector<const series*>> groups;
  for (const auto& [key, s] : series_) groups[s.name].push_back(&s);

  json metrics = json::array();
  for (const auto& [name, group] : groups) {
    json points = json::array();
    for (const series* s : group) {
      points.push_back({{"asDouble", s->value}, {"timeUnixNano", stamp}, {"attributes", attrs(s->labels)}});
    }
    json metric = {{"name", name}};
    // The kind of the whole group comes from its first series. Sums are exported as cumulative and
    // monotonic because series values are running totals.
    if (group.front()->kind == "sum") {
      metric["sum"] = {{"aggregationTemporality", 2}, {"isMonotonic", true}, {"dataPoints", std::move(points)}};
    } else {
      metric["gauge"] = {{"dataPoints", std::move(points)}};
    }
    metrics.push_back(std::move(metric));
  }
  json body = {
      {"resourceMetrics", json::array({{{"resource", resourceOf(resource_)},
                                        {"scopeMetrics", json::array({{{"metrics", std::move(metrics)}}})}}})}};
  return encode(body);
}

std::string Meter::logsBody() const {
  json records = json::array();
  for (const logRecord& r : logs_) {
    records.push_back({{"timeUnixNano", std::to_string(r.timeNano)},
                       {"severityNumber", severityNumber(r.level)},
                       {"severityText", log::LevelName(r.level)},
                       {"body", {{"stringValue", r.body}}},
                       {"attributes", attrs(r.attrs)}});
  }
  json body = {{"resourceLogs", json::array({{{"resource", resourceOf(resource_)},
                                              {"scopeLogs", json::array({{{"logRecords", std::move(records)}}})}}})}};
  return encode(body);
}

std::string Meter::tracesBody() const {
  json spans = json::array();
  for (const spanData& s : spans_) {
    json span = {{"traceId", hexOf(s.traceID)},
                 {"spanId", hexOf(s.spanID)},
                 {"name", s.name},
                 {"kind", 1},
                 {"startTimeUnixNano", std::to_string(s.startNano)},
                 {"endTimeUnixNano", std::to_string(s.endNano)},
                 {"attributes", attrs(s.attrs)},
                 {"status", {{"code", s.statusCode}}}};
    // parentSpanId is written only for child spans; root spans leave the field out.
    if (s.hasParent) span["parentSpanId"] = hexOf(s.parentSpanID);
    spans.push_back(std::move(span));
  }
  json body = {{"resourceSpans", json::array({{{"resource", resourceOf(resource_)},
                                               {"scopeSpans", json::array({{{"spans", std::move(spans)}}})}}})}};
  return encode(body);
}

Status Meter::Flush(const Context& ctx) {
  std::string endpoint;
  std::string metrics, logs, traces;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Returns success without touching anything when disabled, so everything buffered stays for a
    // later flush.
    if (!enabled_ || endpoint_.empty()) return {};
    endpoint = endpoint_;
    // Series are serialised but not cleared, so they go out again on every flush. Logs and spans
    // are cleared right after serialising and before any post, so a failed post loses them.
    if (!series_.empty()) metrics = metricsBody(now());
    if (!logs_.empty()) {
      logs = logsBody();
      logs_.clear();
    }
    if (!spans_.empty()) {
      traces = tracesBody();
      spans_.clear();
    }
  }
  // Each signal goes out even when an earlier one failed; the first error wins.
  Status first;
  auto send = [&](const std::string& path, const std::string& body) {
    if (body.empty()) return;
    Status st = post(ctx, endpoint, path, body);
    if (!st && first) first = std::move(st);
  };
  // The order is fixed as metrics, logs, then traces. Empty bodies are skipped, so requests are
  // made only for signals that had data.
  send("/v1/metrics", metrics);
  send("/v1/logs", logs);
  send("/v1/traces", traces);
  return first;
}

Status Meter::post(const Context& ctx, const std::string& endpoint, const std::string& path,
                   const std::string& body) const {
  httpc::Request req;
  req.method = "POST";
  // The signal path is appended directly to the configured endpoint. Only a failed Do becomes an
  // error.
  req.url = endpoint + path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  // The collector's answer is not examined: any status counts as delivered.
  auto resp = httpc_->Do(ctx, req, 64 << 10);
  if (!resp) return Fail(resp.error());
  return {};
}

// Each span gets new ids from newID, 16 bytes for the trace and 8 for the span, plus a shared
// pointer back to the meter. Its start time comes from the meter's clock.
std::shared_ptr<Span> Meter::StartSpan(std::string name) {
  auto span = std::make_shared<Span>();
  span->meter_ = shared_from_this();
  span->name_ = std::move(name);
  span->traceID_ = newID(16);
  span->spanID_ = newID(8);
  span->start_ = UnixNanos(now());
  span->hasAttrs_ = true;
  return span;
}

// Null-safe forms.

void Configure(Meter* m, std::string endpoint) {
  if (m) m->Configure(std::move(endpoint));
}
// A null meter reads as disabled, with an empty endpoint.
bool Enabled(const Meter* m) { return m && m->Enabled(); }
std::string Endpoint(const Meter* m) { return m ? m->Endpoint() : std::string(); }
void SetResourceAttrs(Meter* m, const Attrs& table) {
  if (m) m->SetResourceAttrs(table);
}
void AddCounter(Meter* m, const std::string& name, Attrs labels, double delta) {
  if (m) m->AddCounter(name, std::move(labels), delta);
}
void SetGauge(Meter* m, const std::string& name, Attrs labels, double value) {
  if (m) m->SetGauge(name, std::move(labels), value);
}
void RecordHeartbeat(Meter* m, bool ok) {
  if (m) m->RecordHeartbeat(ok);
}
void RecordClockSkew(Meter* m, bool measured, bool synced, double skewSeconds) {
  if (m) m->RecordClockSkew(measured, synced, skewSeconds);
}
void RecordInstallationApply(Meter* m, const std::string& app, const std::string& action, const std::string& result,
                             double seconds) {
  if (m) m->RecordInstallationApply(app, action, result, seconds);
}
void RecordServiceUp(Meter* m, const std::string& installationID, const std::string& installationName,
                     const std::string& service, bool up) {
  if (m) m->RecordServiceUp(installationID, installationName, service, up);
}
void RecordLinkApply(LinkRecorder* r, const std::string& kind, const std::string& role, const std::string& result) {
  if (r) r->RecordLinkApply(kind, role, result);
}
void RecordLinkProbe(LinkRecorder* r, const std::string& linkID, const std::string& kind, const std::string& result,
                     double seconds) {
  if (r) r->RecordLinkProbe(linkID, kind, result, seconds);
}
void RecordImagePull(Meter* m, const std::string& result) {
  if (m) m->RecordImagePull(result);
}
void RecordDrOp(Meter* m, const std::string& op, const std::string& result) {
  if (m) m->RecordDrOp(op, result);
}
void RecordMaintenanceOp(Meter* m, const std::string& type, const std::string& phase, const std::string& result) {
  if (m) m->RecordMaintenanceOp(type, phase, result);
}
Status Flush(Meter* m, const Context& ctx) {
  // A null meter flushes successfully with nothing sent.
  if (!m) return {};
  return m->Flush(ctx);
}
std::shared_ptr<Span> StartSpan(Meter* m, std::string name) {
  // A null meter still yields a non-null, default-constructed Span, so callers can use the result
  // without checking it.
  if (!m) return std::make_shared<Span>();
  return m->StartSpan(std::move(name));
}

// Exact, case-sensitive match against three states. Anything else, including an empty string, is
// not up.
bool HealthIsUp(std::string_view health) { return health == "healthy" || health == "running" || health == "complete"; }

}  // namespace tavrin::telemetry
