/*
 * Builds the capability report the agent sends about its host. It covers the container runtime,
 * clock synchronisation from chronyc and then timedatectl, non-loopback IPv4 addresses, database
 * and storage engines found in running container images, CPU architecture and count, memory, free
 * disk and the agent version. Options let tests replace the environment lookup, the interface
 * list, the docker command and the probe timeout. A probe that fails leaves its default value
 * rather than failing the report. In a cluster the report also carries the cluster probe, and the
 * address list is replaced by the public address, if that address is an IP literal.
 */
#include "internal/capabilities/capabilities.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/version.h"
#include "internal/capabilities/detail.h"
#include "internal/capabilities/resources.h"

namespace tavrin::capabilities {

namespace detail {

// An injected getenv takes precedence; an unset variable reads as empty, the same as one set to
// empty.
std::string lookupEnv(const Options& opts, const std::string& name) {
  if (opts.getenv) return opts.getenv(name);
  const char* v = ::getenv(name.c_str());
  return v != nullptr ? v : "";
}

// Only the two known names are honoured; any other text, empty included, falls back to detection.
std::string resolveRuntime(const std::string& configured, const Options& opts) {
  if (configured == kDocker || configured == kKubernetes) return configured;
  return detectRuntime(opts);
}

// Kubernetes is chosen only when the docker socket cannot be found and the service-host variable
// is set; in every other case, nothing found included, the answer is docker. Any stat failure
// counts as no socket.
std::string detectRuntime(const Options& opts) {
  struct stat st{};
  const bool socket_seen = ::stat(opts.docker_socket.c_str(), &st) == 0;
  if (!socket_seen && !lookupEnv(opts, "KUBERNETES_SERVICE_HOST").empty()) return std::string(kKubernetes);
  return std::string(kDocker);
}

std::optional<std::string> runProbe(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::nanoseconds timeout) {
  // The timeout bounds the whole run, and cancel releases the timer once Run returns.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  proc::Spec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto out = proc::Run(ctx, spec);
  cancel();
  // Any failure, timeout included, gives no output at all; only the standard output text is kept.
  if (!out) return std::nullopt;
  return std::move(out->out);
}

namespace {

// A whole text as a decimal number (an optional leading "+" allowed); no
// infinities or NaN.
std::optional<double> parseFloat(std::string_view s) {
  // from_chars takes no leading "+", so it is dropped here; a lone "+" is then empty and refused.
  // Trailing characters are refused as well.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

template <class Int>
std::optional<Int> parseInt(std::string_view s) {
  // The "+" is stripped for signed types only; unsigned text goes to ParseInt as it is.
  if constexpr (std::is_signed_v<Int>) {
    if (s.starts_with('+')) s.remove_prefix(1);
  }
  return ParseInt<Int>(s);
}

}  // namespace

ClockState parseChronyTracking(std::string_view out) {
  ClockState st;
  // Each line is split at its first colon, and both sides are trimmed.
  for (const std::string& line : Split(out, "\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = TrimSpace(std::string_view(line).substr(0, colon));
    const std::string_view value = TrimSpace(std::string_view(line).substr(colon + 1));
    if (key == "Leap status") {
      // Compared in lower case, so both "Normal" and "normal" count as synced. Any other leap
      // status is read as measured but not synced.
      st.synced = AsciiLower(value) == "normal";
      st.measured = true;
    } else if (key == "System time") {
      // "0.000123 seconds slow of NTP time": the direction is dropped.
      const std::string_view word = value.substr(0, value.find_first_of(" \t"));
      // A number that will not parse leaves the skew at 0, and it counts as measured only if the
      // leap status line was also present.
      if (auto v = parseFloat(word)) {
        st.skew = std::fabs(*v);
        st.measured = true;
      }
    }
  }
  return st;
}

ClockState clockStatus(const Options& opts) {
  if (const std::string chronyc = proc::LookPath("chronyc"); !chronyc.empty()) {
    if (auto out = runProbe(chronyc, {"tracking"}, opts.probe_timeout)) {
      ClockState st = parseChronyTracking(*out);
      // chronyc output that contains neither line falls through to timedatectl instead of being
      // reported as unmeasured.
      if (st.measured) return st;
    }
  }
  if (const std::string timedatectl = proc::LookPath("timedatectl"); !timedatectl.empty()) {
    if (auto out = runProbe(timedatectl, {"show", "-p", "NTPSynchronized", "--value"}, opts.probe_timeout)) {
      const std::string_view v = TrimSpace(*out);
      // Only exactly "yes" or "no" after trimming count; any other output leaves the clock
      // unmeasured.
      if (v == "yes") return ClockState{.measured = true, .synced = true};
      if (v == "no") return ClockState{.measured = true, .synced = false};
    }
  }
  return ClockState{};
}

std::optional<EngineInfo> engineFromImage(std::string_view image) {
  // Everything up to the last slash is cut off first, so a colon in a registry host's port is not
  // taken for the tag. For example "host:5000/lib/redis:7" gives name "redis" and tag "7", and an
  // image with no tag gives an empty version.
  if (const size_t slash = image.rfind('/'); slash != std::string_view::npos) image.remove_prefix(slash + 1);
  std::string_view name = image;
  std::string_view tag;
  if (const size_t colon = image.find(':'); colon != std::string_view::npos) {
    name = image.substr(0, colon);
    tag = image.substr(colon + 1);
  }
  static constexpr std::pair<std::string_view, std::string_view> kImages[] = {
      {"postgres", "postgres"}, {"postgresql", "postgres"}, {"mysql", "mysql"}, {"mariadb", "mysql"},
      {"mongo", "mongo"},       {"mongodb", "mongo"},       {"redis", "redis"}, {"minio", "minio"},
  };
  for (const auto& [image_name, engine] : kImages) {
    // The name must match exactly; two spellings can map to one engine name.
    if (name == image_name) return EngineInfo{std::string(engine), std::string(tag)};
  }
  return std::nullopt;
}

std::vector<EngineInfo> parseDockerImages(std::string_view out) {
  std::vector<EngineInfo> engines;
  // One image per line; blank lines and unknown images are skipped.
  for (const std::string& raw : Split(out, "\n")) {
    const std::string_view image = TrimSpace(raw);
    if (image.empty()) continue;
    auto e = engineFromImage(image);
    if (!e) continue;
    const bool seen =
        std::any_of(engines.begin(), engines.end(), [&](const EngineInfo& have) { return have.Engine == e->Engine; });
    // Only the first image seen for each engine is kept, so its tag decides the version, and the
    // list keeps the order of first appearance.
    if (!seen) engines.push_back(std::move(*e));
  }
  return engines;
}

std::vector<EngineInfo> detectEngines(const Options& opts) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), opts.probe_timeout);
  const dockercli::Runner docker(dockercli::Options{.Exec = opts.docker});
  auto out = docker.Run(ctx, dockercli::Call{.Args = {"ps", "--format", "{{.Image}}"}});
  cancel();
  // Any failure of the docker call, a timeout or a missing command included, reports no engines.
  if (!out) return {};
  return parseDockerImages(*out);
}

std::vector<Interface> systemInterfaces() {
  std::vector<Interface> list;
  ifaddrs* head = nullptr;
  // If the system list cannot be read, the report has no interfaces and so no host addresses.
  if (::getifaddrs(&head) != 0) return list;
  for (ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    // The system returns one entry per address, so entries are merged by name. The flags are taken
    // from the first entry of each name.
    auto it = std::find_if(list.begin(), list.end(), [&](const Interface& i) { return i.name == ifa->ifa_name; });
    if (it == list.end()) {
      list.push_back(Interface{.name = ifa->ifa_name,
                               .up = (ifa->ifa_flags & IFF_UP) != 0,
                               .loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0});
      it = list.end() - 1;
    }
    // An entry without an address still adds its interface, so an interface with no address
    // appears with an empty list.
    if (ifa->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) it->addresses.emplace_back(buf);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) != nullptr) it->addresses.emplace_back(buf);
    }
  }
  ::freeifaddrs(head);
  return list;
}

