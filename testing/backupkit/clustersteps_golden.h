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

}  // namespace tavrin::backup::golden
