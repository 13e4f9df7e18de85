// Outside infrastructure provisioned in toolbox pods that really run on the
// test cluster's node, against a real PostgreSQL server in a pod of its own
// (the "outside" database the installation is given): the owner made,
// disabled, made again and dropped; failures with their messages; and no
// toolbox pod or Secret left behind, whichever way an attempt ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "internal/base/crypto.h"
#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/k8s/toolbox_pods.h"
#include "internal/k8sapi/builders.h"
#include "testing/k8skit/cluster_kit.h"
#include "testing/signer/signer.h"

namespace tavrin::k8s {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using clusterkit::rule;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAdminPassword = "admin-pw-7c1e";
constexpr const char* kOwnerPassword = "owner-pw-93bd";
const std::string kProvisionSelector = std::string(kToolboxRoleLabel) + "=" + std::string(kToolboxRole);

// A PostgreSQL 15 server in a pod, reachable on the pod network with a
// password for its superuser.
json postgresPod(const std::string& image) {
  const std::string script = R"(set -e
mkdir -p /run/pg && chown postgres /run/pg
printf '%s' "$ADMIN_PASSWORD" > /run/pg/pw && chown postgres /run/pg/pw
su postgres -c '/usr/lib/postgresql/15/bin/initdb -D /run/pg/data -U postgres --pwfile=/run/pg/pw --auth-host=scram-sha-256 --auth-local=trust' >/dev/null
echo 'host all all 0.0.0.0/0 scram-sha-256' >> /run/pg/data/pg_hba.conf
exec su postgres -c '/usr/lib/postgresql/15/bin/postgres -D /run/pg/data -c listen_addresses=* -c port=5432')";
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", "outside-db"}}},
          {"spec",
           {{"terminationGracePeriodSeconds", 0},
            {"containers",
             json::array({{{"name", "postgres"},
                           {"image", image},
                           {"imagePullPolicy", "Never"},
                           {"command", {"sh", "-c", script}},
                           {"env", json::array({{{"name", "ADMIN_PASSWORD"}, {"value", kAdminPassword}}})}}})}}}};
}

class ToolboxCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_SHARED_KUBECLUSTER(cluster);
    cluster_ = &cluster;
    ns_ = std::make_unique<testkit::TestNamespace>(cluster, "toolbox");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    // The toolbox pods ask for the PostgreSQL client image; the Debian image
    // with PostgreSQL's client stands in for it.
    auto image = clusterkit::importDebian(cluster, {"docker.io/library/postgres:16-alpine"});
    ASSERT_TRUE(image) << image.error().Text();
    image_ = *image;
    encKey_ = crypto::X25519GenerateKey().value();
    api_ = clusterkit::clientFor(
        cluster, ns(), "agent",
        json::array({rule({""}, {"secrets"}, {"get", "create", "patch", "delete"}),
                     rule({""}, {"pods"}, {"get", "create", "patch", "delete"}), rule({""}, {"pods/log"}, {"get"})}),
        false);
    ASSERT_TRUE(api_);
  }
  void TearDown() override { ns_.reset(); }

  const std::string& ns() const { return ns_->Name(); }

  // Starts the outside database and gives its address once it answers.
  std::string startDatabase() {
    EXPECT_TRUE(cluster_->Call("POST", podsPath(ns()), postgresPod(image_)));
    std::string ip;
    auto up = PollUntil(Context::Background(), 250ms, 120s, [&] {
      auto pod = cluster_->Call("GET", podsPath(ns()) + "/outside-db");
      if (!pod) return false;
      ip = pod->value("/status/podIP"_json_pointer, std::string());
      return !ip.empty() && psql(ip, "postgres", kAdminPassword, "postgres", "SELECT 1").has_value();
    });
    EXPECT_TRUE(up && *up) << "the outside database did not come up";
    return ip;
  }
  // psql on this machine against the database pod.
  static Result<std::string> psql(const std::string& host, const std::string& user, const std::string& password,
                                  const std::string& db, const std::string& sql) {
    proc::Output out;
    auto ran = proc::Run(Context::Background(),
                         {.argv = {"psql", "-h", host, "-U", user, "-d", db, "-tAc", sql},
                          .env = proc::EnvironWith({"PGPASSWORD=" + password, "PGCONNECT_TIMEOUT=5"})},
                         &out);
    if (!ran) return Fail(TrimSpaceCopy(out.err + out.out));
    return TrimSpaceCopy(ran->out);
  }

  Options options() const {
    Options o;
    o.EncKey = encKey_;
    o.API = api_;
    o.PollInterval = 20ms;
    return o;
  }
  revision::ExternalInfra postgresEntry(const std::string& host, const std::string& adminPassword) const {
    revision::ExternalInfra e;
    e.Key = "main";
    e.Kind = "database/postgres";
    e.Host = host;
    e.Port = 5432;
    e.Databases = {"app", "reports"};
    e.Env = {{"host", {"DB_HOST"}}, {"username", {"DB_USER"}}, {"password", {"DB_PASSWORD"}}, {"database", {"DB"}}};
    e.OwnerUsernameKey = "OWNER_USER";
    e.OwnerPasswordKey = "OWNER_PASSWORD";
    e.AdminSealed = testkit::SealSecrets({{"username", "postgres"}, {"password", adminPassword}},
                                         crypto::X25519PublicKey(encKey_).value())
                        .value();
    return e;
  }
  // Waits until no toolbox pod or Secret is left in the namespace.
  void expectNoToolboxLeft() const {
    auto gone = PollUntil(Context::Background(), 250ms, 90s, [&] {
      auto pods = cluster_->Call("GET", podsPath(ns()) + "?labelSelector=" + kProvisionSelector);
      auto secrets = cluster_->Call("GET", k8sapi::EnvSecretPath(ns()) + "?labelSelector=" + kProvisionSelector);
      return pods && secrets && (*pods)["items"].empty() && (*secrets)["items"].empty();
    });
    EXPECT_TRUE(gone && *gone) << "a toolbox pod or Secret is left";
  }
  // The toolbox pods the agent made, as it wrote them.
  std::vector<clusterkit::Write> toolboxPods() const {
    std::vector<clusterkit::Write> out;
    for (const clusterkit::Write& w : clusterkit::writesOf(*cluster_, ns(), "agent")) {
      if (w.resource == "pods" && w.verb == "patch") out.push_back(w);
    }
    return out;
  }

  testkit::KubeCluster* cluster_ = nullptr;
  std::unique_ptr<testkit::TestNamespace> ns_;
  std::string image_;
  Bytes encKey_;
  std::shared_ptr<const k8sapi::Client> api_;
};

