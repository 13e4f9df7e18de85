// The kit's own promises: what a test made goes even when the test process
// dies, image names are lent and given back, and a test that takes the whole
// engine waits for the others.
#include "testing/dockerkit/dockerkit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tavrin::testkit {
namespace {

using namespace std::chrono_literals;

bool exists(const std::vector<std::string>& inspect) { return DockerTry(inspect).ok(); }

TEST(DockerScope, WhatADeadTestMadeIsRemoved) {
  ASSERT_TRUE(KitReady()) << KitReady().error().Text();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The test process that dies: it makes a labelled container, a tracked
    // network, a labelled volume and, as a tool container does, a volume of
    // a tracked compose project without any label, then ends without
    // cleaning up.
    ::close(fds[0]);
    auto scope = DockerScope::Make("crash");
    if (!scope) ::_exit(2);
    DockerScope& s = **scope;
    const std::string net = s.Name("net");
    const std::string vol = s.Name("vol");
    const std::string box = s.Name("box");
    const std::string project = s.Name("proj");
    bool ok = s.TrackNetwork(net) && s.TrackContainer(box) && s.TrackProject(project) &&
              Docker({"run", "--rm", "-v", project + "_uploads:/files", kBusyboxImage, "true"}) &&
              Docker({"network", "create", net}) && Docker({"volume", "create", "--label", s.Label(), vol}) &&
              Docker({"run", "-d", "--init", "--name", box, "--network", net, "-v", vol + ":/data", kBusyboxImage,
                      "sleep", "3600"});
    const std::string names = net + " " + vol + " " + box + " " + project + "_uploads\n";
    (void)!::write(fds[1], names.data(), names.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string names;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) names.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not make its things: " << status;
  const auto words = Fields(names);
  ASSERT_EQ(words.size(), 4u) << names;
  const std::string& net = words[0];
  const std::string& vol = words[1];
  const std::string& box = words[2];
  const std::string& unlabelled = words[3];
  auto gone = PollUntil(Context::Background(), 200ms, 60s, [&] {
    return !exists({"container", "inspect", box}) && !exists({"network", "inspect", net}) &&
           !exists({"volume", "inspect", vol}) && !exists({"volume", "inspect", unlabelled});
  });
  EXPECT_TRUE(gone && *gone) << "left behind: " << box << " " << net << " " << vol << " " << unlabelled;
}

TEST(AliasImage, LendsAFreeNameAndRefusesAnotherImagesName) {
  ASSERT_TRUE(KitReady()) << KitReady().error().Text();
  auto scope = DockerScope::Make("alias");
  ASSERT_TRUE(scope) << scope.error().Text();
  // A name that belongs to a real image of this engine stays its own.
  const std::string taken = (*scope)->Name("taken") + ":1";
  ASSERT_TRUE((*scope)->TrackImage(taken));
  ASSERT_TRUE(Docker({"tag", kBusyboxImage, taken}));
  Status refused = AliasImage(kEdgeStandinImage, taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the image name " + taken + " belongs to another image; the tests would replace it");
  // A free name is lent, and lending it again is fine.
  const std::string free = (*scope)->Name("free") + ":1";
  ASSERT_TRUE((*scope)->TrackImage(free));
  ASSERT_TRUE(AliasImage(kEdgeStandinImage, free));
  ASSERT_TRUE(AliasImage(kEdgeStandinImage, free));
  EXPECT_EQ(Docker({"image", "inspect", "--format", "{{.Id}}", free}).value_or("none"),
            Docker({"image", "inspect", "--format", "{{.Id}}", kEdgeStandinImage}).value_or("other"));
}

TEST(EngineLock, ExclusiveWaitsForShared) {
  auto shared = EngineLock::Take("kit-self-test", EngineLock::Mode::Shared);
  ASSERT_TRUE(shared) << shared.error().Text();
  auto second = EngineLock::Take("kit-self-test", EngineLock::Mode::Shared, 1s);
  EXPECT_TRUE(second) << "shared holders do not exclude each other";
  auto whole = EngineLock::Take("kit-self-test", EngineLock::Mode::Exclusive, 1s);
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().Text().find("still held by another test process"), std::string::npos);
  shared->reset();
  second->reset();
  auto now = EngineLock::Take("kit-self-test", EngineLock::Mode::Exclusive, 1s);
  EXPECT_TRUE(now) << "the exclusive lock is free once the shared ones are gone";
}

}  // namespace
}  // namespace tavrin::testkit
