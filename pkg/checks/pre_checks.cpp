// The built-in checks that judge whether a maintenance operation may start.
#include <fmt/format.h>

#include "bundle/bundle.h"
#include "internal/base/strings.h"
#include "pkg/checks/builtin.h"

namespace tavrin::checks::detail {

namespace {

// Shared by both memory failures, whether the need was declared by the version or taken from a
// profile.
constexpr const char* kResizeRemedy = "Move to a larger server or a smaller sizing profile.";
// Shared by both sizing-fit failures, declared or profile-based.
constexpr const char* kFitRemedy = "Choose a smaller sizing or a larger server.";

// The memory judgement of a version that declares its own need.
CheckResult memoryDeclared(const base& b, const std::string& label, uint64_t need, uint64_t host) {
  // The same text is used for all three outcomes; only the warning adds a suffix.
  const std::string text = fmt::format("{} sizing needs {} (declared by the version); host has {}", label,
                                       humanBytes(need), humanBytes(host));
  if (host < need) return b.fail(text, kResizeRemedy);
  // Warns below 1.2 times the need. With 4 GiB declared, 1.2 × 4294967296 = 5153960755.2, so a
  // host of 5153960755 bytes warns and one of 5153960756 passes.
  if (static_cast<double>(host) < 1.2 * static_cast<double>(need)) return b.warn(text + " — tight headroom");
  return b.ok(text);
}

// The fit of a version that declares its own needs.
CheckResult sizingFitsServerDeclared(const base& b, const std::string& label, const Requirements& req,
                                     const Capabilities& caps) {
  const int64_t cores = caps.CPUCores;
  const uint64_t mem = caps.MemoryBytes;
  // Either value being zero means it was not measured; the check then warns before judging
  // anything.
  if (cores == 0 || mem == 0) return b.warn("could not determine server capabilities; cannot assess fit");
  const std::string need = describeNeed(req);
  const std::string have = fmt::format("{} cores / {}", cores, humanBytes(mem));
  // A zero MemBytes can never fail the memory side, because an unsigned value is never below zero.
  // Core needs are compared as doubles, so 2.5 declared cores fail on a 2-core server.
  if (req.CPUCores > static_cast<double>(cores) || mem < req.MemBytes) {
    return b.fail(fmt::format("{} sizing needs {} (declared by the version); server has {}", label, need, have),
                  kFitRemedy);
  }
  // A side is judged tight only if it was declared. For example, 2 declared cores on a 2-core
  // server warn because 2 < 2.4.
  const bool tightCores = req.CPUCores > 0 && static_cast<double>(cores) < 1.2 * req.CPUCores;
  const bool tightMem = req.MemBytes > 0 && static_cast<double>(mem) < 1.2 * static_cast<double>(req.MemBytes);
  if (tightCores || tightMem) {
    return b.warn(fmt::format("{} sizing needs {} of {} — little headroom left", label, need, have));
  }
  return b.ok(fmt::format("{} sizing fits: needs {}, {} available", label, need, have));
}

}  // namespace

// Applies the same readiness rule as the post-change health check, but every failure carries a
// remedy. An unready service is reported as a sign that an operation may still be in progress.
CheckResult installationStateCheck(const base& b, const Context& ctx, const CheckInput& in) {
  if (!in.Runtime) return b.fail("cannot inspect installation: no container client available");
  auto states = in.Runtime->ServiceHealth(ctx);
  if (!states) {
    return b.fail("could not query installation state: " + states.error().Text(),
                  "Ensure the installation is running, then retry.");
  }
  if (states->empty()) {
    return b.fail("installation has no running services; it is not READY",
                  "Bring the installation up before starting a maintenance operation.");
  }
  for (const ServiceState& s : *states) {
    // The first service that is neither ready nor a one-shot that exited with code 0 decides the
    // failure; later services are not examined.
    if (settledOneShot(s) || ready(s)) continue;
    return b.fail(fmt::format("installation is not READY: service {} is {}; it may be mid-operation", Quote(s.Name),
                              condition(s)),
                  "Wait for the installation to reach a steady READY state, then retry.");
  }
  return b.ok(fmt::format("installation READY: {} services healthy", states->size()));
}

CheckResult diskSpaceCheck(const base& b, const Context&, const CheckInput& in) {
  const uint64_t free = in.Caps.DiskBytes;
  // Zero means the disk was not measured, so it only warns.
  if (free == 0) return b.warn("could not determine free disk space");
  // Old and new images and data coexist while an upgrade runs.
  const uint64_t surge = in.Op == "UPGRADE" ? 6 * kGiB : 2 * kGiB;
  // Doubles what the installation directory holds and adds the surge. A 1 MiB installation under
  // UPGRADE needs 6 GiB + 2 MiB; a missing or empty directory adds nothing.
  const uint64_t need = 2 * static_cast<uint64_t>(dirSize(in.InstallDir)) + surge;
  if (free < need) {
    return b.fail(fmt::format("{} free; ~{} required incl. the upgrade surge (old+new coexisting)", humanBytes(free),
                              humanBytes(need)),
                  "Free space or resize the disk, then retry.");
  }
  // Free space within 2 GiB above the need only warns. For UPGRADE with an empty directory,
  // anything from 6 GiB up to 8 GiB − 1 warns, and 8 GiB passes.
  if (free < need + 2 * kGiB) {
    return b.warn(fmt::format("{} free; ~{} required — tight but sufficient", humanBytes(free), humanBytes(need)),
                  "Consider freeing space; the operation can proceed.");
  }
  return b.ok(fmt::format("{} free; ~{} required incl. surge", humanBytes(free), humanBytes(need)));
}

CheckResult memoryCheck(const base& b, const Context&, const CheckInput& in) {
  // Uses the target sizing and falls back to the current one when no target is given. The name is
  // printed exactly as given, while profileFor tolerates surrounding spaces and case.
  const std::string& name = in.ToSizing.empty() ? in.FromSizing : in.ToSizing;
  const uint64_t host = in.Caps.MemoryBytes;
  // Checked before the declared path, so an unmeasured host warns even when the version declares
  // its memory.
  if (host == 0) return b.warn("could not determine total memory");
  // Only a declared memory need takes this path; a requirement that gives only CPU falls through
  // to the profile.
  if (in.ToRequirements && in.ToRequirements->MemBytes > 0) {
    // The label prefers the declared sizing name, then the chosen sizing name, then "target".
    const std::string& label =
        !in.ToRequirements->Sizing.empty() ? in.ToRequirements->Sizing : (!name.empty() ? name : "target");
    return memoryDeclared(b, label, in.ToRequirements->MemBytes, host);
  }
  auto profile = profileFor(name);
  if (!profile) return b.warn(fmt::format("unknown sizing profile {}; cannot assess memory headroom", Quote(name)));
  // A quarter on top for the old and new containers that overlap.
  const uint64_t need = profile->ramBytes + profile->ramBytes / 4;
  if (host < need) {
    return b.fail(
        fmt::format("{} sizing needs ~{} (incl. surge); host has {}", name, humanBytes(need), humanBytes(host)),
        kResizeRemedy);
  }
  // An integer form of "80% of the host is below the need". With a 5 GiB need, 6710886400 / 5 × 4
  // = 5368709120 passes, while 6710886399 truncates to 5368709116 and warns.
  if ((host / 5) * 4 < need) {
    return b.warn(
        fmt::format("{} sizing needs ~{}; host has {} — tight headroom", name, humanBytes(need), humanBytes(host)));
  }
  return b.ok(fmt::format("{} sizing needs ~{}; host has {}", name, humanBytes(need), humanBytes(host)));
}

CheckResult dbReachableCheck(const base& b, const Context& ctx, const CheckInput& in) {
  // A missing client only warns here, unlike installation-state, which fails.
  if (!in.Runtime) return b.warn("no container client available; skipped database reachability");
  auto states = in.Runtime->ServiceHealth(ctx);
  if (!states) return b.fail("could not query database services: " + states.error().Text());
  size_t count = 0;
  for (const ServiceState& s : *states) {
    // Only services whose names look like databases are judged, and the first one that is not
    // ready stops the loop.
    if (!looksLikeDB(s.Name)) continue;
    ++count;
    // A database that exited is down, however cleanly it went.
    if (!ready(s)) {
      return b.fail(fmt::format("database service {} is {}", Quote(s.Name), condition(s)),
                    "Restore the database service to a healthy state, then retry.");
    }
  }
  if (count == 0) return b.warn("no database service identified; skipped");
  return b.ok(fmt::format("{} database service(s) reachable", count));
}

CheckResult registryAuthCheck(const base& b, const Context& ctx, const CheckInput& in) {
  // A host that is empty or only whitespace means no registry, which passes even without a client.
  // Otherwise the untrimmed host is used both for login and in messages.
  if (TrimSpace(in.RegistryHost).empty()) return b.ok("no private image registry configured; nothing to authenticate");
  if (!in.Runtime) return b.fail("cannot verify registry auth: no container client available");
  if (auto st = in.Runtime->RegistryLogin(ctx, in.RegistryHost, in.RegistryUser); !st) {
    return b.fail(
        fmt::format("registry login failed for {} as {}: {}", in.RegistryHost, in.RegistryUser, st.error().Text()),
        "Check the registry URL and credentials, then retry.");
  }
  return b.ok(fmt::format("authenticated to {} as {}", in.RegistryHost, in.RegistryUser));
}

CheckResult imagePullableCheck(const base& b, const Context& ctx, const CheckInput& in) {
  // Without a staged target nothing can be checked yet, so it only warns.
  if (in.ToBundleDir.empty()) {
    return b.warn("target bundle not staged at pre-check; image pullability is verified at apply time");
  }
  // Full verification runs before any pull, so a bundle whose files were changed or added after
  // signing fails here.
  auto manifest = bundle::VerifyDir(in.ToBundleDir, in.ReleasePub);
  if (!manifest) return b.fail("cannot read target bundle manifest: " + manifest.error().Text());
  // The client is checked only after this, so a bundle without images warns even when no client
  // exists.
  if (manifest->Images.empty()) return b.warn("target bundle declares no images to pull");
  if (!in.Runtime) return b.fail("no container client available to pull images");
  // Pulls run in manifest order and stop at the first failure; images pulled before it stay
  // pulled.
  for (const std::string& image : manifest->Images) {
    if (auto st = in.Runtime->PullImage(ctx, image); !st) {
      return b.fail(fmt::format("image {} is not pullable: {}", image, st.error().Text()),
                    "Check registry credentials and connectivity, then retry.");
    }
  }
  return b.ok(fmt::format("{} target image(s) pullable", manifest->Images.size()));
}

CheckResult bundleSignatureCheck(const base& b, const Context&, const CheckInput& in) {
  if (in.ToBundleDir.empty())
    return b.warn("target bundle not staged at pre-check; signature is verified at apply time");
  // Uses the same verification as image-pullable and keeps none of its result; any verification
  // error becomes a failure with the do-not-proceed remedy.
  if (auto manifest = bundle::VerifyDir(in.ToBundleDir, in.ReleasePub); !manifest) {
    return b.fail("target bundle signature invalid: " + manifest.error().Text(),
                  "The target bundle failed verification against the pinned release key; do not proceed.");
  }
  return b.ok("target bundle verifies against the pinned release key");
}

CheckResult sizingFitsServerCheck(const base& b, const Context&, const CheckInput& in) {
  // Takes the declared path when memory or CPU is declared; a requirement that gives only disk
  // falls back to the profile.
  if (in.ToRequirements && (in.ToRequirements->MemBytes > 0 || in.ToRequirements->CPUCores > 0)) {
    // Unlike the memory check, the current sizing is never consulted for the label or the profile.
    const std::string& label = !in.ToRequirements->Sizing.empty() ? in.ToRequirements->Sizing
                               : !in.ToSizing.empty()             ? in.ToSizing
                                                                  : "target";
    return sizingFitsServerDeclared(b, label, *in.ToRequirements, in.Caps);
  }
  // The profile is looked up before capabilities are checked, so an unknown target warns even on
  // an unmeasured server.
  auto profile = profileFor(in.ToSizing);
  if (!profile) return b.warn(fmt::format("unknown target sizing {}; cannot assess fit", Quote(in.ToSizing)));
  const int64_t cores = in.Caps.CPUCores;
  const uint64_t mem = in.Caps.MemoryBytes;
  if (cores == 0 || mem == 0) return b.warn("could not determine server capabilities; cannot assess fit");
  // Fails if the profile needs more cores or more memory than the server has; equal values pass
  // this step.
  if (profile->cpuCores > cores || profile->ramBytes > mem) {
    return b.fail(fmt::format("{} sizing needs {} cores / {}; server has {} cores / {}", in.ToSizing, profile->cpuCores,
                              humanBytes(profile->ramBytes), cores, humanBytes(mem)),
                  kFitRemedy);
  }
  // The same 80% rule in integer form. Small needs 2 GiB: 2684354560 / 5 × 4 = 2147483648 is not
  // below the need and passes, while 2684354559 gives 2147483644 and warns.
  if (profile->ramBytes > (mem / 5) * 4) {
    return b.warn(fmt::format("{} sizing needs {} of {} — little headroom left", in.ToSizing,
                              humanBytes(profile->ramBytes), humanBytes(mem)));
  }
  return b.ok(fmt::format("{} sizing fits: {} cores / {} available", in.ToSizing, cores, humanBytes(mem)));
}

}  // namespace tavrin::checks::detail
