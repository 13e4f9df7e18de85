// The plan of a DR operation: its stores, repository and credentials opened
// from a map the platform sealed to the agent at enrolment, the windows of a
// prune, and the names that become paths and tags.
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "testing/drkit/dr_fixture.h"

namespace tavrin::ops {
namespace {

using std::chrono::days;
using std::chrono::hours;

// The fixture supplies the fake platform, the test identity, sharedIdent and default DR parameters
// through drParams().
class DrPlanTest : public drFixture {
 protected:
  // Enrols the test identity, as the agent does, so that the platform learns
  // its encryption key; then seals the map there.
  std::string sealedByPlatform(const std::map<std::string, std::string>& creds) {
    // Enrolment sends both public keys, so the platform can seal to this identity's encryption
    // key.
    transport::Client c(platform.BaseURL());
    transport::EnrollRequest req;
    req.EnrollmentToken = "tok-1";
    req.PublicKey = Base64Encode(crypto::Ed25519PublicKey(ident.PrivateKey));
    req.EncryptionPublicKey = Base64Encode(ident.EncryptionPublic);
    auto enrolled = c.Enroll(Context::Background(), req);
    EXPECT_TRUE(enrolled) << (enrolled ? "" : enrolled.error().Text());
    // On failure the expectation is marked failed and the sealed text is empty. The caller's
    // ASSERT on a non-empty value stops the test then.
    auto sealed = platform.SealForAgent(creds);
    EXPECT_TRUE(sealed);
    return sealed.value_or("");
  }

  // Every store gets the network "app_default" and its own user and password. A credential that
  // replaces them, or fails to, therefore shows in the plan.
  static transport::DrStoreTarget store(std::string name, std::string engine, std::string net, std::string image = "") {
    transport::DrStoreTarget s;
    s.Name = std::move(name);
    s.Engine = std::move(engine);
    s.Net = std::move(net);
    s.Image = std::move(image);
    s.Network = "app_default";
    s.User = "own-user";
    s.Password = "own-pw";
    return s;
  }
};

// Covers seven stores across compose, external, host and empty networks. Credentials override only
// the stores they name.
TEST_F(DrPlanTest, CredentialsSealedByThePlatformOpenWithTheAgentsKey) {
  transport::DrParams p = drParams();
  p.Stores = {store("db", "postgres", "compose", "postgres:15"),
              store("orders", "mysql", "external"),
              store("docs", "mongo", "external"),
              store("cache", "redis", "external"),
              store("ext", "postgres", "external"),
              store("files", "minio", "host"),
              store("blob", "minio", "")};
  // Index 4 is "ext": a postgres engine whose kind picks the mysql client image.
  p.Stores[4].Kind = "database/mysql";  // the kind wins over the engine
  p.Stores[1].Host = "10.0.0.5";
  p.Stores[1].Port = 3307;
  p.Stores[1].Databases = {"orders"};
  p.Repo.Env = {{"AWS_ACCESS_KEY_ID", "ak"}};
  p.Assertions = {{.Kind = "rows", .Engine = "postgres", .Database = "shop", .Query = "SELECT 1", .Min = 2},
                  {.Kind = "any", .Engine = "", .Database = "", .Query = "SELECT 0", .Min = 0}};
  // "db.user" is empty yet still replaces. The nameless "repo.recipient." and "repo.recipients"
  // are no recipients, and "unrelated" is ignored.
  p.SealedCreds = sealedByPlatform({{"db.user", ""},
                                    {"db.password", "s3cret"},
                                    {"orders.password", "orders-pw"},
                                    {"repo.recipient.ops", "ops-pw"},
                                    {"repo.recipient.", "nameless"},
                                    {"repo.recipients", "not a recipient"},
                                    {"unrelated", "x"}});
  ASSERT_FALSE(p.SealedCreds.empty());

  // sharedIdent must hold the encryption key the platform sealed to, or the unseal fails.
  auto plan = planFromDrParams(p, "/state/dr/op-1", sharedIdent.get());
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->Stores.size(), 7u);
  struct want {
    std::string name, user, password, image, net;
    bool hostManaged;
  };
  // Columns are name, user, password, image, net and HostManaged. Only the external stores are
  // host managed and get default images.
  const std::vector<want> wants = {
      {"db", "", "s3cret", "postgres:15", "compose", false},  // an empty credential still replaces
      {"orders", "own-user", "orders-pw", "mariadb:10.11.7", "compose", true},
      {"docs", "own-user", "own-pw", "mongo:7", "compose", true},
      {"cache", "own-user", "own-pw", "", "compose", true},  // no client image for redis
      {"ext", "own-user", "own-pw", "mariadb:10.11.7", "compose", true},
      {"files", "own-user", "own-pw", "", "host", false},  // a default only for databases you manage
      {"blob", "own-user", "own-pw", "", "host", false},
  };
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].name);
    const backup::StorePlan& sp = plan->Stores[i];
    EXPECT_EQ(sp.Spec.Name, wants[i].name);
    EXPECT_EQ(sp.Spec.Engine, p.Stores[i].Engine);
    EXPECT_EQ(sp.Target.User, wants[i].user);
    EXPECT_EQ(sp.Target.Password, wants[i].password);
    EXPECT_EQ(sp.Image, wants[i].image);
    EXPECT_EQ(sp.Net, wants[i].net);
    EXPECT_EQ(sp.Network, "app_default");
    EXPECT_EQ(sp.Target.HostManaged, wants[i].hostManaged);
    // planFromDrParams never sets a runner on a store plan.
    EXPECT_FALSE(sp.Runner);
  }
  EXPECT_EQ(plan->Stores[1].Target.Host, "10.0.0.5");
  EXPECT_EQ(plan->Stores[1].Target.Port, 3307);
  EXPECT_EQ(plan->Stores[1].Target.Databases, std::vector<std::string>{"orders"});

  ASSERT_EQ(plan->Restic.Recipients.size(), 1u);
  EXPECT_EQ(plan->Restic.Recipients[0].Name, "ops");
  EXPECT_EQ(plan->Restic.Recipients[0].Password, "ops-pw");
  EXPECT_EQ(plan->Restic.KeyDir, "/state/dr/op-1/keys");
  // The URL and password come from the drParams() fixture. With a URL, RepoDir stays empty.
  EXPECT_EQ(plan->Restic.RepoURL, "rest:http://127.0.0.1:1/repo");
  EXPECT_EQ(plan->Restic.BackendEnv, (std::map<std::string, std::string>{{"AWS_ACCESS_KEY_ID", "ak"}}));
  EXPECT_EQ(plan->Restic.RepoDir, "");
  EXPECT_EQ(plan->Restic.Password, "repo-pw");
  EXPECT_EQ(plan->Restic.Image, "");
  EXPECT_EQ(plan->Tags, (std::vector<std::string>{"pairing-p-1", "epoch-4"}));
  ASSERT_EQ(plan->Assertions.size(), 2u);
  EXPECT_EQ(
      plan->Assertions[0],
      (backup::Assertion{.Kind = "rows", .Engine = "postgres", .Database = "shop", .Query = "SELECT 1", .Min = 2}));
  // A minimum of 0 becomes no minimum, while 2 is kept.
  EXPECT_EQ(plan->Assertions[1].Min, std::nullopt) << "a minimum the platform left out";
  EXPECT_TRUE(plan->Include.empty());
  // Streams stay unset until prepareDrPlan fills them.
  EXPECT_EQ(plan->Streams, std::nullopt);
}

