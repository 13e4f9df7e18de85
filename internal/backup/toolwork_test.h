// The driver tests' tool containers: the fake docker client in exec mode runs
// each one's command on this machine with /work rewritten to a scratch work
// area of the test, removed with it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/backup/driver.h"
#include "internal/base/files.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::backup::testkit {

class ToolWork {
 protected:
  ~ToolWork() {
    if (!work.empty()) (void)fs::RemoveAll(work);
  }

  // Starts the fake with the scenario, in exec mode, and makes the work
  // area; call from SetUp. `driver` is the one dump and restore use, when
  // the test uses them.
  void startToolWork(const std::string& image, const Driver* driver = nullptr, fakedocker::Scenario s = {}) {
    driver_ = driver;
    ASSERT_TRUE(fake.ok());
    s.exec_run = true;
    fake.SetScenario(s);
    auto w = fs::MakeTempDir("tavrin-drv-work-");
    ASSERT_TRUE(w);
    work = *w;
    tb.Image = image;
    tb.WorkDir = work;
  }

  // Runs the commands an operation built.
  Status run(const Result<Commands>& cmds) {
    if (!cmds) return Fail(cmds.error());
    return tb.RunAll(Context::Background(), *cmds);
  }
  // Dumps into /work/<dir>, made first as the DR operations do.
  Status dump(const Target& t, const std::string& dir) {
    if (auto st = fs::MkdirAll(work + "/" + dir, 0755); !st) return st;
    return run(driver_->Dump(t, dir));
  }
  Status restore(const Target& t, const std::string& dir) { return run(driver_->Restore(t, dir)); }

  fakedocker::FakeDocker fake;
  std::string work;
  toolbox::Toolbox tb;

 private:
  const Driver* driver_ = nullptr;
};

}  // namespace tavrin::backup::testkit
