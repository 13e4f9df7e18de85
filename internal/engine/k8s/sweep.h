// Finding and deleting DR pods; the removal of one operation's DR pods; and
// the sweep that every cluster DR operation runs before its first pod. The
// sweep deletes every DR pod of the installation that no run of this agent
// process is using, running or ended (after a restart: every one), waiting
// until those that still ran are gone, so that nothing left by an earlier run
// still works on the claims the next pods mount. Of other installations it
// deletes the DR pods that have outlived every run. Each pod goes with its
// Secret, and the Secrets in the installation's namespace whose pods went
// some other way go too. Shipper pods are never swept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/k8sapi/records.h"

namespace tavrin::k8s {

// A DR pod older than this is left from a run that ended long ago: no run
// lasts longer (the pod's own deadline is two hours).
inline constexpr std::chrono::seconds kDrSweepAge{9000};

// "/api/v1/pods": the pods of every namespace.
inline constexpr std::string_view kAllPodsPath = "/api/v1/pods";

// The selector of the sweep: DR pods that are not shippers.
std::string drSweepSelector();
// The selector of the DR pods and Secrets of one operation of the
// installation: those of the sweep that carry the operation's label.
std::string drOperationSelector(std::string_view installation, std::string_view opId);

// How long before `now` an object was made. A creation time read from the
// cluster may lie centuries away from `now`: the age then stops at the
// longest (or most negative) Duration instead of wrapping.
Duration ageAt(TimePoint now, TimePoint created);

// Whether the sweep deletes the pod, unless a run of this process uses it: one
// of `installation`, whatever its phase and age, or one created more than
// kDrSweepAge before `now` (a pod without a creation time is never old).
bool sweepable(const k8sapi::Pod& pod, TimePoint now, std::string_view installation);

// Whether the sweep deletes a DR Secret of the installation's namespace for
// which no DR pod of its name is left, unless a run of this process uses it
// (a run applies its Secret before its pod): one of `installation`, or one
// created more than kDrSweepAge before `now`.
bool orphanSweepable(const k8sapi::Secret& secret, TimePoint now, std::string_view installation);

}  // namespace tavrin::k8s
