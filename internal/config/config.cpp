/*
 * Builds the agent's Config in three layers. Load fills built-in defaults, overwrites them with
 * non-empty values from an EnvLookup, and lets the flag set overwrite them from the arguments. It
 * then normalises and validates the merged fields and returns the first failure as an error. The
 * lookup is either ProcessEnv or the closure from TakeSecretsFromEnvironment, which keeps the
 * secret variables in a shared map after removing them from the process environment. StateDirOf
 * finds the state directory by scanning the raw arguments without the flag parser, then falls back
 * the same way the defaults do, so a caller can learn it before a full Load.
 */
#include "internal/config/config.h"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/strings.h"

namespace tavrin::config {

namespace {

using namespace std::chrono_literals;

// The regex is compiled once, on the first call, as a function-local static, and every limit check
// reuses it. It accepts an unsigned decimal such as "2", "1.5" or ".5", followed by at most one
// suffix from the list. Signs ("-1"), exponents ("1e3") and inner spaces ("4 Gi") do not match.
const RE2& quantityPattern() {
  static const RE2 re(R"(^([0-9]+(\.[0-9]+)?|\.[0-9]+)(m|k|M|G|T|P|E|Ki|Mi|Gi|Ti|Pi|Ei)?$)");
  return re;
}

// Either address family parsing the whole string makes it a literal. buf is 16 bytes so it can
// hold an IPv6 result, and its contents are discarded.
bool isIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Only a non-empty value overwrites the field, so an unset or empty variable keeps the default
// written before the call.
void fromEnv(const EnvLookup& env, const char* name, std::string* field) {
  std::string v = env(name);
  if (!v.empty()) *field = std::move(v);
}

}  // namespace

// An unset variable (null from getenv) and one set to "" both come back as "".
std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

const std::vector<std::string>& SecretVariables() {
  static const std::vector<std::string> names = {"ENROLL_TOKEN"};
  return names;
}

// Each secret variable that is present is copied into a map, and each secret variable is unset
// whether or not it was present. The returned closure answers names found in the map from the map.
// It reads every other name, including a secret that was absent at this call, live from the
// process environment, so later changes there are seen.
EnvLookup TakeSecretsFromEnvironment() {
  auto taken = std::make_shared<std::map<std::string, std::string>>();
  for (const std::string& name : SecretVariables()) {
    if (const char* v = std::getenv(name.c_str()); v != nullptr) (*taken)[name] = v;
    ::unsetenv(name.c_str());
  }
  // The closure holds the shared_ptr, so the map lives as long as any copy of the lookup.
  return [taken](const std::string& name) {
    if (auto it = taken->find(name); it != taken->end()) return it->second;
    return ProcessEnv(name);
  };
}

// HOME from the lookup wins over fs::OsHomeDir. If both are empty the result is relative to the
// working directory. Example: HOME="/home/op" gives "/home/op/.tavrin-agent".
std::string defaultStateDir(const EnvLookup& env) {
  if (std::string home = env("HOME"); !home.empty()) return fs::Join(home, ".tavrin-agent");
  if (std::string home = fs::OsHomeDir(); !home.empty()) return fs::Join(home, ".tavrin-agent");
  return ".tavrin-agent";
}

bool validAddress(const std::string& text) {
  if (isIPLiteral(text)) return true;
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Scans every argument, including those after "run" or "--", and the first match wins. Any number
// of leading dashes is stripped. "-state-dir /a" and "---state-dir /d" take the next argument, and
// "--state-dir=/b" takes the text after '='.
std::string StateDirOf(const std::vector<std::string>& args, const EnvLookup& env) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    size_t dashes = 0;
    while (dashes < arg.size() && arg[dashes] == '-') ++dashes;
    const std::string rest = arg.substr(dashes);
    // This test does not require dashes, so a bare "state-dir" followed by a value also matches. A
    // trailing "--state-dir" with no next argument is skipped.
    if (rest == "state-dir" && i + 1 < args.size()) return args[i + 1];
    // "--state-dir=" returns "" here and does not fall back to STATE_DIR. "state-dir=/c" without
    // dashes is ignored.
    if (dashes > 0 && rest.rfind("state-dir=", 0) == 0) return rest.substr(std::string("state-dir=").size());
  }
  // An empty STATE_DIR counts as unset.
  if (std::string v = env("STATE_DIR"); !v.empty()) return v;
  return defaultStateDir(env);
}

