// Outside infrastructure of an installation on a cluster: the bindings the
// Installation carries for it, where the cluster reaches it, and the one-shot
// toolbox pods that run the owner commands of the link package against it.
// Pure functions; the operations that use them are in toolbox_pods.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/revision/revision.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::k8s {

// The label a toolbox pod and its Secret carry, with the value "provision":
// the key the compose engine gives its service roles.
inline constexpr std::string_view kToolboxRoleLabel = "io.tavrin.edge.role";
inline constexpr std::string_view kToolboxRole = "provision";
inline constexpr std::string_view kToolboxPodPrefix = "tavrin-provision-";
// The toolbox pod's one container, and where its standard input is mounted.
inline constexpr std::string_view kToolboxContainer = "toolbox";
inline constexpr std::string_view kToolboxStdinDir = "/tavrin-stdin";

// How long one toolbox pod may take, how often a command is tried, and how
// long the release of an installation's outside stores may take in all.
inline constexpr std::chrono::seconds kToolboxTimeout{300};
inline constexpr int kToolboxAttempts = 6;
inline constexpr std::chrono::seconds kReleaseTimeout{180};

// Where the cluster reaches the entry: a lending peer's Service name when the
// peer has a namespace, else the entry's host.
std::string externalHost(const revision::ExternalInfra& entry);
// One binding per entry that takes the place of a bundled service, in the
// revision's order: key, host, port, and the peer's namespace and service.
std::vector<nlohmann::json> externalBindings(const revision::Revision& rev);
// The entry as the cluster reaches it, and its host. Fails when it has no
// address at all.
Result<std::pair<revision::ExternalInfra, std::string>> clusterEntry(const revision::ExternalInfra& entry);
// The installation gets an owner of its own on the entry: every database,
// and an object store that names the owner's user.
bool ownedEntry(const revision::ExternalInfra& entry);

// "tavrin-provision-" and 10 hex digits of the digest of the namespace, the
// arguments, the command's position and `stamp` (different per attempt).
std::string toolboxPodName(std::string_view ns, const toolbox::Command& cmd, size_t position, std::string_view stamp);
// The Secret of a toolbox pod: its standard input under "stdin" (always
// there) and each environment value under "env-" and the name.
nlohmann::json toolboxSecret(std::string_view ns, std::string_view name, const toolbox::Command& cmd);
// The pod: one container that runs the command with its environment from the
// Secret and its standard input from the mounted Secret file; no
// service-account token, no service links.
nlohmann::json toolboxPod(std::string_view ns, std::string_view name, std::string_view image,
                          const toolbox::Command& cmd);

}  // namespace tavrin::k8s