std::vector<std::string> hostIPs(const Options& opts) {
  // Interfaces that are down or loopback contribute no addresses.
  const std::vector<Interface> ifaces = opts.interfaces ? opts.interfaces() : systemInterfaces();
  std::vector<std::string> addrs;
  for (const Interface& i : ifaces) {
    if (!i.up || i.loopback) continue;
    addrs.insert(addrs.end(), i.addresses.begin(), i.addresses.end());
  }
  return pickHostIPs(addrs);
}

std::vector<std::string> pickHostIPs(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const std::string& a : addresses) {
    unsigned char v4[4];
    in_addr in4{};
    in6_addr in6{};
    // An IPv4 address embedded in IPv6 is taken as its IPv4 form, so it and the plain IPv4 form of
    // the same address collapse into one entry.
    if (::inet_pton(AF_INET, a.c_str(), &in4) == 1) {
      std::memcpy(v4, &in4, 4);
    } else if (::inet_pton(AF_INET6, a.c_str(), &in6) == 1 && IN6_IS_ADDR_V4MAPPED(&in6)) {
      std::memcpy(v4, in6.s6_addr + 12, 4);
    } else {
      continue;  // IPv6 or not an address
    }
    // This filter drops all of 127/8, all of 169.254/16 and all of 224.0.0/24.
    if (v4[0] == 127) continue;                              // loopback
    if (v4[0] == 169 && v4[1] == 254) continue;              // link-local unicast
    if (v4[0] == 224 && v4[1] == 0 && v4[2] == 0) continue;  // link-local multicast
    char buf[INET_ADDRSTRLEN] = {};
    std::memcpy(&in4, v4, 4);
    if (::inet_ntop(AF_INET, &in4, buf, sizeof buf) == nullptr) continue;
    std::string dotted(buf);
    // Duplicates are dropped, and the first occurrence keeps its place.
    if (std::find(out.begin(), out.end(), dotted) == out.end()) out.push_back(std::move(dotted));
  }
  return out;
}

