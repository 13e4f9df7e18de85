#include "internal/engine/k8s/pods.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "internal/base/strings.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s {

namespace {

// What a wait makes of a pod that has not ended: whether it can still start.
// A pod whose image cannot be pulled, whose container cannot be created, that
// no node takes, or whose volumes cannot be mounted stays "Pending" until the
// wait's limit, and everything queued behind it waits too. An image that
// cannot be pulled and a container that cannot be created give up at once;
// the scheduler and the volumes get kPodStartGrace, measured on the agent's
// own clock from the first read that showed the trouble.
class startWatch {
 public:
  startWatch(const k8sapi::Client& api, std::string_view ns) : api_(api), ns_(ns) {}

  // Why the pod will not start; empty while it may.
  std::string check(const Context& ctx, const k8sapi::Pod& pod, TimePoint now) {
    if (std::string pull = pod.Status.PullFailure(); !pull.empty()) return pull;
    if (std::string create = pod.Status.CreateFailure(); !create.empty()) return create;
    if (const std::string unschedulable = pod.Status.Unschedulable(); unschedulable.empty()) {
      unschedulableSince_.reset();
    } else {
      if (!unschedulableSince_) unschedulableSince_ = now;
      if (now - *unschedulableSince_ > kPodStartGrace) {
        return fmt::format("not scheduled for {}: {}", FormatDuration(kPodStartGrace), unschedulable);
      }
    }
    return mountFailure(ctx, pod, now);
  }

 private:
  // The volumes are mounted once the pod has a node and before its first
  // container starts; the kubelet reports a mount that fails as an event of
  // the pod, and again at each retry, never more than a few minutes apart.
  // A first failure often passes (a Secret the kubelet has not seen yet):
  // only one reported again past the grace counts.
  std::string mountFailure(const Context& ctx, const k8sapi::Pod& pod, TimePoint now) {
    if (pod.Spec.NodeName.empty() || pod.Status.Phase != "Pending" || pod.Status.AnyContainerStarted()) {
      mountFailingSince_.reset();
      return {};
    }
    auto body = api_.List(ctx, eventsPath(ns_), "",
                          fmt::format("involvedObject.kind=Pod,involvedObject.name={}", pod.Metadata.Name));
    // Events may be out of the agent's reach (a role that does not list
    // them): the wait then goes on without them.
    if (!body) return {};
    auto events = k8sapi::DecodeEventList(*body);
    if (!events) return {};
    std::optional<k8sapi::Event> fresh;
    for (k8sapi::Event& e : *events) {
      if (e.Reason != "FailedMount" && e.Reason != "FailedAttachVolume") continue;
      // An earlier pod of the same name had events of its own.
      if (!pod.Metadata.UID.empty() && !e.InvolvedObject.UID.empty() && e.InvolvedObject.UID != pod.Metadata.UID) {
        continue;
      }
      int64_t& seen = occurrences_[e.Metadata.Name];
      if (e.Occurrences() <= seen) continue;
      seen = e.Occurrences();
      fresh = std::move(e);
    }
    if (!fresh) return {};
    if (!mountFailingSince_) {
      mountFailingSince_ = now;
      return {};
    }
    if (now - *mountFailingSince_ <= kPodStartGrace) return {};
    return fmt::format("volumes not mounted for {}: {}: {}", FormatDuration(kPodStartGrace), fresh->Reason,
                       TrimSpace(fresh->Message));
  }

  const k8sapi::Client& api_;
  std::string ns_;
  std::optional<TimePoint> unschedulableSince_;
  std::optional<TimePoint> mountFailingSince_;
  // How often each mount failure event had happened at the last read.
  std::map<std::string, int64_t> occurrences_;
};

}  // namespace

std::string tail(std::string_view log) {
  const std::string_view trimmed = TrimSpace(log);
  if (trimmed.size() <= kLogTailBytes) return std::string(trimmed);
  return "…" + CutTail(trimmed, kLogTailBytes);
}

nlohmann::json secretEnv(std::string_view name, std::string_view secret, std::string_view key) {
  return {{"name", name}, {"valueFrom", {{"secretKeyRef", {{"name", secret}, {"key", key}}}}}};
}

