/*
 * A client for the Kubernetes API server that sends HTTPS requests carrying a bearer token. Each
 * public method fills a call with its method, URL, optional body and read cap. send adds the
 * headers and passes the request to the httpc client, and the method then turns the status into a
 * result. Apply does a forced server-side apply under one field manager, MergePatch sends a merge
 * patch, and Get, Delete, List and the log methods read. InCluster builds a Client from the
 * service host and port variables and the service account directory, and its state does not change
 * after construction.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/k8sapi/k8sapi.h"

namespace tavrin::k8sapi {

// Get and MergePatch wrap this on a 404 so callers can tell a missing object apart; Delete treats
// a 404 as success instead.
const Error ErrNotFound("not found");

namespace {

// Whether the PEM text holds at least one certificate that parses.
bool hasCertificate(const std::string& pem) {
  // The BIO reads pem in place and is freed before pem goes out of scope.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  // Only the first certificate block is read; any that follow are not checked.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

// "404 Not Found: <body>", the body cut to its first bytes: the API server's
// Status documents say why, and they can be long.
std::string statusMessage(const httpc::Response& resp) {
  return fmt::format("{}: {}", httpc::StatusText(resp.status), CutHead(resp.body, kQuotedBodyBytes));
}

// Any 2xx counts as success, such as 201 from an apply that creates the object.
bool success(int status) { return status >= 200 && status <= 299; }

// Compact JSON with the members of every object in ascending key order
// (nlohmann's objects are ordered maps). Text that is not UTF-8 cannot be
// written.
Result<std::string> encode(const nlohmann::json& object, std::string_view name) {
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return FailWrap(Error(jsonrec::ErrorText(e)), fmt::format("encode {}", name));
  }
}

}  // namespace

// The Secrets collection of one namespace; for example, ns1 gives /api/v1/namespaces/ns1/secrets.
std::string EnvSecretPath(std::string_view ns) { return fmt::format("/api/v1/namespaces/{}/secrets", ns); }

// One request. An empty contentType sends no Content-Type header, and cap is the largest body that
// Do will read.
struct Client::call {
  std::string method{};
  std::string url{};
  std::string contentType{};  // empty: no body
  std::string body{};
  bool acceptJSON = true;
  size_t cap = kObjectReadCap;
};

// The httpc options set here apply to every request this client sends.
Client::Client(std::string baseURL, std::string token, std::string ns, std::string caPem)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), namespace_(std::move(ns)) {
  httpc::Options opts;
  opts.timeout = kRequestTimeout;
  opts.ca_pem = std::move(caPem);
  opts.tls12_min = true;
  opts.no_proxy = true;
  http_ = std::make_unique<httpc::Client>(opts);
}

Client::~Client() = default;

std::string Client::objectURL(std::string_view collection, std::string_view name) const {
  return baseURL_ + fs::Join(collection, name);
}

Result<httpc::Response> Client::send(const Context& ctx, const call& c) const {
  httpc::Request req;
  req.method = c.method;
  req.url = c.url;
  // Every request carries the token.
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  // JSON is requested on every call except the log calls, which read plain text.
  if (c.acceptJSON) req.headers.emplace_back("Accept", "application/json");
  if (!c.contentType.empty()) req.headers.emplace_back("Content-Type", c.contentType);
  req.body = c.body;
  return http_->Do(ctx, req, c.cap);
}

Result<httpc::Response> Client::apply(const Context& ctx, std::string_view collection, std::string_view name,
                                      const nlohmann::json& object) const {
  // An encoding failure returns before any request is sent.
  TAVRIN_ASSIGN(std::string body, encode(object, name));
  // The apply content type takes YAML; JSON is YAML too, and unlike YAML 1.1
  // it never turns a bare y or n into a boolean.
  call c{.method = "PATCH",
         .url = objectURL(collection, name) + "?fieldManager=" + QueryEscape(kFieldManager) + "&force=true",
         .contentType = "application/apply-patch+yaml",
         .body = std::move(body)};
  auto resp = send(ctx, c);
  if (!resp) return FailWrap(resp.error(), fmt::format("apply {}", name));
  // Every non-2xx status is a plain failure here, 404 included, because an apply creates an object
  // that is missing.
  if (!success(resp->status)) return Fail(fmt::format("apply {}: {}", name, statusMessage(*resp)));
  // The whole response is kept so that ApplyRead can parse the returned object.
  return resp;
}

Status Client::Apply(const Context& ctx, std::string_view collection, std::string_view name,
                     const nlohmann::json& object) const {
  TAVRIN_TRY(apply(ctx, collection, name, object));
  return {};
}

Result<nlohmann::json> Client::ApplyRead(const Context& ctx, std::string_view collection, std::string_view name,
                                         const nlohmann::json& object) const {
  TAVRIN_ASSIGN(const httpc::Response resp, apply(ctx, collection, name, object));
  auto doc = jsonrec::TryParse(resp.body);
  // Both a parse failure and a non-object reply give this one message; the parse error text is
  // dropped.
  if (!doc || !doc->is_object()) return Fail(fmt::format("apply {}: the answer is no object", name));
  return std::move(*doc);
}

Status Client::MergePatch(const Context& ctx, std::string_view collection, std::string_view name,
                          const nlohmann::json& patch) const {
  TAVRIN_ASSIGN(std::string body, encode(patch, name));
  // Unlike apply, there is no force, and this only changes an object that already exists.
  call c{.method = "PATCH",
         .url = objectURL(collection, name) + "?fieldManager=" + QueryEscape(kFieldManager),
         .contentType = "application/merge-patch+json",
         .body = std::move(body)};
  auto resp = send(ctx, c);
  if (!resp) return FailWrap(resp.error(), fmt::format("patch {}", name));
  if (resp->status == 404) return FailWrap(ErrNotFound, fmt::format("patch {}", name));
  if (!success(resp->status)) return Fail(fmt::format("patch {}: {}", name, statusMessage(*resp)));
  return {};
}

Result<std::string> Client::Get(const Context& ctx, std::string_view collection, std::string_view name) const {
  auto resp = send(ctx, call{.method = "GET", .url = objectURL(collection, name)});
  if (!resp) return FailWrap(resp.error(), fmt::format("get {}", name));
  if (resp->status == 404) return FailWrap(ErrNotFound, fmt::format("get {}", name));
  if (!success(resp->status)) return Fail(fmt::format("get {}: {}", name, statusMessage(*resp)));
  // The raw body is returned, and parsing is left to the caller.
  return std::move(resp->body);
}

Status Client::Delete(const Context& ctx, std::string_view collection, std::string_view name) const {
  auto resp = send(ctx, call{.method = "DELETE", .url = objectURL(collection, name)});
  if (!resp) return FailWrap(resp.error(), fmt::format("delete {}", name));
  // A 404 counts as done, so deleting an object that is already gone succeeds.
  if (resp->status == 404 || success(resp->status)) return {};
  return Fail(fmt::format("delete {}: {}", name, statusMessage(*resp)));
}

Result<std::string> Client::List(const Context& ctx, std::string_view collection, std::string_view labelSelector,
                                 std::string_view fieldSelector) const {
  // The parameters in ascending order of their names.
  std::vector<std::string> query;
  if (!fieldSelector.empty()) query.push_back("fieldSelector=" + QueryEscape(fieldSelector));
  if (!labelSelector.empty()) query.push_back("labelSelector=" + QueryEscape(labelSelector));
  std::string url = baseURL_ + std::string(collection);
  // The query is left off when both selectors are empty. A label selector alone gives
  // "?labelSelector=" followed by the escaped value.
  if (!query.empty()) url += "?" + Join(query, "&");
  // Lists read up to kListReadCap instead of the default per-object cap.
  auto resp = send(ctx, call{.method = "GET", .url = std::move(url), .cap = kListReadCap});
  if (!resp) return FailWrap(resp.error(), fmt::format("list {}", collection));
  if (!success(resp->status)) return Fail(fmt::format("list {}: {}", collection, statusMessage(*resp)));
  return std::move(resp->body);
}

Result<std::string> Client::LogsWith(const Context& ctx, std::string_view ns, std::string_view pod,
                                     std::string_view container, int64_t tailLines, int64_t limitBytes) const {
  // The parameters in ascending order of their names.
  std::string query = "container=" + QueryEscape(container);
  // A limit or tail of 0 or less is left out. For example, tailLines 100 with limitBytes 0 gives
  // "container=app&tailLines=100" for container app.
  if (limitBytes > 0) query += fmt::format("&limitBytes={}", limitBytes);
  if (tailLines > 0) query += fmt::format("&tailLines={}", tailLines);
  const std::string path = fs::Join({"/api/v1/namespaces", ns, "pods", pod, "log"});
  // When a byte limit is set, the read cap is that same limit; otherwise it is kLogReadCap.
  call c{.method = "GET",
         .url = baseURL_ + path + "?" + query,
         .acceptJSON = false,
         .cap = limitBytes > 0 ? static_cast<size_t>(limitBytes) : kLogReadCap};
  auto resp = send(ctx, c);
  if (!resp) return FailWrap(resp.error(), fmt::format("logs {}/{}", pod, container));
  if (!success(resp->status)) return Fail(fmt::format("logs {}/{}: {}", pod, container, statusMessage(*resp)));
  return std::move(resp->body);
}

Result<std::string> Client::Logs(const Context& ctx, std::string_view ns, std::string_view pod,
                                 std::string_view container) const {
  // 0 and 0 mean neither parameter is sent.
  return LogsWith(ctx, ns, pod, container, 0, 0);
}

Result<std::unique_ptr<Client>> InCluster(const InClusterSource& src) {
  // An env function can be injected; the default reads the process environment, and an unset
  // variable becomes empty text.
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
  // The CA must hold a certificate that parses before any client is built.
  if (!hasCertificate(*ca)) return Fail("service account CA is not a usable certificate");
  // A pod may lack the namespace file; the namespace is then unknown.
  auto ns = fs::ReadFile(fs::Join(src.sa_dir, "namespace"));
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // Whitespace is trimmed from both ends of the token and the namespace, including a trailing
  // newline in the file.
  return std::make_unique<Client>("https://" + h + ":" + port, TrimSpaceCopy(*token),
                                  ns ? TrimSpaceCopy(*ns) : std::string(), *ca);
}

}  // namespace tavrin::k8sapi
