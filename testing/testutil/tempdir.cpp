/*
 * Makes a scratch directory for one test, resolves links in its path with realpath, and removes
 * the directory in the destructor; failing to make or remove it becomes a non-fatal test failure.
 */
#include "testing/testutil/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "internal/base/files.h"

namespace tavrin::testkit {

TempDir::TempDir(std::string_view prefix) {
  auto made = fs::MakeTempDir(prefix);
  if (!made) {
    ADD_FAILURE() << "make a scratch directory: " << made.error().Text();
    return;
  }
  // If realpath fails, the path as made is kept unresolved.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(made->c_str(), nullptr), &std::free);
  path_ = real ? std::string(real.get()) : *made;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  if (auto st = fs::RemoveAll(path_); !st) ADD_FAILURE() << "remove " << path_ << ": " << st.error().Text();
}

std::string TempDir::File(std::string_view rel) const { return fs::Join(path_, rel); }

}  // namespace tavrin::testkit
