// The built-in checks that judge an installation right after a change.
#include <fmt/format.h>

#include "bundle/bundle.h"
#include "internal/base/strings.h"
#include "pkg/checks/builtin.h"

namespace tavrin::checks::detail {

// Passes only when the runtime reports at least one service and each one is ready or a one-shot
// that exited with code 0. The first other service in report order decides the failure, and only
// that failure carries a rollback remedy; the setup failures above it carry none.
CheckResult servicesHealthyCheck(const base& b, const Context& ctx, const CheckInput& in) {
  if (!in.Runtime) return b.fail("no container client available to confirm health");
  auto states = in.Runtime->ServiceHealth(ctx);
  if (!states) return b.fail("could not read service health: " + states.error().Text());
  if (states->empty()) return b.fail("no services running after the change");
  for (const ServiceState& s : *states) {
    // A finished job such as an init container, sitting beside running services, still counts
    // toward the total in the success message.
    if (settledOneShot(s) || ready(s)) continue;
    return b.fail(fmt::format("service {} is {} after the change", Quote(s.Name), condition(s)),
                  "Services did not stay healthy; the operation will roll back.");
  }
  return b.ok(fmt::format("all {} services healthy through the soak window", states->size()));
}

CheckResult gatewaySmokeCheck(const base& b, const Context& ctx, const CheckInput& in) {
  return gatewaySmoke(b, ctx, in, ProbeOptions{});
}

CheckResult versionAssertionCheck(const base& b, const Context&, const CheckInput& in) {
  constexpr const char* kReadRemedy = "Verify the running services report the expected build.";
  // The staged target bundle is used whenever it is given; the deployed compose directory is read
  // only when no target directory is set.
  const std::string& dir = in.ToBundleDir.empty() ? in.ComposeDir : in.ToBundleDir;
  // Without a directory the manifest would be looked for in the agent's
  // working directory.
  if (dir.empty()) return b.warn("could not read deployed bundle version: no bundle directory", kReadRemedy);
  auto manifest = bundle::ReadManifest(dir, in.ReleasePub);
  // Read problems, including a manifest signed by a key other than ReleasePub, only warn, so they
  // never trigger a rollback on their own.
  if (!manifest) return b.warn("could not read deployed bundle version: " + manifest.error().Text(), kReadRemedy);
  // An empty ToVersion accepts whatever the manifest reports. Otherwise the check compares the
  // strings exactly, so "2.0" fails against "2.0.0".
  if (!in.ToVersion.empty() && in.ToVersion != manifest->Version) {
    return b.fail(
        fmt::format("deployed bundle reports version {}, expected {}", Quote(manifest->Version), Quote(in.ToVersion)),
        "The running revision is not the target version; the operation will roll back.");
  }
  return b.ok(fmt::format("deployed bundle reports the expected version {}", Quote(manifest->Version)));
}

// Only services whose names look like migrations are counted. The first one that has not settled
// ends the check, so a failed job listed before a still-running one yields FAILED rather than
// WARN.
CheckResult migrationCompleteCheck(const base& b, const Context& ctx, const CheckInput& in) {
  if (!in.Runtime) return b.warn("no container client available to check migrations");
  auto states = in.Runtime->ServiceHealth(ctx);
  if (!states) return b.fail("could not query migration job: " + states.error().Text());
  size_t count = 0;
  for (const ServiceState& s : *states) {
    if (!looksLikeMigration(s.Name)) continue;
    ++count;
    if (settledOneShot(s)) continue;
    // Any state other than "exited", such as running or pending, means the job has not finished,
    // so the check only warns.
    if (s.State == "exited") {
      return b.fail(fmt::format("migration {} exited {}", Quote(s.Name), s.ExitCode),
                    "The schema migration failed; the operation will roll back.");
    }
    return b.warn(fmt::format("migration {} is still {}", Quote(s.Name), condition(s)));
  }
  if (count == 0) return b.warn("no migration job found; skipped");
  return b.ok(fmt::format("{} migration job(s) completed successfully", count));
}

}  // namespace tavrin::checks::detail
