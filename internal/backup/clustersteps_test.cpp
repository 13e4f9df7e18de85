// The cluster step lists as tables: what each builder returns (names, images,
// argument vectors, environment names, standard input, claims) and in which
// order it refuses. What the lists do when they run is in
// clustersteps_pod_test.cpp.
#include "internal/backup/clustersteps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "testing/backupkit/clustersteps_golden.h"

namespace tavrin::backup::cluster_steps_test {
namespace {

using golden::WantStep;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// An address that carries a password, which no argument may show.
const std::string kRepoSecret = "url-secret-81";
// The user-information part of this address carries kRepoSecret. ExpectRepoInEnvOnly is later
// given both the whole address and that part, so neither may appear in any argument of any list.
const std::string kRepo = "rest:https://dr:" + kRepoSecret + "@objects.example/dr-bucket";

// The smallest plan that reaches the repository: no stores, two tags, a restic password, the
// address and two backend variables. The two backend variables are why kResticEnv holds four
// names. Tests that need more start from a copy of it.
Plan basePlan() {
  Plan p;
  p.Restic.Password = "repo-secret";
  p.Restic.RepoURL = kRepo;
  p.Restic.BackendEnv = {{"AWS_ACCESS_KEY_ID", "AKIA1"}, {"AWS_SECRET_ACCESS_KEY", "aws-secret"}};
  p.Tags = {"pairing-p1", "epoch-7"};
  return p;
}

// The expected steps rely on these derived values: the image is "img/" plus the engine (for
// example "img/postgres") and the host is the name plus ".svc" (for example "my.svc"). Redis
// stores pass "cache" or "broker" as the role; other engines leave it empty.
StorePlan store(std::string name, std::string engine, std::string role = "") {
  StorePlan sp;
  sp.Spec.Name = std::move(name);
  sp.Spec.Engine = std::move(engine);
  sp.Spec.RedisRole = std::move(role);
  sp.Image = "img/" + sp.Spec.Engine;
  sp.Target.Host = sp.Spec.Name + ".svc";
  return sp;
}

// Kept in sorted order, as the keys of a step's Env map come out. The list holds the two backend
// variables of basePlan and the two variables through which restic gets its password and address.
const Strings kResticEnv = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "RESTIC_PASSWORD", "RESTIC_REPOSITORY"};
// The repository line: probe with restic cat config; if the probe fails, try restic init. If init
// then fails because the config already exists, the probe's own error is printed. Any other init
// failure prints init's output. Either failure exits 1, so the step fails.
const std::string kRepoLine = R"(if ! err=$(restic cat config 2>&1 >/dev/null); then out=$(restic init 2>&1) || )"
                              R"({ case "$out" in *"config file already exists"*) printf '%s\n' "$err" >&2 ;; )"
                              R"(*) printf '%s\n' "$out" >&2 ;; esac; exit 1; }; fi)";

// The expected repository step. The trailing "repo" is $0 of sh -c, so the script gets no
// positional arguments. Tests with named recipients pass a longer script and the extra
// DR_RECIPIENT_n names.
WantStep repoWant(const std::string& script = kRepoLine, Strings env = kResticEnv) {
  return {.name = "repo",
          .image = "restic/restic:0.17.3",
          .argv = {"sh", "-c", script, "repo"},
          .envNames = std::move(env)};
}

// ---- containerName ----

TEST(ContainerName, Cases) {
  // 63 bytes is the limit containerName keeps. The cases around it check that the cut happens
  // after replacement and before the final trim of dashes.
  const std::string a63(63, 'a');
  struct Case {
    std::string in, want, what;
  };
  // Read together, the cases pin the order of the steps. A non-ASCII character or undecodable byte
  // becomes one "-" before trimming. Leading and trailing "-" and "." are then trimmed, and only
  // after that does "_" become "-" (so "._x_." gives "-x-"). The length is counted on the replaced
  // text. Trailing dashes are removed only after a cut, which is why "-._" stays "-".
  const Case cases[] = {
      {"Dump_DB.main", "dump-db-main", "lower case, _ and . become -"},
      {"--Stage-", "stage", "- trimmed at both ends"},
      {"x.", "x", ". trimmed at the end"},
      {"..-x-..", "x", "- and . trimmed together"},
      {"._x_.", "-x-", "trimmed before _ becomes -"},
      {"dump pg/main-0", "dump-pg-main-0", "blank and slash"},
      {"stage-Café-0", "stage-caf--0", "a two-byte character is one -"},
      {"stage-\xF0\x9F\x90\x98-0", "stage---0", "a four-byte character is one -"},
      {"stage-\xFF\xFE-0", "stage----0", "each undecodable byte is one -"},
      {"\xE2\x84\xAA"
       "ELVIN-\xC4\xB0"
       "D",
       "kelvin-id", "signs that lower-case to ASCII letters"},
      {"\xC3\x89T\xC3\x89", "t", "lower-casing a non-ASCII letter keeps it out"},
      {a63, a63, "63 bytes: kept"},
      {a63 + "b", a63, "64 bytes: cut to 63"},
      {std::string(70, 'q'), std::string(63, 'q'), "70 letters: the first 63"},
      {std::string(62, 'a') + "-bcd", std::string(62, 'a'), "a - as the 63rd byte is trimmed after the cut"},
      {std::string(62, 'a') + "_b", std::string(62, 'a'), "an _ as the 63rd byte too"},
      {std::string(61, 'a') + "--b", std::string(61, 'a'), "every - before the cut"},
      {"-" + std::string(62, 'a') + "b", std::string(62, 'a') + "b", "the leading - goes before the length counts"},
      // Counted after replacement: 62 two-byte characters are 62 bytes then.
      {"a" +
           [] {
             // 61 two-byte characters plus "a" and "b": 63 bytes once each character is a single
             // "-".
             std::string s;
             for (int i = 0; i < 61; ++i) s += "\xC3\xA9";
             return s;
           }() +
           "b",
       "a" + std::string(61, '-') + "b", "63 bytes after replacement: kept"},
      {"a" +
           [] {
             // With 62 such characters the result is 64 bytes. The cut leaves "a" and 62 dashes,
             // and trimming the dashes leaves "a".
             std::string s;
             for (int i = 0; i < 62; ++i) s += "\xC3\xA9";
             return s;
           }() +
           "b",
       "a", "64 bytes after replacement: cut, then the dashes trimmed"},
      {"", "", "empty"},
      {"-._", "-", "an _ left after trimming"},
  };
  // c.what names the rule in a failure message, because the inputs alone are hard to tell apart.
  for (const Case& c : cases) EXPECT_EQ(containerName(c.in), c.want) << c.what;
}

// ---- storeSteps ----

TEST(StoreSteps, OneStepPerCommandNamedByPhaseStoreAndIndex) {
  // The name "Main_DB" appears as "main-db" in the step names, while the argument
  // "/work/Main_DB/a" passes through unchanged. Only the names go through containerName.
  StorePlan sp = store("Main_DB", "postgres");
  // The three commands show environment, standard input and a bare argument vector each carried
  // over. Desc has no counterpart in WantStep.
  const Commands cmds = {
      {.Argv = {"pg_dump", "-f", "/work/Main_DB/a"}, .Env = {{"PGPASSWORD", "pw"}}, .Desc = "dump a"},
      {.Argv = {"sh", "-c", "cat > /work/x"}, .Stdin = "data\n", .Desc = "write"},
      {.Argv = {"true"}},
  };
  // Each name is phase, containerName of the store, then the command's index. Every step uses the
  // store's image.
  const std::vector<Step> got = storeSteps("dump", cmds, sp);
  golden::ExpectSteps(got, {
                               {.name = "dump-main-db-0",
                                .image = "img/postgres",
                                .argv = {"pg_dump", "-f", "/work/Main_DB/a"},
                                .envNames = {"PGPASSWORD"}},
                               {.name = "dump-main-db-1",
                                .image = "img/postgres",
                                .argv = {"sh", "-c", "cat > /work/x"},
                                .stdinData = "data\n"},
                               {.name = "dump-main-db-2", .image = "img/postgres", .argv = {"true"}},
                           });
  // WantStep compares only environment names, so the value is checked here through at().
  EXPECT_EQ(got[0].Env.at("PGPASSWORD"), "pw");
  // No commands gives an empty list, not an error.
  EXPECT_THAT(storeSteps("dump", {}, sp), IsEmpty());
}

TEST(StoreSteps, NamesOfAStorePastTheLengthLimitAreCutAndTrimmed) {
  // "stage-" + 56 letters + "-1" is 64 bytes: the cut leaves a trailing "-".
  StorePlan sp = store(std::string(56, 's'), "postgres");
  // "stage-" + 56 letters + "-0" is also 64 bytes, so both commands lose their index the same way.
  const std::vector<Step> got = storeSteps("stage", {{.Argv = {"a"}}, {.Argv = {"b"}}}, sp);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "stage-" + std::string(56, 's'));
  // Two steps share one name here. Nothing in storeSteps makes the names distinct.
  EXPECT_EQ(got[1].Name, got[0].Name);  // the index was cut off: the caller keeps store names short
}

