// The platform's side of the cluster in tests: the custom resource
// definitions of Installation and Link, and a stand-in for the platform's
// operator that honours exactly the fields of the operator's contract.
#pragma once

#include "internal/base/error.h"
#include "internal/k8sapi/builders.h"
#include "testing/kubecluster/kubecluster.h"

namespace tavrin::testkit {

// Creates or updates the definitions of the cluster-wide Installation and
// Link resources and waits until both are served. Safe to call from every
// test: the definitions are the same each time.
[[nodiscard]] Status InstallPlatformCRDs(const KubeCluster& cluster);

}  // namespace tavrin::testkit
