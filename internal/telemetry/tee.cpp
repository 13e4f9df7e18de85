/*
 * Copies log records into the meter and forwards them unchanged. teeHandler wraps an inner handler
 * and lets the inner handler's Enabled decide which records pass. For each record it builds a text
 * attribute table from the bound attributes plus the record's own, adds the trace and span ids of
 * any non-empty span in the context, and appends the result to the meter's log buffer before
 * calling the inner Handle. WithAttrs returns a new tee that wraps the inner handler's own
 * WithAttrs result. A tee with no meter only forwards.
 */
#include "internal/telemetry/telemetry.h"

namespace tavrin::telemetry {

// Level ranges map as follows: below 0 gives 5, 0 to 3 gives 9, 4 to 7 gives 13, and 8 and above
// gives 17. For example, level 2 maps to 9 and level 10 maps to 17.
int severityNumber(log::Level level) {
  const int v = static_cast<int>(level);
  if (v < 0) return 5;
  if (v < 4) return 9;
  if (v < 8) return 13;
  return 17;
}

// Forwards every record to the text handler and copies it, tagged with the
// trace of the operation that logged it, into the meter's log buffer.
class teeHandler final : public log::Handler {
 public:
  teeHandler(std::shared_ptr<log::Handler> inner, std::shared_ptr<Meter> meter, Attrs base, std::string group)
      : inner_(std::move(inner)), meter_(std::move(meter)), base_(std::move(base)), group_(std::move(group)) {}

  // A record the text output would drop is not copied either.
  bool Enabled(const Context& ctx, log::Level level) const override { return inner_->Enabled(ctx, level); }

  Status Handle(const Context& ctx, const log::Record& rec) override {
    if (meter_) {
      // The table starts as a copy of the bound attributes, so a record key equal to a bound key
      // overwrites it.
      Attrs table = base_;
      for (const log::Attr& a : rec.attrs) table[qualify(a.key)] = a.value.Text();
      auto span = SpanFromContext(ctx);
      // An empty span has an empty TraceID, so records outside a real span get no trace_id or
      // span_id.
      if (!span->TraceID().empty()) {
        table["trace_id"] = span->TraceID();
        table["span_id"] = span->SpanID();
      }
      // The copy is appended before forwarding, whatever the inner handler returns. The status
      // returned is the inner handler's.
      meter_->appendLog(UnixNanos(rec.time), rec.level, rec.message, std::move(table));
    }
    return inner_->Handle(ctx, rec);
  }

  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) const override {
    Attrs base = base_;
    for (const log::Attr& a : attrs) base[qualify(a.key)] = a.value.Text();
    // The inner handler receives the original attrs through its own WithAttrs, while the tee keeps
    // only their text forms, group-qualified and merged over base_.
    return std::make_shared<teeHandler>(inner_->WithAttrs(attrs), meter_, std::move(base), group_);
  }

 private:
  std::string qualify(const std::string& key) const { return group_.empty() ? key : group_ + "." + key; }

  std::shared_ptr<log::Handler> inner_;
  std::shared_ptr<Meter> meter_;  // absent: forward only
  Attrs base_;
  std::string group_;
};

std::shared_ptr<log::Handler> Meter::LogHandler(std::shared_ptr<log::Handler> inner) {
  // shared_from_this requires that this meter be owned by a std::shared_ptr, as New provides.
  return std::make_shared<teeHandler>(std::move(inner), shared_from_this(), Attrs{}, std::string());
}

std::shared_ptr<log::Handler> LogHandler(Meter* m, std::shared_ptr<log::Handler> inner) {
  // A null meter still gets a tee. Its Handle skips the copy and only forwards.
  if (!m) return std::make_shared<teeHandler>(std::move(inner), nullptr, Attrs{}, std::string());
  return m->LogHandler(std::move(inner));
}

}  // namespace tavrin::telemetry
