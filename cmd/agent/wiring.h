// The one place that assembles the running agent: the engine of the
// configured runtime, the poll steps in their order, and the loop that
// drives them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agentloop/loop.h"
#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/step_agentupdate.h"
#include "internal/agentloop/step_links.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/k8sapi/k8sapi.h"
#include "internal/transport/records.h"

namespace tavrin::cmd {

using engineFactory = std::function<Result<std::shared_ptr<engine::Engine>>(
    const Context& ctx, const agentloop::Foundation& base, const config::Config& cfg)>;
using updaterFactory = std::function<Result<std::unique_ptr<agentloop::AgentUpdater>>(
    const std::string& stateDir, const std::string& version, const std::vector<std::string>& args)>;

// How the agent is assembled; the defaults are the real parts.
struct runOptions {
  agentloop::LoopEnv env;           // env.detect unset: this host's detection
  engineFactory buildEngine;        // unset: the engine of the configured runtime
  updaterFactory buildUpdater;      // unset: the self-update handle of this process
  k8sapi::InClusterSource cluster;  // where the cluster client looks
  // The per-poll link manager; unset: this agent's link manager.
  agentloop::LinkSweeperFactory newLinkSweeper;
  Duration probationEvery = agentloop::kProbationEvery;
};

// This host's capabilities with this agent's link handlers.
transport::Capabilities detectCapabilities(const config::Config& cfg);

// Runs the agent until the context is cancelled (no error), the platform has
// blocked it past the grace window (an error wrapping ErrAgentBlocked), or
// its parts cannot be built.
Status runAgentLoop(const Context& ctx, const log::Logger& logger, const config::Config& cfg, runOptions opts = {});

// The foundation, the engine and the steps, joined in a loop. `updater` may
// be none.
Result<std::unique_ptr<agentloop::AgentLoop>> newAgentLoop(const Context& ctx, const log::Logger& logger,
                                                           const config::Config& cfg, const runOptions& opts,
                                                           std::shared_ptr<agentloop::AgentUpdater> updater);

// An engine with what it offers disaster-recovery operations beyond its DR
// control, and the registry of those operations. Built from an engine
// alone, it offers nothing more.
struct wiredEngine {
  wiredEngine(std::shared_ptr<engine::Engine> e, ops::DrPorts ports = {},
              std::shared_ptr<const ops::DrRegistry> registry = nullptr)
      : engine(std::move(e)), dr(std::move(ports)), drRegistry(std::move(registry)) {}
  std::shared_ptr<engine::Engine> engine;
  ops::DrPorts dr;
  // The kinds of its DR operations; none: those of a compose host.
  std::shared_ptr<const ops::DrRegistry> drRegistry;
};

// The engine of the configured runtime: the compose engine with the host
// step runner and the host's DR registry, or the Kubernetes engine with its
// DR ports and the cluster's DR registry.
Result<wiredEngine> newEngine(const Context& ctx, const agentloop::Foundation& base, const config::Config& cfg,
                              const runOptions& opts);
// The compose engine with its edge proxy, progress reporter, bundle fetcher
// and link teardown.
Result<std::shared_ptr<engine::Engine>> newDockerEngine(const Context& ctx, const agentloop::Foundation& base,
                                                        const config::Config& cfg, const agentloop::LoopEnv& env);

// The Kubernetes engine with the client of the cluster the agent runs in;
// fails "kubernetes runtime selected: ..." without a usable service account.
Result<wiredEngine> newK8sEngine(const Context& ctx, const agentloop::Foundation& base, const config::Config& cfg,
                                 const runOptions& opts);

// The poll steps in the order every poll runs them. The agent-update step's
// probation watcher runs on a task bound to `run`.
std::vector<std::unique_ptr<agentloop::PollStep>> newPollSteps(const Context& run, const agentloop::Foundation& base,
                                                               const wiredEngine& wired, const config::Config& cfg,
                                                               const agentloop::LoopEnv& env, const runOptions& opts,
                                                               std::shared_ptr<agentloop::AgentUpdater> updater);

}  // namespace tavrin::cmd