int64_t parseCPUMillis(std::string_view q) {
  q = TrimSpace(q);
  if (q.empty()) return 0;
  // "500m" gives 500. A malformed count after the "m" gives 0, as does any other malformed text.
  if (q.back() == 'm') return parseInt<int64_t>(q.substr(0, q.size() - 1)).value_or(0);
  auto cores = parseFloat(q);
  if (!cores) return 0;
  // A hair above the product, so that 2.3 cores are 2300 and not 2299 after
  // binary rounding; real fractions below a thousandth still fall away.
  const double millis = *cores * 1000;
  // For example 2.3 cores gives 2299.9999999999995 in binary; nudged, it truncates to 2300.
  const double nudged = millis + (millis >= 0 ? 1e-6 : -1e-6);
  // The bound keeps the cast within the int64 range; larger values give 0.
  if (!(std::fabs(nudged) < 9.2e18)) return 0;
  return static_cast<int64_t>(std::trunc(nudged));
}

uint64_t parseMemoryBytes(std::string_view q) {
  q = TrimSpace(q);
  if (q.empty()) return 0;
  static constexpr std::pair<std::string_view, uint64_t> kSuffixes[] = {
      {"Ki", 1ull << 10}, {"Mi", 1ull << 20}, {"Gi", 1ull << 30}, {"Ti", 1ull << 40}};
  uint64_t factor = 1;
  for (const auto& [suffix, f] : kSuffixes) {
    // Only binary suffixes are known, so "512Mi" gives 512 × 2^20 = 536870912, and "1G" is refused
    // and gives 0. A bare "Mi" is too short to strip and then fails to parse.
    if (q.size() > suffix.size() && q.ends_with(suffix)) {
      q.remove_suffix(suffix.size());
      factor = f;
      break;
    }
  }
  auto n = parseInt<uint64_t>(q);
  if (!n) return 0;
  uint64_t bytes = 0;
  // A product too large for 64 bits gives 0 rather than a wrapped value.
  if (__builtin_mul_overflow(*n, factor, &bytes)) return 0;
  return bytes;
}

