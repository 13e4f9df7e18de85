// The client of the cluster's API server, reached from inside the cluster with
// the pod's service-account token and CA.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/httpc/httpc.h"

namespace tavrin::k8sapi {

inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

class Client {
 public:
  Client(std::string base_url, std::string token, std::string ns, std::string ca_pem);
  const std::string& BaseURL() const { return base_url_; }
  const std::string& Namespace() const { return namespace_; }

 private:
  std::string base_url_;
  std::string token_;
  std::string namespace_;
  std::unique_ptr<httpc::Client> http_;
};

// Where InCluster looks: the environment and the service-account directory.
struct InClusterSource {
  std::function<std::string(const std::string&)> env;  // unset: the process environment
  std::string sa_dir = kServiceAccountDir;
};

// The client of the cluster the agent runs in. Fails with "not running in a
// cluster: KUBERNETES_SERVICE_HOST/PORT unset" outside one.
Result<std::unique_ptr<Client>> InCluster(const InClusterSource& src = {});

}  // namespace tavrin::k8sapi
