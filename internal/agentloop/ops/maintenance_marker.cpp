#include "internal/agentloop/ops/maintenance_marker.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/transport/json.h"

namespace tavrin::ops {

namespace {

using transport::Json;

constexpr std::string_view kMarkerDir = "maintenance";

using jsonrec::Key;
using jsonrec::OmitEmpty;

// The checks go out as null when there are none, the artifacts only while
// any is pending; both are read as the platform client reads its records.
// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kMarker{
    Key("opId", &maintenanceMarker::OpID),
    Key("state", &maintenanceMarker::State),
    Key("message", &maintenanceMarker::Message),
    Key("checks", &maintenanceMarker::Checks, transport::AsRecord{}),
    Key("reported", &maintenanceMarker::Reported),
    OmitEmpty("artifacts", &maintenanceMarker::Artifacts, transport::AsRecord{}),
};
// clang-format on

bool fileSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string sanitizeOpID(std::string_view opId) {
  std::string out;
  out.reserve(opId.size());
  for (size_t i = 0; i < opId.size();) {
    if (fileSafe(opId[i])) {
      out += opId[i++];
      continue;
    }
    out += '_';
    char32_t rune = 0;
    const size_t n = DecodeUTF8(opId, i, &rune);
    i += n == 0 ? 1 : n;
  }
  return out.empty() ? std::string("op") : out;
}

std::string maintenanceMarkerRel(std::string_view opId) {
  return fmt::format("{}/{}.json", kMarkerDir, sanitizeOpID(opId));
}

std::string maintenanceMarkerPath(const std::string& root, std::string_view opId) {
  return fs::Join(root, maintenanceMarkerRel(opId));
}

std::string encodeMarker(const maintenanceMarker& m) {
  Json j;
  jsonrec::WriteFields<kMarker>(j, m);
  return transport::Dump(j);
}

Result<maintenanceMarker> decodeMarker(std::string_view text) {
  TAVRIN_ASSIGN(const Json j, jsonrec::TryParse<Json>(text));
  if (!j.is_object()) return Fail(fmt::format("expected an object, got {}", j.type_name()));
  maintenanceMarker m;
  try {
    jsonrec::ReadFields<kMarker>(j, m, jsonrec::Style{});
  } catch (const std::exception& e) {
    return Fail(jsonrec::ErrorText(e));
  }
  if (m.State != kOutcomeCompleted && m.State != kOutcomeFailed) {
    return Fail(fmt::format("state {} is neither {} nor {}", Quote(m.State), kOutcomeCompleted, kOutcomeFailed));
  }
  return m;
}

Result<std::optional<maintenanceMarker>> loadMarker(const std::string& root, std::string_view opId) {
  const std::string rel = maintenanceMarkerRel(opId);
  auto text = fs::ReadFileInside(root, rel, kMaxMarkerBytes + 1);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::optional<maintenanceMarker>();
    return Fail(text.error());
  }
  if (text->size() > kMaxMarkerBytes) {
    return Fail(fmt::format("parse {}: larger than {} bytes", maintenanceMarkerPath(root, opId), kMaxMarkerBytes));
  }
  auto m = decodeMarker(*text);
  if (!m) return FailWrap(m.error(), "parse " + maintenanceMarkerPath(root, opId));
  return std::optional<maintenanceMarker>(std::move(*m));
}

Status saveMarker(const std::string& root, const maintenanceMarker& m) {
  TAVRIN_TRY(fs::MkdirAll(fs::Join(root, kMarkerDir), 0700));
  return fs::WriteFileAtomicInside(root, maintenanceMarkerRel(m.OpID), encodeMarker(m), 0600);
}

}  // namespace tavrin::ops
