/*
 * Runs a list of DR steps as one Kubernetes pod: every step but the last becomes an init
 * container, so the steps run one after another, and the last becomes the main container.
 * Environment values and standard input go into a Secret with the pod's name, applied before the
 * pod. RunDrStepsLogs resolves the namespace, builds both bodies, adds option labels, a larger
 * work volume, pull secrets and a node pin. It then applies them under a running hold and an armed
 * clean-up, waits for the pod's end and reads each step's logs. Failures before the pod exists
 * carry DrPodNotCreated; a failed step carries StepFailure.
 */
#include "internal/engine/k8s/drpods.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/redact.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/k8s/pods.h"
#include "internal/k8sapi/records.h"

namespace tavrin::k8s {

namespace {

using json = nlohmann::json;

// A failure of a run whose pod never came to be: the text as it was, the
// error reachable, and the record that tells the caller no step ran.
std::unexpected<Error> notCreated(const Error& err) {
  return Fail(Error::WithRecord(err.Text(), DrPodNotCreated{}, err));
}

// Where a step with standard input finds the Secret's files.
constexpr std::string_view kStdinMount = "/dr-stdin";

// For example, step 2 gives "s2-stdin". envKeys reserves this key, so no environment name can take
// it.
std::string stdinKey(size_t step) { return fmt::format("s{}-stdin", step); }

// A Secret key takes only [-._a-zA-Z0-9].
std::string secretKeyPart(std::string_view name) {
  // Works byte by byte: "MY VAR$" becomes "MY_VAR_", and each byte of a non-ASCII UTF-8 character
  // becomes its own '_'.
  std::string out(name);
  for (char& c : out) {
    const bool ok =
        c == '-' || c == '.' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) c = '_';
  }
  return out;
}

// The Secret key of each environment name of step `step`: "s<i>-<name>",
// the name made fit for a key. Two names that become the same key would hand
// one value to both variables, and a name "stdin" would take the key of the
// standard input: the later name, in sorted order, gets a key of its own,
// marked with a digest of its name.
std::map<std::string, std::string> envKeys(size_t step, const std::map<std::string, std::string>& env) {
  // The stdin key is reserved first, so an environment name "stdin" on step 0 makes "s0-stdin" and
  // is moved aside.
  std::set<std::string> taken = {stdinKey(step)};
  std::map<std::string, std::string> keys;
  for (const auto& [name, value] : env) {
    std::string key = fmt::format("s{}-{}", step, secretKeyPart(name));
    // Example: "A B" and "A_B" both make "s0-A_B"; the map sorts "A B" first, so it keeps that key
    // and "A_B" gets "s0-A_B-" plus 8 hex digits of its digest.
    if (taken.contains(key)) {
      const std::string digest = crypto::Sha256Hex(name);
      std::string unique = key + "-" + digest.substr(0, 8);
      // A numbered suffix from 2 upward is added only if the digest-marked key is also taken.
      for (int n = 2; taken.contains(unique); ++n) unique = fmt::format("{}-{}-{}", key, digest.substr(0, 8), n);
      key = std::move(unique);
    }
    // Each final key is recorded so that later names in the same step avoid it.
    taken.insert(key);
    keys[name] = std::move(key);
  }
  return keys;
}

// Holds the run's pod among those of this process's runs for as long as it
// lives: from before the Secret is applied until the clean-up is done.
class runningHold {
 public:
  // The hold is taken in the constructor and released in the destructor, so every return path of a
  // run releases it.
  runningHold(detail::DrPodWork& work, std::string ns, std::string name)
      : work_(work), ns_(std::move(ns)), name_(std::move(name)) {
    work_.holdRunning(ns_, name_);
  }
  ~runningHold() { work_.releaseRunning(ns_, name_); }
  runningHold(const runningHold&) = delete;
  runningHold& operator=(const runningHold&) = delete;

