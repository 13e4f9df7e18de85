/*
 * Checks that KindOf chooses compose over k8s and gives the exact error texts for helm, an empty
 * package and no revision, all still matching ErrUnsupportedPackage. It also checks that the
 * installation listing names subdirectories only, in name order.
 */
#include "internal/engine/engine.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace tavrin::engine {
namespace {

TEST(KindOf, Table) {
  revision::Revision both;
  both.Package.Compose = revision::ComposePackage{};
  both.Package.K8s = revision::K8sPackage{};
  revision::Revision k8s;
  k8s.Package.K8s = revision::K8sPackage{};
  revision::Revision helm;
  helm.Package.Helm = revision::RawJSON{R"({"chart":"x"})"};
  revision::Revision none;
  none.RevisionID = "rev-42";
  // Both packages set: compose wins.
  EXPECT_EQ(KindName(KindOf(&both).value()), "compose");
  EXPECT_EQ(KindName(KindOf(&k8s).value()), "k8s");
  struct Case {
    const revision::Revision* rev;
    const char* err;
  } cases[] = {
      {&helm, "unsupported package type: helm — this agent has no helm engine"},
      {&none, "unsupported package type: revision rev-42 carries no package"},
      {nullptr, "unsupported package type: no revision"},
  };
  for (const auto& c : cases) {
    auto r = KindOf(c.rev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    // The formatted text wraps the sentinel, so Is still matches it.
    EXPECT_TRUE(Is(r.error(), ErrUnsupportedPackage));
  }
}

TEST(KnownInstallations, DirectoriesOnly) {
  const std::string root = fs::MakeTempDir("tavrin-engine-").value();
  // Before any installations directory exists the listing is empty.
  EXPECT_TRUE(KnownInstallationsUnder(root).empty());
  ASSERT_TRUE(fs::MkdirAll(InstallDirUnder(root, "b-id"), 0700));
  ASSERT_TRUE(fs::MkdirAll(InstallDirUnder(root, "a-id"), 0700));
  // A plain file beside the installation directories must not be listed.
  ASSERT_TRUE(fs::WriteFile(fs::Join(root, "installations/stray"), "", 0600));
  EXPECT_EQ(KnownInstallationsUnder(root), (std::vector<std::string>{"a-id", "b-id"}));
  EXPECT_EQ(InstallDirUnder(root, "a-id"), root + "/installations/a-id");
  (void)fs::RemoveAll(root);
}

}  // namespace
}  // namespace tavrin::engine
