// The client of the cluster's API server, reached from inside the cluster with
// the pod's service-account token and CA.
//
// The client knows no resource kinds: callers pass collection paths, object
// names and bodies (JSON trees, see builders.h), and decode what they read
// with the decoders of records.h or shapes of their own.
//
// Files of this package:
//   k8sapi.h / client.cpp     the client, InCluster, ErrNotFound (this file)
//   records.h / records.cpp   the pod and node records read back, decoders
//   builders.h / builders.cpp the bodies of every object the engine writes
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpc/httpc.h"

namespace tavrin::k8sapi {

// Where a pod finds its service account's token, CA and namespace.
inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// The field manager of every write: server-side apply takes ownership of the
// fields under this name.
inline constexpr std::string_view kFieldManager = "tavrin-agent";

// Limits of one request: the whole exchange, and what is read of an answer
// (a longer body is cut there, not refused).
inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr size_t kObjectReadCap = size_t{1} << 20;
inline constexpr size_t kListReadCap = size_t{32} << 20;
inline constexpr size_t kLogReadCap = size_t{1} << 20;
// How much of an error answer's body its message quotes.
inline constexpr size_t kQuotedBodyBytes = 400;

// "not found": the object is not there. Get and MergePatch wrap it.
extern const Error ErrNotFound;

// "/api/v1/namespaces/<ns>/secrets": the collection of a namespace's Secrets.
std::string EnvSecretPath(std::string_view ns);

// One client per agent process, shared by every task; it holds no mutable
// state, so concurrent requests are independent. No retries and no cache:
// callers that wait poll on their own.
class Client {
 public:
  // `baseURL` is "https://host:port" without a trailing "/"; only `caPem`'s
  // certificates are trusted, TLS 1.2 at least, never through a proxy.
  Client(std::string baseURL, std::string token, std::string ns, std::string caPem);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseURL_; }
  // The namespace the agent runs in; empty when it could not be read.
  const std::string& Namespace() const { return namespace_; }

  // Server-side apply of `object` under the field manager, with force.
  [[nodiscard]] Status Apply(const Context& ctx, std::string_view collection, std::string_view name,
                             const nlohmann::json& object) const;
  // Apply, and the object as the server holds it afterwards.
  [[nodiscard]] Result<nlohmann::json> ApplyRead(const Context& ctx, std::string_view collection, std::string_view name,
                                                 const nlohmann::json& object) const;
  // JSON merge patch under the field manager, without force. A missing
  // object is ErrNotFound.
  [[nodiscard]] Status MergePatch(const Context& ctx, std::string_view collection, std::string_view name,
                                  const nlohmann::json& patch) const;
  // The object's JSON; with an empty name the whole collection. A missing
  // object is ErrNotFound.
  [[nodiscard]] Result<std::string> Get(const Context& ctx, std::string_view collection, std::string_view name) const;
  // Deletes with the server's default grace period and propagation; a
  // missing object counts as deleted.
  [[nodiscard]] Status Delete(const Context& ctx, std::string_view collection, std::string_view name) const;
  // The list document of the collection, filtered by a label selector and a
  // field selector when they are given.
  [[nodiscard]] Result<std::string> List(const Context& ctx, std::string_view collection,
                                         std::string_view labelSelector, std::string_view fieldSelector = {}) const;
  // A container's log: the last `tailLines` lines when above 0, read up to
  // `limitBytes` when above 0 (else kLogReadCap).
  [[nodiscard]] Result<std::string> LogsWith(const Context& ctx, std::string_view ns, std::string_view pod,
                                             std::string_view container, int64_t tailLines, int64_t limitBytes) const;
  // The whole log, read up to kLogReadCap.
  [[nodiscard]] Result<std::string> Logs(const Context& ctx, std::string_view ns, std::string_view pod,
                                         std::string_view container) const;

 private:
  struct call;
  Result<httpc::Response> send(const Context& ctx, const call& c) const;
  Result<httpc::Response> apply(const Context& ctx, std::string_view collection, std::string_view name,
                                const nlohmann::json& object) const;
  std::string objectURL(std::string_view collection, std::string_view name) const;

  std::string baseURL_;
  std::string token_;
  std::string namespace_;
  std::unique_ptr<httpc::Client> http_;
};

// Where InCluster looks: the environment and the service-account directory.
struct InClusterSource {
  std::function<std::string(const std::string&)> env;  // unset: the process environment
  std::string sa_dir = kServiceAccountDir;
};

// The client of the cluster the agent runs in, from KUBERNETES_SERVICE_HOST
// and KUBERNETES_SERVICE_PORT and the service-account directory's token,
// ca.crt and namespace (the namespace may be missing). Fails with "not
// running in a cluster: KUBERNETES_SERVICE_HOST/PORT unset" outside one.
Result<std::unique_ptr<Client>> InCluster(const InClusterSource& src = {});

}  // namespace tavrin::k8sapi
