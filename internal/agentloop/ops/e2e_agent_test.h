// The built agent as the end-to-end tests of the operations start it: against
// the fake platform, with the fake docker first on its PATH, polling fast.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "testing/agentproc/agent_process.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"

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

}  // namespace tavrin::ops
