#include "internal/engine/k8s/pods.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s {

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
                                  if (end.lastPhase != "Succeeded" && end.lastPhase != "Failed") return false;
                                  end.pod = std::move(*pod);
                                  return true;
                                },
                                now(), opts_.Sleep));
  if (readErr) return Fail(*readErr);
  if (!ended) end.pod.reset();
  return end;
}

Result<podEnd> detail::Part::waitPodEnd(const Context& ctx, std::string_view ns, std::string_view name, Duration limit,
                                        bool stopOnReadError) const {
  return core_.waitPodEnd(ctx, ns, name, limit, stopOnReadError);
}

}  // namespace tavrin::k8s
