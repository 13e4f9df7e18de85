#include "internal/backup/restic.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/backupkit/realrepo.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::backup::restic_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

template <class T>
Status asStatus(const Result<T>& r) {
  if (r) return {};
  return Fail(r.error());
}

// What a replacement runner was handed.
struct Handed {
  Strings args;
  Strings env;
};

// A repository whose commands are recorded and answered by `answer`.
Restic recording(Restic r, std::vector<Handed>* seen,
                 std::function<toolbox::TextResult(const Strings& args)> answer = nullptr) {
  r.Runner = [seen, answer](const Context&, const dockercli::Call& call) {
    EXPECT_TRUE(call.Combined) << "restic's streams apart";
    EXPECT_FALSE(call.Stdin.has_value()) << "restic given standard input";
    seen->push_back({call.Args, dockercli::EnvAssignments(call.Env)});
    toolbox::TextResult res = answer ? answer(call.Args) : toolbox::TextResult{};
    return dockercli::Outcome{.Printed = {.Out = res.text}, .Exit = res.status};
  };
  return r;
}

// The restic arguments of a docker argument list: what follows the image.
Strings resticArgs(const Strings& args, const std::string& image = std::string(kDefaultResticImage)) {
  auto it = std::find(args.begin(), args.end(), image);
  return it == args.end() ? Strings{} : Strings(it + 1, args.end());
}

TEST(ResticExecFlags, GoldenCommandLines) {
  struct Case {
    std::string name;
    Restic r;
    Strings extra;
    MountSet mounts;
    Strings args;
    Strings want_args;
    Strings want_env;
  };
  const std::vector<Case> cases = {
      {"remote repository: backend variables, the password and the address, sorted; no /repo mount",
       {.Password = "pw",
        .RepoDir = "/ignored",
        .RepoURL = "rest:https://dr:url-pw@rest.example/bucket",
        .BackendEnv = {{"AWS_SECRET_ACCESS_KEY", "sk"},
                       {"AWS_ACCESS_KEY_ID", "ak"},
                       {"RESTIC_PASSWORD", "backend"},
                       {"RESTIC_REPOSITORY", "rest:https://elsewhere.example/"}}},
       {"--volumes-from", "standby-1", "--network", "n"},
       {{"/var/b", "/snap"}, {"/var/a", "/keys:ro"}},
       {"snapshots", "--json"},
       {"run",
        "--rm",
        "--volumes-from",
        "standby-1",
        "--network",
        "n",
        "-e",
        "AWS_ACCESS_KEY_ID",
        "-e",
        "AWS_SECRET_ACCESS_KEY",
        "-e",
        "RESTIC_PASSWORD",
        "-e",
        "RESTIC_REPOSITORY",
        "-v",
        "/var/a:/keys:ro",
        "-v",
        "/var/b:/snap",
        "restic/restic:0.17.3",
        "snapshots",
        "--json"},
       {"AWS_ACCESS_KEY_ID=ak", "AWS_SECRET_ACCESS_KEY=sk", "RESTIC_PASSWORD=pw",
        "RESTIC_REPOSITORY=rest:https://dr:url-pw@rest.example/bucket"}},
      {"local repository: /repo right after the extra arguments; backend variables left out",
       {.Image = "mirror/restic:1", .Password = "pw", .RepoDir = "/var/dr/repo", .BackendEnv = {{"AWS_X", "y"}}},
       {"--network", "host"},
       {{"/w", "/wal:ro"}},
       {"backup", "/wal"},
       {"run", "--rm", "--network", "host", "-v", "/var/dr/repo:/repo", "-e", "RESTIC_PASSWORD", "-e",
        "RESTIC_REPOSITORY", "-v", "/w:/wal:ro", "mirror/restic:1", "backup", "/wal"},
       {"RESTIC_PASSWORD=pw", "RESTIC_REPOSITORY=/repo"}},
      {"nothing extra",
       {.Password = "", .RepoDir = "/r"},
       {},
       {},
       {"init"},
       {"run", "--rm", "-v", "/r:/repo", "-e", "RESTIC_PASSWORD", "-e", "RESTIC_REPOSITORY", "restic/restic:0.17.3",
        "init"},
       {"RESTIC_PASSWORD=", "RESTIC_REPOSITORY=/repo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Handed> seen;
    Restic r = recording(c.r, &seen, [](const Strings&) { return toolbox::TextResult{.text = "out\n"}; });
    toolbox::TextResult res = r.execFlags(Context::Background(), c.extra, c.mounts, c.args);
    EXPECT_EQ(res.text, "out\n");  // the runner's answer unchanged
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].args, ElementsAreArray(c.want_args));
    EXPECT_THAT(seen[0].env, ElementsAreArray(c.want_env));
  }
}