// ---- repoStep ----

TEST(RepoStep, WithoutNamedRecipientsTheScriptIsTheRepositoryLineAlone) {
  Restic r = basePlan().Restic;
  golden::ExpectSteps({repoStep(r)}, {repoWant()});
  // A recipient with an empty name adds nothing. The script stays the bare repository line, and no
  // DR_RECIPIENT variable is added, because repoWant keeps the four names.
  r.Recipients = {{.Name = "", .Password = "unnamed-pw"}};
  golden::ExpectSteps({repoStep(r)}, {repoWant()});
}

TEST(RepoStep, NamedRecipientsGetAVariableByTheirIndexAndASanitisedKeyUser) {
  Restic r = basePlan().Restic;
  // The unnamed recipient at index 0 still uses up its index, so the named ones become
  // DR_RECIPIENT_1 and DR_RECIPIENT_2. The number is the position in the list, not a count of
  // named recipients.
  r.Recipients = {{.Name = "", .Password = "unnamed-pw"},
                  {.Name = "ops team", .Password = "ops-pw"},
                  {.Name = "Ünï$x", .Password = "it's \"$HOME\""}};
  const Step s = repoStep(r);
  // For each named recipient, the grep on " user " in restic key list skips the key add when a key
  // of that user already exists. Otherwise the password is written from its variable with printf
  // %s to a file under /tmp, and that file is passed to restic key add.
  const std::string want =
      kRepoLine + R"( && { restic key list | grep -q " ops_team " || { printf %s "$DR_RECIPIENT_1" > /tmp/ops_team && )"
                  R"(restic key add --user ops_team --host recipient --new-password-file /tmp/ops_team; }; })"
                  R"( && { restic key list | grep -q " _n__x " || { printf %s "$DR_RECIPIENT_2" > /tmp/_n__x && )"
                  R"(restic key add --user _n__x --host recipient --new-password-file /tmp/_n__x; }; })";
  golden::ExpectSteps({s}, {repoWant(want, {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "DR_RECIPIENT_1",
                                            "DR_RECIPIENT_2", "RESTIC_PASSWORD", "RESTIC_REPOSITORY"})});
  EXPECT_EQ(s.Env.at("DR_RECIPIENT_1"), "ops-pw");
  EXPECT_EQ(s.Env.at("DR_RECIPIENT_2"), "it's \"$HOME\"");
  // The two fragments come from the recipients' passwords. Finding neither in any argument shows
  // the passwords travel only through Env.
  for (const std::string& a : s.Argv) {
    EXPECT_EQ(a.find("-pw"), std::string::npos) << "a password in the arguments: " << a;
    EXPECT_EQ(a.find("HOME\""), std::string::npos) << "a password in the arguments: " << a;
  }
}

