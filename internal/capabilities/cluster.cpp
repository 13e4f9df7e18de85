// The cluster facts, read from the API server with the pod's service account.

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/capabilities/detail.h"
#include "internal/httpc/httpc.h"

namespace tavrin::capabilities::detail {

namespace {

using nlohmann::json;

// Lists in a large cluster (every service of every namespace) easily pass
// the client's default limit; a cut body would not decode.
constexpr size_t kMaxBody = 64u << 20;

// The certificates of a PEM text, written out again; empty when it holds
// none. Anything that is not a certificate is dropped.
std::string certificatesOf(const std::string& pem) {
  // BIO_new_mem_buf reads the PEM text in place, so `pem` must outlive `in`. Both BIOs are freed
  // on every path that leaves after they are made.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return "";
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) {
    BIO_free(in);
    return "";
  }
  int count = 0;
  // A null from the reader ends the loop. That happens at the end of the text or at a certificate
  // block that does not decode, and the certificates written before that point are kept.
  for (;;) {
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    // Only certificates that are written out again are counted, so a count of 0 gives an empty
    // result whatever the output buffer holds.
    if (PEM_write_bio_X509(out, cert) == 1) ++count;
    X509_free(cert);
  }
  std::string result;
  if (count > 0) {
    char* data = nullptr;
    // The pointer is into the output BIO's own buffer, so the bytes are copied into `result`
    // before that BIO is freed below.
    const long n = BIO_get_mem_data(out, &data);
    if (n > 0 && data != nullptr) result.assign(data, static_cast<size_t>(n));
  }
  BIO_free(out);
  BIO_free(in);
  return result;
}

// Percent-encodes one path segment, so a configured name cannot reach
// another resource.
std::string escapeSegment(std::string_view s) {
  // "." and ".." would be folded away by URL normalisation.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return PercentEncode(s);
}

// A body whose shape does not fit the record counts as not answered, like a
// body that is not JSON at all.
struct BadShape {};

// A null `obj` stands for a missing parent, so lookups chain through absent levels without checks.
// A present value that is not an object throws, and a key holding JSON null reads as absent.
const json* member(const json& obj, const char* key) {
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) throw BadShape{};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null value reads as "", while any non-string value, such as a number, throws
// BadShape.
std::string str(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (v == nullptr) return "";
  if (!v->is_string()) throw BadShape{};
  return v->get<std::string>();
}

// When the member is absent, this returns a function-local static null. That result can be passed
// straight back into member, str or objectAt and reads as empty all the way down; for example, a
// Service with no status gets an empty cpu, memory and arch.
const json& objectAt(const json& obj, const char* key) {
  static const json kNull;
  const json* v = member(obj, key);
  if (v == nullptr) return kNull;
  if (!v->is_object()) throw BadShape{};
  return *v;
}

// A null entry keeps its key with an empty value, and a number or nested object in the map throws.
std::map<std::string, std::string> strMap(const json& obj, const char* key) {
  std::map<std::string, std::string> m;
  const json& v = objectAt(obj, key);
  if (v.is_null()) return m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) {
      m[it.key()] = "";
    } else if (it->is_string()) {
      m[it.key()] = it->get<std::string>();
    } else {
      throw BadShape{};
    }
  }
  return m;
}

// One cluster object with the few fields read here.
struct Object {
  std::string name;
  std::string ns;
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> labels;
  std::string cpu;                                              // status.allocatable.cpu
  std::string memory;                                           // status.allocatable.memory
  std::string arch;                                             // status.nodeInfo.architecture
  std::string type;                                             // spec.type
  std::vector<std::pair<std::string, std::string>> lb_ingress;  // (ip, hostname)
};

// Every field is read whatever the object's kind, so a Node ends with an empty `type` and a
// Service with an empty `cpu`. Only a value of the wrong JSON type throws.
Object decodeObject(const json& j) {
  Object o;
  const json& meta = objectAt(j, "metadata");
  o.name = str(meta, "name");
  o.ns = str(meta, "namespace");
  o.annotations = strMap(meta, "annotations");
  o.labels = strMap(meta, "labels");
  const json& status = objectAt(j, "status");
  const json& alloc = objectAt(status, "allocatable");
  o.cpu = str(alloc, "cpu");
  o.memory = str(alloc, "memory");
  o.arch = str(objectAt(status, "nodeInfo"), "architecture");
  o.type = str(objectAt(j, "spec"), "type");
  // A missing or null ingress leaves lb_ingress empty. Each entry's ip and hostname are kept
  // together in list order, either one possibly empty.
  if (const json* ing = member(objectAt(status, "loadBalancer"), "ingress")) {
    if (!ing->is_array()) throw BadShape{};
    for (const json& e : *ing) o.lb_ingress.emplace_back(str(e, "ip"), str(e, "hostname"));
  }
  return o;
}

