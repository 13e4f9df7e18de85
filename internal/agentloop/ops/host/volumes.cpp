// The file volumes of a compose host's operations: volumes of the
// installation's compose project, and host paths it binds.
#include <fmt/format.h>

#include <optional>
#include <set>

#include "internal/agentloop/ops/host/routes.h"
#include "internal/base/strings.h"
#include "internal/dockercli/dockercli.h"

namespace tavrin::ops::host {

namespace {

// The host paths that the containers of a compose project bind.
Result<std::set<std::string>> projectBinds(const Context& ctx, const DrEnv& env, const std::string& project) {
  const dockercli::Runner docker(dockercli::Options{.Exec = env.docker});
  TAVRIN_ASSIGN(const std::string ids, docker.Run(ctx, {.Args = {"ps", "-a", "-q", "--no-trunc", "--filter",
                                                                 "label=com.docker.compose.project=" + project}}));
  std::set<std::string> binds;
  const std::vector<std::string> containers = Fields(ids);
  if (containers.empty()) return binds;
  std::vector<std::string> args = {"inspect", "--type", "container", "--format",
                                   R"({{range .Mounts}}{{if eq .Type "bind"}}{{println .Source}}{{end}}{{end}})"};
  args.insert(args.end(), containers.begin(), containers.end());
  TAVRIN_ASSIGN(const std::string out, docker.Run(ctx, {.Args = std::move(args)}));
  for (const auto& line : Split(out, "\n")) {
    if (!TrimSpace(line).empty()) binds.insert(std::string(TrimSpace(line)));
  }
  return binds;
}

}  // namespace

std::vector<backup::FileVolume> dockerVolumes(const std::string& installationId,
                                              const std::vector<std::string>& files) {
  std::vector<backup::FileVolume> out;
  const std::string project = engine::ComposeProject(installationId);
  for (const auto& f : files) {
    if (!f.empty() && f.front() == '/') {
      out.push_back({.Label = f, .Source = f});
    } else {
      out.push_back({.Label = f, .Source = project + "_" + f, .Project = project});
    }
  }
  return out;
}

Result<std::vector<backup::FileVolume>> fileVolumesFor(const Context& ctx, const DrEnv& env,
                                                       const transport::PendingMaintenance& op) {
  const std::vector<std::string>& files = op.Params.Dr->Files;
  std::optional<std::set<std::string>> binds;
  for (const auto& f : files) {
    if (f.empty() || f.front() != '/') {
      TAVRIN_TRY(checkDrName("file volume", f));
      continue;
    }
    // A snapshot restored over a host path runs as root: only the paths the
    // installation itself binds may be named, exactly as docker reports them
    // (so no other spelling of a path leads elsewhere).
    if (!binds) {
      auto found = projectBinds(ctx, env, engine::ComposeProject(op.InstallationID));
      if (!found) return FailWrap(found.error(), "read the host paths of the installation's compose project");
      binds = std::move(*found);
    }
    if (!binds->contains(f)) {
      return Fail(
          fmt::format("file volume {} is not a host path that the installation's compose project binds", Quote(f)));
    }
  }
  return dockerVolumes(op.InstallationID, files);
}

}  // namespace tavrin::ops::host