 private:
  detail::DrPodWork& work_;
  std::string ns_;
  std::string name_;
};

json labelsJSON(const LabelMap& labels) {
  json out = json::object();
  for (const auto& [k, v] : labels) out[k] = v;
  return out;
}

json container(size_t i, const backup::Step& s, std::string_view podName, std::string_view cpu, std::string_view mem) {
  json c = {{"name", s.Name}, {"image", s.Image}};
  // A step with standard input has its argv wrapped by stdinCommand with the file path, for
  // example "/dr-stdin/s1-stdin" for step 1.
  c["command"] = s.Stdin.empty() ? s.Argv : stdinCommand(fmt::format("{}/{}", kStdinMount, stdinKey(i)), s.Argv);
  // The single "work" emptyDir is mounted at both /work and /snap, so both paths show the same
  // files.
  json mounts = json::array({{{"name", "work"}, {"mountPath", "/work"}}, {{"name", "work"}, {"mountPath", "/snap"}}});
  for (const auto& [claim, path] : s.Claims) {
    json m = {{"name", claimVolume(claim)}, {"mountPath", path}};
    // A claim mounted under /files/ is read-only; claims mounted anywhere else are writable.
    if (path.starts_with("/files/")) m["readOnly"] = true;
    mounts.push_back(std::move(m));
  }
  if (!s.Stdin.empty()) mounts.push_back({{"name", "stdin"}, {"mountPath", kStdinMount}, {"readOnly", true}});
  c["volumeMounts"] = std::move(mounts);
  c["resources"] = podResources(cpu, mem);
  if (!s.Env.empty()) {
    json env = json::array();
    // The same envKeys call as in buildDrPod gives the same keys for the same step index and
    // environment, so each variable refers to the Secret key that holds its value.
    for (const auto& [name, key] : envKeys(i, s.Env)) env.push_back(secretEnv(name, podName, key));
    c["env"] = std::move(env);
  }
  return c;
}

}  // namespace

Result<std::string> drPodName(std::string_view opId) {
  // Three random bytes give six hex characters, so a name looks like
  // "tavrin-dr-<opIdPart>-a1b2c3"; if random bytes cannot be drawn, the call fails.
  TAVRIN_ASSIGN(Bytes random, crypto::RandomBytes(3));
  return fmt::format("tavrin-dr-{}-{}", opIdPart(opId), HexEncode(random));
}

// The first 16 hex characters of SHA-256 fit a label value whatever the length or characters of
// the operation id.
std::string drOpLabelValue(std::string_view opId) { return crypto::Sha256Hex(opId).substr(0, 16); }

// Rounds up to whole GiB, with at least 1: 0 bytes gives 1, and kGiB+1 bytes gives 1+1=2.
int64_t gibCeil(int64_t bytes) {
  const int64_t b = std::max(bytes, kGiB);
  return b / kGiB + (b % kGiB != 0 ? 1 : 0);
}

std::string claimVolume(std::string_view claim) { return dnsName(fmt::format("pvc-{}", claim)); }

