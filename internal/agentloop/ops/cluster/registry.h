// The DR operations of an installation on a Kubernetes cluster: every type
// goes to one dispatch (routes.h), which tries its routes in a fixed order and
// reaches the engine only through the cluster DR ports of its environment
// (DrEnv::ports: the DR step pods, the continuous tier, the standby's
// operations).
#pragma once

#include <memory>

#include "internal/agentloop/ops/dr.h"

namespace tavrin::ops::cluster {

// The kinds of a cluster's DR operations. A type without a kind of its own
// is refused, in its precheck and its run, before anything changes.
std::shared_ptr<const DrRegistry> Registry();

}  // namespace tavrin::ops::cluster
