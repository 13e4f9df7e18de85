// What the end-to-end tests of streamed stores on a cluster share besides
// the agent kit: the tools image whose database clients stand in for the
// cluster's DNS, the Services that name the stores' hosts, the shippers'
// claims, and the names of WAL segments and binlog files.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "internal/agentloop/ops/cluster/e2e_kit_test.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/drport.h"
#include "testing/k8skit/dr_cluster.h"
#include "testing/kubecluster/kubecluster.h"
#include "testing/testutil/paths.h"

namespace tavrin::ops::cluster::e2ekit {

// One image is made for the pods of each of these tests: the agent's own
// (whose dr-helper walks and replays binlogs), that of the PostgreSQL
// stores, and, under a name whose tag says which servers its binlog client
// reads (`maria`, "<repository>-mariadb:<major>.<minor>"), that of the
// MariaDB stores. Its shims point at the test's own servers, so two tests
// that run at once each name theirs apart (`tools`).
struct ToolsImages {
  std::string tools;
  std::string maria;
};

// The test cluster resolves no Service name in a pod (it has no DNS), and
// a store's host is the name of its Service. The database clients of the
// tools image are shims that point the named servers' clients at their
// addresses (name -> address), standing in for the cluster's DNS: a
// PostgreSQL client whose host or arguments name a server gets PGHOSTADDR;
// a MariaDB client gets --host for the server its --host or its option
// file's host= line names. The real client then runs as it was asked to.
inline std::string clientShim(const std::map<std::string, std::string>& pgHosts,
                              const std::map<std::string, std::string>& mariaHosts) {
  std::string pgCases, mariaCases;
  for (const auto& [name, ip] : pgHosts) pgCases += fmt::format("      *{}*) export PGHOSTADDR={} ;;\n", name, ip);
  for (const auto& [name, ip] : mariaHosts) mariaCases += fmt::format("      {0}|{0}.*) addr={1} ;;\n", name, ip);
  return fmt::format(R"sh(#!/bin/sh
tool="${{0##*/}}"
case "$tool" in
  mariadb*|mysql*)
    first=""
    case "${{1:-}}" in --defaults-extra-file=*|--defaults-file=*|--no-defaults) first="$1"; shift ;; esac
    host=""
    case "$first" in
      --defaults-extra-file=*|--defaults-file=*)
        host="$(sed -n 's/^[[:space:]]*host[[:space:]]*=[[:space:]]*//p' "${{first#*=}}" | tail -n 1 | tr -d '"')" ;;
    esac
    skip=0
    for a do
      shift
      if [ "$skip" = 1 ]; then skip=0; host="$a"; continue; fi
      case "$a" in
        -h|--host) skip=1; continue ;;
        --host=*) host="${{a#--host=}}"; continue ;;
        -h*) host="${{a#-h}}"; continue ;;
      esac
      set -- "$@" "$a"
    done
    addr="$host"
    case "$host" in
{1}    esac
    [ -n "$addr" ] && set -- --host="$addr" "$@"
    if [ -n "$first" ]; then exec "/usr/bin/$tool" "$first" "$@"; fi
    exec "/usr/bin/$tool" "$@" ;;
  *)
    case "${{PGHOST:-}} $*" in
{0}    esac
    exec "/usr/lib/postgresql/15/bin/$tool" "$@" ;;
esac
)sh",
                     pgCases, mariaCases);
}

