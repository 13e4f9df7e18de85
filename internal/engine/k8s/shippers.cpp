/*
 * Builds and manages the three cluster objects of a log shipper, a Secret, a PersistentVolumeClaim
 * and a Pod that share one name (ShipperName of the store) and one label set. buildShipper renders
 * their JSON bodies from a ShipperSpec, and kindOf picks WAL or binlog names depending on whether
 * spec.Binlog is set. ShipperPods applies the Secret and makes the claim first, then keeps or
 * replaces the pod by comparing its spec-hash annotation and phase, and polls until the pod runs,
 * crash-loops or times out. StopShipper deletes only the pod. RemoveShipperStorage deletes the
 * pods that mount the claim, then the claim, then the Secret, collecting every failure instead of
 * stopping at the first.
 */
#include "internal/engine/k8s/shippers.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/drpods.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/k8s/pods.h"
#include "internal/k8sapi/records.h"

namespace tavrin::k8s {

namespace {

using json = nlohmann::json;

// What tells a WAL shipper from a binlog shipper in its objects.
struct shipperKind {
  std::string_view word;       // in messages
  std::string_view container;  // the container's name
  std::string_view mountPath;  // of the claim; the volume is named after it
  std::string_view secretKey;  // the file under kShipperSecretMount
  // Name of the pod volume that mounts the Secret at kShipperSecretMount.
  std::string_view secretVolume;
};
constexpr shipperKind kWalKind{"WAL", "pg-receivewal", "/wal", "pgpass", "pgpass"};
constexpr shipperKind kBinlogKind{"binlog", "mariadb-binlog", "/binlog", "my.cnf", "cnf"};

// A present Binlog section selects the binlog kind; its absence means WAL.
const shipperKind& kindOf(const ShipperSpec& spec) { return spec.Binlog ? kBinlogKind : kWalKind; }

// What the kubelet answers, as the log text itself, while the container it
// would read was just replaced: the tail comes at the next sight of the loop.
constexpr std::string_view kLogsNotYetReadable = "unable to retrieve container logs for ";

// Copies the DR label map for the shipper role into a JSON object, so the Secret, claim and pod
// carry identical labels.
json labelsOf(const revision::Revision& rev, const ShipperSpec& spec) {
  json out = json::object();
  for (const auto& [k, v] : DrLabels(rev, spec.PairingID, spec.Store, kDrRoleShipper)) out[k] = v;
  return out;
}

}  // namespace

// Makes no cluster calls, so the same inputs always give the same three bodies; `meta` is shared,
// so all three get the same name, namespace and labels.
shipperBodies buildShipper(std::string_view ns, const revision::Revision& rev, std::string_view cpuLimit,
                           std::string_view memoryLimit, const ShipperSpec& spec) {
  const shipperKind& kind = kindOf(spec);
  const std::string name = ShipperName(spec.Store);
  const json meta = {{"name", name}, {"namespace", ns}, {"labels", labelsOf(rev, spec)}};
  // Mount path without its leading slash, e.g. "/wal" gives "wal"; this is the claim's volume name
  // in the pod, and it needs every kind's mountPath to start with "/".
  const std::string dataVolume(kind.mountPath.substr(1));

  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", meta},
                 {"type", "Opaque"},
                 {"stringData", {{kind.secretKey, spec.Binlog ? spec.Binlog->OptionFile : spec.PassLine}}}};
  json claim = {{"apiVersion", "v1"},
                {"kind", "PersistentVolumeClaim"},
                {"metadata", meta},
                {"spec",
                 {{"accessModes", json::array({"ReadWriteOnce"})},
                  {"resources", {{"requests", {{"storage", spec.claimSize()}}}}}}}};

  json container = {
      {"name", kind.container},
      {"image", spec.Image},
      {"command", spec.command()},
      {"volumeMounts",
       json::array({{{"name", dataVolume}, {"mountPath", kind.mountPath}},
                    {{"name", kind.secretVolume}, {"mountPath", kShipperSecretMount}, {"readOnly", true}}})},
      {"resources", podResources(cpuLimit, memoryLimit)}};
  // Only the WAL container gets environment entries; the binlog container receives none.
  if (!spec.Binlog) {
    json env = json::array();
    for (const auto& [k, v] : spec.env()) env.push_back({{"name", k}, {"value", v}});
    container["env"] = std::move(env);
  }
  json podMeta = meta;
  // Only the pod carries the definition hash, and EnsureShipper compares it to decide whether a
  // live pod stays.
  podMeta["annotations"] = {{kDrSpecAnnotation, spec.specHash()}};
  json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", std::move(podMeta)},
      {"spec",
       {{"restartPolicy", "Always"},
        {"enableServiceLinks", false},
        {"automountServiceAccountToken", false},
        {"containers", json::array({std::move(container)})},
        {"volumes",
         json::array({{{"name", dataVolume}, {"persistentVolumeClaim", {{"claimName", name}}}},
                      {{"name", kind.secretVolume}, {"secret", {{"secretName", name}, {"defaultMode", 0400}}}}})}}}};
  return {std::move(secret), std::move(claim), std::move(pod)};
}