TEST(RepoStep, ResticEnvironmentThePasswordThenTheBackendsVariables) {
  Restic r;
  r.RepoURL = kRepo;
  r.Password = "repo-secret";
  // An image set on the Restic part replaces the default "restic/restic:0.17.3".
  r.Image = "mirror.example/restic:1";
  r.BackendEnv = {{"B2_ACCOUNT_KEY", "b2"}};
  Step s = repoStep(r);
  EXPECT_EQ(s.Image, "mirror.example/restic:1");
  // The environment is exactly the backend variables plus the two restic variables. No recipient
  // variable appears, since none is declared.
  EXPECT_EQ(s.Env, (std::map<std::string, std::string>{
                       {"B2_ACCOUNT_KEY", "b2"}, {"RESTIC_PASSWORD", "repo-secret"}, {"RESTIC_REPOSITORY", kRepo}}));
  // A backend variable of the password's name wins; one of the address's
  // name does not: the address is the plan's.
  r.BackendEnv["RESTIC_PASSWORD"] = "from-backend";
  r.BackendEnv["RESTIC_REPOSITORY"] = "rest:https://elsewhere.example/";
  EXPECT_EQ(repoStep(r).Env.at("RESTIC_PASSWORD"), "from-backend");
  EXPECT_EQ(repoStep(r).Env.at("RESTIC_REPOSITORY"), kRepo);
}

// ---- the lists without store commands ----

TEST(SnapshotSteps, PlanWithoutStoresPreparesBacksUpAndTags) {
  // With no stores, prepare gets no directories after its $0. The list is prepare, repo and
  // backup, and only the restic steps carry environment. Backup takes /snap with host "agent" and
  // one --tag per plan tag, in the plan's order.
  auto got = SnapshotSteps(basePlan());
  ASSERT_TRUE(got) << got.error().Text();
  golden::ExpectSteps(
      *got, {
                {.name = "prepare",
                 .image = "restic/restic:0.17.3",
                 .argv = {"sh", "-c", R"(mkdir -p "$@" && chmod -R 0777 /work)", "prepare"}},
                repoWant(),
                {.name = "backup",
                 .image = "restic/restic:0.17.3",
                 .argv = {"restic", "backup", "--host", "agent", "/snap", "--tag", "pairing-p1", "--tag", "epoch-7"},
                 .envNames = kResticEnv},
            });
  // Index 2 is the backup step. Its values, not just its names, come from the plan and its backend
  // variables.
  EXPECT_EQ((*got)[2].Env.at("RESTIC_PASSWORD"), "repo-secret");
  EXPECT_EQ((*got)[2].Env.at("AWS_SECRET_ACCESS_KEY"), "aws-secret");
}

TEST(SyncFilesSteps, RepoThenBackupWithEveryVolumeReadOnlyBelowFiles) {
  // Labels become mount names below /files. "/" becomes "root". The outer slashes of "/media/Big
  // Pics/" are dropped, and the inner slash and the blank become "_". Two volumes on one claim
  // leave a single claim entry, in the first's position but with the later volume's path.
  const std::vector<FileVolume> vols = {
      {.Label = "uploads", .Source = "pvc-uploads"},        {.Label = "/", .Source = "pvc-root"},
      {.Label = "/media/Big Pics/", .Source = "pvc-media"}, {.Label = "first", .Source = "pvc-shared"},
      {.Label = "second", .Source = "pvc-shared"},  // one claim, the later volume's
  };
  Plan p = basePlan();
  // One tag, so the backup argument vector ends with a single --tag pair.
  p.Tags = {"pairing-p1"};
  // The sync list has no prepare step and no store steps: repo, then backup of /files.
  auto got = SyncFilesSteps(vols, p);
  ASSERT_TRUE(got) << got.error().Text();
  golden::ExpectSteps(*got, {
                                repoWant(),
                                {.name = "backup",
                                 .image = "restic/restic:0.17.3",
                                 .argv = {"restic", "backup", "--host", "agent", "/files", "--tag", "pairing-p1"},
                                 .envNames = kResticEnv,
                                 .claims = {{"pvc-uploads", "/files/uploads"},
                                            {"pvc-root", "/files/root"},
                                            {"pvc-media", "/files/media_Big_Pics"},
                                            {"pvc-shared", "/files/second"}}},
                            });
}

TEST(FilesRestoreSteps, OneRestoreStepWithEveryVolumeBelowOutFiles) {
  const std::vector<FileVolume> vols = {{.Label = "uploads", .Source = "pvc-uploads"},
                                        {.Label = "/", .Source = "pvc-root"}};
  // The snapshot holds the volumes below /files. Restoring it into /out therefore writes each one
  // to /out/files/<label>, where its claim is mounted.
  auto got = FilesRestoreSteps("0f0f0f0f", vols, basePlan());
  ASSERT_TRUE(got) << got.error().Text();
  golden::ExpectSteps(*got, {
                                {.name = "restore-files",
                                 .image = "restic/restic:0.17.3",
                                 .argv = {"restic", "restore", "0f0f0f0f", "--target", "/out"},
                                 .envNames = kResticEnv,
                                 .claims = {{"pvc-uploads", "/out/files/uploads"}, {"pvc-root", "/out/files/root"}}},
                            });
}

