/*
 * Builds and publishes the edge proxy's state. It validates routes, renders each installation's
 * Traefik route file as YAML text, writes route files and certificate pairs under StateDir/edge
 * through atomic renames, and drives the docker client to keep one proxy container matching a
 * settings hash. The private checks (isToken, isDnsName, isIPv6, isContainerPath) gate every
 * string that lands in YAML, a routing rule or a docker argument. RenderDynamicConfig is pure;
 * WriteDynamicConfig checks the id, renders, then writes. EnsureEdge compares the hash label that
 * RunArgs stamped on the container with DesiredHash, and both are built from the same TraefikArgs
 * and directory paths.
 */
#include "internal/edge/edge.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::edge {
namespace {

// RemoveDynamicConfig writes this in place of the routes: a YAML comment alone, which a YAML
// parser reads as an empty document.
constexpr std::string_view kRemovedText = "# routes removed\n";
// Whole-name and per-label limits for isDnsName; kMaxTokenLen caps container names, installation
// ids and project names in isToken.
constexpr size_t kMaxHostLen = 253;
constexpr size_t kMaxLabelLen = 63;
constexpr size_t kMaxTokenLen = 253;

// ASCII-only and independent of the locale, so a byte of a multi-byte character never counts as a
// letter.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not start one (a stray byte then counts as one character).
size_t utf8SeqLen(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check comes first, so a sequence cut short at the end of `s` gives 0 instead of
  // reading past it.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  // The narrowed second-byte ranges after E0, ED, F0 and F4 follow UTF-8 well-formedness: they
  // refuse overlong forms, surrogates and code points above the Unicode maximum; C0, C1 and F5 and
  // above never start a sequence.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// A name that docker accepts for a container or a compose project, and that
// can sit unquoted in a URL, a YAML scalar and an argument list: it cannot
// start with "-", so it is never taken for a flag.
bool isToken(std::string_view s) {
  // Requiring a letter or digit first refuses a leading "-", "." or "_", so ".", ".." and
  // ".hidden" all fail.
  if (s.empty() || s.size() > kMaxTokenLen || !isAlnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool isDnsName(std::string_view h) {
  if (h.empty() || h.size() > kMaxHostLen) return false;
  for (const std::string& label : Split(h, ".")) {
    if (label.empty() || label.size() > kMaxLabelLen) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) return false;
  }
  return true;
}

bool isIPv6(std::string_view h) {
  // inet_pton takes no zone ("%eth0") and nothing around the address.
  in6_addr addr{};
  // The copy gives inet_pton the NUL-terminated string it needs; the length check refuses anything
  // longer than the longest IPv6 text before parsing.
  const std::string s(h);
  return s.size() <= INET6_ADDRSTRLEN && ::inet_pton(AF_INET6, s.c_str(), &addr) == 1;
}

Status checkHost(std::string_view h) {
  // DNS names and IPv4 literals share one alphabet; ":" only in IPv6.
  if (h.find(':') != std::string_view::npos ? isIPv6(h) : isDnsName(h)) return {};
  return Fail(fmt::format("invalid host {}: not a DNS name or IP address", Quote(h)));
}

// A path inside the edge container, as written by WriteCertificate.
bool isContainerPath(std::string_view p) {
  // The minimum of 2 refuses "/" alone, and the character set keeps quotes, spaces and newlines
  // out of the YAML scalar.
  if (p.size() < 2 || p.size() > 4096 || p.front() != '/') return false;
  if (!std::all_of(p.begin(), p.end(),
                   [](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-' || c == '/'; })) {
    return false;
  }
  // substr(1) drops the leading slash. A trailing or doubled slash gives an empty part, and "." or
  // ".." parts are refused, so "/certs/../../etc/shadow" cannot climb out.
  for (const std::string& part : Split(p.substr(1), "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Creates a missing directory with exactly `mode`, whatever the umask; an
// existing one is left as it is.
Status ensureDir(const std::string& path, mode_t mode) {
  // An existing directory keeps whatever mode it has.
  if (fs::IsDir(path)) return {};
  TAVRIN_TRY(fs::MkdirAll(path, mode));
  // MkdirAll's mode is reduced by the umask, so the chmod sets the exact mode on the leaf
  // directory afterwards.
  return fs::Chmod(path, mode);
}

}  // namespace

namespace detail {

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The output holds only ASCII letters, digits and "-": "api.admin" becomes "api-admin" and "a
  // b/c" becomes "a-b-c".
  for (size_t i = 0; i < s.size();) {
    if (isAlnum(s[i])) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    out.push_back('-');
    // An ASCII byte is one character; otherwise the whole UTF-8 sequence counts as one, so "x"
    // plus a four-byte character plus "y" gives "x-y".
    const size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8SeqLen(s.substr(i));
    // An invalid or cut sequence advances one byte at a time, so each stray byte gets its own
    // dash: "a\xe2\x82" gives "a--".
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace detail

std::string ConfigHash(const std::vector<std::string>& texts) {
  // A plain "\0" literal would convert to an empty view and join with nothing; the explicit length
  // 1 makes {"a", "b"} hash "a\0b".
  return crypto::Sha256Hex(Join(texts, std::string_view("\0", 1)));
}

Status CheckRoute(const Route& r) {
  // The host is checked first, so a route with several bad fields reports its host.
  TAVRIN_TRY(checkHost(r.Host));
  if (!isToken(r.ServiceContainer)) {
    return Fail(fmt::format("invalid service container {} for host {}", Quote(r.ServiceContainer), r.Host));
  }
  if (r.Port < 1 || r.Port > 65535) return Fail(fmt::format("invalid port {} for host {}", r.Port, r.Host));
  // Only BYO paths are checked, and empty ones pass here; RenderDynamicConfig drops BYO routes
  // lacking a path before it calls CheckRoute.
  if (r.TLS == kTLSBYO) {
    for (const std::string* p : {&r.CertFile, &r.KeyFile}) {
      if (!p->empty() && !isContainerPath(*p)) {
        return Fail(fmt::format("invalid certificate path {} for host {}", Quote(*p), r.Host));
      }
    }
  }
  return {};
}

Status CheckInstallationId(std::string_view id) {
  if (isToken(id)) return {};
  return Fail(fmt::format("invalid installation id {}", Quote(id)));
}

Rendered RenderDynamicConfig(std::string_view installation_id, const std::vector<Route>& routes, bool acme_enabled) {
  Rendered res;
  // Prefixing every key with the sanitized id keeps two installations' keys apart, e.g.
  // r-01H-X-a-example and r-01H-Y-a-example for the same host.
  const std::string prefix = detail::sanitize(installation_id);

  // Pointers into `routes`, valid only for this call.
  std::vector<const Route*> kept;
  for (const Route& r : routes) {
    // A customer certificate that has not arrived yet: nothing to serve.
    if (r.TLS == kTLSBYO && (r.CertFile.empty() || r.KeyFile.empty())) continue;
    // Check failures go to Rejected in input order, with CheckRoute's text as the reason.
    if (Status st = CheckRoute(r); !st) {
      res.Rejected.push_back({r.Host, st.error().Text()});
      continue;
    }
    kept.push_back(&r);
  }
  // Sorting makes the text independent of input order; being stable, it lets the earlier of two
  // equal hosts keep the name.
  std::stable_sort(kept.begin(), kept.end(), [](const Route* a, const Route* b) { return a->Host < b->Host; });

  // Two hosts that sanitize alike ("a.b" and "a-b", or the same host twice)
  // would give a duplicate key, and Traefik drops the whole file over one.
  std::vector<std::pair<const Route*, std::string>> named;
  std::set<std::string> taken;
  for (const Route* r : kept) {
    // With id "01H-X", "a.b.example" and "a-b.example" both give "01H-X-a-b-example"; "-" sorts
    // before ".", so "a-b.example" keeps the name and "a.b.example" is refused.
    std::string name = prefix + "-" + detail::sanitize(r->Host);
    if (!taken.insert(name).second) {
      res.Rejected.push_back(
          {r->Host,
           fmt::format("host {} clashes with another route of the installation (router name {})", r->Host, name)});
      continue;
    }
    named.emplace_back(r, std::move(name));
  }

  std::string& t = res.Text;
  // The routers and services keys are written even with no routes; each then parses as null.
  t += "http:\n  routers:\n";
  bool redirect = false;
  bool byo = false;
  for (const auto& [r, name] : named) {
    // Adds a plain-HTTP router named r-<name>-web on the same service that redirects to HTTPS, and
    // records that the middleware section is needed.
    const auto redirectRouter = [&] {
      t += fmt::format(
          "    r-{0}-web:\n      rule: \"Host(`{1}`)\"\n      entryPoints: [\"web\"]\n"
          "      middlewares: [\"mw-https-redirect\"]\n      service: s-{0}\n",
          name, r->Host);
      redirect = true;
    };
    if (r->TLS == kTLSBYO) {
      // fmt turns "{{}}" into "tls: {}": TLS without a resolver, served with the pair listed under
      // tls.certificates further down.
      t += fmt::format(
          "    r-{0}:\n      rule: \"Host(`{1}`)\"\n      entryPoints: [\"websecure\"]\n      service: s-{0}\n      "
          "tls: {{}}\n",
          name, r->Host);
      redirectRouter();
      byo = true;
    } else if (r->TLS == kTLSACME && acme_enabled) {
      t += fmt::format(
          "    r-{0}:\n      rule: \"Host(`{1}`)\"\n      entryPoints: [\"websecure\"]\n      service: s-{0}\n"
          "      tls:\n        certResolver: le\n",
          name, r->Host);
      redirectRouter();
    } else {
      // Reached for NONE, an empty or unknown mode, and ACME while ACME is disabled; only the last
      // case is reported as insecure.
      t += fmt::format("    r-{0}:\n      rule: \"Host(`{1}`)\"\n      entryPoints: [\"web\"]\n      service: s-{0}\n",
                       name, r->Host);
      if (r->TLS == kTLSACME) res.InsecureHosts.push_back(r->Host);
    }
  }
  // The middleware is defined only when some redirect router refers to it.
  if (redirect) {
    t += "  middlewares:\n    mw-https-redirect:\n      redirectScheme:\n        scheme: https\n        permanent: "
         "true\n";
  }
  t += "  services:\n";
  // Service keys use the same names as the routers, so each router's "service: s-<name>" resolves.
  for (const auto& [r, name] : named) {
    t += fmt::format("    s-{}:\n      loadBalancer:\n        servers:\n          - url: \"http://{}:{}\"\n", name,
                     r->ServiceContainer, r->Port);
  }
  // The certificate list appears only when a BYO route survived, so an empty tls section is never
  // written.
  if (byo) {
    t += "tls:\n  certificates:\n";
    for (const auto& [r, name] : named) {
      if (r->TLS != kTLSBYO) continue;
      t += fmt::format("    - certFile: \"{}\"\n      keyFile: \"{}\"\n", r->CertFile, r->KeyFile);
    }
  }
  return res;
}

Edge::Edge(Options opts) : opts_(std::move(opts)) {
  // The default is applied before the Runner is built, so the Runner uses it.
  if (opts_.DockerBin.empty()) opts_.DockerBin = "docker";
  docker_ = dockercli::Runner(dockercli::Options{.Bin = opts_.DockerBin});
}

Edge New(Options opts) { return Edge(std::move(opts)); }

std::string Edge::edgeDir() const {
  // Docker takes a relative mount source for a volume name, so the host
  // paths are made absolute.
  std::string dir = fs::Join(opts_.StateDir.empty() ? "." : opts_.StateDir, "edge");
  if (!dir.starts_with("/")) {
    if (auto abs = fs::Abs(dir)) dir = *abs;
  }
  return dir;
}

std::string Edge::DynamicDir() const { return fs::Join(edgeDir(), "dynamic"); }
std::string Edge::CertsDir() const { return fs::Join(edgeDir(), "certs"); }
std::string Edge::AcmeDir() const { return fs::Join(edgeDir(), "acme"); }

std::vector<std::string> Edge::TraefikArgs() const {
  // Traefik reads routes only from the /dynamic mount that RunArgs sets up and reloads them as the
  // files change.
  std::vector<std::string> args = {
      "--providers.file.directory=/dynamic",
      "--providers.file.watch=true",
      "--entrypoints.web.address=:80",
      "--entrypoints.websecure.address=:443",
  };
  if (AcmeEnabled()) {
    // ACME flags only with an e-mail. Account data goes to /acme, the AcmeDir mount, and the HTTP
    // challenge runs on the web entry point, so port 80 must reach the container.
    args.insert(args.end(), {
                                "--certificatesresolvers.le.acme.email=" + opts_.AcmeEmail,
                                "--certificatesresolvers.le.acme.storage=/acme/acme.json",
                                "--certificatesresolvers.le.acme.httpchallenge=true",
                                "--certificatesresolvers.le.acme.httpchallenge.entrypoint=web",
                            });
  }
  return args;
}

std::string Edge::DesiredHash() const {
  // Name and DockerBin are left out, so renaming the container or changing the client does not
  // force a replacement; the ACME e-mail enters through TraefikArgs.
  std::vector<std::string> texts = {
      fmt::format("{}:{}", opts_.HTTPPort, opts_.HTTPSPort), DynamicDir(), AcmeDir(), CertsDir(), opts_.Image,
  };
  for (std::string& a : TraefikArgs()) texts.push_back(std::move(a));
  return ConfigHash(texts);
}

std::vector<std::string> Edge::RunArgs(std::string_view hash) const {
  // The edge only reads routes from files: it gets no docker socket, which
  // would hand an internet-facing process root on the host.
  std::vector<std::string> args = {
      "run",       "-d",
      "--name",    opts_.Name,
      "--restart", "unless-stopped",
      "--label",   fmt::format("{}={}", kConfigHashLabel, hash),
      "-p",        fmt::format("{}:80", opts_.HTTPPort),
      "-p",        fmt::format("{}:443", opts_.HTTPSPort),
      "-v",        DynamicDir() + ":/dynamic",
      "-v",        AcmeDir() + ":/acme",
      "-v",        CertsDir() + ":/certs:ro",
      opts_.Image,
  };
  // Traefik's flags come after the image, so docker hands them to the container instead of reading
  // them itself.
  for (std::string& a : TraefikArgs()) args.push_back(std::move(a));
  return args;
}

Result<std::string> Edge::docker(const Context& ctx, const std::vector<std::string>& args) const {
  return docker_.Run(ctx, dockercli::Call{.Args = args});
}

Status Edge::EnsureEdge(const Context& ctx) const {
  // The directories are made before inspecting, so every mount source exists when the container
  // runs: dynamic 0755, acme and certs 0700.
  TAVRIN_TRY(ensureDir(DynamicDir(), 0755));
  TAVRIN_TRY(ensureDir(AcmeDir(), 0700));
  TAVRIN_TRY(ensureDir(CertsDir(), 0700));

  const std::string hash = DesiredHash();
  // fmt halves the doubled braces, giving the Go template {{index .Config.Labels "<label>"}}
  // {{.State.Running}}, which prints the hash label and the running flag separated by a space.
  const std::string format =
      fmt::format("{{{{index .Config.Labels \"{}\"}}}} {{{{.State.Running}}}}", kConfigHashLabel);
  // When inspect fails, for example because no container exists, control falls through to run.
  if (auto found = docker(ctx, {"inspect", "-f", format, opts_.Name})) {
    const std::vector<std::string> f = Fields(*found);
    // Exactly two fields with a matching hash; a missing label prints "<no value>", which makes
    // three fields and marks the container as stale.
    if (f.size() == 2 && f[0] == hash) {
      if (f[1] == "true") return {};
      // A failed start is returned unwrapped.
      TAVRIN_TRY(docker(ctx, {"start", opts_.Name}));
      return {};
    }
    // The stale container must go first because its name would block run; a failed removal stops
    // before run.
    if (auto rm = docker(ctx, {"rm", "-f", opts_.Name}); !rm)
      return FailWrap(rm.error(), "remove stale edge container");
  }
  if (auto run = docker(ctx, RunArgs(hash)); !run) return FailWrap(run.error(), "start edge container");
  return {};
}

Result<Published> Edge::WriteDynamicConfig(std::string_view installation_id, const std::vector<Route>& routes) const {
  // The id is checked before any directory is made, so a refused id leaves nothing behind.
  TAVRIN_TRY(CheckInstallationId(installation_id));
  const std::string dir = DynamicDir();
  TAVRIN_TRY(ensureDir(dir, 0755));
  Rendered rendered = RenderDynamicConfig(installation_id, routes, AcmeEnabled());
  // Through a rename, so Traefik's watch never reads half a file; the
  // temporary name has no .yml ending and is not loaded.
  const std::string id(installation_id);
  TAVRIN_TRY(
      fs::WriteFileAtomic(fs::Join(dir, id + ".yml"), rendered.Text, 0644, fs::Join(dir, "." + id + ".yml.tmp")));
  return Published{std::move(rendered.InsecureHosts), std::move(rendered.Rejected)};
}

Status Edge::RemoveDynamicConfig(std::string_view installation_id) const {
  TAVRIN_TRY(CheckInstallationId(installation_id));
  const std::string dir = DynamicDir();
  const std::string id(installation_id);
  const std::string path = fs::Join(dir, id + ".yml");
  // Without a file nothing is created, not even the directory.
  if (!fs::Exists(path)) return {};
  // The file is overwritten rather than deleted, which also resets its mode to 0644.
  return fs::WriteFileAtomic(path, kRemovedText, 0644, fs::Join(dir, "." + id + ".yml.tmp"));
}

Result<CertPaths> Edge::WriteCertificate(std::string_view installation_id, std::string_view role,
                                         std::string_view cert_pem, std::string_view key_pem) const {
  const std::string dir = CertsDir();
  TAVRIN_TRY(ensureDir(dir, 0700));
  // Both parts are sanitized, so neither can add a "/" or leave the directory: "01H-X" and
  // "api.admin" give "01H-X-api-admin".
  const std::string name = detail::sanitize(installation_id) + "-" + detail::sanitize(role);
  // Whole files through fresh temporary names: the proxy never reads half a
  // key, and a link planted at either name is replaced, not written through.
  // The temporary names start with "." like the route files'.
  for (const auto& [ext, pem] : {std::pair{".crt", cert_pem}, std::pair{".key", key_pem}}) {
    const std::string file = name + ext;
    TAVRIN_TRY(fs::WriteFileAtomic(fs::Join(dir, file), pem, 0600, fs::Join(dir, "." + file + ".tmp")));
  }
  // Paths under the read-only /certs mount; they pass isContainerPath, so a route may use them.
  return CertPaths{"/certs/" + name + ".crt", "/certs/" + name + ".key"};
}

Status Edge::RemoveCertificates(std::string_view installation_id) const {
  const std::string dir = CertsDir();
  // The trailing dash keeps "01H-X" from matching "01H-XY-gateway.crt".
  const std::string prefix = detail::sanitize(installation_id) + "-";
  auto names = fs::ReadDir(dir);
  if (!names) {
    // A missing certificate directory means nothing to delete.
    if (Is(names.error(), ErrNotExist)) return {};
    return Fail(names.error());
  }
  for (const std::string& n : *names) {
    if (!n.starts_with(prefix)) continue;
    // A file that vanished meanwhile is ignored; any other failure returns at once and leaves the
    // rest in place.
    if (auto st = fs::Remove(fs::Join(dir, n)); !st && !Is(st.error(), ErrNotExist)) return st;
  }
  return {};
}

Status Edge::ConnectNetwork(const Context& ctx, std::string_view project) const {
  // isToken refuses a leading "-" and the empty name, so "--help" never reaches docker as a flag.
  if (!isToken(project)) return Fail(fmt::format("invalid compose project {}", Quote(project)));
  auto r = docker(ctx, {"network", "connect", std::string(project) + "_default", opts_.Name});
  // Recognized by the daemon's error text; any other failure is passed on as it is.
  if (!r && r.error().Text().find("already exists in network") == std::string::npos) return Fail(r.error());
  return {};
}

Status Edge::DisconnectNetwork(const Context& ctx, std::string_view project) const {
  if (!isToken(project)) return Fail(fmt::format("invalid compose project {}", Quote(project)));
  auto r = docker(ctx, {"network", "disconnect", std::string(project) + "_default", opts_.Name});
  if (!r) {
    const std::string& t = r.error().Text();
    // "is not connected" and a missing network both leave the edge detached, so both count as
    // done.
    if (t.find("is not connected") == std::string::npos && t.find("not found") == std::string::npos)
      return Fail(r.error());
  }
  return {};
}

}  // namespace tavrin::edge
