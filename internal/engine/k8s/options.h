// What the Kubernetes engine is built with, apart from the engine itself: its
// parts and their tests need these and nothing of the engine's face.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/engine/engine.h"

namespace tavrin::k8sapi {
class Client;
}  // namespace tavrin::k8sapi

namespace tavrin::k8s {

using EnvTable = engine::EnvTable;
using BundleFetcher = engine::BundleFetcher;

// Container limits of DR pods (Kubernetes quantities); empty means the
// default.
struct DrPodLimits {
  std::string CPU{};
  std::string Memory{};
};

// What the engine is built with; fixed for the engine's life.
struct Options {
  std::string StateDir{};    // installations/<id> (applied marker) and dr/ (hold file) below it
  std::string BundleRoot{};  // bundles are staged in BundleRoot/<app>/<version>: the bundle claim's mount
  Bytes ReleasePub{};        // pinned release key; every staged bundle verifies against it
  Bytes EncKey{};            // X25519 private key that opens sealed secrets; empty when absent
  log::Logger Log{};
  std::shared_ptr<engine::ProgressSink> Progress{};  // returned by ProgressSink; the engine emits nothing itself
  std::string BundlePVC{};                           // the claim that holds BundleRoot, named in every Installation
  std::shared_ptr<BundleFetcher> Fetch{};            // absent: bundles that are not staged cannot be had
  std::shared_ptr<const k8sapi::Client> API{};       // absent: every operation that needs the cluster fails
  std::string AgentImage{};                          // this agent's own image, run by DR pods
  Duration RolloutTimeout{0};                        // <= 0: 15 minutes
  Duration PollInterval{0};                          // <= 0: 5 seconds
  k8s::DrPodLimits DrPodLimits{};
  std::vector<std::string> DrPullSecrets{};  // pull Secrets in the agent's namespace that DR pods need
  // The clock and the pause of the waits; empty means the system clock and a
  // wait on the context.
  NowFunc Now{};
  SleepFunc Sleep{};
};

}  // namespace tavrin::k8s