TEST_F(ToolboxCluster, OwnerMadeDisabledMadeAgainAndDropped) {
  const std::string host = startDatabase();
  ASSERT_FALSE(host.empty());
  detail::Parts parts(options());
  revision::Revision r;
  r.InstallationID = "shop-1";
  r.ExternalInfra = {postgresEntry(host, kAdminPassword)};
  const EnvTable env = {{"OWNER_USER", "shop_owner"}, {"OWNER_PASSWORD", kOwnerPassword}};

  // APPLY's pass: the owner role, its two databases and their grants.
  auto values = parts.toolbox.resolveExternal(Context::Background(), r, ns(), env, true);
  ASSERT_TRUE(values) << values.error().Text();
  EXPECT_EQ(*values,
            (EnvTable{{"DB_HOST", host}, {"DB_USER", "shop_owner"}, {"DB_PASSWORD", kOwnerPassword}, {"DB", "app"}}));
  EXPECT_EQ(psql(host, "shop_owner", kOwnerPassword, "app", "SELECT current_user").value_or(""), "shop_owner");
  EXPECT_EQ(psql(host, "postgres", kAdminPassword, "postgres",
                 "SELECT string_agg(datname || '=' || pg_get_userbyid(datdba), ',' ORDER BY datname) FROM pg_database "
                 "WHERE datname IN ('app', 'reports')")
                .value_or(""),
            "app=shop_owner,reports=shop_owner");
  expectNoToolboxLeft();

  // Every pod ran without a service-account token, its secrets only in its
  // Secret: one pod per command, the owner role, then create and grant for
  // each database.
  const auto pods = toolboxPods();
  ASSERT_EQ(pods.size(), 5u);
  for (const clusterkit::Write& w : pods) {
    SCOPED_TRACE(w.name);
    EXPECT_THAT(w.name, StartsWith("tavrin-provision-"));
    EXPECT_EQ(w.body["spec"]["automountServiceAccountToken"], false);
    EXPECT_EQ(w.body["spec"]["containers"][0]["image"], "postgres:16-alpine");
    EXPECT_THAT(w.body.dump(), Not(HasSubstr(kAdminPassword)));
    EXPECT_THAT(w.body.dump(), Not(HasSubstr(kOwnerPassword)));
    for (const json& v : w.body["spec"]["containers"][0]["env"]) {
      EXPECT_FALSE(v.contains("value")) << v;
      EXPECT_EQ(v["valueFrom"]["secretKeyRef"]["name"], w.name);
    }
  }

  // REMOVE without data removal: the owner can no longer log in.
  ASSERT_TRUE(parts.toolbox.deprovisionExternal(Context::Background(), r, ns(), env));
  auto refused = psql(host, "shop_owner", kOwnerPassword, "app", "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("not permitted to log in"));
  // Applied again: it logs in again.
  ASSERT_TRUE(parts.toolbox.resolveExternal(Context::Background(), r, ns(), env, true));
  EXPECT_EQ(psql(host, "shop_owner", kOwnerPassword, "app", "SELECT current_user").value_or(""), "shop_owner");

  // REMOVE with data removal: the owner is dropped; the entry without an
  // owner name is reported, and the removal goes on.
  revision::ExternalInfra ghost = postgresEntry(host, kAdminPassword);
  ghost.Key = "ghost";
  ghost.OwnerUsernameKey = "GHOST_USER";
  r.ExternalInfra = {ghost, postgresEntry(host, kAdminPassword)};
  r.RemoveData = true;
  std::FILE* logFile = std::tmpfile();
  ASSERT_NE(logFile, nullptr);
  Options logged = options();
  logged.Log = log::Logger(std::make_shared<log::TextHandler>(logFile, log::Level::Info));
  // The release reads the owner's credential from the installation's
  // environment, as the apply wrote it.
  r.Values = {{"OWNER_USER", {R"("shop_owner")"}}, {"OWNER_PASSWORD", {"\"" + std::string(kOwnerPassword) + "\""}}};
  detail::Parts(logged).installs.releaseExternal(Context::Background(), r, engine::Secrets::Open(r, logged.EncKey),
                                                 ns());
  std::fflush(logFile);
  std::rewind(logFile);
  std::string logText;
  for (int c; (c = std::fgetc(logFile)) != EOF;) logText += char(c);
  std::fclose(logFile);
  EXPECT_THAT(logText, HasSubstr("msg=\"could not release the external stores\" installation=shop-1 "
                                 "error=\"release external stores: ghost: no owner credential recorded\""));
  EXPECT_EQ(
      psql(host, "postgres", kAdminPassword, "postgres", "SELECT count(*) FROM pg_roles WHERE rolname = 'shop_owner'")
          .value_or(""),
      "0");
  expectNoToolboxLeft();
}

TEST_F(ToolboxCluster, FailuresAndNothingLeftBehind) {
  const std::string host = startDatabase();
  ASSERT_FALSE(host.empty());
  detail::Parts parts(options());
  const EnvTable env = {{"OWNER_USER", "shop_owner"}, {"OWNER_PASSWORD", kOwnerPassword}};

  // A command that fails in every one of its six pods: the last failure, with
  // the tool's own words.
  revision::Revision r;
  r.ExternalInfra = {postgresEntry(host, "not-the-password")};
  auto failed = parts.toolbox.resolveExternal(Context::Background(), r, ns(), env, true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("external main: create owner role: failed: psql: error: connection "
                                                "to server at \"" +
                                                host +
                                                "\", port 5432 failed: FATAL:  password "
                                                "authentication failed for user \"postgres\""));
  std::set<std::string> names;
  for (const clusterkit::Write& w : toolboxPods()) names.insert(w.name);
  EXPECT_EQ(names.size(), 6u);
  expectNoToolboxLeft();

  // A pod that fails without a word; and no image to run at all.
  toolbox::Command quiet;
  quiet.Argv = {"false"};
  quiet.Desc = "say nothing";
  auto st = parts.toolbox.runToolboxPod(Context::Background(), ns(), image_, 0, quiet);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed: ");
  st = parts.toolbox.runToolbox(Context::Background(), ns(), "", {quiet});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no client image");

  // A pod whose image cannot be pulled is given up as soon as its status
  // says so, naming the image and the pull error.
  const std::string pullFailed = "cannot start: image \"tavrin.test/absent:1\" of container toolbox cannot be pulled: ";
  st = parts.toolbox.runToolboxPod(Context::Background(), ns(), "tavrin.test/absent:1", 0, quiet);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith(pullFailed));
  // A pod that has not started when its time runs out, told by the
  // engine's clock, is given up with the phase it had; the time can run out
  // in that clock before the pull failure shows.
  TimePoint clock = SystemNow();
  Options timed = options();
  timed.Now = [&] { return clock; };
  timed.Sleep = [&](const Context&, Duration d) {
    clock += d;
    return true;
  };
  timed.PollInterval = Duration::zero();
  st = detail::Parts(timed).toolbox.runToolboxPod(Context::Background(), ns(), "tavrin.test/absent:1", 0, quiet);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(),
              AnyOf(StartsWith("did not finish within 5m0s (phase \"Pending\")"), StartsWith(pullFailed)));

  auto [ctx, cancel] = WithCancel(Context::Background());
  Options cancelled = options();
  cancelled.Sleep = [&](const Context&, Duration) {
    cancel();
    return false;
  };
  st = detail::Parts(cancelled).toolbox.retryToolboxPod(ctx, ns(), "tavrin.test/absent:1", 0, quiet);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Text();
  expectNoToolboxLeft();
}

}  // namespace
}  // namespace tavrin::k8s
