/*
 * Tests for the file helpers: exact modes regardless of an existing file or the umask, missing
 * files that stay ErrNotExist, no-follow reads, atomic writes that survive a killed writer and
 * planted links, the Inside functions that follow a link only while it stays below the root,
 * RemoveAllInside going on past failures and stopping at other mounts, ReplaceDir, and path
 * cleaning. Every test works in a fresh temporary directory that FilesTest creates and removes.
 * InsideTest adds a state root holding links inside and outside it. Mount cases run in a forked
 * child with a mount namespace of its own.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "internal/base/fd.h"
#include "testing/testutil/skip.h"

namespace tavrin::fs {
namespace {

// Each test gets its own scratch directory; TearDown ignores RemoveAll's status, so a failed
// cleanup never fails a test.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("tavrin-files-").value(); }
  void TearDown() override { (void)RemoveAll(dir_); }
  std::string dir_;
};

// The file already exists with 0644, and open's mode applies only on creation, so 0600 afterwards
// shows that WriteFile sets the mode itself.
TEST_F(FilesTest, WriteFileSetsExactModeEvenOverExisting) {
  const std::string p = Join(dir_, "state.json");
  ASSERT_TRUE(WriteFile(p, "old", 0644));
  ASSERT_TRUE(WriteFile(p, "new", 0600));
  EXPECT_EQ(ReadFile(p).value(), "new");
  EXPECT_EQ(Mode(p).value(), 0600u);
}

// Is checks that the error still carries the system's reason, not just a message.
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
  // An empty want_err means success is expected. Otherwise only the start of the text is compared,
  // because the system's wording after the colon varies.
  struct Case {
    std::string name;
    size_t max;
    std::string want;      // content read
    std::string want_err;  // or the error's start
  };
  // With max 4 only the first four bytes come back. The link is refused at open, because the last
  // component is not followed. The FIFO and the directory open but fail as "read ... not a regular
  // file".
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
  // Checked separately because the table compares only text; the missing file must also keep
  // ErrNotExist with the default limit.
  EXPECT_TRUE(Is(ReadFileNoFollow(Join(dir_, "missing")).error(), ErrNotExist));
}

// The child rewrites a 1 MiB file without end until SIGKILL lands at an unknown point, perhaps
// mid-write. Whatever is then at p must be one whole version, still with mode 0600.
TEST_F(FilesTest, AtomicWriteLeavesOldOrNewWhenWriterDies) {
  const std::string p = Join(dir_, "identity.json");
  ASSERT_TRUE(WriteFileAtomic(p, "old-content", 0600));
  // A writer killed in the middle of many rewrites must never leave a torn file.
  const std::string big(1 << 20, 'n');
  // The child never leaves the loop, so it never returns into gtest; only the kill ends it, and
  // waitpid reaps it before the file is read.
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

// The temporary name is the prefix's base name plus "." and random characters, so the exact prefix
// name never appears, and nothing is left after success.
TEST_F(FilesTest, AtomicWriteWithNamedTemporary) {
  const std::string p = Join(dir_, "identity.json");
  ASSERT_TRUE(WriteFileAtomic(p, "x", 0600, Join(dir_, "identity.json.tmp")));
  EXPECT_FALSE(Exists(Join(dir_, "identity.json.tmp")));
  EXPECT_EQ(ReadFile(p).value(), "x");
}

// Links planted where a state write goes: at the old fixed temporary name
// (to a file elsewhere, and dangling so that following it would create a
// file), and at the target itself. No byte reaches a link's target, the
// state file is whole with its mode, and no temporary file stays behind.
TEST_F(FilesTest, AtomicWriteNeverWritesThroughPlantedLinks) {
  // victim and created lie outside the state directory; a byte in victim or any file at created
  // would show a write went through a link.
  const std::string outside = Join(dir_, "outside");
  ASSERT_TRUE(MkdirAll(outside, 0700));
  const std::string victim = Join(outside, "victim");
  const std::string created = Join(outside, "created");
  const std::string state = Join(dir_, "state");
  ASSERT_TRUE(MkdirAll(state, 0700));
  const std::string file = Join(state, "identity.json");
  struct Case {
    std::string name;
    std::string link_at;  // below state
    std::string link_to;
    bool named_tmp;  // the four-argument form with the old fixed name
  };
  const Case cases[] = {
      {"temporary name to a file", "identity.json.tmp", victim, false},
      {"temporary name dangling", "identity.json.tmp", created, false},
      {"named temporary to a file", "identity.json.tmp", victim, true},
      {"target to a file", "identity.json", victim, false},
      {"target dangling", "identity.json", created, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // victim is rewritten on every pass so each case starts from the same "precious" content.
    ASSERT_TRUE(WriteFile(victim, "precious", 0644));
    const std::string link = Join(state, c.link_at);
    ASSERT_EQ(::symlink(c.link_to.c_str(), link.c_str()), 0);
    const std::string data = "{\"privateKey\":\"secret\"}";
    // Both forms are tried: the default temporary name and the explicit old fixed name.
    auto st = c.named_tmp ? WriteFileAtomic(file, data, 0600, Join(state, "identity.json.tmp"))
                          : WriteFileAtomic(file, data, 0600);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(ReadFile(victim).value(), "precious");
    EXPECT_FALSE(Exists(created));
    EXPECT_TRUE(IsRegular(file));
    EXPECT_EQ(ReadFileNoFollow(file).value(), data);
    EXPECT_EQ(Mode(file).value(), 0600u);
    // A link at the temporary name stays untouched, since the real temporary has a random suffix.
    // A link at the target is replaced by the rename, so then only the state file is listed.
    std::vector<std::string> want = {"identity.json"};
    if (c.link_at != "identity.json") want.push_back(c.link_at);
    EXPECT_EQ(ReadDir(state).value(), want);
    // The state directory is rebuilt so the next case's symlink call does not meet an existing
    // name.
    ASSERT_TRUE(RemoveAll(state));
    ASSERT_TRUE(MkdirAll(state, 0700));
  }
}

// The target is a non-empty directory, so renaming the written temporary file over it fails after
// the temporary exists.
TEST_F(FilesTest, AtomicWriteFailureLeavesNoTemporary) {
  // A directory in the way of the rename.
  const std::string target = Join(dir_, "busy");
  ASSERT_TRUE(MkdirAll(Join(target, "inner"), 0700));
  auto st = WriteFileAtomic(target, "x", 0600);
  ASSERT_FALSE(st);
  const SysError* se = As<SysError>(st.error());
  ASSERT_NE(se, nullptr);
  // The default temporary is "busy.tmp." plus random characters, so only that prefix of the failed
  // rename's op can be checked.
  EXPECT_TRUE(se->op.starts_with("rename " + Join(dir_, "busy.tmp."))) << se->op;
  // Only "busy" remains, so the temporary file was removed after the failed rename.
  EXPECT_EQ(ReadDir(dir_).value(), std::vector<std::string>{"busy"});
  // A missing directory fails before anything is created.
  auto missing = WriteFileAtomic(Join(dir_, "nope/f"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Text();
}

// Umask 077 would strip every group and other bit from 0755 and 0644; getting those modes back
// shows they were set explicitly.
TEST_F(FilesTest, ModesAreExactWhateverTheUmask) {
  const mode_t old = ::umask(077);
  ASSERT_TRUE(MkdirAll(Join(dir_, "a/b"), 0755));
  ASSERT_TRUE(WriteFileAtomic(Join(dir_, "a/b/f"), "x", 0644));
  // "keep" exists with 0700 before the 0755 call for "keep/new", so only the new child takes 0755.
  ASSERT_TRUE(MkdirAll(Join(dir_, "keep"), 0700));
  ASSERT_TRUE(MkdirAll(Join(dir_, "keep/new"), 0755));
  ::umask(old);
  EXPECT_EQ(Mode(Join(dir_, "a")).value(), 0755u);
  EXPECT_EQ(Mode(Join(dir_, "a/b")).value(), 0755u);
  EXPECT_EQ(Mode(Join(dir_, "a/b/f")).value(), 0644u);
  // A directory that already stands keeps its mode.
  EXPECT_EQ(Mode(Join(dir_, "keep")).value(), 0700u);
  EXPECT_EQ(Mode(Join(dir_, "keep/new")).value(), 0755u);
}

// Builds a state root with links whose targets are relative to the link's own directory.
// to-marker, dir-inside and links/back-up (links/sub/../../identity.json resolves to the root's
// identity.json) stay inside. out-relative, dir-outside and links/sub/climb (three levels up from
// links/sub) leave the root. absolute-inside is absolute, and loop-a and loop-b point at each
// other.
class InsideTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    root_ = Join(dir_, "state");
    ASSERT_TRUE(MkdirAll(Join(root_, "links/sub"), 0700));
    ASSERT_TRUE(MkdirAll(Join(dir_, "elsewhere"), 0700));
    ASSERT_TRUE(WriteFile(Join(root_, "identity.json"), "id", 0600));
    ASSERT_TRUE(WriteFile(Join(root_, "links/sub/m.json"), "marker", 0600));
    ASSERT_TRUE(WriteFile(Join(dir_, "elsewhere/secret"), "outside", 0600));
    link("links/sub/m.json", "to-marker");
    link("../elsewhere/secret", "out-relative");
    link(Join(root_, "identity.json"), "absolute-inside");
    link("links/sub", "dir-inside");
    link("../elsewhere", "dir-outside");
    link("loop-b", "loop-a");
    link("loop-a", "loop-b");
    link("sub/../../identity.json", "links/back-up");
    link("../../../elsewhere/secret", "links/sub/climb");
    ASSERT_EQ(::mkfifo(Join(root_, "fifo").c_str(), 0600), 0);
  }
  // Takes the target first and the place second, like symlink; `at` is relative to the root.
  void link(const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), Join(root_, at).c_str()), 0) << at;
  }
  std::string root_;
};

TEST_F(InsideTest, ReadFollowsOnlyLinksThatStayInside) {
  struct Case {
    std::string rel;
    std::string want;      // content
    std::string want_err;  // or the error's start
  };
  // Dir of a path joined below the root is the root itself, cleaned, so this is the expected
  // "leads outside <root>" suffix.
  const std::string leaves = ": leads outside " + Dir(Join(root_, "x"));
  // absolute-inside is refused although it points inside, because it is absolute.
  // "links/../identity.json" passes, since its ".." stays inside. "links" fails as a read of a
  // non-regular file, while "links/.." fails at open.
  const Case cases[] = {
      {"identity.json", "id", ""},
      {"links/sub/m.json", "marker", ""},
      {"to-marker", "marker", ""},
      {"dir-inside/m.json", "marker", ""},
      {"links/back-up", "id", ""},
      {"links/../identity.json", "id", ""},
      {"out-relative", "", "open " + Join(root_, "out-relative") + leaves},
      {"absolute-inside", "", "open " + Join(root_, "absolute-inside") + leaves},
      {"dir-outside/secret", "", "open " + Join(root_, "dir-outside/secret") + leaves},
      {"links/sub/climb", "", "open " + Join(root_, "links/sub/climb") + leaves},
      {"../elsewhere/secret", "", "open " + Join(root_, "../elsewhere/secret") + leaves},
      {"/etc/passwd", "", "open "},
      {"loop-a", "", "open " + Join(root_, "loop-a") + ": too many levels of symbolic links"},
      {"fifo", "", "read " + Join(root_, "fifo") + ": not a regular file"},
      {"links", "", "read " + Join(root_, "links") + ": not a regular file"},
      {"links/..", "", "open " + Join(root_, "links/..") + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = ReadFileInside(root_, c.rel);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      // The streamed value is only evaluated when the assertion fails, that is, when a result
      // unexpectedly exists.
      ASSERT_FALSE(r) << *r;
      EXPECT_TRUE(r.error().Text().starts_with(c.want_err)) << r.error().Text();
    }
  }
  // A limit of 1 returns the first byte of "id".
  EXPECT_EQ(ReadFileInside(root_, "identity.json", 1).value(), "i");
  auto missing = ReadFileInside(root_, "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + Join(root_, "nope.json") + ": no such file or directory");
  // A missing root is a missing file too, named after the file.
  auto noRoot = ReadFileInside(Join(dir_, "none"), "identity.json");
  ASSERT_FALSE(noRoot);
  EXPECT_TRUE(Is(noRoot.error(), ErrNotExist));
  EXPECT_EQ(noRoot.error().Text(), "open " + Join(dir_, "none/identity.json") + ": no such file or directory");
  // The root itself may be a link.
  ASSERT_EQ(::symlink(root_.c_str(), Join(dir_, "state-link").c_str()), 0);
  EXPECT_EQ(ReadFileInside(Join(dir_, "state-link"), "to-marker").value(), "marker");
}

// The link at the file's own name is replaced by a regular file, and the outside target keeps
// "outside".
TEST_F(InsideTest, WriteReplacesLinksAndStaysInside) {
  ASSERT_TRUE(WriteFileAtomicInside(root_, "out-relative", "new", 0600));
  EXPECT_EQ(ReadFile(Join(dir_, "elsewhere/secret")).value(), "outside");
  EXPECT_EQ(ReadFileNoFollow(Join(root_, "out-relative")).value(), "new");

  // The link on the way (dir-inside to links/sub) stays inside, so it is followed, and the real
  // file gets the new content and mode 0640.
  ASSERT_TRUE(WriteFileAtomicInside(root_, "dir-inside/m.json", "marker 2", 0640));
  EXPECT_EQ(ReadFile(Join(root_, "links/sub/m.json")).value(), "marker 2");
  EXPECT_EQ(Mode(Join(root_, "links/sub/m.json")).value(), 0640u);

  auto st = WriteFileAtomicInside(root_, "dir-outside/secret", "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + Join(root_, "dir-outside/secret") + ": leads outside " + root_);
  // The refused write left no temporary file in the outside directory.
  EXPECT_EQ(ReadDir(Join(dir_, "elsewhere")).value(), std::vector<std::string>{"secret"});
  EXPECT_EQ(ReadFile(Join(dir_, "elsewhere/secret")).value(), "outside");
  // The directory "missing" does not exist; WriteFileAtomicInside never creates parents.
  EXPECT_TRUE(Is(WriteFileAtomicInside(root_, "missing/f", "x", 0600).error(), ErrNotExist));
}

// The tree holds a FIFO and three links. data/out-dir climbs five levels from data to dir_ and
// then to elsewhere. keys/out-file is absolute. in-dir climbs three levels from op to the root and
// reaches links/sub.
TEST_F(InsideTest, RemoveAllTakesTheTreeButNothingALinkLeadsTo) {
  const std::string tree = Join(root_, "dr/ops/op");
  ASSERT_TRUE(MkdirAll(Join(tree, "data/db/base"), 0700));
  ASSERT_TRUE(MkdirAll(Join(tree, "repo/data"), 0700));
  ASSERT_TRUE(MkdirAll(Join(tree, "keys"), 0700));
  ASSERT_TRUE(WriteFile(Join(tree, "data/db/base/1"), "rows", 0600));
  ASSERT_TRUE(WriteFile(Join(tree, "repo/config"), "repository", 0600));
  ASSERT_TRUE(WriteFile(Join(tree, ".pods-started"), "SNAPSHOT\n", 0600));
  ASSERT_EQ(::mkfifo(Join(tree, "data/fifo").c_str(), 0600), 0);
  link("../../../../../elsewhere", "dr/ops/op/data/out-dir");
  link(Join(dir_, "elsewhere/secret"), "dr/ops/op/keys/out-file");
  link("../../../links/sub", "dr/ops/op/in-dir");

  // What is kept stays, and the directory with it; a name kept that is not
  // there changes nothing.
  ASSERT_TRUE(RemoveAllInside(root_, "dr/ops/op", {"repo", "absent"}));
  EXPECT_EQ(ReadDir(tree).value(), std::vector<std::string>{"repo"});
  EXPECT_EQ(ReadFile(Join(tree, "repo/config")).value(), "repository");
  // The link targets outside and inside keep all they held, so each link was removed as a link.
  EXPECT_EQ(ReadDir(Join(dir_, "elsewhere")).value(), std::vector<std::string>{"secret"});
  EXPECT_EQ(ReadFile(Join(root_, "links/sub/m.json")).value(), "marker");
  // Nothing kept: the directory goes too, and only it.
  ASSERT_TRUE(RemoveAllInside(root_, "dr/ops/op"));
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(IsDir(Join(root_, "dr/ops")));
  auto missing = RemoveAllInside(root_, "dr/ops/op");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  // A link in the place of the tree goes as the link; one on the way is
  // followed only while it stays inside.
  ASSERT_TRUE(MkdirAll(Join(root_, "links/sub/d"), 0700));
  ASSERT_TRUE(MkdirAll(Join(dir_, "elsewhere/d"), 0700));
  // rel itself is a link, so only the link goes; elsewhere/d stays, as checked below.
  ASSERT_TRUE(RemoveAllInside(root_, "dir-outside"));
  EXPECT_FALSE(Exists(Join(root_, "dir-outside")));
  link("../elsewhere", "dir-outside");
  // The link is on the way to rel and leads outside, so nothing is removed.
  auto out = RemoveAllInside(root_, "dir-outside/d");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "open " + Join(root_, "dir-outside/d") + ": leads outside " + root_);
  EXPECT_TRUE(IsDir(Join(dir_, "elsewhere/d")));
  ASSERT_TRUE(RemoveAllInside(root_, "dir-inside/d"));
  EXPECT_FALSE(Exists(Join(root_, "links/sub/d")));
  EXPECT_EQ(ReadFile(Join(root_, "links/sub/m.json")).value(), "marker");
}

// An entry that cannot be removed keeps only itself and what holds it; the
// error names the first, and counts the others.
TEST_F(InsideTest, RemoveAllGoesOnPastWhatItCannotRemove) {
  // Builds "d/d/.../d" with `levels` components; for example nested(3) is "d/d/d".
  const auto nested = [](int levels) {
    std::string rel;
    for (int i = 0; i < levels; ++i) rel += (i == 0 ? "" : "/") + std::string("d");
    return rel;
  };
  const std::string tree = Join(root_, "work");
  // 256 directories below the tree, and 257.
  ASSERT_TRUE(MkdirAll(Join({tree, "a", nested(255)}), 0700));
  ASSERT_TRUE(WriteFile(Join({tree, "a", nested(255), "f"}), "deepest", 0600));
  ASSERT_TRUE(MkdirAll(Join({tree, "b", nested(256)}), 0700));
  ASSERT_TRUE(MkdirAll(Join({tree, "c", nested(256)}), 0700));
  // "z" sorts after the failing entries, so its removal shows the walk goes on past them.
  ASSERT_TRUE(WriteFile(Join(tree, "z"), "after", 0600));

  auto st = RemoveAllInside(root_, "work");
  ASSERT_FALSE(st);
  // The first failure in sorted order is b's deepest directory; c's is counted as "1 more".
  EXPECT_EQ(st.error().Text(),
            "remove " + Join({tree, "b", nested(256)}) + ": nested more than 256 directories deep (and 1 more)");
  // a and z are gone; b and c stay only as holders of what could not be removed.
  EXPECT_EQ(ReadDir(tree).value(), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(IsDir(Join({tree, "c", nested(256)})));
}

// Runs `body` in a child with a mount namespace of its own (and a user
// namespace when not root), so that no mount it makes outlives it or shows
// anywhere else; the child's failures are the test's. Root that cannot have
// a namespace of its own mounts in the child all the same, each mount undone
// by its guard.
void inMountNamespace(const std::function<void()>& body) {
  // An agreed exit status by which the child tells the parent to skip the test.
  constexpr int kNoMounts = 77;
  // Output still buffered would otherwise be printed by both processes.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The ids are read before unshare, because a fresh user namespace has no mapping until uid_map
    // is written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) == 0) {
      const auto put = [](const char* file, const std::string& text) {
        Fd fd(::open(file, O_WRONLY | O_CLOEXEC));
        return fd.Valid() && ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
      };
      // setgroups must be denied before an unprivileged process may write gid_map; the caller's
      // own ids become 0 inside.
      if (uid != 0 &&
          !(put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
            put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
        ::_exit(kNoMounts);
      }
      // Making every mount private recursively keeps the test's mounts from reaching the parent
      // namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoMounts);
    } else if (uid != 0) {
      ::_exit(kNoMounts);
    }
    // _exit ends the child without gtest's teardown and reports through the exit status whether
    // the body recorded a failure.
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Only the agreed status becomes a skip; any other non-zero status or signal fails the test.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoMounts) {
    TAVRIN_SKIP_WITHOUT("no mount namespace: not root, and no user namespace to be had");
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed (above), status " << status;
}

// A file system mounted inside the tree is not the tree's: like `rm
// --one-file-system`, the removal leaves the directory it is mounted on
// with all it holds, says so, and removes the rest. A bind mount of a
// directory of the same file system counts as one; a tree that is itself a
// mount point is removed as usual.
TEST_F(InsideTest, RemoveAllStaysOnTheTreesOwnMount) {
  // Each case rebuilds the tree, mounts a tmpfs or a bind of `source` at `at`, and fills the tree,
  // including the mount, before removing all but repo.
  const std::string tree = Join(root_, "dr/ops/op");
  const std::string source = Join(dir_, "bind-source");
  struct Case {
    std::string name;
    std::string at;  // below the tree; empty: the tree itself
    bool bind = false;
    std::string want_err;           // empty: all but repo goes
    std::vector<std::string> left;  // in the tree afterwards
  };
  // The expected error when a mount sits at data/mnt; data and mnt then stay with their contents.
  const std::string blocked = "remove " + Join(tree, "data/mnt") + ": another file system is mounted there";
  const Case cases[] = {
      {"tmpfs on a subdirectory", "data/mnt", false, blocked, {"data", "repo"}},
      {"bind mount from the same file system", "data/mnt", true, blocked, {"data", "repo"}},
      {"tmpfs on the tree itself", "", false, "", {"repo"}},
  };
  inMountNamespace([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Clears what the previous case left, with its mount already detached by that case's guard.
      ASSERT_TRUE(RemoveAll(tree));
      ASSERT_TRUE(MkdirAll(source, 0700));
      // Joining an empty `at` yields the tree itself, so the third case mounts on the tree.
      const std::string at = Join(tree, c.at);
      ASSERT_TRUE(MkdirAll(at, 0700));
      const int rc = c.bind ? ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr)
                            : ::mount("none", at.c_str(), "tmpfs", 0, "mode=0700");
      ASSERT_EQ(rc, 0) << "mount on " << at << ": " << std::strerror(errno);
      // Detaches the mount when the case ends, even when an assertion returns early.
      const struct unmountAtEnd {
        std::string at;
        ~unmountAtEnd() { ::umount2(at.c_str(), MNT_DETACH); }
      } guard{at};
      // Created after mounting, so data/mnt/f lands on the mounted file system, or in `source` for
      // a bind.
      for (const char* d : {"data/mnt", "keys", "repo"}) ASSERT_TRUE(MkdirAll(Join(tree, d), 0700));
      ASSERT_TRUE(WriteFile(Join(tree, "data/db.sql"), "-- dump", 0600));
      ASSERT_TRUE(WriteFile(Join(tree, "keys/k"), "key", 0600));
      ASSERT_TRUE(WriteFile(Join(tree, "repo/config"), "repository", 0600));
      ASSERT_TRUE(WriteFile(Join(tree, "data/mnt/f"), "mounted", 0600));

      auto st = RemoveAllInside(root_, "dr/ops/op", {"repo"});
      if (c.want_err.empty()) {
        EXPECT_TRUE(st) << st.error().Text();
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.want_err);
      }
      // value_or turns an unreadable tree into a visible mismatch.
      EXPECT_EQ(ReadDir(tree).value_or(std::vector<std::string>{"unreadable"}), c.left);
      EXPECT_EQ(ReadFile(Join(tree, "repo/config")).value_or(""), "repository");
      if (!c.want_err.empty()) {
        EXPECT_EQ(ReadDir(Join(tree, "data")).value_or(std::vector<std::string>{}), std::vector<std::string>{"mnt"});
        EXPECT_EQ(ReadFile(Join(tree, "data/mnt/f")).value_or(""), "mounted");
      }
      if (c.bind) {
        // A bind mount's file lives in `source`, so it must survive there too.
        EXPECT_EQ(ReadFile(Join(source, "f")).value_or(""), "mounted");
      }
    }
  });
}

TEST_F(FilesTest, MkdirAllCreatesParentsWithMode) {
  const std::string p = Join(dir_, "a/b/c");
  ASSERT_TRUE(MkdirAll(p, 0700));
  // A second call over the existing directories succeeds.
  ASSERT_TRUE(MkdirAll(p, 0700));
  EXPECT_TRUE(IsDir(p));
  EXPECT_EQ(Mode(Join(dir_, "a")).value(), 0700u);
  ASSERT_TRUE(WriteFile(Join(dir_, "f"), "", 0600));
  // A regular file where the directory should be is an error.
  EXPECT_FALSE(MkdirAll(Join(dir_, "f"), 0700));
}

TEST_F(FilesTest, ReadSubdirsSkipsFiles) {
  ASSERT_TRUE(MkdirAll(Join(dir_, "inst/b"), 0700));
  ASSERT_TRUE(MkdirAll(Join(dir_, "inst/a"), 0700));
  // The stray file is left out, and the directories come back sorted although "b" was made first.
  ASSERT_TRUE(WriteFile(Join(dir_, "inst/stray"), "", 0600));
  EXPECT_EQ(ReadSubdirs(Join(dir_, "inst")).value(), (std::vector<std::string>{"a", "b"}));
}

// The new tree takes the old one's place whole, over an old tree or none;
// the old tree is gone after, and a missing new one changes nothing.
TEST_F(FilesTest, ReplaceDirSwapsTheTreeIn) {
  const std::string to = Join(dir_, "1.0.0");
  const std::string from = Join(dir_, ".staging");
  ASSERT_TRUE(MkdirAll(Join(from, "k8s"), 0755));
  ASSERT_TRUE(WriteFile(Join(from, "k8s/app.yaml"), "first", 0644));
  // Here `to` does not exist yet, so the first replacement has no old tree to remove.
  ASSERT_TRUE(ReplaceDir(from, to));
  EXPECT_EQ(ReadFile(Join(to, "k8s/app.yaml")).value(), "first");
  EXPECT_FALSE(Exists(from));

  ASSERT_TRUE(MkdirAll(from, 0755));
  ASSERT_TRUE(WriteFile(Join(from, "other.yaml"), "second", 0644));
  ASSERT_TRUE(ReplaceDir(from, to));
  // k8s from the first tree is gone, and dir_ holds no leftover of the old tree or of `from`.
  EXPECT_EQ(ReadDir(to).value(), std::vector<std::string>{"other.yaml"});
  EXPECT_EQ(ReadDir(dir_).value(), std::vector<std::string>{"1.0.0"});

  // A missing `from` is an error and leaves `to` as it was.
  auto missing = ReplaceDir(Join(dir_, "none"), to);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ReadFile(Join(to, "other.yaml")).value(), "second");
}

TEST(Paths, CleanJoinBaseDir) {
  EXPECT_EQ(Clean("a/./b/../c"), "a/c");
  // ".." at the root stays at the root, and repeated or trailing slashes disappear; a leading ".."
  // in a relative path is kept.
  EXPECT_EQ(Clean("/../a//b/"), "/a/b");
  EXPECT_EQ(Clean("../a"), "../a");
  EXPECT_EQ(Clean(""), ".");
  // Cleaning lets a joined path climb above its first part, so Join alone never keeps a path below
  // a directory.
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
