// JSON form of the platform records: key names, key order and omission rules
// are the wire contract with the platform. Include from .cpp files only.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/jsonrec.h"
#include "internal/transport/records.h"

namespace tavrin::transport {

// Ordered, so keys go out in the order the records list them.
using Json = nlohmann::ordered_json;

void to_json(Json& j, const EngineInfo& v);
void from_json(const Json& j, EngineInfo& v);
void to_json(Json& j, const K8sInfo& v);
void from_json(const Json& j, K8sInfo& v);
void to_json(Json& j, const Capabilities& v);
void from_json(const Json& j, Capabilities& v);
void to_json(Json& j, const EnrollRequest& v);
void from_json(const Json& j, EnrollRequest& v);
void to_json(Json& j, const HeartbeatRequest& v);
void from_json(const Json& j, HeartbeatRequest& v);
void to_json(Json& j, const ServiceStatus& v);
void from_json(const Json& j, ServiceStatus& v);
void to_json(Json& j, const RouteStatus& v);
void from_json(const Json& j, RouteStatus& v);
void to_json(Json& j, const InstallationStatus& v);
void from_json(const Json& j, InstallationStatus& v);
void to_json(Json& j, const ProgressEvent& v);
void from_json(const Json& j, ProgressEvent& v);
void to_json(Json& j, const CheckResult& v);
void from_json(const Json& j, CheckResult& v);
void to_json(Json& j, const AgentUpdateResult& v);
void from_json(const Json& j, AgentUpdateResult& v);
void to_json(Json& j, const BreakGlassPromotedReport& v);
void from_json(const Json& j, BreakGlassPromotedReport& v);
void to_json(Json& j, const DrArtifactReport& v);
void from_json(const Json& j, DrArtifactReport& v);
void to_json(Json& j, const DrProbeStore& v);
void from_json(const Json& j, DrProbeStore& v);
void to_json(Json& j, const DrProbeReport& v);
void from_json(const Json& j, DrProbeReport& v);
void to_json(Json& j, const EnrollResponse& v);
void from_json(const Json& j, EnrollResponse& v);
void to_json(Json& j, const HeartbeatResponse& v);
void from_json(const Json& j, HeartbeatResponse& v);
void to_json(Json& j, const RevisionEnvelope& v);
void from_json(const Json& j, RevisionEnvelope& v);
void to_json(Json& j, const BreakGlassTokenEnvelope& v);
void from_json(const Json& j, BreakGlassTokenEnvelope& v);
void to_json(Json& j, const AgentUpdateEnvelope& v);
void from_json(const Json& j, AgentUpdateEnvelope& v);
void to_json(Json& j, const SizingRequirements& v);
void from_json(const Json& j, SizingRequirements& v);
void to_json(Json& j, const DrRepo& v);
void from_json(const Json& j, DrRepo& v);
void to_json(Json& j, const DrStoreTarget& v);
void from_json(const Json& j, DrStoreTarget& v);
void to_json(Json& j, const DrAssertion& v);
void from_json(const Json& j, DrAssertion& v);
void to_json(Json& j, const DrRetention& v);
void from_json(const Json& j, DrRetention& v);
void to_json(Json& j, const DrParams& v);
void from_json(const Json& j, DrParams& v);
void to_json(Json& j, const MaintenanceParams& v);
void from_json(const Json& j, MaintenanceParams& v);
void to_json(Json& j, const PendingMaintenance& v);
void from_json(const Json& j, PendingMaintenance& v);
void to_json(Json& j, const DesiredState& v);
void from_json(const Json& j, DesiredState& v);

// A library exception's message without the library's "[json.exception...] "
// prefix.
std::string JSONErrorText(const std::exception& e);

// Compact text; invalid UTF-8 in texts is replaced rather than refused.
std::string Dump(const Json& j);

// The compact JSON text of a record.
template <class T>
Result<std::string> EncodeJSON(const T& v) {
  try {
    return Dump(Json(v));
  } catch (const std::exception& e) {
    return Fail(JSONErrorText(e));
  }
}

// A record from an already parsed value. Keys a record does not list are
// ignored; missing keys and null leave the field empty; a value of the wrong
// type is an error naming the key.
template <class T>
Result<T> FromJSON(const Json& j) {
  try {
    T v{};
    if (!j.is_null()) j.get_to(v);
    return v;
  } catch (const std::exception& e) {
    return Fail(JSONErrorText(e));
  }
}

namespace detail {
// What an optional field holds; any other field holds itself.
template <class M>
struct contentOf {
  using type = M;
};
template <class T>
struct contentOf<std::optional<T>> {
  using type = T;
};
}  // namespace detail

// A field codec (jsonrec::Fields) for a platform record, a list of them or an
// optional one that another package's record holds: read as FromJSON reads
// it, so strictly by type and with no null among the list's records; written
// as it is. Null for the whole value leaves the field as it is. A failure
// carries FromJSON's text.
struct AsRecord {
  template <class M>
  static void Read(const Json& j, M& out, const jsonrec::Style& s) {
    if (j.is_null()) return;
    auto v = FromJSON<typename detail::contentOf<M>::type>(j);
    if (!v) throw jsonrec::DecodeError(v.error().Text(), s.where);
    out = std::move(*v);
  }
  template <class M>
  static void Put(Json& j, const char* key, const M& v) {
    jsonrec::AsIs::Put(j, key, v);
  }
};

// A record from a JSON text; a text nested deeper than jsonrec::kMaxDepth is
// refused.
template <class T>
Result<T> DecodeJSON(std::string_view text) {
  Json j;
  try {
    j = jsonrec::Parse<Json>(text);
  } catch (const std::exception& e) {
    return Fail(JSONErrorText(e));
  }
  return FromJSON<T>(j);
}

}  // namespace tavrin::transport
