/*
 * Builds the list of prechecks and postchecks and chooses from it. Default turns the kBuiltins
 * table into builtin checks, each pairing a base (id, name, phase, ops) with its judging function.
 * Registry keeps checks in registration order and selects them by phase and op, by id, or through
 * a Spec whose entries are bound to registered checks as declared checks with their own id, ops
 * and params. NewResult stamps each result with the check's identity and the current time.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "pkg/checks/builtin.h"
#include "pkg/checks/checks.h"

namespace tavrin::checks {

namespace detail {

// True when any op in ops is "*" or equals op exactly. The comparison is case-sensitive, and an
// empty ops list matches nothing, not even an empty op.
bool base::AppliesTo(std::string_view op) const {
  return std::any_of(ops.begin(), ops.end(), [&](const std::string& o) { return o == "*" || o == op; });
}

CheckResult base::result(std::string_view status, std::string message, std::string remediation) const {
  return NewResult(id, name, phase, status, std::move(message), std::move(remediation));
}

CheckResult base::ok(std::string message) const { return result(kSuccess, std::move(message), {}); }
CheckResult base::warn(std::string message, std::string remediation) const {
  return result(kWarn, std::move(message), std::move(remediation));
}
CheckResult base::fail(std::string message, std::string remediation) const {
  return result(kFailed, std::move(message), std::move(remediation));
}

// Builds the result used when a check cannot give its own verdict. It counts as FAILED, so Passed
// rejects the run, and the remediation points at the check rather than the system.
CheckResult errored(const Check& check, std::string message) {
  return NewResult(check.ID(), check.Name(), check.Phase(), kFailed, std::move(message),
                   "The check itself could not complete; resolve the underlying error and retry.");
}

namespace {

// A built-in check: its description and its judgement.
class builtin final : public Check {
 public:
  builtin(base b, RunFunc run) : b_(std::move(b)), run_(run) {}
  bool AppliesTo(std::string_view op) const override { return b_.AppliesTo(op); }
  std::string ID() const override { return b_.id; }
  std::string Name() const override { return b_.name; }
  std::string Phase() const override { return b_.phase; }
  CheckResult Run(const Context& ctx, CheckInput in) const override { return run_(b_, ctx, in); }

 private:
  base b_;
  RunFunc run_;
};

// A prechecks.json entry bound to a built-in check: the entry decides the id
// and the ops, the built-in everything else.
class declared final : public Check {
 public:
  // params_ is built from entry_, not entry, which has already been moved from. This relies on
  // entry_ being declared before params_.
  declared(SpecEntry entry, CheckPtr inner)
      : entry_(std::move(entry)), inner_(std::move(inner)), params_(std::make_shared<const ParamMap>(entry_.Params)) {}
  // Selection follows the entry's ops, not the built-in's. A built-in that no op selects on its
  // own can still run when an entry names it.
  bool AppliesTo(std::string_view op) const override { return entry_.AppliesTo(op); }
  std::string ID() const override { return entry_.ID; }
  std::string Name() const override { return inner_->Name(); }
  std::string Phase() const override { return inner_->Phase(); }
  // Replaces whatever params the caller set with this entry's, so two entries bound to one
  // built-in each run with their own. The result keeps the built-in's id until runOne overwrites
  // it with ID().
  CheckResult Run(const Context& ctx, CheckInput in) const override {
    in.Params = params_;
    return inner_->Run(ctx, std::move(in));
  }

 private:
  SpecEntry entry_;
  CheckPtr inner_;
  std::shared_ptr<const ParamMap> params_;
};

struct builtinRow {
  const char* id;
  const char* name;
  std::string_view phase;
  std::string_view op;
  RunFunc run;
};

// The built-in checks in run order.
const builtinRow kBuiltins[] = {
    {"installation-state", "Installation state", kPre, "*", installationStateCheck},
    {"disk-space", "Disk space", kPre, "*", diskSpaceCheck},
    {"memory", "Memory headroom", kPre, "*", memoryCheck},
    {"db-reachable", "Database reachable", kPre, "*", dbReachableCheck},
    {"registry-auth", "Registry authentication", kPre, "*", registryAuthCheck},
    {"min-from-version", "Upgrade path", kPre, kDeclaredOnly, minFromVersionCheck},
    {"service-preconditions", "Service preconditions", kPre, kDeclaredOnly, servicePreconditionsCheck},
    {"resource-floor", "Resource floor", kPre, kDeclaredOnly, resourceFloorCheck},
    {"image-pullable", "Target images pullable", kPre, "UPGRADE", imagePullableCheck},
    {"bundle-signature", "Bundle signature", kPre, "UPGRADE", bundleSignatureCheck},
    {"sizing-fits-server", "Sizing fits server", kPre, "SCALE", sizingFitsServerCheck},
    {"services-healthy", "Services healthy", kPost, "*", servicesHealthyCheck},
    {"gateway-smoke", "Gateway smoke test", kPost, "*", gatewaySmokeCheck},
    {"version-assertion", "Version assertion", kPost, "UPGRADE", versionAssertionCheck},
    {"migration-complete", "Migration complete", kPost, "UPGRADE", migrationCompleteCheck},
};

}  // namespace
}  // namespace detail

CheckResult NewResult(std::string id, std::string name, std::string_view phase, std::string_view status,
                      std::string message, std::string remediation) {
  CheckResult r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.Status = std::string(status);
  r.Message = std::move(message);
  r.Remediation = std::move(remediation);
  r.Phase = std::string(phase);
  // runOne keeps a time that a check set and fills in one that was left at its default.
  r.CheckedAt = SystemNow();
  return r;
}

// Only FAILED counts against a run: WARN passes, and an empty list passes.
bool Passed(const std::vector<CheckResult>& results) {
  return std::none_of(results.begin(), results.end(), [](const CheckResult& r) { return r.Status == kFailed; });
}

void Registry::Register(CheckPtr check) { checks_.push_back(std::move(check)); }

std::vector<CheckPtr> Registry::Select(std::string_view phase, std::string_view op) const {
  std::vector<CheckPtr> out;
  for (const CheckPtr& c : checks_) {
    if (c->Phase() == phase && c->AppliesTo(op)) out.push_back(c);
  }
  return out;
}

// Walks the registry, not ids. The output is in registry order, each check appears once however
// often its id is listed, and unknown ids are dropped.
std::vector<CheckPtr> Registry::SelectIDs(std::string_view phase, const std::vector<std::string>& ids) const {
  std::vector<CheckPtr> out;
  for (const CheckPtr& c : checks_) {
    if (c->Phase() == phase && std::find(ids.begin(), ids.end(), c->ID()) != ids.end()) out.push_back(c);
  }
  return out;
}

Result<std::vector<CheckPtr>> Registry::SelectSpec(const Spec* spec, std::string_view phase,
                                                   std::string_view op) const {
  std::vector<CheckPtr> out;
  if (spec == nullptr) return out;
  std::map<std::string, CheckPtr> byID;
  // The first of two checks with one id wins, as a lookup in registry order
  // would find it.
  for (const CheckPtr& c : checks_) byID.emplace(c->ID(), c);
  // Every entry is resolved before filtering by phase and op. An entry naming an unknown check
  // fails the whole selection even when that entry would not have been chosen.
  for (const SpecEntry& e : spec->Checks) {
    auto it = byID.find(e.Check);
    if (it == byID.end()) {
      return Fail(fmt::format("{} declares check {}, which this agent version does not implement", kPrechecksFile,
                              Quote(e.Check)));
    }
    // Each entry gets its own binding, so two entries on one built-in yield two checks, in spec
    // order.
    auto bound = std::make_shared<const detail::declared>(e, it->second);
    if (bound->Phase() == phase && bound->AppliesTo(op)) out.push_back(std::move(bound));
  }
  return out;
}

// Registry selection comes first, then the spec's entries, and a built-in chosen both ways appears
// twice. An unknown check in the spec fails this call too.
Result<std::vector<CheckPtr>> Registry::SelectDeclared(const Spec* spec, std::string_view phase,
                                                       std::string_view op) const {
  TAVRIN_ASSIGN(std::vector<CheckPtr> declaredChecks, SelectSpec(spec, phase, op));
  std::vector<CheckPtr> out = Select(phase, op);
  out.insert(out.end(), declaredChecks.begin(), declaredChecks.end());
  return out;
}

Registry NewRegistry() { return Registry(); }

// Builds new check objects on each call, so two registries never share a check.
Registry Default() {
  Registry r;
  for (const detail::builtinRow& row : detail::kBuiltins) {
    detail::base b{row.id, row.name, std::string(row.phase), {std::string(row.op)}};
    r.Register(std::make_shared<const detail::builtin>(std::move(b), row.run));
  }
  return r;
}

}  // namespace tavrin::checks