TEST(HydrateSwapSteps, APlanLimitedToSomeStoresRestoresTheirPathsAlone) {
  Plan p = basePlan();
  p.Stores = {store("cache", "redis", "cache")};
  // One --include per Include entry, in order, is added to the restore. The cache store adds no
  // step, so hydrate and verify both come to the restore alone.
  p.Include = {"/snap/cache", "/snap/legacy"};
  const WantStep restore = {.name = "restore",
                            .image = "restic/restic:0.17.3",
                            .argv = {"restic", "restore", "abc123", "--target", "/work", "--include", "/snap/cache",
                                     "--include", "/snap/legacy"},
                            .envNames = kResticEnv};
  auto hydrate = HydrateSwapSteps("abc123", "op1", p);
  ASSERT_TRUE(hydrate) << hydrate.error().Text();
  golden::ExpectSteps(*hydrate, {restore});
  auto verify = VerifySteps("abc123", "op1", p);
  ASSERT_TRUE(verify) << verify.error().Text();
  golden::ExpectSteps(*verify, {restore});
}

TEST(HydrateSwapSteps, OnlyRedisCachesGiveTheSnapshotRestoreAlone) {
  Plan p = basePlan();
  // Two redis caches and no Include: the restore has no --include. Nothing is staged, swapped or
  // torn down, so the teardown list is empty.
  p.Stores = {store("cache", "redis", "cache"), store("sessions", "redis", "cache")};
  const WantStep restore = {.name = "restore",
                            .image = "restic/restic:0.17.3",
                            .argv = {"restic", "restore", "abc123", "--target", "/work"},
                            .envNames = kResticEnv};
  auto hydrate = HydrateSwapSteps("abc123", "op1", p);
  ASSERT_TRUE(hydrate) << hydrate.error().Text();
  golden::ExpectSteps(*hydrate, {restore});
  auto verify = VerifySteps("abc123", "op1", p);
  ASSERT_TRUE(verify) << verify.error().Text();
  golden::ExpectSteps(*verify, {restore});
  auto teardown = TeardownSteps("op1", p);
  ASSERT_TRUE(teardown) << teardown.error().Text();
  EXPECT_THAT(*teardown, IsEmpty());
}

// ---- the order of refusals ----

std::string errorOf(const Result<std::vector<Step>>& r) { return r ? std::string("(built)") : r.error().Text(); }

TEST(ClusterStepErrors, NoArtifactStoreComesFirst) {
  Plan p = basePlan();
  // RepoURL is cleared while the plan also has an unsafe store name, an unknown engine and a tag
  // with a comma. Every list that uses the repository reports ErrNoArtifactStore, so that check
  // comes before all others.
  p.Restic.RepoURL.clear();
  p.Stores = {store("../bad", "nosuch")};
  p.Tags = {"bad,tag"};

  auto snap = SnapshotSteps(p);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(Is(snap.error(), ErrNoArtifactStore));
  EXPECT_EQ(snap.error().Text(),
            "a cluster installation needs an artifact store: a local restic repository has nowhere to live between "
            "pods");

  // No volumes, and still the missing artifact store is reported, not ErrNoFileVolumes.
  auto sync = SyncFilesSteps({}, p);
  ASSERT_FALSE(sync);
  EXPECT_TRUE(Is(sync.error(), ErrNoArtifactStore));
  // An empty id and no volumes likewise lose to the missing artifact store.
  auto files = FilesRestoreSteps("", {}, p);
  ASSERT_FALSE(files);
  EXPECT_TRUE(Is(files.error(), ErrNoArtifactStore));
  auto hydrate = HydrateSwapSteps("", "op1", p);
  ASSERT_FALSE(hydrate);
  EXPECT_TRUE(Is(hydrate.error(), ErrNoArtifactStore));
  auto verify = VerifySteps("", "op1", p);
  ASSERT_FALSE(verify);
  EXPECT_TRUE(Is(verify.error(), ErrNoArtifactStore));

  // The teardown touches no repository: it still looks at the stores.
  EXPECT_EQ(errorOf(TeardownSteps("op1", p)), R"(no DR driver for engine "nosuch")");
  // A MySQL store and a redis cache give no teardown step at all, and the missing repository is no
  // error here.
  p.Stores = {store("my", "mysql"), store("cache", "redis", "cache")};
  auto teardown = TeardownSteps("op1", p);
  ASSERT_TRUE(teardown) << teardown.error().Text();
  EXPECT_THAT(*teardown, IsEmpty());
}

TEST(ClusterStepErrors, FileVolumesAndSnapshotIdsAfterTheArtifactStore) {
  const Plan p = basePlan();
  const std::vector<FileVolume> vols = {{.Label = "uploads", .Source = "pvc-uploads"}};
  // With the artifact store present, an empty volume list is the next refusal.
  auto r = SyncFilesSteps({}, p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoFileVolumes));
  EXPECT_EQ(r.error().Text(), "backup spec declares no file volumes");
  // One error for no volumes and for no snapshot id.
  for (const auto& [id, v] :
       {std::pair{std::string(""), vols}, std::pair{std::string("abc123"), std::vector<FileVolume>{}},
        std::pair{std::string(""), std::vector<FileVolume>{}}}) {
    // Each pair lacks the id, the volumes or both. Even the pair with volumes and no id reports
    // ErrNoFileVolumes.
    auto fr = FilesRestoreSteps(id, v, p);
    ASSERT_FALSE(fr) << id;
    EXPECT_TRUE(Is(fr.error(), ErrNoFileVolumes)) << fr.error().Text();
  }
}

