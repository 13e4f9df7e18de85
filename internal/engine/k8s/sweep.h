// Finding and deleting DR pods, and the sweep that every cluster DR operation
// runs first: it clears away the DR pods of the installation that have
// finished, and any DR pod of any installation that has outlived every run,
// each with its Secret, and the Secrets in the installation's namespace whose
// pods went some other way. Shipper pods are never swept.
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

// Whether the sweep deletes the pod: created more than kDrSweepAge before
// `now` (a pod without a creation time is never old), or of `installation`
// and ended ("Succeeded" or "Failed").
bool sweepable(const k8sapi::Pod& pod, TimePoint now, std::string_view installation);

// Whether the sweep deletes a DR Secret of the installation's namespace
// for which no DR pod of its name is left: one of `installation` (its
// operations run one at a time and sweep before their first pod, so none of
// its runs stands between applying its Secret and its pod), or one created
// more than kDrSweepAge before `now`.
bool orphanSweepable(const k8sapi::Secret& secret, TimePoint now, std::string_view installation);

}  // namespace tavrin::k8s