// A body without "items" yields an empty list rather than a failure. One malformed item throws for
// the whole list.
std::vector<Object> decodeList(const json& j) {
  std::vector<Object> items;
  const json* list = member(j, "items");
  if (list == nullptr) return items;
  if (!list->is_array()) throw BadShape{};
  for (const json& item : *list) items.push_back(decodeObject(item));
  return items;
}

std::string lbAddress(const Object& svc) {
  for (const auto& [ip, hostname] : svc.lb_ingress) {
    if (!ip.empty()) return ip;
    if (!hostname.empty()) return hostname;
  }
  return "";
}

// The names are sorted by byte order, and duplicates are kept.
std::vector<std::string> sortedNames(const std::vector<Object>& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const Object& o : items) names.push_back(o.name);
  std::sort(names.begin(), names.end());
  return names;
}

class APIReader {
 public:
  APIReader(const httpc::Options& opts, std::string base, std::string token)
      : client_(opts), base_(std::move(base)), token_(std::move(token)) {}

  // The answer's body when the status is 200.
  std::optional<std::string> get(const std::string& path) const {
    httpc::Request req;
    req.url = base_ + path;
    // With an empty token, no Authorization header is sent.
    if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
    // The probe runs to its own limits, whatever the caller is doing.
    auto resp = client_.Do(Context::Background(), req, kMaxBody);
    // A transport failure and every status other than 200 become nullopt alike, so a denied
    // request and a missing API group look the same to callers.
    if (!resp || resp->status != 200) return std::nullopt;
    return std::move(resp->body);
  }

  std::optional<json> getJSON(const std::string& path) const {
    auto body = get(path);
    if (!body) return std::nullopt;
    // A body that does not parse counts as no answer.
    auto j = jsonrec::TryParse<json>(*body);
    if (!j) return std::nullopt;
    return std::move(*j);
  }

  std::optional<std::vector<Object>> list(const std::string& path) const {
    auto j = getJSON(path);
    if (!j) return std::nullopt;
    // BadShape is caught here, so callers get one nullopt for transport, status, parse and shape
    // failures.
    try {
      return decodeList(*j);
    } catch (const BadShape&) {
      return std::nullopt;
    }
  }

  std::optional<Object> object(const std::string& path) const {
    auto j = getJSON(path);
    if (!j) return std::nullopt;
    try {
      return decodeObject(*j);
    } catch (const BadShape&) {
      return std::nullopt;
    }
  }

 private:
  httpc::Client client_;
  std::string base_;
  std::string token_;
};

std::string ingressAddress(const APIReader& api, const std::string& ingress_service) {
  // The "namespace/name" form splits at the first slash and reads only that one Service, which
  // must be of type LoadBalancer.
  if (const size_t slash = ingress_service.find('/'); slash != std::string::npos) {
    const std::string ns = ingress_service.substr(0, slash);
    const std::string name = ingress_service.substr(slash + 1);
    auto svc = api.object("/api/v1/namespaces/" + escapeSegment(ns) + "/services/" + escapeSegment(name));
    if (!svc || svc->type != "LoadBalancer") return "";
    return lbAddress(*svc);
  }
  // Without a slash, including an empty setting, every Service in every namespace is listed.
  auto services = api.list("/api/v1/services");
  if (!services) return "";
  // Sorting by "namespace/name" makes the pick independent of the API's order. The first
  // LoadBalancer that has an address and ingress-controller labels wins.
  std::stable_sort(services->begin(), services->end(),
                   [](const Object& a, const Object& b) { return a.ns + "/" + a.name < b.ns + "/" + b.name; });
  for (const Object& svc : *services) {
    if (svc.type != "LoadBalancer") continue;
    const std::string addr = lbAddress(svc);
    if (!addr.empty() && isIngressController(svc.labels)) return addr;
  }
  return "";
}

