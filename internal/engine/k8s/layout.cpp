// The data layout of a cluster standby's PostgreSQL, read from the workload
// that runs it: the DR step pods that seed and feed the standby mount the
// same claim at the same place, in the same image.
#include "internal/engine/k8s/layout.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/engine/k8s/apply.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"
#include "internal/k8sapi/k8sapi.h"
#include "internal/k8sapi/records.h"

namespace tavrin::k8s {

namespace {

// Where PostgreSQL's images keep their data when nothing says otherwise.
constexpr std::string_view kDefaultPGData = "/var/lib/postgresql/data";

// Trims every trailing slash so "/pgdata/" and "/pgdata" compare equal. A path of only slashes,
// such as "/", becomes empty.
std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Keeps only the parts of the pod template and claim templates that the layout reads. `kind` is
// not read from `body`: the caller passes the kind whose collection answered. A body that does not
// decode returns the decoder's error.
Result<standbyWorkloadDoc> decodeStandbyWorkload(std::string_view body, std::string_view kind) {
  TAVRIN_ASSIGN(const k8sapi::Workload w, k8sapi::DecodeWorkload(body));
  standbyWorkloadDoc doc{.Kind = std::string(kind)};
  for (const k8sapi::Container& c : w.Spec.Template.Spec.Containers) {
    podContainer& x = doc.Containers.emplace_back(podContainer{.Name = c.Name, .Image = c.Image});
    for (const k8sapi::EnvVar& e : c.Env) x.Env.push_back({e.Name, e.Value});
    for (const k8sapi::VolumeMount& m : c.VolumeMounts) x.VolumeMounts.push_back({m.Name, m.MountPath, m.SubPath});
  }
  for (const k8sapi::Volume& v : w.Spec.Template.Spec.Volumes) {
    podVolume& x = doc.Volumes.emplace_back(podVolume{.Name = v.Name});
    // Only a volume backed by a claim gets a claim reference. For any other volume pgdataClaim
    // finds no claim through the pod volumes.
    if (v.PersistentVolumeClaim) x.PersistentVolumeClaim = podClaimRef{v.PersistentVolumeClaim->ClaimName};
  }
  for (const k8sapi::PersistentVolumeClaimTemplate& t : w.Spec.VolumeClaimTemplates) {
    doc.ClaimTemplates.push_back({t.Metadata.Name});
  }
  return doc;
}

// Starts from the images' default path, and a non-empty PGDATA in the container's own environment
// replaces it. The loop does not stop at the first match, so the last non-empty PGDATA wins.
pgdataMount containerPGDataMount(const podContainer& c) {
  pgdataMount m;
  m.container = c.Name;
  m.image = c.Image;
  m.pgdata = std::string(kDefaultPGData);
  for (const podEnvVar& e : c.Env) {
    // A value from a reference is not known here.
    if (e.Name == "PGDATA" && !e.Value.empty()) {
      m.pgdata = trimTrailingSlashes(e.Value);
      m.isExplicit = true;
    }
  }
  for (const podVolumeMount& vm : c.VolumeMounts) {
    const std::string path = trimTrailingSlashes(vm.MountPath);
    if (path.empty()) continue;
    // Appending "/" keeps a mount at "/data" from holding a PGDATA of "/database". For PGDATA
    // "/var/lib/postgresql/data" with mounts "/var/lib/postgresql" and "/var/lib/postgresql/data",
    // both hold it and the longer one wins. A later mount of equal length never replaces an
    // earlier one.
    const bool holds = m.pgdata == path || m.pgdata.starts_with(path + "/");
    // The deepest mount is the one PGDATA lies on.
    if (holds && path.size() > m.path.size()) {
      m.mount = vm.Name;
      m.path = path;
      m.sub = vm.SubPath;
    }
  }
  return m;
}

// A container whose mounts hold no PGDATA is passed over. An explicit PGDATA returns at once, even
// after a default one was kept, so a container that sets PGDATA beats an earlier one using the
// default path. An empty list, or no holding mount at all, gives nullopt.
std::optional<pgdataMount> choosePGDataMount(const std::vector<podContainer>& containers) {
  std::optional<pgdataMount> first;
  for (const podContainer& c : containers) {
    pgdataMount m = containerPGDataMount(c);
    if (m.path.empty()) continue;
    if (m.isExplicit) return m;
    if (!first) first = std::move(m);
  }
  return first;
}

// The pod volume's claim is found first, but for a StatefulSet a claim template of the same name
// overrides it. For template "data" and workload "pg" the result is "data-pg-0". An empty result
// means neither matched.
std::string pgdataClaim(std::string_view kind, std::string_view workload, const std::vector<podVolume>& volumes,
                        const std::vector<claimTemplate>& templates, std::string_view volume) {
  std::string claim;
  for (const podVolume& v : volumes) {
    if (v.Name == volume && v.PersistentVolumeClaim) {
      claim = v.PersistentVolumeClaim->ClaimName;
      break;
    }
  }
  if (kind == "StatefulSet") {
    for (const claimTemplate& t : templates) {
      // Replica 0's claim: the one a single-replica standby runs on.
      if (t.Name == volume) return fmt::format("{}-{}-0", t.Name, workload);
    }
  }
  return claim;
}

// Tries Deployment, then StatefulSet. Only not-found moves on to the next kind; any other read
// error ends the search with that error. When both kinds exist under one name, the Deployment is
// the one used.
Result<standbyWorkloadDoc> detail::DrPodWork::standbyWorkload(const Context& ctx, const std::string& ns,
                                                              const std::string& name) const {
  TAVRIN_ASSIGN(const k8sapi::Client* client, api("standby layout"));
  for (std::string_view kind : {std::string_view("Deployment"), std::string_view("StatefulSet")}) {
    auto body = client->Get(ctx, workloadsPath(ns, kind), name);
    if (!body) {
      if (Is(body.error(), k8sapi::ErrNotFound)) continue;
      return Fail(body.error());
    }
    auto doc = decodeStandbyWorkload(*body, kind);
    if (!doc) return FailWrap(doc.error(), fmt::format("decode {} {}", kind, name));
    return doc;
  }
  return Fail(fmt::format("no Deployment or StatefulSet named {} runs the standby's database", Quote(name)));
}

// The workload name is the store host's first DNS label: "pg.shop.svc" gives "pg", and a host
// without a dot is used whole. The checks run in order: mount found, no subPath, claim found, then
// Validate.
Result<PGLayout> detail::DrPodWork::StandbyLayout(const Context& ctx, const revision::Revision& rev,
                                                  const std::string& storeHost) const {
  TAVRIN_ASSIGN(const std::string ns, namespaceFor(ctx, rev));
  const std::string name = storeHost.substr(0, storeHost.find('.'));
  TAVRIN_ASSIGN(standbyWorkloadDoc w, standbyWorkload(ctx, ns, name));
  auto m = choosePGDataMount(w.Containers);
  if (!m) return Fail(fmt::format("no container of {} {} mounts a volume at its PGDATA", w.Kind, name));
  if (!m->sub.empty()) {
    return Fail(fmt::format("{} {} mounts PGDATA with a subPath, which a warm standby doesn't support", w.Kind, name));
  }
  const std::string claim = pgdataClaim(w.Kind, name, w.Volumes, w.ClaimTemplates, m->mount);
  if (claim.empty()) return Fail(fmt::format("PGDATA of {} {} isn't on a PersistentVolumeClaim", w.Kind, name));
  PGLayout layout{w.Kind, name, m->container, m->image, m->pgdata, claim, m->path};
  TAVRIN_TRY(layout.Validate());
  return layout;
}

}  // namespace tavrin::k8s
