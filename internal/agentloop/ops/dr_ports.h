// What the engine offers disaster-recovery runners beyond its DR control:
// the ports handed over when the agent is wired.
#pragma once

#include <memory>

#include "internal/engine/k8s/drport.h"

namespace tavrin::ops {

// Where the work of DR runners runs, as the engine offers it: handed over
// when the agent is wired, each none when the engine does not offer it.
struct DrPorts {
  // On a cluster: lists of DR steps in DR step pods, the continuous tier, and
  // the standby's operations.
  std::shared_ptr<k8s::DrStepPods> pods{};
  std::shared_ptr<k8s::DrContinuous> continuous{};
  std::shared_ptr<k8s::DrStandby> standby{};
};

}  // namespace tavrin::ops
