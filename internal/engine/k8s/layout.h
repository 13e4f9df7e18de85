// Where a cluster standby's PostgreSQL keeps its data, found from the
// workload's own definition: the container, its image, PGDATA, and the
// volume claim that holds it. Pure functions; StandbyLayout, which reads the
// workload, is in layout.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/cluster_records.h"
#include "internal/base/error.h"

namespace tavrin::k8s {

// The layout that DR step pods mount to seed and feed a warm standby.
using backup::PGLayout;

// The parts of a Deployment or StatefulSet that the layout reads.
struct podEnvVar {
  std::string Name{};
  std::string Value{};
};
struct podVolumeMount {
  std::string Name{};
  std::string MountPath{};
  std::string SubPath{};
};
struct podContainer {
  std::string Name{};
  std::string Image{};
  std::vector<podEnvVar> Env{};
  std::vector<podVolumeMount> VolumeMounts{};
};
struct podClaimRef {
  std::string ClaimName{};
};
struct podVolume {
  std::string Name{};
  std::optional<podClaimRef> PersistentVolumeClaim{};
};
struct claimTemplate {
  std::string Name{};  // metadata.name
};
struct standbyWorkloadDoc {
  std::string Kind{};
  std::vector<podContainer> Containers{};
  std::vector<podVolume> Volumes{};
  std::vector<claimTemplate> ClaimTemplates{};
};

// Decodes spec.template.spec.containers and volumes and
// spec.volumeClaimTemplates of a workload document.
Result<standbyWorkloadDoc> decodeStandbyWorkload(std::string_view body, std::string_view kind);

// What one container says of PGDATA: the path, whether its own environment
// set it, and the longest mount that holds it (`path` empty when none does).
struct pgdataMount {
  std::string container{};
  std::string image{};
  std::string pgdata{};
  bool isExplicit = false;  // its own environment set PGDATA
  std::string mount{};
  std::string path{};
  std::string sub{};
};
pgdataMount containerPGDataMount(const podContainer& c);
// Of the containers with a PGDATA mount, the first that sets PGDATA itself,
// else the first.
std::optional<pgdataMount> choosePGDataMount(const std::vector<podContainer>& containers);
// The claim behind the volume: a StatefulSet's claim template of that name
// (replica 0's claim), else the pod's claim volume; empty when none.
std::string pgdataClaim(std::string_view kind, std::string_view workload, const std::vector<podVolume>& volumes,
                        const std::vector<claimTemplate>& templates, std::string_view volume);

}  // namespace tavrin::k8s
