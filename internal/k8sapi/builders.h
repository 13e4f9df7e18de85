// The bodies of every object the Kubernetes engine writes for an
// installation: the platform's Installation and Link resources, the
// Namespace, the environment and TLS Secrets and the image-pull Secrets.
//
// They are wire formats: the platform's operator reads the two resources, the
// cluster uses the pull Secrets as image-pull credentials. Every body carries
// exactly one label, the managed-by label; a member written only under a
// condition is left out entirely when the condition fails. Secret values go
// under stringData as plain text. The builders are pure and keep no state.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tavrin::k8sapi {

// The API group of the platform's custom resources, and their version.
inline constexpr std::string_view kPlatformGroup = "platform.tavrin.io";
inline constexpr std::string_view kPlatformAPIVersion = "platform.tavrin.io/v1";
// The cluster-wide collections of the two resources.
inline constexpr std::string_view kInstallationsPath = "/apis/platform.tavrin.io/v1/installations";
inline constexpr std::string_view kLinksPath = "/apis/platform.tavrin.io/v1/links";
inline constexpr std::string_view kNamespacesPath = "/api/v1/namespaces";

// The label on everything the agent writes.
inline constexpr std::string_view kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedByValue = "tavrin-agent";
// The name of an installation's registry pull Secret.
inline constexpr std::string_view kRegistryPullSecretName = "tavrin-registry-auth";

struct GatewayRef {
  std::string Name;
  std::string Namespace;
  std::string SectionName;
};

// One domain of an installation, passed through from the revision.
struct Domain {
  std::string Host;
  std::string Role;
  std::string TLS;
  std::optional<GatewayRef> Gateway;
};

// The values of one Installation.
struct InstallationParams {
  std::string Name;
  std::string Namespace;
  std::string App;
  std::string Version;
  std::string Digest;  // written also when empty
  std::string BundlePVC;
  std::string BundlePath;
  std::string SecretName;      // empty: none
  std::string RegistryPrefix;  // empty: none
  std::string PullSecretName;  // empty: none
  std::map<std::string, nlohmann::json> Values;
  std::vector<Domain> Domains;
  std::string Action;  // "APPLY", "SUSPEND", "REMOVE"; empty: none
  bool RemoveData = false;
  bool Standby = false;
  std::vector<std::string> KeepWorkloads;        // written only for a standby
  std::vector<nlohmann::json> ExternalBindings;  // each an object, written unchanged
};

// The Link resource's sides and credential.
struct LinkParams {
  std::string Name;
  std::string ProviderInstallation;
  std::string ProviderCapability;
  std::string ConsumerInstallation;
  std::string ConsumerCapability;
  std::string Action;               // empty: none
  std::string CredentialName;       // empty: no credentialRef
  std::string CredentialNamespace;  // written only with a name
};

nlohmann::json BuildInstallation(const InstallationParams& p);
nlohmann::json BuildLink(const LinkParams& p);
nlohmann::json BuildNamespace(std::string_view name);
// The environment Secret, named EnvSecretName(app).
nlohmann::json BuildEnvSecret(std::string_view ns, std::string_view app, const std::map<std::string, std::string>& env);
// A kubernetes.io/tls Secret named TLSSecretName(role).
nlohmann::json BuildTLSSecret(std::string_view ns, std::string_view role, std::string_view cert, std::string_view key);
// The dockerconfigjson Secret "tavrin-registry-auth" with one registry.
Result<nlohmann::json> BuildRegistryPullSecret(std::string_view ns, std::string_view registry,
                                               std::string_view username, std::string_view password);

// A pull Secret holding every registry of the source Secrets (their JSON as
// the API server returns them), and how many sources gave a registry. Of
// several sources naming one registry, the last wins; Secrets of other types
// are skipped. Fails with "decode pull secret: <cause>" on a source that does
// not decode.
struct MergedPullSecret {
  nlohmann::json Body;
  int Sources = 0;
};
Result<MergedPullSecret> BuildMergedPullSecret(std::string_view ns, std::string_view name,
                                               const std::vector<std::string>& secrets);

// "<app>-env".
std::string EnvSecretName(std::string_view app);
// "tavrin-tls-<role>".
std::string TLSSecretName(std::string_view role);

}  // namespace tavrin::k8sapi