drPodBodies buildDrPod(std::string_view ns, std::string_view podName, const revision::Revision& rev,
                       std::string_view opId, const std::vector<backup::Step>& steps, std::string_view cpuLimit,
                       std::string_view memoryLimit) {
  const LabelMap labels = {{std::string(k8sapi::kManagedByLabel), std::string(k8sapi::kManagedByValue)},
                           {kDrLabel, "true"},
                           {kInstallationLabel, InstallationName(rev)},
                           {kDrRoleLabel, std::string(kDrRoleOp)},
                           {kDrOpLabel, drOpLabelValue(opId)}};
  // The Secret and the pod share this metadata, so they have the same name, namespace and labels.
  const json meta = {{"name", podName}, {"namespace", ns}, {"labels", labelsJSON(labels)}};

  json data = json::object();
  bool anyStdin = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    for (const auto& [name, key] : envKeys(i, steps[i].Env)) data[key] = steps[i].Env.at(name);
    if (!steps[i].Stdin.empty()) {
      data[stdinKey(i)] = steps[i].Stdin;
      anyStdin = true;
    }
  }
  // stringData carries the values as plain strings; the API server does the encoding that data
  // would need.
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", meta},
                 {"type", "Opaque"},
                 {"stringData", std::move(data)}};

  json volumes = json::array({{{"name", "work"}, {"emptyDir", json::object()}}});
  // A claim used by several steps gets only one volume, because a second insert of the same name
  // is skipped.
  std::set<std::string> named = {"work"};
  for (const backup::Step& s : steps) {
    for (const auto& [claim, path] : s.Claims) {
      std::string vol = claimVolume(claim);
      if (!named.insert(vol).second) continue;
      volumes.push_back({{"name", vol}, {"persistentVolumeClaim", {{"claimName", claim}}}});
    }
  }
  // The stdin volume is added only when some step reads standard input, matching the mount that
  // container adds.
  if (anyStdin) volumes.push_back({{"name", "stdin"}, {"secret", {{"secretName", podName}}}});

  json inits = json::array();
  // Writing i + 1 < size avoids an underflow for an empty list; Kubernetes runs init containers in
  // order, each to completion before the next starts.
  for (size_t i = 0; i + 1 < steps.size(); ++i) inits.push_back(container(i, steps[i], podName, cpuLimit, memoryLimit));
  json mains = json::array();
  // No main container exists for an empty step list; RunDrStepsLogs rejects that case before
  // building.
  if (!steps.empty()) {
    mains.push_back(container(steps.size() - 1, steps.back(), podName, cpuLimit, memoryLimit));
  }
  json pod = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", meta},
              {"spec",
               {{"restartPolicy", "Never"},
                {"activeDeadlineSeconds", kDrPodDeadline.count()},
                {"enableServiceLinks", false},
                // A step runs tools and customer data, never the API: it gets
                // no token of the namespace's service account.
                {"automountServiceAccountToken", false},
                {"initContainers", std::move(inits)},
                {"containers", std::move(mains)},
                {"volumes", std::move(volumes)}}}};
  return {std::move(secret), std::move(pod)};
}

void applyDrPodOptions(drPodBodies& bodies, const DrPodOptions& opts) {
  // Option labels are written last, so one with the same key as a built-in label replaces it on
  // both the Secret and the pod.
  for (const auto& [k, v] : opts.Labels) {
    bodies.Secret["metadata"]["labels"][k] = v;
    bodies.Pod["metadata"]["labels"][k] = v;
  }
  // Work stays an emptyDir unless WorkBytes reaches 1 GiB or Ephemeral is set.
  if (opts.WorkBytes < kGiB && !opts.Ephemeral) return;
  const json claimLabels = {{std::string(k8sapi::kManagedByLabel), std::string(k8sapi::kManagedByValue)},
                            {kDrLabel, "true"}};
  // Replaces slot 0, which buildDrPod always fills with "work", so the mounts by that name follow
  // the new volume; with Ephemeral and WorkBytes 0 the request is "1Gi".
  bodies.Pod["spec"]["volumes"][0] = {
      {"name", "work"},
      {"ephemeral",
       {{"volumeClaimTemplate",
         {{"metadata", {{"labels", claimLabels}}},
          {"spec",
           {{"accessModes", json::array({"ReadWriteOnce"})},
            {"resources", {{"requests", {{"storage", fmt::format("{}Gi", gibCeil(opts.WorkBytes))}}}}}}}}}}}};
}

// ---- The engine's side ----

Status detail::DrPodWork::copyAgentPullSecret(const Context& ctx, std::string_view ns) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("copy agent pull secret"));
  std::vector<std::string> bodies;
  std::vector<std::string> failures;
  // Reads each listed Secret from the agent's own namespace; read failures are kept and reported
  // only if no credential results.
  for (const std::string& name : opts_.DrPullSecrets) {
    auto body = api->Get(ctx, k8sapi::EnvSecretPath(api->Namespace()), name);
    if (body) {
      bodies.push_back(std::move(*body));
    } else {
      failures.push_back(body.error().Text());
    }
  }
  TAVRIN_ASSIGN(k8sapi::MergedPullSecret merged, k8sapi::BuildMergedPullSecret(ns, kDrAgentPullSecret, bodies));
  // Applied only when at least one source held a credential; otherwise every read error plus the
  // summary line is returned.
  if (merged.Sources > 0) return api->Apply(ctx, k8sapi::EnvSecretPath(ns), kDrAgentPullSecret, merged.Body);
  failures.push_back("no registry credential in " + Join(opts_.DrPullSecrets, ", "));
  return Fail(Join(failures, "\n"));
}