// ---- The engine's side ----

Status detail::ShipperPods::ensureClaim(const Context& ctx, std::string_view ns, std::string_view name,
                                        const nlohmann::json& claim) const {
  // An existing claim is kept or waited out; a missing one is created.
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("dr shipper"));
  auto got = api->Get(ctx, claimsPath(ns), name);
  if (got) {
    // A claim that stands is kept as it is: a new size never resizes it.
    // One being deleted, or one whose answer does not read, is waited out.
    auto stands = k8sapi::DecodePersistentVolumeClaim(*got);
    if (stands && !stands->Metadata.DeletionTimestamp) return {};
    // After the old claim is gone, control falls through to Apply, which makes a fresh claim with
    // the current size.
    if (Status gone = waitGone(ctx, claimsPath(ns), name); !gone) {
      return FailWrap(gone.error(), "dr shipper volume is still being deleted");
    }
  } else if (!Is(got.error(), k8sapi::ErrNotFound)) {
    return FailWrap(got.error(), "dr shipper volume");
  }
  // A claim that is kept never reaches this Apply, so a changed size only takes effect once the
  // claim is recreated.
  if (Status st = api->Apply(ctx, claimsPath(ns), name, claim); !st) return FailWrap(st.error(), "dr shipper volume");
  return {};
}

// Returns the resolved namespace so EnsureShipper need not resolve it again. The Secret is applied
// every time, so a new password or option file reaches it even when the pod stays.
Result<std::string> detail::ShipperPods::ensureShipperStorage(const Context& ctx, const revision::Revision& rev,
                                                              const ShipperSpec& spec) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("dr shipper"));
  TAVRIN_ASSIGN(std::string ns, namespaceFor(ctx, rev));
  const shipperBodies bodies = buildShipper(ns, rev, opts_.DrPodLimits.CPU, opts_.DrPodLimits.Memory, spec);
  const std::string name = ShipperName(spec.Store);
  // The Secret comes before the claim; if it fails, the claim and pod are not touched.
  if (Status st = api->Apply(ctx, k8sapi::EnvSecretPath(ns), name, bodies.Secret); !st) {
    return FailWrap(st.error(), "dr shipper secret");
  }
  TAVRIN_TRY(ensureClaim(ctx, ns, name, bodies.Claim));
  return ns;
}

// Public form that ensures the Secret and claim only and creates no pod.
Status detail::ShipperPods::EnsureShipperStorage(const Context& ctx, const revision::Revision& rev,
                                                 const ShipperSpec& spec) {
  TAVRIN_TRY(ensureShipperStorage(ctx, rev, spec));
  return {};
}

Status detail::ShipperPods::EnsureShipper(const Context& ctx, const revision::Revision& rev, const ShipperSpec& spec) {
  TAVRIN_ASSIGN(const std::string ns, ensureShipperStorage(ctx, rev, spec));
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("dr shipper"));
  // Built again rather than passed out of ensureShipperStorage; the inputs are the same, so the
  // bodies match.
  shipperBodies bodies = buildShipper(ns, rev, opts_.DrPodLimits.CPU, opts_.DrPodLimits.Memory, spec);
  const std::string name = ShipperName(spec.Store);
  const shipperKind& kind = kindOf(spec);

  bool create = true;
  auto got = api->Get(ctx, podsPath(ns), name);
  if (got) {
    TAVRIN_ASSIGN(const k8sapi::Pod live, k8sapi::DecodePod(*got));
    auto hash = live.Metadata.Annotations.find(kDrSpecAnnotation);
    const std::string& phase = live.Status.Phase;
    // A pod stays only if it is not being deleted, its annotation equals the current hash, and its
    // phase is not Failed, Succeeded or Unknown. Pending and Running pods are kept; a Failed pod
    // is replaced even with a matching hash.
    const bool keep = !live.Metadata.DeletionTimestamp && hash != live.Metadata.Annotations.end() &&
                      hash->second == spec.specHash() && phase != "Failed" && phase != "Succeeded" &&
                      phase != "Unknown";
    if (keep) {
      create = false;
    } else {
      // Waits for the old pod to be fully gone so the Apply below creates a new pod instead of
      // writing to one that is terminating.
      TAVRIN_TRY(deleteAndWait(ctx, podsPath(ns), name));
    }
  } else if (!Is(got.error(), k8sapi::ErrNotFound)) {
    return FailWrap(got.error(), "dr shipper");
  }
  if (create) {
    // Pull secrets are added only to a pod being created, so they do not affect a kept pod.
    withPullSecrets(bodies.Pod, drWork_.drPullSecrets(ctx, rev, ns));
    if (Status st = api->Apply(ctx, podsPath(ns), name, bodies.Pod); !st) return FailWrap(st.error(), "dr shipper");
  }
  // Runs for kept pods too, so a kept pod that is crash-looping is reported again on every ensure.
  return awaitShipper(ctx, ns, name, kind.container, kind.word);
}

