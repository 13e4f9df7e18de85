/*
 * Builds the cluster API client from what a pod finds in its environment and service-account
 * directory. InCluster reads the host and port variables, the token, the CA and the namespace, and
 * checks that the CA holds a certificate. It then hands them to the Client constructor, which sets
 * up the one HTTP client that every request of the object goes through.
 */
#include "internal/k8sapi/k8sapi.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::k8sapi {

namespace {

// Whether the PEM text holds at least one certificate that parses.
bool hasCertificate(const std::string& pem) {
  // The BIO reads straight from the string's bytes, so `pem` must stay alive while it is used. The
  // certificate is parsed only to learn that one parses, and it is freed at once.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

}  // namespace

Client::Client(std::string base_url, std::string token, std::string ns, std::string ca_pem)
    : base_url_(std::move(base_url)), token_(std::move(token)), namespace_(std::move(ns)) {
  // Every request of this client shares these options: a 60-second limit on the whole exchange,
  // and TLS 1.2 as the floor.
  httpc::Options opts;
  opts.timeout = std::chrono::seconds(60);
  opts.ca_pem = std::move(ca_pem);
  opts.tls12_min = true;
  http_ = std::make_unique<httpc::Client>(opts);
}

Result<std::unique_ptr<Client>> InCluster(const InClusterSource& src) {
  // A lookup given by the caller replaces the process environment, which lets tests feed their own
  // variables. Either way an unset variable reads as the empty string.
  auto env = src.env ? src.env : [](const std::string& n) {
    const char* v = std::getenv(n.c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  const std::string host = env("KUBERNETES_SERVICE_HOST");
  const std::string port = env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) return Fail("not running in a cluster: KUBERNETES_SERVICE_HOST/PORT unset");
  auto token = fs::ReadFile(fs::Join(src.sa_dir, "token"));
  if (!token) return FailWrap(token.error(), "read service account token");
  auto ca = fs::ReadFile(fs::Join(src.sa_dir, "ca.crt"));
  if (!ca) return FailWrap(ca.error(), "read service account CA");
  // A file that reads but holds no certificate that parses fails here, with its own message.
  if (!hasCertificate(*ca)) {
    return Fail("service account CA is not a usable certificate");
  }
  // Unlike the token and the CA, a namespace file that cannot be read is no failure; the client
  // then gets an empty namespace.
  auto ns = fs::ReadFile(fs::Join(src.sa_dir, "namespace"));
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::make_unique<Client>("https://" + h + ":" + port, TrimSpaceCopy(*token),
                                  ns ? TrimSpaceCopy(*ns) : std::string(), *ca);
}

}  // namespace tavrin::k8sapi