// Order matters. Environment values are written before the flags are bound, so a flag wins over
// the environment, and validation runs on the merged result. PublicAddress and the other fields
// read with a plain env() have no built-in default, so empty means unset.
Result<Config> Load(const std::vector<std::string>& args, const EnvLookup& env) {
  Config c;
  c.StateDir = defaultStateDir(env);
  c.BundleRoot = "/bundles";
  c.BundlePVC = "tavrin-agent-bundles";
  c.HeartbeatInterval = 60s;
  c.PollInterval = 30s;
  c.ServiceAccountDir = kInClusterServiceAccountDir;

  fromEnv(env, "PLATFORM_URL", &c.PlatformURL);
  fromEnv(env, "ENROLL_TOKEN", &c.EnrollToken);
  fromEnv(env, "STATE_DIR", &c.StateDir);
  fromEnv(env, "BUNDLE_ROOT", &c.BundleRoot);
  fromEnv(env, "BUNDLE_PVC", &c.BundlePVC);
  fromEnv(env, "ACME_EMAIL", &c.AcmeEmail);
  fromEnv(env, "OTLP_METRICS_ENDPOINT", &c.OTLPMetricsEndpoint);
  fromEnv(env, "RUNTIME", &c.Runtime);
  c.PublicAddress = env("PUBLIC_ADDRESS");
  c.IngressService = env("INGRESS_SERVICE");
  c.DrPodCPULimit = env("DR_POD_CPU_LIMIT");
  c.DrPodMemoryLimit = env("DR_POD_MEMORY_LIMIT");
  c.AgentImage = env("AGENT_IMAGE");
  // AGENT_PULL_SECRETS has no flag. Pieces are trimmed and blanks dropped: "a, , b" becomes
  // {"a","b"}.
  for (const std::string& piece : Split(env("AGENT_PULL_SECRETS"), ",")) {
    std::string s = TrimSpaceCopy(piece);
    if (!s.empty()) c.AgentPullSecrets.push_back(std::move(s));
  }

  // Each registration binds a flag to its Config field, so parsing writes over the
  // environment-derived values in place.
  flags::FlagSet fs("tavrin-agent");
  fs.String("platform-url", &c.PlatformURL, "base URL of the tavrin platform (env PLATFORM_URL)");
  // The token is a credential: the usage listing never shows its value.
  fs.String("enroll-token", &c.EnrollToken, "one-time enrollment token (env ENROLL_TOKEN); only needed until enrolled",
            /*secret=*/true);
  fs.String("state-dir", &c.StateDir, "directory for agent identity and state (env STATE_DIR)");
  fs.String("bundle-root", &c.BundleRoot, "shared volume verified bundles are staged onto (env BUNDLE_ROOT)");
  fs.String("bundle-pvc", &c.BundlePVC,
            "claim the bundle volume is mounted from, written into contentRef (env BUNDLE_PVC)");
  fs.String("acme-email", &c.AcmeEmail,
            "Let's Encrypt account email for the edge; empty disables ACME (env ACME_EMAIL)");
  fs.Duration("heartbeat-interval", &c.HeartbeatInterval, "interval between heartbeats");
  fs.Duration("poll-interval", &c.PollInterval, "interval between desired-state polls");
  fs.String("otlp-metrics-endpoint", &c.OTLPMetricsEndpoint,
            "OTel Collector base URL for metrics; empty disables (env OTLP_METRICS_ENDPOINT)");
  fs.String("runtime", &c.Runtime, "DOCKER or KUBERNETES; empty detects (env RUNTIME)");
  fs.String("public-address", &c.PublicAddress,
            "Kubernetes: IP or hostname DNS records should point at (env PUBLIC_ADDRESS)");
  fs.String("ingress-service", &c.IngressService,
            "Kubernetes: namespace/name of the ingress controller's LoadBalancer Service (env INGRESS_SERVICE)");
  fs.String("dr-pod-cpu-limit", &c.DrPodCPULimit,
            "Kubernetes: CPU limit of each DR pod container, default 1 (env DR_POD_CPU_LIMIT)");
  fs.String("dr-pod-memory-limit", &c.DrPodMemoryLimit,
            "Kubernetes: memory limit of each DR pod container, default 2Gi (env DR_POD_MEMORY_LIMIT)");
  fs.String("agent-image", &c.AgentImage,
            "Kubernetes: this agent's own image, for the DR helper steps (env AGENT_IMAGE)");
  fs.String("service-account-dir", &c.ServiceAccountDir,
            "Kubernetes: directory of the pod's service-account token, ca.crt and namespace");
  // Unknown flags, bad durations and help all return from Load here, before any validation.
  TAVRIN_TRY(fs.Parse(args));

  // An explicit "--platform-url=" clears a value taken from PLATFORM_URL and fails here.
  if (c.PlatformURL.empty()) return Fail("platform URL is required (--platform-url or PLATFORM_URL)");
  while (!c.PlatformURL.empty() && c.PlatformURL.back() == '/') c.PlatformURL.pop_back();
  if (c.HeartbeatInterval <= Duration::zero() || c.PollInterval <= Duration::zero()) {
    return Fail("intervals must be positive");
  }
  // The value is trimmed and upper-cased before the check, so " kubernetes " becomes "KUBERNETES"
  // and "podman" is reported as "PODMAN". Empty is left for detection.
  c.Runtime = AsciiUpper(TrimSpace(c.Runtime));
  if (!c.Runtime.empty() && c.Runtime != "DOCKER" && c.Runtime != "KUBERNETES") {
    return Fail(fmt::format("unknown runtime {}: use {} or {}, or leave it empty to detect", Quote(c.Runtime), "DOCKER",
                            "KUBERNETES"));
  }
  // The default is non-empty, so only "--service-account-dir=" can trigger this.
  if (c.ServiceAccountDir.empty()) return Fail("service account directory must not be empty");
  c.PublicAddress = TrimSpaceCopy(c.PublicAddress);
  if (!c.PublicAddress.empty() && !validAddress(c.PublicAddress)) {
    return Fail(fmt::format("public address {} must be a bare IP or hostname", Quote(c.PublicAddress)));
  }
  c.IngressService = TrimSpaceCopy(c.IngressService);
  // Exactly one slash with text on both sides: "ingress/controller" passes; "controller",
  // "/controller", "ingress/" and "a/b/c" fail.
  if (!c.IngressService.empty()) {
    const size_t slash = c.IngressService.find('/');
    const bool ok = slash != std::string::npos && slash > 0 && slash + 1 < c.IngressService.size() &&
                    c.IngressService.find('/', slash + 1) == std::string::npos;
    if (!ok) return Fail(fmt::format("ingress service {} must be namespace/name", Quote(c.IngressService)));
  }
  // A table lets both limits share the trimming and the quantity check, and puts the flag name
  // into the message.
  struct Limit {
    const char* flag;
    std::string* value;
  } limits[] = {{"dr-pod-cpu-limit", &c.DrPodCPULimit}, {"dr-pod-memory-limit", &c.DrPodMemoryLimit}};
  for (auto& l : limits) {
    *l.value = TrimSpaceCopy(*l.value);
    // Empty keeps the pod default. Any other value must match the quantity pattern in full, so
    // "4Gi" passes after trimming " 4Gi ".
    if (!l.value->empty() && !RE2::FullMatch(*l.value, quantityPattern())) {
      return Fail(fmt::format("{} {} is not a Kubernetes quantity (e.g. 1500m, 2, 4Gi)", l.flag, Quote(*l.value)));
    }
  }
  return c;
}

}  // namespace tavrin::config