// The tools image: the Debian test image with the built agent where the
// agent's image keeps it, the libraries it links that the image lacks (the
// build's sanitizer runtimes among them), and the client shims.
[[nodiscard]] inline Status importToolsImage(const testkit::KubeCluster& cluster, const std::string& dir,
                                             const std::string& shim, const ToolsImages& images) {
  const std::string agent = testkit::AgentBin();
  const std::string stage = fs::Join(dir, "tools-image");
  TAVRIN_TRY(fs::MkdirAll(fs::Join(stage, "usr/local/bin"), 0755));
  TAVRIN_TRY(
      proc::Run(Context::Background(), {.argv = {"cp", "-L", agent, fs::Join(stage, "usr/local/bin/tavrin-agent")}}));
  // The pods need no line tables, and the image is saved and imported whole.
  TAVRIN_TRY(proc::Run(Context::Background(),
                       {.argv = {"strip", "--strip-debug", fs::Join(stage, "usr/local/bin/tavrin-agent")}}));
  TAVRIN_TRY(fs::WriteFile(fs::Join(stage, "usr/local/bin/tavrin-db-shim"), shim, 0755));
  // A scratch server runs as its own user through gosu, as the official
  // database images have it; the Debian image has none, this machine's is a
  // static program.
  TAVRIN_TRY(proc::Run(Context::Background(),
                       {.argv = {"cp", "-L", "/usr/sbin/gosu", fs::Join(stage, "usr/local/bin/gosu")}}));
  TAVRIN_ASSIGN(proc::Output linked, proc::Run(Context::Background(), {.argv = {"ldd", agent}}));
  for (const std::string& line : Split(linked.out, "\n")) {
    // "libfoo.so.1 => /lib/x86_64-linux-gnu/libfoo.so.1 (0x...)"
    const auto arrow = line.find("=> /");
    if (arrow == std::string::npos) continue;
    const std::string path = Fields(line.substr(arrow + 3)).at(0);
    const std::string to = fs::Join(stage, path.substr(1));
    TAVRIN_TRY(fs::MkdirAll(fs::Dir(to), 0755));
    TAVRIN_TRY(proc::Run(Context::Background(), {.argv = {"cp", "-L", path, to}}));
  }
  // Only what the image lacks goes in: its own libraries stay as they are.
  const std::string script =
      "set -e; cd /tmp/in; find . -type f | while read -r f; do t=\"/${f#./}\"; "
      "if [ ! -e \"$t\" ]; then mkdir -p \"$(dirname \"$t\")\"; mv \"$f\" \"$t\"; fi; done; "
      "cd /; rm -rf /tmp/in; ldconfig; "
      "if ldd /usr/local/bin/tavrin-agent | grep 'not found'; then exit 1; fi; "
      "for t in psql pg_dump pg_dumpall pg_restore pg_basebackup pg_receivewal pg_isready createdb dropdb; do "
      "ln -s tavrin-db-shim \"/usr/local/bin/$t\"; done; "
      "for t in mariadb mysql mariadb-dump mysqldump mariadb-binlog mysqlbinlog mariadb-admin mysqladmin; do "
      "if [ -e \"/usr/bin/$t\" ]; then ln -s tavrin-db-shim \"/usr/local/bin/$t\"; fi; done";
  Status made = deriveDebianImage(
      cluster, dir,
      {.ref = images.tools,
       .script = script,
       .copyIn = stage,
       // A helper step has no business reporting its leaks.
       // The Debian image's entry point, which runs a database
       // server as its own workload does, in place of the
       // shell that made the image.
       .changes = {"ENTRYPOINT [\"/usr/local/bin/docker-entrypoint.sh\"]", "CMD []", "ENV ASAN_OPTIONS=detect_leaks=0",
                   // The shims first, before the server's own directory.
                   "ENV PATH=/usr/local/bin:/usr/lib/postgresql/15/bin:/usr/sbin:"
                   "/usr/bin:/sbin:/bin"},
       .aliases = {"docker.io/" + images.maria}});
  Discard(fs::RemoveAll(stage), "the image is made");
  return made;
}

// A Service over the pods labelled app=`name`, as a store's host names it.
[[nodiscard]] inline Status makeService(const testkit::KubeCluster& cluster, const std::string& ns,
                                        const std::string& name, int port) {
  TAVRIN_TRY(
      cluster.Call("POST", "/api/v1/namespaces/" + ns + "/services",
                   {{"apiVersion", "v1"},
                    {"kind", "Service"},
                    {"metadata", {{"name", name}}},
                    {"spec", {{"selector", {{"app", name}}}, {"ports", nlohmann::json::array({{{"port", port}}})}}}}));
  return {};
}

// A shipper's claim, bound in advance to a volume on this machine's disk:
// what the shipper received lies in Dir().
class ShipperVolume {
 public:
  ShipperVolume(const testkit::KubeCluster& cluster, const std::string& ns, const std::string& store)
      : path_("/api/v1/persistentvolumes/pv-" + ns + "-" + k8s::ShipperName(store)),
        volume_(cluster, ns, k8s::ShipperName(store), "3Gi", false) {}
  bool ok() const { return volume_.ok(); }
  const std::string& error() const { return volume_.error(); }
  const std::string& Dir() const { return volume_.Dir(); }
  // The volume's object, gone some time after this one.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  k8s::drtest::HostVolume volume_;
};

inline bool isWalSegment(const std::string& name) {
  return name.size() == 24 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}
inline bool isBinlog(const std::string& name) {
  static const std::string prefix = "mariadb-bin.";
  return name.starts_with(prefix) && name.size() > prefix.size() &&
         name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}
// The binlog the server opens after `name` ("mariadb-bin.000003" after
// "mariadb-bin.000002").
inline std::string nextBinlog(const std::string& name) {
  const auto dot = name.rfind('.');
  return fmt::format("{}.{:06}", name.substr(0, dot), std::stoi(name.substr(dot + 1)) + 1);
}

}  // namespace tavrin::ops::cluster::e2ekit
