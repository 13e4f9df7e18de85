// The built agent as the end-to-end tests of the operations start it: against
// the fake platform, with the fake docker first on its PATH, polling fast.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "internal/base/files.h"
#include "internal/revision/revision.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"

namespace tavrin::ops {

// Its standard output and error go to files in `runDir`, which is made.
inline std::unique_ptr<testkit::AgentProcess> startE2EAgent(const testkit::FakePlatform& platform,
                                                            const fakedocker::FakeDocker& docker,
                                                            const std::string& state, const std::string& runDir,
                                                            const std::vector<std::string>& moreEnv = {}) {
  EXPECT_TRUE(fs::MkdirAll(runDir, 0700));
  std::vector<std::string> env = docker.Environment();
  env.push_back("HOME=/nonexistent-home");
  env.insert(env.end(), moreEnv.begin(), moreEnv.end());
  return std::make_unique<testkit::AgentProcess>(
      testkit::AgentProcessOptions{
          .args = {"--platform-url", platform.BaseURL(), "--state-dir", state, "--enroll-token", "tok-1",
                   "--heartbeat-interval", "1s", "--poll-interval", "300ms"},
          .env = std::move(env)},
      runDir);
}

// Publishes the shop bundle `b` of `version` on the platform, signed by
// `release`, and gives the revision `revId` that applies it to
// `installation`.
inline revision::Revision publishShop(testkit::FakePlatform& platform, const testkit::Signer& release,
                                      const testkit::BundleBuilder& b, const std::string& installation,
                                      const std::string& version = "1.0.0", const std::string& revId = "rev-1") {
  platform.AddBundle("shop", version, b.Build(release.PrivateKey()).value());
  revision::Revision r;
  r.RevisionID = revId;
  r.Hash = "hash-" + revId;
  r.InstallationID = installation;
  r.InstallationName = "shop";
  r.App = "shop";
  r.Version = version;
  r.Action = "APPLY";
  r.Package.Compose = revision::ComposePackage{"shop-" + version + ".zip", "", bundle::Digest(b.ManifestFiles())};
  return r;
}

}  // namespace tavrin::ops