TEST(ClusterStepErrors, RefusalsInBuildOrder) {
  struct Case {
    std::string what;
    std::function<Result<std::vector<Step>>()> build;
    std::string want;
  };
  // Each case gets a fresh copy of basePlan with its own stores and, unless given, one safe tag.
  auto plan = [](std::vector<StorePlan> stores, Strings tags = {"pairing-p1"}) {
    Plan p = basePlan();
    p.Stores = std::move(stores);
    p.Tags = std::move(tags);
    return p;
  };
  const std::vector<FileVolume> vols = {{.Label = "uploads", .Source = "pvc-uploads"}};
  // The first case shows every store name is checked before any driver lookup, even one of an
  // earlier store. The third shows lookups come before tags and that the first unknown engine is
  // the one named. Labels "/../" and "." are refused because they resolve to the parent of the
  // mount root or to the root itself. An id starting with "-" is refused so restic cannot read it
  // as an option. Engine names are matched exactly: "Postgres" has no driver.
  const Case cases[] = {
      {"snapshot: an unsafe store name before any driver",
       [&] { return SnapshotSteps(plan({store("nosuch-first", "nosuch"), store("../etc", "postgres")})); },
       R"(store name "../etc" is not a safe name)"},
      {"snapshot: an empty store name", [&] { return SnapshotSteps(plan({store("", "postgres")})); },
       R"(store name "" is not a safe name)"},
      {"snapshot: the driver lookup of the first failing store",
       [&] { return SnapshotSteps(plan({store("a", "nosuch"), store("b", "other")}, {"bad,tag"})); },
       R"(no DR driver for engine "nosuch")"},
      {"snapshot: a tag restic would split", [&] { return SnapshotSteps(plan({}, {"pairing-p1", "a,b"})); },
       R"(snapshot tag "a,b" is not a safe tag)"},
      {"sync: a tag that looks like an option", [&] { return SyncFilesSteps(vols, plan({}, {"-x"})); },
       R"(snapshot tag "-x" is not a safe tag)"},
      {"sync: a label naming the parent of /files",
       [&] { return SyncFilesSteps({{.Label = "/../", .Source = "pvc"}}, plan({})); },
       R"(file volume label "/../" is not a safe name)"},
      {"files restore: a label naming /out/files itself",
       [&] { return FilesRestoreSteps("abc123", {{.Label = ".", .Source = "pvc"}}, plan({})); },
       R"(file volume label "." is not a safe name)"},
      {"files restore: an id restic would take for an option",
       [&] { return FilesRestoreSteps("--target=/", vols, plan({})); }, R"(snapshot id "--target=/" is not valid)"},
      {"hydrate: an empty snapshot id before the stores",
       [&] { return HydrateSwapSteps("", "op1", plan({store("x", "nosuch")})); }, "missing snapshotId"},
      {"verify: an empty snapshot id before the stores",
       [&] { return VerifySteps("", "op1", plan({store("x", "nosuch")})); }, "missing snapshotId"},
      {"hydrate: an id restic would take for an option", [&] { return HydrateSwapSteps("-h", "op1", plan({})); },
       R"(snapshot id "-h" is not valid)"},
      {"hydrate: an unknown engine",
       [&] { return HydrateSwapSteps("abc123", "op1", plan({store("c", "redis", "cache"), store("x", "nosuch")})); },
       R"(no DR driver for engine "nosuch")"},
      {"verify: an unknown engine", [&] { return VerifySteps("abc123", "op1", plan({store("x", "Postgres")})); },
       R"(no DR driver for engine "Postgres")"},
      {"hydrate: an unsafe store name",
       [&] { return HydrateSwapSteps("abc123", "op1", plan({store("a/b", "mysql")})); },
       R"(store name "a/b" is not a safe name)"},
  };
  // errorOf gives "(built)" for a success, so a case that should have failed shows that text
  // instead of a crash.
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.build()), c.want) << c.what;
}

// ---- the lists with the drivers' commands ----

// A plan of every kind of step: a PostgreSQL store with one database, one
// with a database pattern, a MySQL store, a redis cache and a redis broker.
Plan driverPlan() {
  // pg names one database, tenants a database pattern, and my one database. cache has a password,
  // while queue has none, so its dump step carries no REDISCLI_AUTH. The one assertion targets
  // pg's "app" database.
  Plan p = basePlan();
  StorePlan pg = store("pg", "postgres");
  pg.Target.User = "postgres";
  pg.Target.Password = "pg-pw";
  pg.Target.Databases = {"app"};
  StorePlan tenants = store("tenants", "postgres");
  tenants.Image = "img/postgres";
  tenants.Target.User = "postgres";
  tenants.Target.Password = "pg-pw";
  tenants.Target.DatabasePattern = "tenant_*";
  StorePlan my = store("my", "mysql");
  my.Target.User = "root";
  my.Target.Password = "my-pw";
  my.Target.Databases = {"shop"};
  StorePlan cache = store("cache", "redis", "cache");
  cache.Target.Password = "redis-pw";
  StorePlan queue = store("queue", "redis", "broker");
  p.Stores = {pg, tenants, my, cache, queue};
  p.Assertions = {
      {.Kind = "rows", .Engine = "postgres", .Database = "app", .Query = "SELECT count(*) FROM t", .Min = 1}};
  return p;
}

// The argument vector of a driver's command, for the scripts whose text the
// drivers' own tables hold.
Strings driverArgv(const Result<Commands>& cmds, size_t i) {
  // A failed build is reported but not fatal here. The callers' ASSERT_EQ on the size stops them
  // before they index the empty vector that comes back.
  EXPECT_TRUE(cmds) << cmds.error().Text();
  // Returning an empty vector on failure or on too few commands keeps (*cmds)[i] in range.
  if (!cmds || cmds->size() <= i) return {};
  return (*cmds)[i].Argv;
}