std::vector<std::string> detail::DrPodWork::drPullSecrets(const Context& ctx, const revision::Revision& rev,
                                                          std::string_view ns) const {
  std::vector<std::string> names;
  // The revision's registry pull secret, when it has one, comes first in the list.
  if (rev.HasRegistryAuth()) names.emplace_back(k8sapi::kRegistryPullSecretName);
  if (opts_.DrPullSecrets.empty()) return names;
  // A copy that fails is only logged; the pod still runs with whatever names were gathered so far.
  if (Status copied = copyAgentPullSecret(ctx, ns); copied) {
    names.emplace_back(kDrAgentPullSecret);
  } else {
    opts_.Log.Warn("dr pods: agent pull credentials not copied",
                   {{"namespace", std::string(ns)}, {"error", copied.error()}});
  }
  return names;
}

std::string detail::DrPodWork::claimNode(const Context& ctx, std::string_view ns,
                                         const std::vector<backup::Step>& steps) const {
  std::set<std::string> claims;
  for (const backup::Step& s : steps) {
    for (const auto& [claim, path] : s.Claims) claims.insert(claim);
  }
  // Without claims or a client there is no pin, and the scheduler chooses the node.
  if (claims.empty() || !opts_.API) return {};
  // A list, not one object's read: a namespace of many pods stays readable.
  auto body = opts_.API->List(ctx, podsPath(ns), "");
  // A list or decode failure also means no pin rather than a failed run.
  if (!body) return {};
  auto pods = k8sapi::DecodePodList(*body);
  if (!pods) return {};
  for (const k8sapi::Pod& p : *pods) {
    // The first running pod, in list order, that has a node and uses one of the steps' claims
    // decides the node the step pod runs on.
    if (p.Status.Phase != "Running" || p.Spec.NodeName.empty()) continue;
    for (const std::string& c : p.Claims()) {
      if (claims.contains(c)) return p.Spec.NodeName;
    }
  }
  return {};
}

