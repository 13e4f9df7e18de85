// Step lists as golden rows: each step's name, image, argument vector,
// environment names (values hold secrets and are checked where they matter),
// standard input and claims.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/backup/clustersteps.h"

namespace tavrin::backup::golden {

struct WantStep {
  std::string name{};
  std::string image{};
  std::vector<std::string> argv{};
  std::vector<std::string> envNames{};  // in any order
  std::string stdinData{};
  std::map<std::string, std::string> claims{};
};

inline std::vector<std::string> envNamesOf(const Step& s) {
  std::vector<std::string> names;
  for (const auto& [k, v] : s.Env) names.push_back(k);
  return names;
}

inline void ExpectSteps(const std::vector<Step>& got, const std::vector<WantStep>& want) {
  std::vector<std::string> gotNames, wantNames;
  for (const Step& s : got) gotNames.push_back(s.Name);
  for (const WantStep& w : want) wantNames.push_back(w.name);
  ASSERT_EQ(gotNames, wantNames);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("step " + want[i].name);
    const Step& s = got[i];
    const WantStep& w = want[i];
    EXPECT_EQ(s.Image, w.image);
    EXPECT_EQ(s.Argv, w.argv);
    std::vector<std::string> names = w.envNames;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(envNamesOf(s), names);
    EXPECT_EQ(s.Stdin, w.stdinData);
    EXPECT_EQ(s.Claims, w.claims);
  }
}

// The repository's address, which may carry a password, stands in no
// argument of any step (arguments are read by anyone who can read the pod or
// the process list); every step with the repository's password has it in
// RESTIC_REPOSITORY beside it.
inline void ExpectRepoInEnvOnly(const std::vector<Step>& steps, const std::string& url, const std::string& secret) {
  ASSERT_NE(url.find(secret), std::string::npos) << "the address carries no such secret";
  bool anyRestic = false;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + s.Name);
    for (const std::string& a : s.Argv) EXPECT_EQ(a.find(secret), std::string::npos) << a;
    if (!s.Env.contains("RESTIC_PASSWORD")) continue;
    anyRestic = true;
    auto it = s.Env.find("RESTIC_REPOSITORY");
    ASSERT_NE(it, s.Env.end()) << "a restic step that names no repository";
    EXPECT_EQ(it->second, url);
  }
  EXPECT_TRUE(anyRestic) << "no step runs restic";
}

}  // namespace tavrin::backup::golden