// Without sealed credentials no identity is needed, and the stores keep their own account.
TEST_F(DrPlanTest, WithoutCredentialsOrRepositoryAddress) {
  transport::DrParams p = drParams();
  p.Repo.URL.clear();
  // This environment must not reach the plan, because without a URL there is no remote backend.
  p.Repo.Env = {{"AWS_SECRET_ACCESS_KEY", "kept out"}};
  // Neither credentials nor an identity: the stores' own user and password.
  auto plan = planFromDrParams(p, "/state/dr/op-2", nullptr);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->Stores[0].Target.User, "app");
  EXPECT_EQ(plan->Stores[0].Target.Password, "app-pw");
  EXPECT_EQ(plan->Stores[0].Net, "host");
  EXPECT_TRUE(plan->Restic.Recipients.empty());
  EXPECT_EQ(plan->Restic.KeyDir, "");
  EXPECT_EQ(plan->Restic.RepoDir, "/state/dr/op-2/repo");
  EXPECT_EQ(plan->Restic.RepoURL, "");
  EXPECT_TRUE(plan->Restic.BackendEnv.empty());
  // An empty work directory gives relative paths.
  EXPECT_EQ(planFromDrParams(p, "", nullptr).value().Restic.RepoDir, "repo");
}

TEST_F(DrPlanTest, CredentialsThatCannotBeOpened) {
  transport::DrParams p = drParams();
  p.SealedCreds = sealedByPlatform({{"db.password", "s3cret"}});
  // A copy of the enrolled identity with its encryption key removed.
  identity::Identity keyless = ident;
  keyless.EncryptionKey.clear();
  // A fresh identity whose key the platform did not seal to, so the unseal itself fails.
  identity::Identity other = identity::Generate().value();
  struct row {
    std::string name;
    const identity::Identity* id;
    std::string want;
  };
  const std::vector<row> rows = {
      {"no identity", nullptr, "dr: sealed credentials present but the agent has no encryption key"},
      {"an identity without encryption key", &keyless,
       "dr: sealed credentials present but the agent has no encryption key"},
      {"another agent's key", &other, "dr: unseal credentials: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto plan = planFromDrParams(p, "/w", r.id);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().Text().starts_with(r.want)) << plan.error().Text();
    // No failure text may carry the sealed password.
    EXPECT_EQ(plan.error().Text().find("s3cret"), std::string::npos);
  }
}

// Each row is checked three ways: by checkDrName alone, as the pairing id, and as a store name.
TEST_F(DrPlanTest, NamesThatBecomePathsAndTags) {
  struct row {
    std::string value;
    bool ok;
  };
  const std::vector<row> rows = {
      {"p-1", true},
      {"db_main.2", true},
      {"7f3e42", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {"a/b", false},
      {"/db", false},
      {"-rf", false},
      {"--tag", false},
      {"a,b", false},
      {std::string("a\0b", 3), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(Quote(r.value));
    // has_value() is true when the name passes.
    EXPECT_EQ(checkDrName("store name", r.value).has_value(), r.ok);
    transport::DrParams p = drParams();
    p.PairingID = r.value;
    auto byPairing = planFromDrParams(p, "/w", nullptr);
    EXPECT_EQ(byPairing.has_value(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(byPairing.error().Text(), "dr: pairing id " + Quote(r.value) + " is not a safe name");
    }
    p = drParams();
    // The first store stays valid, so only the copied second one can fail, and the error names the
    // store.
    p.Stores.push_back(p.Stores[0]);
    p.Stores[1].Name = r.value;
    auto byStore = planFromDrParams(p, "/w", nullptr);
    EXPECT_EQ(byStore.has_value(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(byStore.error().Text(), "dr: store name " + Quote(r.value) + " is not a safe name");
    }
  }
}

// Every operation has a work directory of its own, also when its id
// sanitizes like another's or names one of the engines' own directories
// beside the work directories.
TEST_F(DrPlanTest, EveryOperationHasAWorkDirectoryOfItsOwn) {
  // The expected path pins the exact file name opFileName gives, with its suffix, for "op-1".
  EXPECT_EQ(drWorkDir("/state", "op-1"), "/state/dr/ops/op-1.71a0ef7195df4865");
  // Ids that sanitize alike still get different directories.
  EXPECT_NE(drWorkDir("/state", "a/b"), drWorkDir("/state", "a_b"));
  for (const std::string& id : std::vector<std::string>{"hold", "hba", "ship", "ops", "..", "", "a/../../hold"}) {
    SCOPED_TRACE(Quote(id));
    // Neither names of the engines' directories nor "..", "" or traversal paths escape dr/ops:
    // each parent stays the same.
    EXPECT_EQ(fs::Dir(drWorkDir("/state", id)), "/state/dr/ops");
  }
}

// Row fields are name, retention, lock days, object lock flag and the expected windows.
TEST_F(DrPlanTest, RetentionWindows) {
  struct row {
    std::string name;
    std::optional<transport::DrRetention> retention;
    int64_t lockDays;
    bool lock;
    backup::Retention want;
  };
  // Expected windows read KeepAll, KeepDaily, LockFloor, ObjectLock, WalKeep. For example, 14 days
  // gives 336 hours, a 30-day lock gives 720 hours, and 2 days give 48 hours.
  const std::vector<row> rows = {
      {"absent", std::nullopt, 0, false, {hours(48), hours(720), hours(0), false, hours(168)}},
      {"zero and negative count as absent",
       transport::DrRetention{.KeepAllHours = 0, .KeepDailyDays = -2, .WalKeepDays = -1},
       0,
       false,
       {hours(48), hours(720), hours(0), false, hours(168)}},
      {"the smallest windows",
       transport::DrRetention{.KeepAllHours = 1, .KeepDailyDays = 1, .WalKeepDays = 1},
       0,
       false,
       {hours(1), hours(24), hours(0), false, hours(24)}},
      {"a lock period without object lock still sets the floor",
       std::nullopt,
       3,
       false,
       {hours(48), hours(720), hours(72), false, hours(168)}},
      {"object lock",
       transport::DrRetention{.KeepAllHours = 6, .KeepDailyDays = 14, .WalKeepDays = 2},
       30,
       true,
       {hours(6), hours(336), hours(720), true, hours(48)}},
      // Past what a Duration holds a window keeps everything, never less.
      {"the longest windows a Duration holds",
       transport::DrRetention{.KeepAllHours = 2562047, .KeepDailyDays = 106751, .WalKeepDays = 106751},
       106751,
       true,
       {hours(2562047), days(106751), days(106751), true, days(106751)}},
      {"windows past what a Duration holds saturate",
       transport::DrRetention{.KeepAllHours = 2562048, .KeepDailyDays = 106752, .WalKeepDays = INT64_MAX},
       109500,
       true,
       {Duration::max(), Duration::max(), Duration::max(), true, Duration::max()}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    transport::DrParams p = drParams();
    p.Retention = r.retention;
    p.Repo.ObjectLockDays = r.lockDays;
    p.Repo.ObjectLock = r.lock;
    // Each field is compared apart, so a failure names the window that differs.
    const backup::Retention got = retentionFrom(p);
    EXPECT_EQ(got.KeepAll, r.want.KeepAll);
    EXPECT_EQ(got.KeepDaily, r.want.KeepDaily);
    EXPECT_EQ(got.LockFloor, r.want.LockFloor);
    EXPECT_EQ(got.ObjectLock, r.want.ObjectLock);
    EXPECT_EQ(got.WalKeep, r.want.WalKeep);
  }
}

}  // namespace
}  // namespace tavrin::ops