Result<backup::StepLogs> detail::DrPodWork::RunDrStepsLogs(const Context& ctx, const revision::Revision& rev,
                                                           const std::string& opId,
                                                           const std::vector<backup::Step>& steps,
                                                           const DrPodOptions& opts) {
  auto client = api("dr pod");
  if (!client) return notCreated(client.error());
  const k8sapi::Client* api = *client;
  // Rejected before any cluster write, which also keeps steps.back() below from being reached on
  // an empty list.
  if (steps.empty()) return notCreated(Error("dr pod: nothing to run"));
  auto resolved = namespaceFor(ctx, rev);
  if (!resolved) return notCreated(resolved.error());
  const std::string ns = std::move(*resolved);
  auto generated = drPodName(opId);
  if (!generated) return notCreated(generated.error());
  std::string name = std::move(*generated);
  if (!opts.Name.empty()) {
    // A fixed name is freed first: an older pod with that name is deleted and waited away, or the
    // run fails as not created.
    if (Status gone = deleteAndWait(ctx, podsPath(ns), opts.Name); !gone) {
      return notCreated(Wrap(gone.error(), fmt::format("dr pod {} is left from an earlier run", opts.Name)));
    }
    name = opts.Name;
  }

  drPodBodies bodies = buildDrPod(ns, name, rev, opId, steps, opts_.DrPodLimits.CPU, opts_.DrPodLimits.Memory);
  applyDrPodOptions(bodies, opts);
  withPullSecrets(bodies.Pod, drPullSecrets(ctx, rev, ns));
  if (std::string node = claimNode(ctx, ns, steps); !node.empty()) bodies.Pod["spec"]["nodeName"] = node;

  // Released after the clean-up below: until the pod is gone, no sweep of
  // this process takes it for one left by an earlier run.
  const runningHold held(*this, ns, name);
  podCleanup cleanup(api, ns, name, kDrCleanupTimeout);
  // Both are armed before either apply, so a Secret left by a failed pod apply is still removed.
  cleanup.armPod();
  cleanup.armSecret();
  if (Status st = api->Apply(ctx, k8sapi::EnvSecretPath(ns), name, bodies.Secret); !st) {
    return notCreated(Wrap(st.error(), "dr pod secret"));
  }
  if (Status st = api->Apply(ctx, podsPath(ns), name, bodies.Pod); !st) {
    return notCreated(Wrap(st.error(), "dr pod"));
  }

  // Errors from the wait pass up as they are, without DrPodNotCreated, because the pod was
  // applied.
  TAVRIN_ASSIGN(podEnd end, waitPodEnd(ctx, ns, name, kDrPodDeadline, false));
  // The clean-up takes the pod and its Secret.
  if (!end.stuck.empty()) return Fail(fmt::format("dr pod {} cannot start: {}", name, end.stuck));
  if (!end.pod) return Fail(fmt::format("dr pod {} did not finish within {}", name, FormatDuration(kDrPodDeadline)));

  backup::StepLogs logs;
  for (const backup::Step& s : steps) {
    // Each step's log is read up to kDrLogReadBytes; a read that fails leaves that step out of
    // logs.
    if (auto log = api->LogsWith(ctx, ns, name, s.Name, 0, kDrLogReadBytes); log) logs[s.Name] = std::move(*log);
  }
  if (end.pod->Status.Phase == "Succeeded") return logs;

  std::string failed = end.pod->Status.FailedContainer();
  // When no container is marked as failed, for example after the deadline, the last step is
  // blamed.
  if (failed.empty()) failed = steps.back().Name;
  std::vector<std::string> secrets;
  for (const backup::Step& s : steps) {
    // Only the failed step's secret values are redacted from the quoted log tail.
    if (s.Name == failed) secrets = SecretValues(s.Env);
  }
  // The quote reaches the platform: the step's secrets do not go with it.
  auto it = logs.find(failed);
  const std::string quoted = tail(Redactor(secrets)(it == logs.end() ? std::string() : it->second));
  return Fail(Error::WithRecord(fmt::format("step {} failed: {}", failed, quoted),
                                backup::StepFailure{.Step = failed, .Logs = std::move(logs)}));
}

Result<std::string> detail::DrPodWork::RunDrSteps(const Context& ctx, const revision::Revision& rev,
                                                  const std::string& opId, const std::vector<backup::Step>& steps) {
  TAVRIN_ASSIGN(backup::StepLogs logs, RunDrStepsLogs(ctx, rev, opId, steps, DrPodOptions{}));
  // An empty list never reaches this line, because RunDrStepsLogs failed first and TAVRIN_ASSIGN
  // returned; a missing log gives an empty string.
  auto it = logs.find(steps.back().Name);
  return it == logs.end() ? std::string() : it->second;
}

std::unique_ptr<backup::StepRunner> detail::DrPodWork::runner(revision::Revision rev, std::string opId,
                                                              DrPodOptions opts) {
  return std::make_unique<DrPodRunner>(*this, std::move(rev), std::move(opId), std::move(opts));
}

DrPodRunner::DrPodRunner(detail::DrPodWork& work, revision::Revision rev, std::string opId, DrPodOptions opts)
    : work_(work), rev_(std::move(rev)), opId_(std::move(opId)), opts_(std::move(opts)) {}

// Each call reuses the same revision, operation id and options; with opts.Name set, every run
// first deletes the previous pod of that name.
Result<backup::StepLogs> DrPodRunner::RunSteps(const Context& ctx, const std::vector<backup::Step>& steps) {
  return work_.RunDrStepsLogs(ctx, rev_, opId_, steps, opts_);
}

}  // namespace tavrin::k8s