// kPGRestoreEnv adds PGDATABASE. The steps that name their database on the command line (dumps,
// assertions) use kPGEnv.
const Strings kPGEnv = {"PGHOST", "PGPASSWORD", "PGPORT", "PGUSER"};
const Strings kPGRestoreEnv = {"PGDATABASE", "PGHOST", "PGPASSWORD", "PGPORT", "PGUSER"};
const Strings kMyEnv = {"MYSQL_HOST", "MYSQL_PWD", "MYSQL_TCP_PORT"};

TEST(SnapshotSteps, PrepareEveryStoresDumpRepoAndBackup) {
  const Plan p = driverPlan();
  // DriverFor returns a result holding a pointer, so the first * unwraps the result and the second
  // reaches the driver.
  const Driver& mysql = **DriverFor("mysql");
  // Stores[2] is my. Stores[1] is tenants, whose command 0 is the globals dump and command 1 is
  // the pattern script.
  const Strings myDump = driverArgv(mysql.Dump(p.Stores[2].Target, "my"), 0);
  const Strings pattern = driverArgv((*DriverFor("postgres"))->Dump(p.Stores[1].Target, "tenants"), 1);
  // The sizes are checked before [2] is read. The scripts' text is pinned by the drivers' own
  // tables, so this test checks only where each script lands.
  ASSERT_EQ(myDump.size(), 20u);
  ASSERT_EQ(pattern.size(), 5u);

  auto got = SnapshotSteps(p);
  ASSERT_TRUE(got) << got.error().Text();
  // Prepare gets one /work/<name> per store in plan order, redis stores included. Then each
  // store's dump commands follow in plan order. Repo and backup come last, so the backup sees
  // every dump. The MySQL step carries host, port and user as arguments but its password only in
  // MYSQL_PWD, and both redis steps default to port 6379.
  golden::ExpectSteps(
      *got,
      {
          {.name = "prepare",
           .image = "restic/restic:0.17.3",
           .argv = {"sh", "-c", R"(mkdir -p "$@" && chmod -R 0777 /work)", "prepare", "/work/pg", "/work/tenants",
                    "/work/my", "/work/cache", "/work/queue"}},
          {.name = "dump-pg-0",
           .image = "img/postgres",
           .argv = {"pg_dumpall", "--globals-only", "-f", "/work/pg/globals.sql"},
           .envNames = kPGEnv},
          {.name = "dump-pg-1",
           .image = "img/postgres",
           .argv = {"pg_dump", "-Fd", "-Z0", "-j", "4", "-d", "app", "-f", "/work/pg/app"},
           .envNames = kPGEnv},
          {.name = "dump-tenants-0",
           .image = "img/postgres",
           .argv = {"pg_dumpall", "--globals-only", "-f", "/work/tenants/globals.sql"},
           .envNames = kPGEnv},
          {.name = "dump-tenants-1",
           .image = "img/postgres",
           .argv = {"sh", "-c", pattern[2], "pattern-dump", "/work/tenants"},
           .envNames = {"DR_DB_LIKE", "PGHOST", "PGPASSWORD", "PGPORT", "PGUSER"}},
          {.name = "dump-my-0",
           .image = "img/mysql",
           .argv = {"sh",
                    "-c",
                    myDump[2],
                    "mysql-tool",
                    "mariadb-dump",
                    "mysqldump",
                    "--protocol=TCP",
                    "-h",
                    "my.svc",
                    "-P",
                    "3306",
                    "-u",
                    "root",
                    "--single-transaction",
                    "--routines",
                    "--triggers",
                    "--events",
                    "--databases",
                    "shop",
                    "--result-file=/work/my/databases.sql"},
           .envNames = kMyEnv},
          {.name = "dump-cache-0",
           .image = "img/redis",
           .argv = {"redis-cli", "-h", "cache.svc", "-p", "6379", "--no-auth-warning", "--rdb", "/work/cache/dump.rdb"},
           .envNames = {"REDISCLI_AUTH"}},
          {.name = "dump-queue-0",
           .image = "img/redis",
           .argv = {"redis-cli", "-h", "queue.svc", "-p", "6379", "--no-auth-warning", "--rdb",
                    "/work/queue/dump.rdb"}},
          repoWant(),
          {.name = "backup",
           .image = "restic/restic:0.17.3",
           .argv = {"restic", "backup", "--host", "agent", "/snap", "--tag", "pairing-p1", "--tag", "epoch-7"},
           .envNames = kResticEnv},
      });
  // Index 1 is dump-pg-0 and index 6 is dump-cache-0. Their secrets are checked as values, since
  // WantStep holds only names.
  EXPECT_EQ((*got)[1].Env.at("PGPASSWORD"), "pg-pw");
  EXPECT_EQ((*got)[6].Env.at("REDISCLI_AUTH"), "redis-pw");
}

