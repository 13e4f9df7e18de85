// The file volumes of a compose host's operations: volume names of the
// installation's compose project, and only the host paths it binds.
#include <gtest/gtest.h>

#include "internal/agentloop/ops/host/routes.h"
#include "internal/base/strings.h"
#include "testing/drkit/dr_fixture.h"

namespace tavrin::ops::host {
namespace {

// Tests how fileVolumesFor and dockerVolumes turn the operation's file entries into volumes,
// against a scripted docker stub installed in the fixture's deps. A bare name becomes
// "<project>_<name>" without asking docker. An entry such as "/srv/share" is accepted only when it
// equals, text for text, a bind source that docker reports for the project's containers. The whole
// error text is checked in every refusal.
class HostVolumesTest : public drFixture {};

TEST_F(HostVolumesTest, FileVolumesAreCheckedBeforeAnythingIsMadeOfThem) {
  // The compose project of the fixture's installation; every expected source and the ps filter
  // below are built from it.
  const std::string project = "tavrin-0a1b2c3d";
  // Two containers of the project; one binds two host paths.
  rec.docker = [&](const dockercli::Call& c) {
    // "ps" lists two container ids; the other call answers the bind sources one per line, with a
    // blank line among them.
    if (c.Args.at(0) == "ps") return dockercli::Outcome{.Printed = {.Out = "c1\nc2\n"}};
    return dockercli::Outcome{.Printed = {.Out = "/srv/share\n/var/lib/app/uploads\n\n/etc/app.conf\n"}};
  };
  rec.install(deps);
  struct row {
    std::string name;
    std::vector<std::string> files;
    std::string want;  // the error, or the sources joined by " "
    // Whether the row's call reached the stub at all; a refused name fails before any docker call.
    bool asksDocker;
  };
  // In the first row, "uploads" becomes "tavrin-0a1b2c3d_uploads", while both paths come back as
  // given because the stub prints them.
  const std::vector<row> rows = {
      {"volume names and bound host paths",
       {"uploads", "/srv/share", "/etc/app.conf"},
       project + "_uploads /srv/share /etc/app.conf",
       true},
      {"volume names alone never ask docker", {"uploads", "media"}, project + "_uploads " + project + "_media", false},
      {"a host path the project does not bind",
       {"/srv/share", "/etc"},
       R"(file volume "/etc" is not a host path that the installation's compose project binds)",
       true},
      {"a bound path named in another spelling",
       {"/srv/share/"},
       R"(file volume "/srv/share/" is not a host path that the installation's compose project binds)",
       true},
      {"a path out of a bound one",
       {"/srv/share/../../root"},
       R"(file volume "/srv/share/../../root" is not a host path that the installation's compose project binds)",
       true},
      {"an empty volume name", {""}, R"(file volume "" is not a safe name)", false},
      {"a volume name climbing out", {"../etc"}, R"(file volume "../etc" is not a safe name)", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared per row, so asksDocker sees only this row's calls.
    rec.dockerCalls.clear();
    transport::DrParams p = drParams();
    p.Files = r.files;
    auto vols = fileVolumesFor(Context::Background(), deps.drEnv(), drOp("op-1", "SYNC_FILES", "EXECUTE", p));
    if (vols) {
      std::vector<std::string> sources;
      for (size_t i = 0; i < vols->size(); ++i) {
        // Label keeps the caller's spelling in the caller's order, while Source is what the entry
        // resolved to.
        EXPECT_EQ((*vols)[i].Label, r.files[i]);
        sources.push_back((*vols)[i].Source);
      }
      EXPECT_EQ(Join(sources, " "), r.want);
    } else {
      EXPECT_EQ(vols.error().Text(), r.want);
    }
    EXPECT_EQ(!rec.dockerCalls.empty(), r.asksDocker);
  }
  // The look-up: the project's containers, then their bind sources.
  rec.dockerCalls.clear();
  transport::DrParams p = drParams();
  p.Files = {"/srv/share"};
  ASSERT_TRUE(fileVolumesFor(Context::Background(), deps.drEnv(), drOp("op-1", "HYDRATE", "EXECUTE", p)));
  // Two calls, not one per container: ps, then a single call that covers every container it
  // listed.
  ASSERT_EQ(rec.dockerCalls.size(), 2u);
  EXPECT_EQ(rec.dockerCalls[0], (std::vector<std::string>{"ps", "-a", "-q", "--no-trunc", "--filter",
                                                          "label=com.docker.compose.project=" + project}));
  // Only the tail is checked: the ids from ps, in ps's order, close the second call.
  EXPECT_EQ(std::vector<std::string>(rec.dockerCalls[1].end() - 2, rec.dockerCalls[1].end()),
            (std::vector<std::string>{"c1", "c2"}));

  // No container, or docker failing: nothing is bound.
  rec.docker = [](const dockercli::Call&) { return dockercli::Outcome{}; };
  rec.install(deps);
  auto none = fileVolumesFor(Context::Background(), deps.drEnv(), drOp("op-1", "HYDRATE", "EXECUTE", p));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            R"(file volume "/srv/share" is not a host path that the installation's compose project binds)");
  // A failing docker turns into an error that carries the exit status and then docker's stderr
  // text.
  rec.docker = [](const dockercli::Call&) {
    return dockercli::Outcome{.Printed = {.Err = "Cannot connect to the Docker daemon"}, .Exit = Fail("exit status 1")};
  };
  rec.install(deps);
  auto down = fileVolumesFor(Context::Background(), deps.drEnv(), drOp("op-1", "HYDRATE", "EXECUTE", p));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(),
            "read the host paths of the installation's compose project: exit status 1: Cannot connect to the "
            "Docker daemon");
}

TEST_F(HostVolumesTest, DockerVolumesOfAnInstallation) {
  // The project name keeps "0a1b2c3d" of the id "0a1b2c3d-4e5f".
  const auto vols = dockerVolumes("0a1b2c3d-4e5f", {"uploads", "/srv/share", ""});
  ASSERT_EQ(vols.size(), 3u);
  EXPECT_EQ(vols[0].Label, "uploads");
  EXPECT_EQ(vols[0].Source, "tavrin-0a1b2c3d_uploads");
  // A named volume is the project's, which a restore labels it for; a host
  // path is nobody's.
  EXPECT_EQ(vols[0].Project, "tavrin-0a1b2c3d");
  EXPECT_EQ(vols[1].Label, "/srv/share");
  EXPECT_EQ(vols[1].Source, "/srv/share");
  EXPECT_EQ(vols[1].Project, "");
  // dockerVolumes itself refuses nothing: an empty entry becomes the bare project prefix, and the
  // "not a safe name" refusal comes from fileVolumesFor.
  EXPECT_EQ(vols[2].Source, "tavrin-0a1b2c3d_");
}

}  // namespace
}  // namespace tavrin::ops::host