// A project's volume missing at a restore is made with compose's labels
// before restic writes into it; one that is there, or a host path, is left
// as it is; a volume that cannot be made stops the restore.
TEST(ResticRestoreVolumes, AProjectsMissingVolumeIsMadeWithComposesLabels) {
  const FileVolume uploads{.Label = "uploads", .Source = "tavrin-0a1b_uploads", .Project = "tavrin-0a1b"};
  const FileVolume share{.Label = "/srv/share", .Source = "/srv/share"};
  const FileVolume foreign{.Label = "media", .Source = "app_media"};
  const Strings inspect = {"volume", "inspect", "-f", "{{.Name}}", "tavrin-0a1b_uploads"};
  const Strings create = {"volume",
                          "create",
                          "--label",
                          "com.docker.compose.project=tavrin-0a1b",
                          "--label",
                          "com.docker.compose.volume=uploads",
                          "tavrin-0a1b_uploads"};
  auto missing = [](const Strings&) {
    return toolbox::TextResult{.status = Fail("exit status 1: Error response from daemon: get x: no such volume")};
  };
  struct Case {
    std::string name;
    std::vector<FileVolume> volumes;
    std::function<toolbox::TextResult(const Strings&)> inspectAnswer, createAnswer;
    std::vector<Strings> wantDocker;  // the calls before restic's
    bool restored;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"missing: made, then restored", {uploads, share}, missing, nullptr, {inspect, create}, true, ""},
      {"there: restored into", {uploads}, nullptr, nullptr, {inspect}, true, ""},
      {"host path and a volume of no project: no volume call", {share, foreign}, nullptr, nullptr, {}, true, ""},
      {"cannot be made: no restore",
       {uploads},
       missing,
       [](const Strings&) { return toolbox::TextResult{.status = Fail("exit status 1: disk full")}; },
       {inspect, create},
       false,
       "make the file volume \"tavrin-0a1b_uploads\": exit status 1: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Handed> seen;
    Restic r = recording({.Password = "pw", .RepoDir = "/var/dr/repo"}, &seen, [&](const Strings& args) {
      if (args.size() > 1 && args[0] == "volume" && args[1] == "inspect" && c.inspectAnswer) {
        return c.inspectAnswer(args);
      }
      if (args.size() > 1 && args[0] == "volume" && args[1] == "create" && c.createAnswer) return c.createAnswer(args);
      return toolbox::TextResult{};
    });
    Status st = r.restoreVolumes(Context::Background(), "1a2b3c4d", c.volumes);
    ASSERT_EQ(st.has_value(), c.restored) << (st ? "" : st.error().Text());
    if (!c.restored) EXPECT_EQ(st.error().Text(), c.wantErr);
    std::vector<Strings> docker;
    bool ranRestic = false;
    for (const Handed& h : seen) {
      if (h.args.front() == "volume") {
        EXPECT_FALSE(ranRestic) << "a volume made after restic wrote into it";
        docker.push_back(h.args);
      } else {
        ranRestic = true;
        EXPECT_THAT(resticArgs(h.args), ElementsAreArray(Strings{"restore", "1a2b3c4d", "--target", "/out"}));
      }
    }
    EXPECT_EQ(docker, c.wantDocker);
    EXPECT_EQ(ranRestic, c.restored);
  }
}

