// The custom resource definitions of the platform's Installation and Link,
// with schemas that list exactly the members the agent writes and the status
// members it reads. A member of the wrong type is refused by the API server;
// a member the schema does not know is pruned away, which the tests reading
// the resource back would see.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "testing/standinoperator/standin_operator.h"

namespace tavrin::testkit {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Small builders for OpenAPI v3 schema fragments, combined below into the two resource schemas.
json str() { return {{"type", "string"}}; }
json boolean() { return {{"type", "boolean"}}; }
json int64() { return {{"type", "integer"}, {"format", "int64"}}; }
// required is added only when non-empty, so an object with only optional members carries no
// required list.
json object(json properties, json required = json::array()) {
  json o = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) o["required"] = std::move(required);
  return o;
}
json arrayOf(json items) { return {{"type", "array"}, {"items", std::move(items)}}; }
// x-kubernetes-preserve-unknown-fields keeps members of any shape under this object from being
// pruned, which values and binding entries need.
json anyObject() { return {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}; }

// spec requires namespace and package. package requires app, version, digest and contentRef, and
// contentRef needs both pvc and path. action accepts only APPLY, SUSPEND or REMOVE, and standby
// must list keepWorkloads.
json installationSchema() {
  json spec =
      object({{"namespace", str()},
              {"package", object({{"app", str()},
                                  {"version", str()},
                                  {"digest", str()},
                                  {"contentRef", object({{"pvc", str()}, {"path", str()}}, {"pvc", "path"})}},
                                 {"app", "version", "digest", "contentRef"})},
              {"action", {{"type", "string"}, {"enum", {"APPLY", "SUSPEND", "REMOVE"}}}},
              {"removeData", boolean()},
              {"standby", object({{"keepWorkloads", arrayOf(str())}}, {"keepWorkloads"})},
              {"externalBindings", object({{"bindings", arrayOf(anyObject())}})},
              {"secretRef", object({{"name", str()}}, {"name"})},
              {"registry", object({{"prefix", str()}, {"pullSecretRef", object({{"name", str()}}, {"name"})}})},
              {"values", anyObject()},
              {"domains",
               arrayOf(object({{"host", str()},
                               {"role", str()},
                               {"tls", str()},
                               {"gatewayRef", object({{"name", str()}, {"namespace", str()}, {"sectionName", str()}},
                                                     {"name", "namespace", "sectionName"})}},
                              {"host", "role", "tls"}))}},
             {"namespace", "package"});
  json status = object({
      {"observedGeneration", int64()},
      {"phase", str()},
      {"failureReason", str()},
      {"workloads", arrayOf(object({{"name", str()}, {"ready", boolean()}, {"message", str()}}))},
      {"conditions",
       arrayOf(object({{"type", str()}, {"status", str()}, {"message", str()}, {"observedGeneration", int64()}}))},
  });
  // Neither spec nor status is required at the top level.
  return object({{"spec", std::move(spec)}, {"status", std::move(status)}});
}

json linkSchema() {
  // One side shape serves both provider and consumer, each needing installation and capability.
  json side = object({{"installation", str()}, {"capability", str()}}, {"installation", "capability"});
  // A Link takes only APPLY or REMOVE. credentialRef needs a name but not a namespace.
  json spec = object({{"provider", side},
                      {"consumer", side},
                      {"action", {{"type", "string"}, {"enum", {"APPLY", "REMOVE"}}}},
                      {"credentialRef", object({{"name", str()}, {"namespace", str()}}, {"name"})}},
                     {"provider", "consumer"});
  json status = object({{"phase", str()}, {"failureReason", str()}});
  return object({{"spec", std::move(spec)}, {"status", std::move(status)}});
}

// For example, crd("Link", "links", s) yields the name "links." plus the platform group, singular
// "link" and list kind "LinkList". The API server requires the metadata name to be plural.group.
// With the status subresource, status is changed only through the /status path, which the operator
// patches.
json crd(const std::string& kind, const std::string& plural, json schema) {
  return {
      {"apiVersion", "apiextensions.k8s.io/v1"},
      {"kind", "CustomResourceDefinition"},
      {"metadata", {{"name", plural + "." + std::string(k8sapi::kPlatformGroup)}}},
      {"spec",
       {{"group", k8sapi::kPlatformGroup},
        {"scope", "Cluster"},
        {"names", {{"plural", plural}, {"singular", AsciiLower(kind)}, {"kind", kind}, {"listKind", kind + "List"}}},
        {"versions", json::array({{{"name", "v1"},
                                   {"served", true},
                                   {"storage", true},
                                   {"subresources", {{"status", json::object()}}},
                                   {"schema", {{"openAPIV3Schema", std::move(schema)}}}}})}}}};
}

}  // namespace

// Writes both definitions first, then waits for each one, so the two become established in
// parallel. Fails on the first write error, or when either one is not established within 30 s.
Status InstallPlatformCRDs(const KubeCluster& cluster) {
  const std::string crds = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/";
  const std::vector<json> bodies = {crd("Installation", "installations", installationSchema()),
                                    crd("Link", "links", linkSchema())};
  for (const json& body : bodies) {
    const std::string name = body["metadata"]["name"];
    // force=true lets this field manager take over fields another manager owns instead of being
    // refused over the conflict.
    TAVRIN_TRY(cluster.Call("PATCH", crds + name + "?fieldManager=tavrin-testkit&force=true", body));
  }
  // The resources are served once both definitions are established.
  for (const json& body : bodies) {
    const std::string name = body["metadata"]["name"];
    // Checks every 100 ms for up to 30 s; a failed GET only counts as not ready yet.
    TAVRIN_ASSIGN(bool ready, PollUntil(Context::Background(), 100ms, 30s, [&] {
                    auto got = cluster.Call("GET", crds + name);
                    if (!got) return false;
                    // A missing status or conditions list reads as empty.
                    for (const json& c : got->value("/status/conditions"_json_pointer, json::array())) {
                      if (c.value("type", "") == "Established" && c.value("status", "") == "True") return true;
                    }
                    return false;
                  }));
    // An error from PollUntil itself has already been returned by TAVRIN_ASSIGN.
    if (!ready) return Fail(fmt::format("custom resource definition {} not established after 30s", name));
  }
  return {};
}

}  // namespace tavrin::testkit
