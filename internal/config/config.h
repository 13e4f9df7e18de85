// The agent's settings: built-in defaults, then non-empty environment
// variables, then command-line flags.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::config {

struct Config {
  std::string PlatformURL;
  std::string EnrollToken;
  std::string StateDir;
  std::string BundleRoot;
  std::string BundlePVC;
  std::string AcmeEmail;
  Duration HeartbeatInterval{};
  Duration PollInterval{};
  std::string OTLPMetricsEndpoint;
  std::string Runtime;
  std::string PublicAddress;
  std::string IngressService;
  std::string DrPodCPULimit;
  std::string DrPodMemoryLimit;
  std::string AgentImage;
  std::vector<std::string> AgentPullSecrets;
  // Kubernetes: where the pod's service account (token, ca.crt, namespace)
  // is mounted.
  std::string ServiceAccountDir;
};

// Where Kubernetes mounts a pod's service account.
inline constexpr const char* kInClusterServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// Reads one environment variable; empty when unset.
using EnvLookup = std::function<std::string(const std::string&)>;
// The process environment.
std::string ProcessEnv(const std::string& name);

// The variables that Load reads as the agent's own secrets: ENROLL_TOKEN.
const std::vector<std::string>& SecretVariables();

// Takes the variables of SecretVariables out of the process environment, so
// that no child process (docker, tools) inherits them, and gives a lookup
// that still sees them besides the rest of the environment. Call it once at
// start, before any other thread runs (the C library's environment has no
// lock).
EnvLookup TakeSecretsFromEnvironment();

// Parses the arguments (without the program name) over the environment and
// validates the result. Flag errors are also written with the usage listing
// to standard error; "-h" / "-help" yield flags::ErrHelp.
Result<Config> Load(const std::vector<std::string>& args, const EnvLookup& env);

// The state directory from a "state-dir" flag anywhere in the arguments, else
// STATE_DIR, else the default. Never fails.
std::string StateDirOf(const std::vector<std::string>& args, const EnvLookup& env);

// HOME/.tavrin-agent, else the OS home directory's, else ".tavrin-agent".
std::string defaultStateDir(const EnvLookup& env);

// A bare IP address literal or host name (letters, digits, "-" and ".").
bool validAddress(const std::string& text);

}  // namespace tavrin::config