TEST(ResticExecFlags, OperationsBuildTheirArguments) {
  const FileVolume root{.Label = "/", .Source = "/srv/www"};
  const FileVolume media{.Label = "/data/media/", .Source = "app_media"};
  struct Case {
    std::string name;
    std::function<Status(const Restic&)> op;
    Strings want;  // after the image
    MountSet want_mounts;
  };
  const Context ctx = Context::Background();
  const std::vector<Case> cases = {
      {"Call", [&](const Restic& r) { return r.Call(ctx, {"cat", "config"}).status; }, {"cat", "config"}, {}},
      {"BackupDir",
       [&](const Restic& r) { return asStatus(r.BackupDir(ctx, "/var/dr/data", {"pairing-p1", "epoch-3"})); },
       {"backup", "--host", "agent", "/snap", "--tag", "pairing-p1", "--tag", "epoch-3"},
       {{"/var/dr/data", "/snap"}}},
      {"restoreTo with includes",
       [&](const Restic& r) { return r.restoreTo(ctx, "1a2b3c4d", "/var/dr/out", {"/snap/db", "/snap/cache"}); },
       {"restore", "1a2b3c4d", "--target", "/out", "--include", "/snap/db", "--include", "/snap/cache"},
       {{"/var/dr/out", "/out"}}},
      {"restoreTo everything",
       [&](const Restic& r) { return r.restoreTo(ctx, "1a2b3c4d", "/o", {}); },
       {"restore", "1a2b3c4d", "--target", "/out"},
       {{"/o", "/out"}}},
      {"backupVolumes",
       [&](const Restic& r) { return asStatus(r.backupVolumes(ctx, {media, root}, {"pairing-p1", "epoch-3"})); },
       {"backup", "--host", "agent", "/files", "--tag", "pairing-p1", "--tag", "epoch-3"},
       {{"/srv/www", "/files/root:ro"}, {"app_media", "/files/data_media:ro"}}},
      {"restoreVolumes",
       [&](const Restic& r) { return r.restoreVolumes(ctx, "1a2b3c4d", {root, media}); },
       {"restore", "1a2b3c4d", "--target", "/out"},
       {{"/srv/www", "/out/files/root"}, {"app_media", "/out/files/data_media"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Handed> seen;
    Restic r = recording({.Password = "pw", .RepoDir = "/var/dr/repo"}, &seen,
                         [](const Strings&) { return toolbox::TextResult{.text = "snapshot 1a2b3c4d saved\n"}; });
    ASSERT_TRUE(c.op(r).has_value());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(resticArgs(seen[0].args), ElementsAreArray(c.want));
    // The mounts: "-v" pairs after the repository's, in ascending host path order.
    Strings mounts;
    for (size_t i = 4; i + 1 < seen[0].args.size(); ++i) {
      if (seen[0].args[i] == "-v") mounts.push_back(seen[0].args[i + 1]);
    }
    Strings want_mounts;
    for (const auto& [host, container] : c.want_mounts) want_mounts.push_back(host + ":" + container);
    EXPECT_THAT(mounts, ElementsAreArray(want_mounts));
  }
}

TEST(ResticExecFlags, SnapshotIDOfBackups) {
  struct Case {
    std::string output;
    std::string want;  // empty: no id
  };
  const std::vector<Case> cases = {
      {"Files: 1 new\nsnapshot 1a2b3c4d saved\n", "1a2b3c4d"},
      {"snapshot 1a2b3 saved\n", ""},  // five digits are not an id
      {"snapshot 1a2b3c saved", "1a2b3c"},
      {"snapshot ABCDEF12 saved", ""},
      {"snapshot 1a2b3c4d was not saved\nsnapshot 99aa88bb saved", "99aa88bb"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto id = ParseSnapshotID(c.output);
    if (c.want.empty()) {
      ASSERT_FALSE(id.has_value()) << c.output;
      EXPECT_EQ(id.error().Text(), "restic: no snapshot id in output: " + TrimSpaceCopy(c.output));
    } else {
      ASSERT_TRUE(id.has_value()) << c.output;
      EXPECT_EQ(*id, c.want);
    }
  }
  const std::string long_out(3000, 'x');
  EXPECT_EQ(ParseSnapshotID(long_out).error().Text(),
            "restic: no snapshot id in output: " + std::string(2000, 'x') + "…");
}

TEST(ParseSnapshotID, FindsTheSavedLine) {
  struct Case {
    std::string log, want;
  };
  const std::string full(64, 'c');
  const Case cases[] = {
      {"open repository\nsnapshot 1a2b3c4d saved\n", "1a2b3c4d"},
      {"snapshot abcdef saved", "abcdef"},
      {"Files: 3 new\nsnapshot " + full + " saved\n", full},
      {"snapshot 12345 saved\nsnapshot 0f0f0f0f saved\nsnapshot 99999999 saved", "0f0f0f0f"},
      {"snapshot xyz saved snapshot 777777 saved", "777777"},
  };
  for (const Case& c : cases) {
    auto id = ParseSnapshotID(c.log);
    ASSERT_TRUE(id) << c.log << ": " << id.error().Text();
    EXPECT_EQ(*id, c.want);
  }
}

TEST(ParseSnapshotID, NoIdQuotesTheLogTrimmedAndCut) {
  auto r = ParseSnapshotID("  \nsnapshot 1a2b3 saved\n ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "restic: no snapshot id in output: snapshot 1a2b3 saved");
  EXPECT_FALSE(ParseSnapshotID("snapshot ABCDEF saved"));  // restic prints lower case
  EXPECT_FALSE(ParseSnapshotID("snapshot 1a2b3c4d"));

  const std::string exact(2000, 'x');
  r = ParseSnapshotID("\n" + exact + "\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "restic: no snapshot id in output: " + exact);
  r = ParseSnapshotID(exact + "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "restic: no snapshot id in output: " + exact + "…");
}

TEST(ResticExecFlags, FailuresQuoteTheOutputCutAndScrubbed) {
  fakedocker::FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  const std::string big(5000, 'o');
  fake.On(fakedocker::Regex("cat config", fakedocker::Answer{.out = "   " + big + "\n", .exit_code = 1}));
  fake.On(fakedocker::Regex(
      "snapshots",
      fakedocker::Answer{.err = "Fatal: unable to open repository at rest:https://backup:pw@store.example/r: "
                                "key s3cret-backend-key refused for repo-main-pw in eu-west-1\n",
                         .exit_code = 3}));
  const Restic r{.Password = "repo-main-pw",
                 .RepoURL = "rest:https://backup:pw@store.example/r",
                 .BackendEnv = {{"AWS_SECRET_ACCESS_KEY", "s3cret-backend-key"}, {"AWS_DEFAULT_REGION", "eu-west-1"}}};

  toolbox::TextResult res = r.Call(Context::Background(), {"cat", "config"});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status.error().Text(), "restic [cat config]: exit status 1: " + std::string(2000, 'o') + "…");
  EXPECT_EQ(res.text, "   " + big + "\n");  // the whole output stays with the caller

  res = r.Call(Context::Background(), {"snapshots", "--json"});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status.error().Text(),
            "restic [snapshots --json]: exit status 3: Fatal: unable to open repository at "
            "rest:https://backup:***@store.example/r: key *** refused for *** in eu-west-1");

  // The secrets, the address with its password among them, travelled in
  // the environment only.
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].env.at("RESTIC_PASSWORD"), "repo-main-pw");
  EXPECT_EQ(calls[1].env.at("AWS_SECRET_ACCESS_KEY"), "s3cret-backend-key");
  EXPECT_EQ(calls[1].env.at("RESTIC_REPOSITORY"), "rest:https://backup:pw@store.example/r");
  for (const char* secret : {"repo-main-pw", "s3cret-backend-key", "backup:pw@"}) {
    EXPECT_THAT(calls[1].Line(), Not(HasSubstr(secret)));
  }
}

// A call as a DR step: the repository's image and environment (the backend's
// values over the password's, the address over them all), and the arguments
// after "restic" alone.
TEST(ResticCallStep, OneStepPerCall) {
  struct row {
    std::string name;
    Restic r;
    Strings args;
    Step want;
  };
  const std::vector<row> rows = {
      {"remote, default image",
       Restic{.Password = "pw", .RepoURL = "s3:http://minio:9000/dr", .BackendEnv = {{"AWS_SECRET_ACCESS_KEY", "k"}}},
       {"snapshots", "--json"},
       Step{.Name = "restic",
            .Image = std::string(kDefaultResticImage),
            .Argv = {"restic", "snapshots", "--json"},
            .Env = {{"AWS_SECRET_ACCESS_KEY", "k"},
                    {"RESTIC_PASSWORD", "pw"},
                    {"RESTIC_REPOSITORY", "s3:http://minio:9000/dr"}}}},
      {"own image, a backend value named like the password wins, one named like the address does not",
       Restic{.Image = "tavrin.test/restic:1",
              .Password = "pw",
              .RepoURL = "rest:http://u:url-pw@h/r",
              .BackendEnv = {{"RESTIC_PASSWORD", "backend"}, {"RESTIC_REPOSITORY", "rest:http://other/r"}}},
       {},
       Step{.Name = "restic",
            .Image = "tavrin.test/restic:1",
            .Argv = {"restic"},
            .Env = {{"RESTIC_PASSWORD", "backend"}, {"RESTIC_REPOSITORY", "rest:http://u:url-pw@h/r"}}}},
      {"no address: the local mount",
       Restic{.Password = "pw", .RepoDir = "/var/lib/x/repo"},
       {"prune"},
       Step{.Name = "restic",
            .Image = std::string(kDefaultResticImage),
            .Argv = {"restic", "prune"},
            .Env = {{"RESTIC_PASSWORD", "pw"}, {"RESTIC_REPOSITORY", "/repo"}}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.r.CallStep(r.args), r.want);
  }
}

TEST(ResticRepoURL, Masking) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rest:https://user:pa:ss@host:8000/repo", "rest:https://user:***@host:8000/repo"},
      {"rest:https://user@host/repo", "rest:https://user@host/repo"},
      {"s3:https://s3.example/bucket", "s3:https://s3.example/bucket"},
      {"s3:https://s3.example/bucket/a@b", "s3:https://s3.example/bucket/a@b"},
      {"/srv/repo", "/srv/repo"},
      {"rest:http://u:p@h/", "rest:http://u:***@h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskRepoURL(c.url), c.want) << c.url;
  // A password shorter than the scrubber's minimum is still masked inside the address.
  const Restic r{.Password = "main-password", .RepoURL = "rest:http://u:p@h/"};
  EXPECT_EQ(r.scrub("at rest:http://u:p@h/ failed"), "at rest:http://u:***@h/ failed");
}

TEST(ResticKeys, ParseKeyUsers) {
  struct Case {
    std::string name;
    std::string output;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"restic's table",
       " ID        User      Host       Created\n"
       "---------------------------------------------------\n"
       " 69c60874  ops_team  recipient  2024-06-10 18:36:39\n"
       "*cf6980c1  root      vm         2024-06-10 18:36:36\n"
       "---------------------------------------------------\n",
       {"ops_team", "root"}},
      {"heading by its first field", "ID X Host\n 1 a h 2024\n", {"a"}},
      {"heading by its second field", "- User\n 1 b h\n", {"b"}},
      {"a heading below line 0 is read as a key", "\n ID User Host\n", {"User"}},
      {"short and blank lines", "x\n\n   \n 1 c\n", {"c"}},
      {"dashes with blanks around", "  -----  \n 1 d h\n", {"d"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseKeyUsers(c.output), c.want) << c.name;
}

TEST(ResticKeys, KeyUserNames) {
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ops/backup", "ops_backup"}, {"ops team", "ops_team"}, {"Zoë", "Zo_"}, {"a.b-c_1", "a.b-c_1"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keyUserName(c.name), c.want) << c.name;
}

TEST(ResticKeys, EnsureRecipientsAddsMissingKeysThroughKeyFiles) {
  struct Added {
    Strings args;
    std::string file_content;
    mode_t file_mode = 0;
  };
  std::vector<Added> added;
  std::string key_dir;
  std::vector<Handed> seen;
  Restic r{
      .Password = "pw",
      .RepoDir = "/repo-dir",
      .Recipients = {
          {"ops/backup", "pw-1"}, {"", "never"}, {"existing", "pw-2"}, {"ops team", "pw-3"}, {"ops:team", "pw-4"}}};
  r = recording(r, &seen, [&](const Strings& args) {
    const Strings ra = resticArgs(args);
    if (ra == Strings{"key", "list"}) {
      return toolbox::TextResult{.text = " ID  User  Host  Created\n----\n*aa  existing  h  2024-01-01 00:00:00\n"};
    }
    key_dir = fakedocker::MountSource(args, "/keys:ro");
    const std::string file = key_dir + "/" + ra.back().substr(std::string("/keys/").size());
    added.push_back({ra, fs::ReadFile(file).value_or("<missing>"), fs::Mode(file).value_or(0)});
    return toolbox::TextResult{};
  });
  ASSERT_TRUE(r.ensureRecipients(Context::Background()).has_value());

  ASSERT_EQ(added.size(), 2u);
  EXPECT_THAT(added[0].args, ElementsAreArray(Strings{"key", "add", "--user", "ops_backup", "--host", "recipient",
                                                      "--new-password-file", "/keys/ops_backup"}));
  EXPECT_EQ(added[0].file_content, "pw-1");
  EXPECT_EQ(added[0].file_mode, 0600u);
  // A blank would split the name in the key list; the key goes in under the
  // name the list shows back. "ops:team" has that name too and is not added twice.
  EXPECT_THAT(added[1].args, ElementsAreArray(Strings{"key", "add", "--user", "ops_team", "--host", "recipient",
                                                      "--new-password-file", "/keys/ops_team"}));
  EXPECT_EQ(added[1].file_content, "pw-3");
  EXPECT_FALSE(key_dir.empty());
  EXPECT_TRUE(key_dir.find("/restic-keys") != std::string::npos) << key_dir;
  EXPECT_FALSE(fs::Exists(key_dir)) << "the temporary key directory outlived the call";
}

TEST(ResticKeys, EnsureRecipientsFailures) {
  auto scratch = fs::MakeTempDir("restic-keydir-");
  ASSERT_TRUE(scratch.has_value());
  const std::string key_dir = *scratch + "/a/keys";
  const Error refused("exit status 1");

  std::vector<Handed> seen;
  Restic r{.Password = "pw", .RepoDir = "/r", .Recipients = {{"a", "1"}, {"b", "2"}, {"c", "3"}}, .KeyDir = key_dir};
  r = recording(r, &seen, [&](const Strings& args) {
    const Strings ra = resticArgs(args);
    if (ra[1] == "list") return toolbox::TextResult{};
    if (ra[3] == "b") return toolbox::TextResult{.status = Fail(refused)};
    return toolbox::TextResult{};
  });
  Status st = r.ensureRecipients(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "restic key add \"b\": exit status 1");
  EXPECT_TRUE(Is(st.error(), refused));
  EXPECT_EQ(seen.size(), 3u) << "a recipient after the failure was tried";
  // A given key directory is made with its parents and kept; the key files are not.
  EXPECT_EQ(fs::Mode(key_dir).value_or(0), 0700u);
  EXPECT_EQ(fs::ReadDir(key_dir).value_or(Strings{"?"}), Strings{});

  // key list failing.
  seen.clear();
  r = recording(r, &seen, [&](const Strings&) { return toolbox::TextResult{.status = Fail(refused)}; });
  st = r.ensureRecipients(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "restic key list: exit status 1");

  // No recipients: no command at all.
  seen.clear();
  r.Recipients.clear();
  ASSERT_TRUE(r.ensureRecipients(Context::Background()).has_value());
  EXPECT_TRUE(seen.empty());
  (void)fs::RemoveAll(*scratch);
}

// A key that was added but whose password file cannot be removed after: the
// password must not stay on disk unnoticed.
TEST(ResticKeys, AKeyFileThatCannotBeRemovedFailsTheCall) {
  auto scratch = fs::MakeTempDir("restic-keydir-");
  ASSERT_TRUE(scratch.has_value());
  const std::string keyDir = *scratch + "/keys";
  const std::string keyFile = keyDir + "/a";
  std::vector<Handed> seen;
  Restic r{.Password = "pw", .RepoDir = "/r", .Recipients = {{"a", "1"}}, .KeyDir = keyDir};
  r = recording(r, &seen, [&](const Strings& args) {
    if (resticArgs(args)[1] == "add") {
      // Something else takes the file's place while the key is added.
      EXPECT_TRUE(fs::Remove(keyFile));
      EXPECT_TRUE(fs::MkdirAll(keyFile + "/inside", 0700));
    }
    return toolbox::TextResult{};
  });
  Status st = r.ensureRecipients(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "restic key add \"a\": remove " + keyFile + ": is a directory");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(fs::RemoveAll(*scratch));
}

TEST(ResticVolumes, Labels) {
  struct Case {
    std::string label;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/data/media/", "data_media"}, {"/", "root"},      {"///", "root"},          {"", "root"},
      {"uploads", "uploads"},         {"a b:c", "a_b_c"}, {"/srv/ü€😀", "srv____"}, {"a\xff\xc3", "a__"},
      {"x.y-z_1", "x.y-z_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileMountLabel(c.label), c.want) << c.label;
}

TEST(ResticSafety, OutsideNamesAreCheckedBeforeAnyCommand) {
  std::vector<Handed> seen;
  const Restic r = recording({.Password = "pw", .RepoDir = "/r"}, &seen,
                             [](const Strings&) { return toolbox::TextResult{.text = "snapshot 1a2b3c4d saved"}; });
  const Context ctx = Context::Background();
  auto vol = [](std::string label, std::string source) { return FileVolume{std::move(label), std::move(source)}; };
  resticSnapshot base;
  struct Case {
    std::string name;
    std::function<Status()> op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tag with a comma", [&] { return asStatus(r.BackupDir(ctx, "/d", {"pairing-a,base"})); },
       "snapshot tag \"pairing-a,base\" is not a safe tag"},
      {"tag like an option", [&] { return asStatus(r.BackupDir(ctx, "/d", {"--no-lock"})); },
       "snapshot tag \"--no-lock\" is not a safe tag"},
      {"tag with a slash", [&] { return asStatus(r.BackupDir(ctx, "/d", {"pairing-../x"})); },
       "snapshot tag \"pairing-../x\" is not a safe tag"},
      {"empty tag", [&] { return asStatus(r.BackupDir(ctx, "/d", {""})); }, "snapshot tag \"\" is not a safe tag"},
      {"volume label ..", [&] { return asStatus(r.backupVolumes(ctx, {vol("..", "/v")}, {})); },
       "file volume label \"..\" is not a safe name"},
      {"volume label .", [&] { return r.restoreVolumes(ctx, "1a2b3c4d", {vol("/./", "/v")}); },
       "file volume label \"/./\" is not a safe name"},
      {"volume label like an option", [&] { return asStatus(r.backupVolumes(ctx, {vol("-x", "/v")}, {})); },
       "file volume label \"-x\" is not a safe name"},
      {"volume source with a colon", [&] { return asStatus(r.backupVolumes(ctx, {vol("v", "/etc:/files/v")}, {})); },
       "file volume source \"/etc:/files/v\" cannot be mounted"},
      {"empty volume source", [&] { return r.restoreVolumes(ctx, "1a2b3c4d", {vol("v", "")}); },
       "file volume source \"\" cannot be mounted"},
      {"project volume like an option",
       [&] {
         return r.restoreVolumes(ctx, "1a2b3c4d", {{.Label = "v", .Source = "--driver=x", .Project = "tavrin-0a1b"}});
       },
       "file volume \"--driver=x\" is not a volume name"},
      {"snapshot id like an option", [&] { return r.restoreTo(ctx, "--target=/", "/d", {}); },
       "snapshot id \"--target=/\" is not valid"},
      {"empty snapshot id", [&] { return r.restoreVolumes(ctx, "", {vol("v", "/v")}); },
       "snapshot id \"\" is not valid"},
      {"store name with a slash", [&] { return asStatus(r.baseFor(ctx, "1a2b3c4d", "../db")); },
       "store name \"../db\" is not a safe name"},
      {"empty store name", [&] { return asStatus(r.walShips(ctx, "p", "", base)); },
       "store name \"\" is not a safe name"},
      {"pairing id adding a tag", [&] { return asStatus(r.walShips(ctx, "p,store-x", "db", base)); },
       "pairing id \"p,store-x\" is not a safe name"},
      {"pairing id ..", [&] { return asStatus(r.walShips(ctx, "..", "db", base)); },
       "pairing id \"..\" is not a safe name"},
      {"no volumes to back up", [&] { return asStatus(r.backupVolumes(ctx, {}, {})); },
       "restic: no file sources to back up"},
      {"no volumes to restore", [&] { return r.restoreVolumes(ctx, "1a2b3c4d", {}); },
       "restic: no file targets to restore"},
  };
  for (const auto& c : cases) {
    Status st = c.op();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(seen.empty()) << "a command ran: " << Join(seen.front().args, " ");
}

// ---- against this machine's restic ----

using ResticReal = testkit::RealRepoTest;

TEST_F(ResticReal, EnsureRepoInitsOnceAndAddsEachRecipientOnce) {
  const Context ctx = Context::Background();
  Restic r = real.repo;
  r.Recipients = {{"ops", "ops-password"}, {"ops team", "team-password"}};

  ASSERT_TRUE(r.EnsureRepo(ctx).has_value());
  EXPECT_EQ(real.CallsWith("init").size(), 1u);
  const auto adds = real.CallsWith("add");
  ASSERT_EQ(adds.size(), 2u);
  for (const auto& c : adds) {
    const std::string dir = fakedocker::MountSource(c.args, "/keys:ro");
    EXPECT_FALSE(dir.empty());
    EXPECT_FALSE(fs::Exists(dir)) << "temporary key directory left behind: " << dir;
  }

  // The keys, read back: each recipient under its name with host "recipient".
  toolbox::TextResult listed = r.Call(ctx, {"key", "list"});
  ASSERT_TRUE(listed.ok()) << listed.status.error().Text();
  std::map<std::string, std::string> hostOf;
  for (const auto& line : Split(listed.text, "\n")) {
    const Strings f = Fields(line);
    if (f.size() >= 3 && f[0] != "ID" && f[0].find_first_not_of('-') != std::string::npos) hostOf[f[1]] = f[2];
  }
  EXPECT_EQ(hostOf["ops"], "recipient") << listed.text;
  EXPECT_EQ(hostOf["ops_team"], "recipient") << listed.text;
  EXPECT_EQ(hostOf.size(), 3u) << listed.text;

  // Each recipient's password opens the repository.
  for (const auto& rk : r.Recipients) {
    Restic as = real.repo;
    as.Password = rk.Password;
    toolbox::TextResult opened = as.Call(ctx, {"cat", "config"});
    EXPECT_TRUE(opened.ok()) << rk.Name << ": " << opened.status.error().Text();
  }

  // A second call adds nothing and initialises nothing.
  real.fake().ClearCalls();
  ASSERT_TRUE(r.EnsureRepo(ctx).has_value());
  EXPECT_TRUE(real.CallsWith("init").empty());
  EXPECT_TRUE(real.CallsWith("add").empty());
}

// A repository opened with the wrong password says so; it is not taken for
// one that is missing.
TEST_F(ResticReal, AWrongPasswordIsReportedAsSuch) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(real.repo.EnsureRepo(ctx).has_value());
  Restic wrong = real.repo;
  wrong.Password = "not-the-password";
  auto st = wrong.EnsureRepo(ctx);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("open repository: restic [cat config]: exit status "));
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("wrong password"));
  EXPECT_THAT(st.error().Text(), ::testing::Not(::testing::HasSubstr("already exists")));
  EXPECT_THAT(st.error().Text(), ::testing::Not(::testing::HasSubstr("not-the-password")));
}

TEST_F(ResticReal, BackupAndRestoreRoundTrip) {
  const Context ctx = Context::Background();
  const Restic& r = real.repo;
  ASSERT_TRUE(r.EnsureRepo(ctx).has_value());

  const std::string data = real.NewDir("data", {{"db/dump.sql", "create table t();\n"}, {"cache/rdb", "cache bytes"}});
  auto id = r.BackupDir(ctx, data, {"pairing-p1", "epoch-3"});
  ASSERT_TRUE(id.has_value()) << id.error().Text();

  // The snapshot as restic lists it: host, path and tags of the vocabulary.
  toolbox::TextResult listed = r.Call(ctx, {"snapshots", "--json"});
  ASSERT_TRUE(listed.ok());
  nlohmann::json snaps = nlohmann::json::parse(listed.text);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["short_id"], *id);
  EXPECT_EQ(snaps[0]["hostname"], "agent");
  EXPECT_EQ(snaps[0]["paths"], nlohmann::json::array({"/snap"}));
  EXPECT_EQ(snaps[0]["tags"], nlohmann::json::array({"pairing-p1", "epoch-3"}));

  const std::string whole = real.NewDir("whole");
  ASSERT_TRUE(r.restoreTo(ctx, *id, whole, {}).has_value());
  EXPECT_EQ(fs::ReadFile(whole + "/snap/db/dump.sql").value_or(""), "create table t();\n");
  EXPECT_EQ(fs::ReadFile(whole + "/snap/cache/rdb").value_or(""), "cache bytes");

  const std::string part = real.NewDir("part");
  ASSERT_TRUE(r.restoreTo(ctx, *id, part, {"/snap/db"}).has_value());
  EXPECT_EQ(fs::ReadFile(part + "/snap/db/dump.sql").value_or(""), "create table t();\n");
  EXPECT_FALSE(fs::Exists(part + "/snap/cache"));

  // File volumes: an absolute host path labelled "/" and a volume name
  // labelled "/data/media/" (a docker volume, kept by the fake beside its log).
  const std::string site = real.NewDir("site", {{"index.html", "<html>"}, {"img/a.png", "png"}});
  const std::vector<FileVolume> vols = {{"/", site}, {"/data/media/", "app_media"}};
  const std::string media = real.fake().dir() + "/volumes/app_media";
  ASSERT_TRUE(fs::MkdirAll(media, 0755).has_value());
  ASSERT_TRUE(fs::WriteFile(media + "/clip.mp4", "mp4", 0644).has_value());
  auto vid = r.backupVolumes(ctx, vols, {"pairing-p1", "epoch-3"});
  ASSERT_TRUE(vid.has_value()) << vid.error().Text();

  const std::string tree = real.NewDir("tree");
  ASSERT_TRUE(r.restoreTo(ctx, *vid, tree, {}).has_value());
  EXPECT_EQ(fs::ReadFile(tree + "/files/root/index.html").value_or(""), "<html>");
  EXPECT_EQ(fs::ReadFile(tree + "/files/data_media/clip.mp4").value_or(""), "mp4");

  const std::string site2 = real.NewDir("site2");
  ASSERT_TRUE(r.restoreVolumes(ctx, *vid, {{"/", site2}, {"/data/media/", "app_media_new"}}).has_value());
  EXPECT_EQ(fs::ReadFile(site2 + "/index.html").value_or(""), "<html>");
  EXPECT_EQ(fs::ReadFile(site2 + "/img/a.png").value_or(""), "png");
  EXPECT_EQ(fs::ReadFile(real.fake().dir() + "/volumes/app_media_new/clip.mp4").value_or(""), "mp4");
}

}  // namespace
}  // namespace tavrin::backup::restic_test
