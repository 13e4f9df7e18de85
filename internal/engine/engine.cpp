/*
 * Holds the helpers both engines share. It maps kinds, phases and levels to the names they are
 * sent under, derives a host's compose project name from an installation id, and picks which
 * engine a revision's package needs. It also lays out installation directories under the state
 * root. KindOf's failures all wrap ErrUnsupportedPackage, so callers can match them with Is
 * whatever the text says.
 */
#include "internal/engine/engine.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::engine {

const Error ErrUnsupportedPackage("unsupported package type");

std::string_view KindName(Kind kind) { return kind == Kind::K8s ? "k8s" : "compose"; }

// For example, "AB12-cd34-ef" loses its dashes to give "AB12cd34ef", is cut to 8 bytes as
// "AB12cd34", and becomes "tavrin-ab12cd34". An empty id gives "tavrin-".
std::string ComposeProject(std::string_view installationID) {
  std::string id;
  for (char c : installationID) {
    if (c != '-') id += c;
  }
  if (id.size() > 8) id.resize(8);
  return "tavrin-" + AsciiLower(id);
}

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Provision:
      return "PROVISION";
    case Phase::Pull:
      return "PULL";
    case Phase::Start:
      return "START";
    case Phase::HealthWait:
      return "HEALTH_WAIT";
    case Phase::Soak:
      return "SOAK";
    case Phase::Ready:
      return "READY";
    case Phase::Stop:
      return "STOP";
    case Phase::Error:
      return "ERROR";
    case Phase::Rollback:
      return "ROLLBACK";
    case Phase::Precheck:
      return "PRECHECK";
  }
  // Reached only for a value outside the named members of Phase.
  return "UNKNOWN";
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // A value outside the named levels falls back to INFO.
  return "INFO";
}

// Compose is checked before K8s, so a revision carrying both is a compose revision. A Helm section
// that is empty or the JSON text "null" counts as no package at all.
Result<Kind> KindOf(const revision::Revision* rev) {
  if (rev == nullptr)
    return Fail(Error(fmt::format("{}: no revision", ErrUnsupportedPackage.Text()), ErrUnsupportedPackage));
  if (rev->Package.Compose) return Kind::Compose;
  if (rev->Package.K8s) return Kind::K8s;
  const auto& helm = rev->Package.Helm;
  if (helm && !helm->Text.empty() && helm->Text != "null") {
    return Fail(Error(fmt::format("{}: {} — this agent has no helm engine", ErrUnsupportedPackage.Text(), "helm"),
                      ErrUnsupportedPackage));
  }
  return Fail(Error(fmt::format("{}: revision {} carries no package", ErrUnsupportedPackage.Text(), rev->RevisionID),
                    ErrUnsupportedPackage));
}

std::string InstallDirUnder(const std::string& stateRoot, const std::string& installationId) {
  return fs::Join({stateRoot, "installations", installationId});
}

std::vector<std::string> KnownInstallationsUnder(const std::string& stateRoot) {
  auto dirs = fs::ReadSubdirs(fs::Join(stateRoot, "installations"));
  // A missing or unreadable installations directory gives an empty list, not an error.
  return dirs ? *dirs : std::vector<std::string>{};
}

}  // namespace tavrin::engine