std::vector<std::string> stdinCommand(std::string_view file, const std::vector<std::string>& argv) {
  std::vector<std::string> cmd = {"sh", "-c", fmt::format("exec \"$@\" < {}", file), "sh"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

nlohmann::json podResources(std::string_view cpuLimit, std::string_view memoryLimit) {
  return {{"requests", {{"cpu", kPodRequestCPU}, {"memory", kPodRequestMemory}}},
          {"limits",
           {{"cpu", cpuLimit.empty() ? kDefaultLimitCPU : cpuLimit},
            {"memory", memoryLimit.empty() ? kDefaultLimitMemory : memoryLimit}}}};
}

void withPullSecrets(nlohmann::json& pod, const std::vector<std::string>& names) {
  if (names.empty()) return;
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& n : names) list.push_back({{"name", n}});
  pod["spec"]["imagePullSecrets"] = std::move(list);
}

Status joinErrors(const std::vector<Error>& failures) {
  if (failures.empty()) return {};
  if (failures.size() == 1) return Fail(failures.front());
  std::vector<std::string> lines;
  // An apiserver's answer, quoted in an error, ends with a line end of its
  // own: each failure keeps to its line.
  for (const Error& e : failures) lines.emplace_back(TrimSpace(e.Text()));
  return Fail(Error(Join(lines, "\n"), failures.front()));
}

podCleanup::podCleanup(const k8sapi::Client* api, std::string ns, std::string name, Duration limit)
    : api_(api), ns_(std::move(ns)), name_(std::move(name)), limit_(limit) {}

podCleanup::~podCleanup() {
  if (api_ == nullptr || (!pod_ && !secret_)) return;
  // The caller's context may be the reason the work ended: the deletions run
  // on one of their own.
  auto [ctx, cancel] = limit_ > Duration::zero() ? WithTimeout(Context::Background(), limit_)
                                                 : std::pair{Context::Background(), CancelFunc([] {})};
  if (pod_) Discard(api_->Delete(ctx, podsPath(ns_), name_), "the work's outcome is its pod's, not its removal's");
  if (secret_) {
    Discard(api_->Delete(ctx, k8sapi::EnvSecretPath(ns_), name_), "the work's outcome is its pod's, not its removal's");
  }
  cancel();
}

Result<podEnd> detail::Core::waitPodEnd(const Context& ctx, std::string_view ns, std::string_view name, Duration limit,
                                        bool stopOnReadError) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api(fmt::format("wait for pod {}", name)));
  podEnd end;
  std::optional<Error> readErr;
  startWatch start(*api, ns);
  const NowFunc clock = now();
  TAVRIN_ASSIGN(bool ended, PollUntil(
                                ctx, pollInterval(), limit,
                                [&] {
                                  auto body = api->Get(ctx, podsPath(ns), name);
                                  if (!body) {
                                    if (stopOnReadError) readErr = body.error();
                                    return stopOnReadError;
                                  }
                                  auto pod = k8sapi::DecodePod(*body);
                                  if (!pod) {
                                    if (stopOnReadError) readErr = pod.error();
                                    return stopOnReadError;
                                  }
                                  end.lastPhase = pod->Status.Phase;
                                  if (end.lastPhase == "Succeeded" || end.lastPhase == "Failed") {
                                    end.pod = std::move(*pod);
                                    return true;
                                  }
                                  // The reason goes into a result: the cluster's
                                  // texts are cut.
                                  end.stuck = CutHead(start.check(ctx, *pod, clock()), kLogTailBytes);
                                  return !end.stuck.empty();
                                },
                                clock, opts_.Sleep));
  if (readErr) return Fail(*readErr);
  if (!ended) end.pod.reset();
  return end;
}

Result<podEnd> detail::Part::waitPodEnd(const Context& ctx, std::string_view ns, std::string_view name, Duration limit,
                                        bool stopOnReadError) const {
  return core_.waitPodEnd(ctx, ns, name, limit, stopOnReadError);
}

}  // namespace tavrin::k8s
