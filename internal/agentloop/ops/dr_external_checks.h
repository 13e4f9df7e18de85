// The precheck of a DR operation on databases the customer runs outside the
// compose project: store by store, whether a tool container on the store's
// network reaches the server, whether the provider's admin account holds
// what a restore needs, and whether the server's version suits the dumps the
// backups come from. The words speak to whoever runs the database. Nothing
// is changed here: no plan, image or target is rewritten.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/ops/dr_external.h"
#include "internal/backup/plan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/records.h"
#include "pkg/checks/checks.h"

namespace tavrin::ops {

// One check of this precheck: no phase, checked now.
checks::CheckResult hostCheck(std::string id, std::string name, std::string_view status, std::string message,
                              std::string remediation);

// The checks of every external target of the operation, in the order of its
// stores, given the plan built from its parameters or the error of building
// it (then one "dr-host-db-credentials" check). Empty without external
// targets.
std::vector<checks::CheckResult> hostDbChecksOfPlan(const Context& ctx, const dockercli::Func& docker,
                                                    const transport::DrParams& params,
                                                    const Result<backup::Plan>& plan);

// One store: its failed reachability, or reachable, grants and version.
std::vector<checks::CheckResult> hostStoreChecks(const Context& ctx, const dockercli::Func& docker,
                                                 const transport::DrStoreTarget& target,
                                                 const backup::StorePlan& entry);

// Whether the admin account may restore; `resolved` is the entry's target at
// the address found.
checks::CheckResult grantsCheck(const Context& ctx, const toolbox::Toolbox& tb, const std::string& kind,
                                const transport::DrStoreTarget& target, const backup::Target& resolved);

// Whether the server is at least the version of the client image, and of
// its flavour.
checks::CheckResult versionCheck(const Context& ctx, const toolbox::Toolbox& tb, const std::string& kind,
                                 const std::string& clientImage, const transport::DrStoreTarget& target,
                                 const backup::Target& resolved);

}  // namespace tavrin::ops