// Only /version has to answer, and a failure there fails the whole probe. Each later list that
// cannot be read just leaves its field at the default.
std::optional<K8sInfo> probeK8s(const APIReader& api, const std::string& ingress_service) {
  K8sInfo info;
  auto version = api.getJSON("/version");
  if (!version) return std::nullopt;
  try {
    // A missing gitVersion gives an empty version and the probe still succeeds, but a non-string
    // value fails it.
    info.ServerVersion = str(*version, "gitVersion");
  } catch (const BadShape&) {
    return std::nullopt;
  }

  if (auto classes = api.list("/apis/storage.k8s.io/v1/storageclasses")) {
    info.StorageClasses = sortedNames(*classes);
    for (const Object& c : *classes) {
      auto it = c.annotations.find("storageclass.kubernetes.io/is-default-class");
      // The annotation value must be exactly "true". If several classes carry it, the last one in
      // API order wins.
      if (it != c.annotations.end() && it->second == "true") info.DefaultStorageClass = c.name;
    }
  }
  if (auto snaps = api.list("/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses")) {
    // This is set only when the list reads; an unreadable list leaves the default.
    info.VolumeSnapshots = !snaps->empty();
  }
  if (auto ingress = api.list("/apis/networking.k8s.io/v1/ingressclasses")) {
    info.IngressClasses = sortedNames(*ingress);
  }
  if (auto gateways = api.list("/apis/gateway.networking.k8s.io/v1/gatewayclasses")) {
    info.GatewayClasses = sortedNames(*gateways);
  }
  // Any 200 from the group-version path counts as installed, and the body is not inspected.
  info.CertManager = api.get("/apis/cert-manager.io/v1").has_value();
  info.IngressAddress = ingressAddress(api, ingress_service);

  // Allocatable CPU and memory are summed over the nodes. Each node's architecture comes from
  // nodeInfo, falling back to the kubernetes.io/arch label. The set removes duplicates and sorts,
  // so two amd64 nodes and one arm64 node give Nodes 3 and ["amd64", "arm64"].
  if (auto nodes = api.list("/api/v1/nodes")) {
    info.Nodes = static_cast<int64_t>(nodes->size());
    std::set<std::string> archs;
    for (const Object& n : *nodes) {
      info.AllocatableCPUMillis += parseCPUMillis(n.cpu);
      info.AllocatableMemoryBytes += parseMemoryBytes(n.memory);
      std::string arch = n.arch;
      if (arch.empty()) {
        auto it = n.labels.find("kubernetes.io/arch");
        if (it != n.labels.end()) arch = it->second;
      }
      if (!arch.empty()) archs.insert(arch);
    }
    info.NodeArchitectures.assign(archs.begin(), archs.end());
  }
  return info;
}

}  // namespace

// Both service environment variables and the token file are required, while the CA file is
// optional.
std::optional<K8sInfo> probeInCluster(const std::string& ingress_service, const Options& opts) {
  const std::string host = lookupEnv(opts, "KUBERNETES_SERVICE_HOST");
  const std::string port = lookupEnv(opts, "KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) return std::nullopt;
  auto token = fs::ReadFile(fs::Join(opts.service_account_dir, "token"));
  if (!token) return std::nullopt;

  httpc::Options copts;
  copts.timeout = opts.api_timeout;
  if (auto ca = fs::ReadFile(fs::Join(opts.service_account_dir, "ca.crt"))) {
    copts.ca_pem = certificatesOf(*ca);
    // TLS 1.2 as a minimum is set only when the CA file yields at least one certificate. An
    // unreadable CA file, or one without certificates, leaves the client's own defaults.
    copts.tls12_min = !copts.ca_pem.empty();
  }
  // An IPv6 host is bracketed, so "fd00::1" with port 443 becomes "[fd00::1]:443".
  const std::string hostport = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  // The token is trimmed so that surrounding whitespace, such as a trailing newline in the file,
  // does not reach the header.
  APIReader api(copts, "https://" + hostport, TrimSpaceCopy(*token));
  return probeK8s(api, ingress_service);
}

}  // namespace tavrin::capabilities::detail
