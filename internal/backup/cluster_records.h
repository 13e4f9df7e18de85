// Records passed between the cluster DR operations, the step builders of
// PostgreSQL stream stores and the Kubernetes engine: an edit of a primary's
// pg_hba.conf made for a WAL shipper, and where a standby's PostgreSQL keeps
// its data. They live here, below both, so the step builders and the engine
// share one definition.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/strings.h"

namespace tavrin::backup {

// One edit of pg_hba.conf as the WAL shipper's hba steps report it.
struct HbaEdit {
  std::string Store{};
  std::string Action{};   // "add" or "remove"
  std::string MD5{};      // of the file before the edit
  std::int64_t Size = 0;  // bytes of the file before the edit
  std::string AfterMD5{};
  std::string File{};    // the server's hba_file
  std::string Marker{};  // the comment that ends the edited line

  bool operator==(const HbaEdit&) const = default;
};

// A data directory path that scripts and a restore command may be handed:
// absolute, of the characters [A-Za-z0-9._/-] alone, and clean. A "." or
// ".." element or a doubled "/" could make "everything inside PGDATA" mean
// a parent directory, so such a path is refused as well; so are "" and "/".
inline bool PlainDataPath(std::string_view p) {
  if (p.size() < 2 || p.front() != '/') return false;
  for (char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  std::string_view rest = p.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view el = rest.substr(0, slash);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Where a standby's PostgreSQL keeps its data, read from the workload that
// runs it: the DR step pods that seed and feed the standby mount the same
// claim at the same place, in the same image.
struct PGLayout {
  std::string Kind{};  // "Deployment" or "StatefulSet"
  std::string Workload{};
  std::string Container{};
  std::string Image{};
  std::string PGData{};
  std::string Claim{};      // the claim that holds PGDATA
  std::string MountPath{};  // where that claim is mounted in the container

  bool operator==(const PGLayout&) const = default;

  // Claim, mount path, PGDATA and image are all there, and both paths are
  // plain data paths (PlainDataPath), as on a compose host: they end up in
  // the scripts of the seed pods, which empty PGDATA, and in the restore
  // command of the standby's configuration.
  [[nodiscard]] Status Validate() const {
    if (Claim.empty() || MountPath.empty() || PGData.empty() || Image.empty()) return Fail("no postgres layout");
    if (!PlainDataPath(PGData) || !PlainDataPath(MountPath)) {
      return Fail(fmt::format("unsupported PGDATA {}", Quote(PGData)));
    }
    return {};
  }
};

}  // namespace tavrin::backup
