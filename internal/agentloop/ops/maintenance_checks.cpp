// The checks' side of maintenance: their runtime over the engine, their
// input, the selection of pre checks with a bundle's declarations, and the
// progress events of failed pre checks.
#include "internal/agentloop/ops/maintenance.h"
#include "internal/capabilities/capabilities.h"
#include "pkg/checks/prechecks_file.h"

namespace tavrin::ops {

namespace {

// Error text for the two runtime calls that need a revision, returned when the runtime was built
// without one, as buildCheckInput does when the revision it looks at is null.
constexpr std::string_view kNoCurrentRevision = "no current revision for this installation";

}  // namespace

checks::Capabilities detectForChecks(const std::string& stateDir) { return capabilities::Detect(stateDir, {}); }

Status engineRuntime::PullImage(const Context& ctx, const std::string& image) { return engine_->PullImage(ctx, image); }

// Both string arguments are ignored: the login uses the revision the runtime holds, so without one
// it fails before reaching the engine.
Status engineRuntime::RegistryLogin(const Context& ctx, const std::string&, const std::string&) {
  if (!rev_) return Fail(std::string(kNoCurrentRevision));
  return engine_->RegistryLogin(ctx, *rev_);
}

// Asks the engine for the services of the held revision's project in dir_, the compose directory
// given at construction, and converts each entry in the engine's order.
Result<std::vector<checks::ServiceState>> engineRuntime::ServiceHealth(const Context& ctx) {
  if (!rev_) return Fail(std::string(kNoCurrentRevision));
  TAVRIN_ASSIGN(const std::vector<engine::ServiceInfo> infos, engine_->ServiceStates(ctx, *rev_, dir_));
  std::vector<checks::ServiceState> out;
  out.reserve(infos.size());
  for (const auto& s : infos) out.push_back({s.Name, s.State, s.Health, s.ExitCode});
  return out;
}

std::optional<checks::Requirements> checkRequirements(const transport::MaintenanceParams& params) {
  // No sizing block, or one whose CPU, memory and disk are each absent, zero or negative, gives no
  // requirements; e.g. CPU 0, memory absent and disk -1 gives none.
  if (!params.ToRequirements) return std::nullopt;
  const transport::SizingRequirements& r = *params.ToRequirements;
  const auto positive = [](std::optional<double> v) { return v && *v > 0; };
  if (!positive(r.CPUCores) && !positive(r.MemGiB) && !positive(r.DiskGiB)) return std::nullopt;
  // Once any figure is positive all three are filled: with CPU 2 and memory and disk absent,
  // CPUCores is 2 and memory and disk go to BytesOf with 0 GiB.
  checks::Requirements out;
  out.Sizing = r.Sizing;
  out.CPUCores = positive(r.CPUCores) ? *r.CPUCores : 0;
  // A figure beyond what 64 bits hold asks for more than any server has.
  out.MemBytes = checks::BytesOf(r.MemGiB.value_or(0), checks::kGiB);
  out.DiskBytes = checks::BytesOf(r.DiskGiB.value_or(0), checks::kGiB);
  return out;
}

checks::CheckInput buildCheckInput(std::string_view phase, const MaintenanceDeps& d, const revision::Revision* current,
                                   const revision::Revision* target, const std::string& targetDir,
                                   const transport::PendingMaintenance& op) {
  checks::CheckInput in;
  in.Op = op.Type;
  in.InstallationID = op.InstallationID;
  in.FromVersion = op.Params.FromVersion;
  in.ToVersion = op.Params.ToVersion;
  in.FromSizing = op.Params.FromSizing;
  in.ToSizing = op.Params.ToSizing;
  in.ToBundleDir = targetDir;
  in.ReleasePub = d.ident->PlatformReleaseKey;
  in.ToRequirements = checkRequirements(op.Params);
  in.Caps = d.detect(d.store->StateRoot());

  // Post checks look at the target when there is one; every other case, pre checks included, looks
  // at the current revision, so a pre check with no current revision gets none even when a target
  // exists.
  const revision::Revision* looked = phase == checks::kPost && target != nullptr ? target : current;
  if (looked != nullptr) {
    in.ComposeDir = d.bundles->BundleDir(*looked);
    in.InstallDir = d.bundles->InstallDir(*looked);
    if (auto gw = looked->Gateway()) {
      in.GatewayHost = gw->Host;
      in.GatewayTLS = gw->TLS;
    }
    if (looked->HasRegistryAuth()) {
      in.RegistryHost = looked->RegistryAuth->Registry;
      in.RegistryUser = looked->RegistryAuth->Username;
    }
    // The runtime is bound to the same revision and compose directory, so service health and
    // registry login concern the revision looked at.
    in.Runtime = std::make_shared<engineRuntime>(d.runtime, *looked, in.ComposeDir);
  } else {
    // Without a revision the runtime can still pull images, but registry login and service health
    // fail with kNoCurrentRevision.
    in.Runtime = std::make_shared<engineRuntime>(d.runtime, std::nullopt, "");
  }

  // Versions named in the operation's parameters win; the revisions only fill them in when they
  // are empty.
  if (in.ToVersion.empty() && target != nullptr) in.ToVersion = target->Version;
  if (in.FromVersion.empty() && current != nullptr) in.FromVersion = current->Version;
  return in;
}

namespace {

// The checks to run; an unusable declaration is the error.
Result<std::vector<checks::CheckPtr>> selectPreChecks(const checks::Registry& registry, const std::string& bundleDir,
                                                      bool declaredOnly, const transport::PendingMaintenance& op) {
  std::optional<checks::Spec> spec;
  // An empty bundle directory, or one for which ParseDir returns ErrNoPrechecks, leaves the spec
  // absent; any other parse error ends the selection.
  if (!bundleDir.empty()) {
    auto parsed = checks::ParseDir(bundleDir);
    if (parsed) {
      spec = std::move(*parsed);
    } else if (!Is(parsed.error(), checks::ErrNoPrechecks)) {
      return Fail(parsed.error());
    }
  }
  const checks::Spec* declared = spec ? &*spec : nullptr;
  // declaredOnly picks SelectSpec, otherwise SelectDeclared; each gets the spec or null, the pre
  // phase and the operation type, and its result, error included, is returned as is.
  return declaredOnly ? registry.SelectSpec(declared, checks::kPre, op.Type)
                      : registry.SelectDeclared(declared, checks::kPre, op.Type);
}

// The result that stands for a declaration that cannot be used.
checks::CheckResult unusableDeclarationResult(const Error& err) {
  // A single failed pre check with the fixed id prechecks-spec, its message being the error's
  // text.
  return checks::NewResult(
      "prechecks-spec", "Bundle pre-check declaration", checks::kPre, checks::kFailed, err.Text(),
      "Upgrade the agent to a version implementing the declared checks, or correct prechecks.json and re-sign the "
      "bundle.");
}

}  // namespace

std::vector<checks::CheckResult> runPreChecks(const Context& ctx, const MaintenanceDeps& d,
                                              const std::string& bundleDir, bool declaredOnly,
                                              const transport::PendingMaintenance& op, const checks::CheckInput& in,
                                              std::string_view selectionFailed) {
  // One default registry serves both selection and the runner, so the selected checks run in the
  // registry that chose them.
  const checks::Registry registry = checks::Default();
  auto selected = selectPreChecks(registry, bundleDir, declaredOnly, op);
  if (!selected) {
    d.log.ErrorCtx(ctx, selectionFailed, {{"error", selected.error()}});
    // On a selection error the caller's log text is used and a one-entry failed list is returned,
    // so callers see a failure rather than an empty list.
    return {unusableDeclarationResult(selected.error())};
  }
  return checks::NewRunner(registry, d.checkTimeout).RunSelected(ctx, *selected, in);
}

void emitPrecheckFailure(const MaintenanceDeps& d, const std::string& installation,
                         const std::vector<checks::CheckResult>& results) {
  if (!d.progress) return;
  for (const auto& r : results) {
    if (r.Status != checks::kFailed) continue;
    // One Error-level Precheck event per failed check, worded as name, colon, message.
    d.progress->Emit(installation, engine::Phase::Precheck, "", engine::Level::Error, r.Name + ": " + r.Message);
  }
}

std::string firstFailedMessage(const std::vector<checks::CheckResult>& results) {
  for (const auto& r : results) {
    if (r.Status != checks::kFailed) continue;
    // The first failed result wins; its remediation follows after a space when present, e.g.
    // message disk low and remediation free space give disk low free space.
    return r.Remediation.empty() ? r.Message : r.Message + " " + r.Remediation;
  }
  return "no check reported a reason";
}

}  // namespace tavrin::ops
