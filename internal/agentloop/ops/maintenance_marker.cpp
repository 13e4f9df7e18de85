#include "internal/agentloop/ops/maintenance_marker.h"

#include <fmt/format.h>

#include "internal/base/crypto.h"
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
    Key("opId", &maintenanceMarker::OpId),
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

std::string sanitizeOpId(std::string_view opId) {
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

std::string opFileName(std::string_view opId) {
  std::string name = sanitizeOpId(opId);
  if (name.size() > kOpNameIDMax) name.resize(kOpNameIDMax);
  return name + "." + crypto::Sha256Hex(opId).substr(0, 16);
}

std::string maintenanceMarkerRel(std::string_view opId) {
  return fmt::format("{}/{}.json", kMarkerDir, opFileName(opId));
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

namespace {

// The marker in one file below the root; none when there is no file.
Result<std::optional<maintenanceMarker>> readMarker(const std::string& root, const std::string& rel) {
  const std::string path = fs::Join(root, rel);
  const auto unreadable = [&](std::string text, const Error& cause) {
    return Fail(Error::WithRecord(std::move(text), unreadableMarker{rel}, cause));
  };
  auto text = fs::ReadFileInside(root, rel, kMaxMarkerBytes + 1);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::optional<maintenanceMarker>();
    return unreadable(text.error().Text(), text.error());
  }
  if (text->size() > kMaxMarkerBytes) {
    return Fail(
        Error::WithRecord(fmt::format("parse {}: larger than {} bytes", path, kMaxMarkerBytes), unreadableMarker{rel}));
  }
  auto m = decodeMarker(*text);
  if (!m) return unreadable("parse " + path + ": " + m.error().Text(), m.error());
  return std::optional<maintenanceMarker>(std::move(*m));
}

}  // namespace

Result<std::optional<maintenanceMarker>> loadMarker(const std::string& root, std::string_view opId) {
  auto own = readMarker(root, maintenanceMarkerRel(opId));
  if (!own || *own) return own;
  // An earlier agent's file may be another operation's whose id sanitizes
  // alike: only the id it records tells. One that does not read may be this
  // operation's, which must not run twice: it is refused like its own.
  auto earlier = readMarker(root, fmt::format("{}/{}.json", kMarkerDir, sanitizeOpId(opId)));
  if (earlier && *earlier && (*earlier)->OpId != opId) return std::optional<maintenanceMarker>();
  return earlier;
}

Status saveMarker(const std::string& root, const maintenanceMarker& m) {
  TAVRIN_TRY(fs::MkdirAll(fs::Join(root, kMarkerDir), 0700));
  return fs::WriteFileAtomicInside(root, maintenanceMarkerRel(m.OpId), encodeMarker(m), 0600);
}

}  // namespace tavrin::ops
