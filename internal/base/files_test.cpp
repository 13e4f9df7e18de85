#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::fs {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("tavrin-files-").value(); }
  void TearDown() override { (void)RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(FilesTest, WriteFileSetsExactModeEvenOverExisting) {
  const std::string p = Join(dir_, "state.json");
  ASSERT_TRUE(WriteFile(p, "old", 0644));
  ASSERT_TRUE(WriteFile(p, "new", 0600));
  EXPECT_EQ(ReadFile(p).value(), "new");
  EXPECT_EQ(Mode(p).value(), 0600u);
}

TEST_F(FilesTest, MissingFileIsNotExist) {
  auto r = ReadFile(Join(dir_, "nope"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
}

TEST_F(FilesTest, ReadFileNoFollowTakesOnlyRegularFiles) {
  const std::string file = Join(dir_, "manifest.json");
  ASSERT_TRUE(WriteFile(file, "{\"name\":\"shop\"}", 0600));
  ASSERT_EQ(::symlink(file.c_str(), Join(dir_, "link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Join(dir_, "fifo").c_str(), 0600), 0);  // no writer: opening must not wait
  ASSERT_TRUE(MkdirAll(Join(dir_, "sub"), 0700));
  struct Case {
    std::string name;
    size_t max;
    std::string want;      // content read
    std::string want_err;  // or the error's start
  };
  const Case cases[] = {
      {"manifest.json", SIZE_MAX, "{\"name\":\"shop\"}", ""},
      {"manifest.json", 4, "{\"na", ""},
      {"link", SIZE_MAX, "", "open " + Join(dir_, "link") + ": "},
      {"fifo", SIZE_MAX, "", "read " + Join(dir_, "fifo") + ": not a regular file"},
      {"sub", SIZE_MAX, "", "read " + Join(dir_, "sub") + ": not a regular file"},
      {"missing", SIZE_MAX, "", "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFileNoFollow(Join(dir_, c.name), c.max);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(c.want_err)) << r.error().Text();
    }
  }
  EXPECT_TRUE(Is(ReadFileNoFollow(Join(dir_, "missing")).error(), ErrNotExist));
}

TEST_F(FilesTest, AtomicWriteLeavesOldOrNewWhenWriterDies) {
  const std::string p = Join(dir_, "identity.json");
  ASSERT_TRUE(WriteFileAtomic(p, "old-content", 0600));
  // A writer killed in the middle of many rewrites must never leave a torn file.
  const std::string big(1 << 20, 'n');
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) (void)WriteFileAtomic(p, big, 0600);
  }
  usleep(30000);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const std::string got = ReadFile(p).value();
  EXPECT_TRUE(got == "old-content" || got == big) << "torn file of " << got.size() << " bytes";
  EXPECT_EQ(Mode(p).value(), 0600u);
}

TEST_F(FilesTest, AtomicWriteWithNamedTemporary) {
  const std::string p = Join(dir_, "identity.json");
  ASSERT_TRUE(WriteFileAtomic(p, "x", 0600, Join(dir_, "identity.json.tmp")));
  EXPECT_FALSE(Exists(Join(dir_, "identity.json.tmp")));
  EXPECT_EQ(ReadFile(p).value(), "x");
}

TEST_F(FilesTest, MkdirAllCreatesParentsWithMode) {
  const std::string p = Join(dir_, "a/b/c");
  ASSERT_TRUE(MkdirAll(p, 0700));
  ASSERT_TRUE(MkdirAll(p, 0700));
  EXPECT_TRUE(IsDir(p));
  EXPECT_EQ(Mode(Join(dir_, "a")).value(), 0700u);
  ASSERT_TRUE(WriteFile(Join(dir_, "f"), "", 0600));
  EXPECT_FALSE(MkdirAll(Join(dir_, "f"), 0700));
}

TEST_F(FilesTest, ReadSubdirsSkipsFiles) {
  ASSERT_TRUE(MkdirAll(Join(dir_, "inst/b"), 0700));
  ASSERT_TRUE(MkdirAll(Join(dir_, "inst/a"), 0700));
  ASSERT_TRUE(WriteFile(Join(dir_, "inst/stray"), "", 0600));
  EXPECT_EQ(ReadSubdirs(Join(dir_, "inst")).value(), (std::vector<std::string>{"a", "b"}));
}

TEST(Paths, CleanJoinBaseDir) {
  EXPECT_EQ(Clean("a/./b/../c"), "a/c");
  EXPECT_EQ(Clean("/../a//b/"), "/a/b");
  EXPECT_EQ(Clean("../a"), "../a");
  EXPECT_EQ(Clean(""), ".");
  EXPECT_EQ(Join("/t", "a/../../evil"), "/evil");
  EXPECT_EQ(Join({"/s", "installations", "id"}), "/s/installations/id");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
  for (const char* ok : {"abc", "a-b_1", "v1.2.3"}) EXPECT_TRUE(IsSinglePathElement(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "/a"}) EXPECT_FALSE(IsSinglePathElement(bad)) << bad;
}

}  // namespace
}  // namespace tavrin::fs
