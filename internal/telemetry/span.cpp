#include <algorithm>
#include <random>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/telemetry/telemetry.h"

namespace tavrin::telemetry {

namespace {

// What a context carries; the span inside stays mutable for its task.
struct spanHolder {
  std::shared_ptr<Span> span;
};
const ContextKey<spanHolder> spanCtxKey;

// Fills `out` from the hex id; false (and `out` zero) when it is empty or not
// of that size.
template <size_t N>
bool copyHexID(const std::string& hex, std::array<uint8_t, N>& out) {
  out.fill(0);
  auto raw = HexDecode(hex);
  if (!raw || raw->size() != N) return false;
  std::copy(raw->begin(), raw->end(), out.begin());
  return true;
}

}  // namespace

std::string newID(size_t n) {
  auto bytes = crypto::RandomBytes(n);
  if (bytes) return HexEncode(*bytes);
  // Recording never fails: should the system source be unavailable, an id
  // that is merely unpredictable enough to be unique still serves.
  std::random_device rd;
  Bytes fallback(n, '\0');
  for (char& c : fallback) c = static_cast<char>(rd() & 0xFF);
  return HexEncode(fallback);
}

std::shared_ptr<Span> Span::StartChild(std::string name) const {
  auto child = std::make_shared<Span>();
  if (!meter_) return child;
  child->meter_ = meter_;
  child->name_ = std::move(name);
  child->traceID_ = traceID_;
  child->spanID_ = newID(8);
  child->parentSpanID_ = spanID_;
  child->start_ = UnixNanos(meter_->now());
  child->hasAttrs_ = true;
  return child;
}

void Span::SetAttr(const std::string& key, std::string value) {
  if (hasAttrs_) attrs_[key] = std::move(value);
}

void Span::SetError(const Error& err) {
  statusCode_ = 2;
  if (hasAttrs_) attrs_["error"] = err.Text();
}

void Span::SetError() { statusCode_ = 2; }

void Span::End() {
  if (!meter_) return;
  Meter::spanData data;
  copyHexID(traceID_, data.traceID);
  copyHexID(spanID_, data.spanID);
  data.hasParent = copyHexID(parentSpanID_, data.parentSpanID);
  data.name = name_;
  data.startNano = start_;
  data.endNano = UnixNanos(meter_->now());
  data.statusCode = statusCode_ == 2 ? 2 : 1;
  data.attrs = attrs_;
  meter_->appendSpan(std::move(data));
}

std::shared_ptr<Span> StartChild(const std::shared_ptr<Span>& parent, std::string name) {
  if (!parent) return std::make_shared<Span>();
  return parent->StartChild(std::move(name));
}

std::shared_ptr<Span> StartChild(const Context& ctx, std::string name) {
  return SpanFromContext(ctx)->StartChild(std::move(name));
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return WithValue(ctx, spanCtxKey, std::make_shared<const spanHolder>(spanHolder{std::move(span)}));
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  auto holder = ctx.Value(spanCtxKey);
  if (holder && holder->span) return holder->span;
  return std::make_shared<Span>();
}

}  // namespace tavrin::telemetry