Status detail::ShipperPods::awaitShipper(const Context& ctx, std::string_view ns, std::string_view pod,
                                         std::string_view container, std::string_view kind) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("dr shipper"));
  std::string detail;
  std::optional<Error> stop;
  // The callback returns true to end the poll early; a failed Get returns false and is retried on
  // the next tick.
  TAVRIN_ASSIGN(bool running, PollUntil(
                                  ctx, pollInterval(), kShipperStartTimeout,
                                  [&] {
                                    auto body = api->Get(ctx, podsPath(ns), pod);
                                    if (!body) return false;
                                    auto p = k8sapi::DecodePod(*body);
                                    // An undecodable pod ends the wait with that decode error,
                                    // which takes precedence over a timeout.
                                    if (!p) {
                                      stop = p.error();
                                      return true;
                                    }
                                    detail = p->Status.Waiting();
                                    // A container that keeps restarting leaves the pod "Running".
                                    if (detail.find("CrashLoopBackOff") != std::string::npos) {
                                      // Reads the last kShipperLogLines lines of the shipper
                                      // container.
                                      auto log = api->LogsWith(ctx, ns, pod, container, kShipperLogLines, 0);
                                      // The kubelet returns this text while the container is being
                                      // replaced; it becomes the detail and polling continues.
                                      if (log && log->starts_with(kLogsNotYetReadable)) {
                                        detail = TrimSpace(*log);
                                        return false;
                                      }
                                      // A crash loop ends the wait at once with the log tail,
                                      // without waiting for the timeout; a failed log read gives
                                      // an empty tail.
                                      stop =
                                          Error(fmt::format("the {} shipper keeps exiting: {}", kind,
                                                            tail(log ? std::string_view(*log) : std::string_view())));
                                      return true;
                                    }
                                    if (p->Status.Phase == "Running") return true;
                                    // With no waiting reason to report, the phase serves as the
                                    // detail, e.g. "phase Pending" for a pod whose claim never
                                    // binds.
                                    if (detail.empty()) detail = "phase " + p->Status.Phase;
                                    return false;
                                  },
                                  now(), opts_.Sleep));
  if (stop) return Fail(*stop);
  // Not running after kShipperStartTimeout; 180 s formats as "3m0s", and the message ends with the
  // last detail seen.
  if (!running) {
    return Fail(fmt::format("the {} shipper pod {} did not start within {}: {}", kind, pod,
                            FormatDuration(kShipperStartTimeout), detail));
  }
  return {};
}

// Deletes only the pod, so the Secret and claim stay for a later EnsureShipper.
Status detail::ShipperPods::StopShipper(const Context& ctx, const revision::Revision& rev, const std::string& store) {
  TAVRIN_ASSIGN(const std::string ns, namespaceFor(ctx, rev));
  return deleteAndWait(ctx, podsPath(ns), ShipperName(store));
}

// Every failure is collected, so the claim and Secret are still deleted after a failed pod list or
// pod delete.
Status detail::ShipperPods::RemoveShipperStorage(const Context& ctx, const revision::Revision& rev,
                                                 const std::string& store) {
  TAVRIN_ASSIGN(const std::string ns, namespaceFor(ctx, rev));
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("dr shipper"));
  const std::string name = ShipperName(store);
  std::vector<Error> failures;
  // Lists DR pods of the whole installation, not only this store's pods.
  auto pods = drWork_.drPods(ctx, podsPath(ns),
                             fmt::format("{}=true,{}={}", kDrLabel, kInstallationLabel, InstallationName(rev)));
  if (!pods) failures.push_back(pods.error());
  // Every pod that still mounts the claim would keep it from going.
  for (const k8sapi::Pod& p : pods ? *pods : std::vector<k8sapi::Pod>{}) {
    const std::vector<std::string> claims = p.Claims();
    // Pods that do not mount this claim are left alone.
    if (std::find(claims.begin(), claims.end(), name) == claims.end()) continue;
    if (Status st = drWork_.deleteDrPod(ctx, p); !st) failures.push_back(st.error());
  }
  if (Status st = api->Delete(ctx, claimsPath(ns), name); !st) failures.push_back(st.error());
  if (Status st = api->Delete(ctx, k8sapi::EnvSecretPath(ns), name); !st) failures.push_back(st.error());
  // Joins every recorded failure into one status.
  return joinErrors(failures);
}

}  // namespace tavrin::k8s
