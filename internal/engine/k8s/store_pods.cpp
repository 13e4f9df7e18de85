/*
 * Finds the pods behind the Service that a store host names and reads two facts from them.
 * servicePods turns the host into a Service name, reads that Service's selector and lists the pods
 * matching it. UsesReadWriteOncePod then reads each pod's claims and their access modes. NodeArch
 * picks one scheduled pod and looks up its node's architecture. decodeAt reads the nested JSON
 * members both steps need.
 */
#include "internal/engine/k8s/store_pods.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"
#include "internal/k8sapi/k8sapi.h"

namespace tavrin::k8s {

namespace {

// The members at `keys` of a JSON object text, as type T; absent or null
// leave T empty.
template <class T>
Result<T> decodeAt(std::string_view text, std::initializer_list<const char*> keys, std::string_view what) {
  auto doc = jsonrec::TryParse(text);
  if (!doc) return FailWrap(doc.error(), fmt::format("decode {}", what));
  T out{};
  try {
    const nlohmann::json* at = &*doc;
    for (const char* k : keys) {
      // Each step along the keys must be an object: for {"spec", "selector"}, a "spec" that is a
      // string fails as a decode error instead of reading as empty.
      if (!at->is_object()) throw jsonrec::DecodeError(fmt::format("expected object, got {}", at->type_name()));
      auto it = at->find(k);
      if (it == at->end() || it->is_null()) return out;
      at = &*it;
    }
    jsonrec::Read(*at, out, jsonrec::Style{});
  } catch (const std::exception& e) {
    return FailWrap(Error(jsonrec::ErrorText(e)), fmt::format("decode {}", what));
  }
  return out;
}

}  // namespace

std::string servicesPath(std::string_view ns) { return fmt::format("/api/v1/namespaces/{}/services", ns); }

// With no "." the npos length takes the whole host; a leading "." gives "", which validServiceName
// rejects.
std::string serviceOf(std::string_view host) { return std::string(host.substr(0, host.find('.'))); }

bool validServiceName(std::string_view name) {
  // The front check also rules out a leading digit or "-"; the loop covers every character, the
  // ends included.
  if (name.empty() || name.size() > 63 || name.front() < 'a' || name.front() > 'z' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<std::vector<k8sapi::Pod>> detail::DrPodWork::servicePods(const Context& ctx, std::string_view ns,
                                                                std::string_view host) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("store pods"));
  const std::string service = serviceOf(host);
  // The host comes with the operation: only a Service name may reach the
  // request's path (a "/" would address a subresource, such as the
  // Service's proxy).
  if (!validServiceName(service)) return Fail(fmt::format("store host {} names no Service", Quote(host)));
  TAVRIN_ASSIGN(const std::string body, api->Get(ctx, servicesPath(ns), service));
  using Selector = std::map<std::string, std::string>;
  TAVRIN_ASSIGN(const Selector selector,
                decodeAt<Selector>(body, {"spec", "selector"}, fmt::format("service {}", service)));
  // A Service without a selector points at no pods of its own.
  if (selector.empty()) return std::vector<k8sapi::Pod>{};
  std::vector<std::string> terms;
  // std::map iterates in key order, so {app: db, tier: x} always becomes "app=db,tier=x".
  for (const auto& [k, v] : selector) terms.push_back(k + "=" + v);
  return drPods(ctx, podsPath(ns), Join(terms, ","));
}

Result<bool> detail::DrPodWork::UsesReadWriteOncePod(const Context& ctx, const revision::Revision& rev,
                                                     const std::string& host) {
  TAVRIN_ASSIGN(const std::string ns, namespaceFor(ctx, rev));
  auto pods = servicePods(ctx, ns, host);
  // A host that names no Service of the namespace shows no pods to judge the
  // volume by, as a Service without a selector shows none.
  if (!pods && Is(pods.error(), k8sapi::ErrNotFound)) return false;
  if (!pods) return Fail(pods.error());
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("store pods"));
  for (const k8sapi::Pod& p : *pods) {
    for (const std::string& claim : p.Claims()) {
      // A claim that cannot be read fails the whole answer rather than being skipped.
      TAVRIN_ASSIGN(const std::string body, api->Get(ctx, claimsPath(ns), claim));
      using Modes = std::vector<std::string>;
      TAVRIN_ASSIGN(const Modes modes, decodeAt<Modes>(body, {"spec", "accessModes"}, fmt::format("claim {}", claim)));
      // The first ReadWriteOncePod claim decides; later pods and claims are not read.
      if (std::find(modes.begin(), modes.end(), "ReadWriteOncePod") != modes.end()) return true;
    }
  }
  return false;
}

Result<std::string> detail::DrPodWork::NodeArch(const Context& ctx, const revision::Revision& rev,
                                                const std::string& host) {
  TAVRIN_ASSIGN(const std::string ns, namespaceFor(ctx, rev));
  // Unlike UsesReadWriteOncePod, a host whose Service is missing stays an error here.
  TAVRIN_ASSIGN(const std::vector<k8sapi::Pod> pods, servicePods(ctx, ns, host));
  const k8sapi::Pod* picked = nullptr;
  const k8sapi::Pod* first = nullptr;
  for (const k8sapi::Pod& p : pods) {
    // Pods not yet placed on a node, or already being deleted, cannot say which node runs the
    // store.
    if (p.Spec.NodeName.empty() || p.Metadata.DeletionTimestamp) continue;
    if (first == nullptr) first = &p;
    if (p.Status.Phase == "Running") picked = &p;
  }
  // picked holds the last Running pod: with a (Pending, n1) and b (Running, n2), n2 is looked up;
  // with no Running pod, the first scheduled one is used.
  if (picked == nullptr) picked = first;
  // No scheduled pod yields an empty architecture, not an error.
  if (picked == nullptr) return std::string();
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("store pods"));
  TAVRIN_ASSIGN(const std::string body, api->List(ctx, "/api/v1/nodes", ""));
  TAVRIN_ASSIGN(const std::vector<k8sapi::Node> nodes, k8sapi::DecodeNodeList(body));
  for (const k8sapi::Node& n : nodes) {
    if (n.Metadata.Name == picked->Spec.NodeName) return n.Arch();
  }
  // A node missing from the list also yields an empty architecture.
  return std::string();
}

}  // namespace tavrin::k8s