bool isIngressController(const std::map<std::string, std::string>& labels) {
  static constexpr std::string_view kControllers[] = {
      "ingress-nginx", "nginx-ingress", "traefik", "haproxy-ingress",      "kubernetes-ingress",
      "contour",       "envoy",         "kong",    "istio-ingressgateway",
  };
  auto label = [&](const std::string& key) -> std::string {
    auto it = labels.find(key);
    return it == labels.end() ? "" : it->second;
  };
  std::string name = label("app.kubernetes.io/name");
  // "app" is used only when the first label is absent or empty.
  if (name.empty()) name = label("app");
  if (std::find(std::begin(kControllers), std::end(kControllers), name) != std::end(kControllers)) return true;
  return label("istio") == "ingressgateway";
}

std::string resolvePublicAddress(const std::string& configured, const std::optional<K8sInfo>& k8s) {
  if (!configured.empty()) return configured;
  // With no configured address, a cluster's ingress address is used, and it may itself be empty.
  if (k8s) return k8s->IngressAddress;
  return "";
}

bool isIPLiteral(const std::string& s) {
  in_addr a4{};
  in6_addr a6{};
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// This counts the CPUs this process may run on, not all CPUs on the host; the result is at least
// 1.
int64_t cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int64_t>(n) : 1;
}

}  // namespace detail

// The name follows the compile target; little-endian variants are tested before the generic ones
// that would also match them.
std::string HostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#else
  return "unknown";
#endif
}

Capabilities DetectWith(const std::string& state_dir, const std::string& runtime, const std::string& public_address,
                        const std::string& ingress_service, std::vector<std::string> link_handlers,
                        const Options& opts) {
  Capabilities caps;
  // The runtime must come first, because the cluster decision below sets AccessPath and the
  // Kubernetes block.
  caps.Runtime = detail::resolveRuntime(runtime, opts);
  const detail::ClockState clock = detail::clockStatus(opts);
  caps.ClockMeasured = clock.measured;
  caps.ClockSynced = clock.synced;
  caps.ClockSkewSecs = clock.skew;
  caps.PublicIPs = detail::hostIPs(opts);
  caps.LinkHandlers = std::move(link_handlers);
  // Sorted so that the report does not depend on the order the caller gave.
  std::sort(caps.LinkHandlers.begin(), caps.LinkHandlers.end());
  const bool cluster = caps.Runtime == detail::kKubernetes;
  caps.AccessPath = cluster ? "cluster" : "compose";
  caps.Engines = detail::detectEngines(opts);
  caps.Arch = HostArch();
  caps.CPUCores = detail::cpuCount();
  caps.MemoryBytes = HostMemoryBytes();
  // With no state directory, the free disk is reported as 0.
  caps.DiskBytes = state_dir.empty() ? 0 : FreeDiskBytes(state_dir);
  caps.AgentVersion = std::string(kAgentVersion);
  if (cluster) {
    caps.K8s = detail::probeInCluster(ingress_service, opts);
    caps.PublicAddress = detail::resolvePublicAddress(public_address, caps.K8s);
    caps.PublicIPs.clear();
    // In a cluster the host's own addresses are dropped; only a public address that is an IP
    // literal is kept, so a host name leaves the list empty.
    if (detail::isIPLiteral(caps.PublicAddress)) caps.PublicIPs.push_back(caps.PublicAddress);
  }
  return caps;
}

Capabilities Detect(const std::string& state_dir, std::vector<std::string> link_handlers) {
  // With an empty runtime, public address and ingress service, the runtime is detected, and in a
  // cluster the public address comes from the ingress.
  return DetectWith(state_dir, "", "", "", std::move(link_handlers));
}

}  // namespace tavrin::capabilities