TEST(HydrateSwapSteps, RestoreStageAssertSwapAndDirectRestoresInPhaseOrder) {
  const Plan p = driverPlan();
  const Driver& pgd = **DriverFor("postgres");
  // The staging commands read "snap/tenants" because restic restores the snapshot's /snap tree
  // under /work.
  const Strings staging = driverArgv(pgd.AsVerifier()->RestoreStaging(p.Stores[1].Target, "snap/tenants", "op1"), 0);
  const Strings patternSwap =
      driverArgv(pgd.AsPatternSwapper()->PatternSwap(p.Stores[1].Target, "snap/tenants", "op1"), 0);
  // pg's swap is a single command whose SQL arrives on standard input. It renames the staging
  // database "s_op1_app" (s_, the operation, _, the database) to "app".
  auto swap = pgd.AsSwapper()->Swap(p.Stores[0].Target, "op1");
  ASSERT_TRUE(swap && swap->size() == 1u);
  const std::string swapSQL = (*swap)[0].Stdin;
  EXPECT_THAT(swapSQL, ::testing::HasSubstr(R"(ALTER DATABASE "s_op1_app" RENAME TO "app")"));
  const Strings myRestore = driverArgv((*DriverFor("mysql"))->Restore(p.Stores[2].Target, "snap/my"), 0);
  const Strings redisRestore = driverArgv((*DriverFor("redis"))->Restore(p.Stores[4].Target, "snap/queue"), 0);
  // These size checks guard every [2] index below.
  ASSERT_EQ(staging.size(), 5u);
  ASSERT_EQ(patternSwap.size(), 5u);
  ASSERT_EQ(myRestore.size(), 14u);
  ASSERT_EQ(redisRestore.size(), 5u);

  const WantStep restore = {.name = "restore",
                            .image = "restic/restic:0.17.3",
                            .argv = {"restic", "restore", "abc123", "--target", "/work"},
                            .envNames = kResticEnv};
  // Staging drops any leftover staging database before creating it, so a rerun of the same
  // operation starts clean. The assertion runs its query against the staging database inside a DO
  // block that raises when the count is below Min, and psql's ON_ERROR_STOP makes that a failing
  // step.
  const std::vector<WantStep> stageAndAssert = {
      {.name = "stage-pg-0",
       .image = "img/postgres",
       .argv = {"psql", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-c", R"(DROP DATABASE IF EXISTS "s_op1_app")"},
       .envNames = kPGRestoreEnv},
      {.name = "stage-pg-1",
       .image = "img/postgres",
       .argv = {"psql", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-c", R"(CREATE DATABASE "s_op1_app")"},
       .envNames = kPGRestoreEnv},
      {.name = "stage-pg-2",
       .image = "img/postgres",
       .argv = {"pg_restore", "-j", "4", "--no-owner", "--no-acl", "-d", "s_op1_app", "/work/snap/pg/app"},
       .envNames = kPGRestoreEnv},
      {.name = "stage-tenants-0",
       .image = "img/postgres",
       .argv = {"sh", "-c", staging[2], "pattern-staging", "/work/snap/tenants"},
       .envNames = {"DR_PREFIX", "PGDATABASE", "PGHOST", "PGPASSWORD", "PGPORT", "PGUSER"}},
      {.name = "assert-pg-0",
       .image = "img/postgres",
       .argv = {"psql", "-v", "ON_ERROR_STOP=1", "-d", "s_op1_app", "-c",
                "DO $$ BEGIN IF (SELECT count(*) FROM t) < 1 THEN RAISE EXCEPTION 'assertion % below min %', 'rows', "
                "1; END IF; END $$;"},
       .envNames = kPGEnv},
  };
  // Hydrate is restore, staging and assertions, then swaps of the staged stores, then direct
  // restores of the stores that are not staged (my and queue). The cache store has no step in any
  // phase.
  std::vector<WantStep> hydrate = {restore};
  hydrate.insert(hydrate.end(), stageAndAssert.begin(), stageAndAssert.end());
  hydrate.insert(hydrate.end(),
                 {
                     {.name = "swap-pg-0",
                      .image = "img/postgres",
                      .argv = {"psql", "-v", "ON_ERROR_STOP=1", "-d", "postgres"},
                      .envNames = kPGRestoreEnv,
                      .stdinData = swapSQL},
                     {.name = "swap-tenants-0",
                      .image = "img/postgres",
                      .argv = {"sh", "-c", patternSwap[2], "pattern-swap", "/work/snap/tenants"},
                      .envNames = {"DR_PREFIX", "PGDATABASE", "PGHOST", "PGPASSWORD", "PGPORT", "PGUSER"}},
                     {.name = "restore-my-0",
                      .image = "img/mysql",
                      .argv = {"sh", "-c", myRestore[2], "mysql-restore", "/work/snap/my/databases.sql", "mariadb",
                               "mysql", "--protocol=TCP", "-h", "my.svc", "-P", "3306", "-u", "root"},
                      .envNames = kMyEnv},
                     {.name = "restore-queue-0",
                      .image = "img/redis",
                      .argv = {"sh", "-c", redisRestore[2], "redis-restore", "/work/snap/queue"},
                      .envNames = {"DR_REDIS_HOST", "DR_REDIS_PORT"}},
                 });
  auto got = HydrateSwapSteps("abc123", "op1", p);
  ASSERT_TRUE(got) << got.error().Text();
  golden::ExpectSteps(*got, hydrate);
  // Index 4 is stage-tenants-0. The operation id reaches its script as DR_PREFIX.
  EXPECT_EQ((*got)[4].Env.at("DR_PREFIX"), "op1");

  // Verify is the same list cut before the swaps: nothing replaces a live database.
  std::vector<WantStep> verify = {restore};
  verify.insert(verify.end(), stageAndAssert.begin(), stageAndAssert.end());
  auto v = VerifySteps("abc123", "op1", p);
  ASSERT_TRUE(v) << v.error().Text();
  golden::ExpectSteps(*v, verify);
}

// Every list that reaches the repository names it to restic through the
// environment alone, in the DR pod's Secret on a cluster.
TEST(ClusterStepLists, TheRepositoryAddressStaysOutOfEveryArgument) {
  Plan p = driverPlan();
  // A named recipient makes the repository step use its longer script, so that script is checked
  // too.
  p.Restic.Recipients = {{.Name = "ops", .Password = "ops-pw"}};
  const std::vector<FileVolume> vols = {{.Label = "uploads", .Source = "pvc-uploads"}};
  const std::pair<std::string, Result<std::vector<Step>>> lists[] = {
      {"snapshot", SnapshotSteps(p)},
      {"sync files", SyncFilesSteps(vols, p)},
      {"files restore", FilesRestoreSteps("0f0f0f0f", vols, p)},
      {"hydrate", HydrateSwapSteps("abc123", "op1", p)},
      {"verify", VerifySteps("abc123", "op1", p)},
  };
  for (const auto& [what, steps] : lists) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(steps) << steps.error().Text();
    // Both the address and its password part must be absent from every argument of every step in
    // the list.
    golden::ExpectRepoInEnvOnly(*steps, kRepo, kRepoSecret);
  }
}

TEST(TeardownSteps, OneStepPerTeardownCommandOfEachVerifiableStore) {
  Plan p = driverPlan();
  // An empty Restic shows the teardown never asks for an artifact store.
  p.Restic = {};  // no artifact store: the teardown does not need one
  const Strings patternTeardown =
      driverArgv((*DriverFor("postgres"))->AsVerifier()->Teardown(p.Stores[1].Target, "op1"), 0);
  // This size check guards the [2] index below.
  ASSERT_EQ(patternTeardown.size(), 4u);
  auto got = TeardownSteps("op1", p);
  ASSERT_TRUE(got) << got.error().Text();
  // Only pg and tenants give teardown steps: each drops what staging made for op1. The other three
  // stores add none.
  golden::ExpectSteps(*got,
                      {
                          {.name = "teardown-pg-0",
                           .image = "img/postgres",
                           .argv = {"psql", "-d", "postgres", "-c", R"(DROP DATABASE IF EXISTS "s_op1_app")"},
                           .envNames = kPGRestoreEnv},
                          {.name = "teardown-tenants-0",
                           .image = "img/postgres",
                           .argv = {"sh", "-c", patternTeardown[2], "pattern-teardown"},
                           .envNames = {"DR_STAGING_LIKE", "PGDATABASE", "PGHOST", "PGPASSWORD", "PGPORT", "PGUSER"}},
                      });
}

TEST(ClusterStepErrors, DriverRefusalsAreReturnedUnchangedAndNoListIsBuilt) {
  struct Case {
    std::string what;
    std::function<Result<std::vector<Step>>()> build;
    std::string want;
  };
  // Each case edits its own copy of driverPlan, so the edits do not leak between cases.
  auto with = [](std::function<void(Plan&)> edit) {
    Plan p = driverPlan();
    edit(p);
    return p;
  };
  // A host-managed MySQL store with no owner role: the driver refuses its restore.
  auto noOwnerMySQL = [](Plan& p) {
    p.Stores[2].Target.HostManaged = true;
    p.Stores[2].Target.OwnerRole.clear();
  };
  // Each driver's message comes back unchanged and no partial list is returned. The second case
  // shows stores are handled one at a time: store 0's dump refusal is reported before store 2's
  // unknown engine is reached. The staging case shows an earlier phase's refusal wins. Verify
  // still asks for the MySQL restore commands, so their refusal surfaces although the list would
  // hold none of them. The teardown case shows every store's engine is looked up, even after pg
  // and tenants succeed.
  const Case cases[] = {
      {"snapshot: the first store dumps, the second has no driver",
       [&] { return SnapshotSteps(with([](Plan& p) { p.Stores[1].Spec.Engine = "nosuch"; })); },
       R"(no DR driver for engine "nosuch")"},
      {"snapshot: a dump the driver refuses",
       [&] {
         return SnapshotSteps(with([](Plan& p) {
           p.Stores[0].Target.HostManaged = true;
           p.Stores[2].Spec.Engine = "nosuch";
         }));
       },
       "a postgres dump on a database you manage needs the installation's owner role"},
      {"hydrate: a staging restore the driver refuses, before a later phase's refusal",
       [&] {
         return HydrateSwapSteps("abc123", "op1", with([&](Plan& p) {
                                   p.Stores[0].Target.Databases.clear();
                                   noOwnerMySQL(p);
                                 }));
       },
       "postgres staging restore requires explicit databases"},
      {"hydrate: an assertion the driver refuses",
       [&] { return HydrateSwapSteps("abc123", "op1", with([](Plan& p) { p.Assertions[0].Database.clear(); })); },
       R"(assertion "rows" has no database and the store declares none)"},
      {"hydrate: a restore the driver refuses", [&] { return HydrateSwapSteps("abc123", "op1", with(noOwnerMySQL)); },
       "a mysql restore on a database you manage needs the installation's owner role"},
      {"verify: the same restore refusal, though no step of that store is in the list",
       [&] { return VerifySteps("abc123", "op1", with(noOwnerMySQL)); },
       "a mysql restore on a database you manage needs the installation's owner role"},
      {"verify: a host-managed store without its owner role",
       [&] { return VerifySteps("abc123", "op1", with([](Plan& p) { p.Stores[0].Target.HostManaged = true; })); },
       "a postgres staging restore on a database you manage needs the installation's owner role"},
      {"teardown: an unknown engine after a verifiable store",
       [&] { return TeardownSteps("op1", with([](Plan& p) { p.Stores[3].Spec.Engine = "nosuch"; })); },
       R"(no DR driver for engine "nosuch")"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.build()), c.want) << c.what;
}

TEST(ClusterStepErrors, RedisCacheStoresAreNotLookedAtByHydrate) {
  // A cache store is in no phase, so even its name is no path of the list.
  Plan p = basePlan();
  // A store name that the other phases refuse passes here, because hydrate skips a redis cache
  // before checking its name. Compare the refused "a/b" MySQL store in RefusalsInBuildOrder.
  p.Stores = {store("../cache", "redis", "cache")};
  auto r = HydrateSwapSteps("abc123", "op1", p);
  ASSERT_TRUE(r) << r.error().Text();
  // One step: the snapshot restore, with nothing for the cache.
  EXPECT_EQ(r->size(), 1u);
}

}  // namespace
}  // namespace tavrin::backup::cluster_steps_test
