// The Redis driver against real servers: the dump and the restore script run
// through the fake docker's exec mode with Debian's redis-cli and
// redis-server, the restore's temporary server included.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/backup/driver.h"
#include "internal/backup/store_scripts.h"
#include "internal/backup/toolwork_test.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/backupkit/servertarget.h"
#include "testing/dbserver/redis.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/skip.h"

namespace tavrin::backup::redis_driver_test {
namespace tk = ::tavrin::testkit;
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::targetOf;

bool haveRedis() { return !proc::LookPath("redis-server").empty() && !proc::LookPath("redis-cli").empty(); }

// What a server answers, or the error's text.
std::string rawCli(const tk::Redis& r, const std::vector<std::string>& args) {
  auto out = r.Cli(args);
  return out ? *out : "ERROR " + out.error().Text();
}
std::string cli(const tk::Redis& r, const std::vector<std::string>& args) {
  return std::string(TrimSpace(rawCli(r, args)));
}

std::vector<std::string> keysOf(const tk::Redis& r, int db) {
  std::vector<std::string> keys;
  for (const std::string& k : Split(cli(r, {"-n", std::to_string(db), "--scan"}), "\n")) {
    if (!k.empty()) keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A value in a form that does not depend on how the server lays it out
// (the members of a set come in any order).
std::string valueOf(const tk::Redis& r, int db, const std::string& key) {
  const std::string n = std::to_string(db);
  const std::string type = cli(r, {"-n", n, "TYPE", key});
  std::vector<std::string> read;
  if (type == "string") read = {"GET", key};
  if (type == "hash") read = {"HGETALL", key};
  if (type == "list") read = {"LRANGE", key, "0", "-1"};
  if (type == "set") read = {"SMEMBERS", key};
  if (type == "zset") read = {"ZRANGE", key, "0", "-1", "WITHSCORES"};
  if (read.empty()) return type;
  read.insert(read.begin(), {"-n", n});
  std::vector<std::string> lines = Split(rawCli(r, read), "\n");
  if (type == "hash" || type == "set") std::sort(lines.begin(), lines.end());
  return type + ": " + Join(lines, "|");
}

class RedisDriver : public ::testing::Test, protected testkit::ToolWork {
 protected:
  void SetUp() override {
    if (!haveRedis()) TAVRIN_SKIP_WITHOUT("redis-server is not installed");
    // The restore's temporary server listens on a fixed port, as it does
    // alone in its container; test processes running at the same time take
    // turns.
    portLock.emplace();
    ASSERT_TRUE(portLock->ok());
    auto r = tk::SharedRedis();
    ASSERT_TRUE(r) << r.error().Text();
    live = *r;
    startToolWork("redis:7", &redisDriverInstance());
    tb.Net = "compose";
    tb.Network = "tavrin-dr";
  }
  void TearDown() override { portLock.reset(); }

  // Fills the live server with keys of every kind, some with a time to
  // live, in databases 0 and 3.
  void fillLive() {
    const std::vector<std::vector<std::string>> cmds = {
        {"FLUSHALL"},
        // The snapshot is sent at once rather than after the wait for other
        // replicas that a diskless transfer makes by default.
        {"CONFIG", "SET", "repl-diskless-sync-delay", "0"},
        {"SET", "str", "v1"},
        {"SET", "key with space", "va l"},
        {"SET", "\xc3\xbcn'\"q\\", "x"},
        {"HSET", "h", "f1", "a", "f2", "b"},
        {"RPUSH", "l", "x", "y", "z"},
        {"SADD", "s", "m1", "m2"},
        {"ZADD", "z", "1", "a", "2", "b"},
        {"SET", "ttl", "t", "PX", "600000"},
        {"-n", "3", "SET", "only3", "three"},
        {"-n", "3", "EXPIRE", "only3", "3000"},
    };
    for (const auto& c : cmds) ASSERT_THAT(cli(*live, c), Not(StartsWith("ERROR"))) << Join(c, " ");
  }

  tk::Redis* live = nullptr;
  std::optional<tk::RestorePortLock> portLock;
};

TEST_F(RedisDriver, DumpFromALiveServerAndRestoreIntoAnother) {
  fillLive();
  ASSERT_TRUE(dump(targetOf(*live), "cache"));
  EXPECT_THAT(fs::ReadFile(work + "/cache/dump.rdb").value_or(""), StartsWith("REDIS"));

  // The second server's password holds what a configuration line or a shell
  // would read specially.
  auto second = tk::Redis::Start(tk::Redis::Options{.password = "sec ond pw $HOME #x"});
  ASSERT_TRUE(second) << second.error().Text();
  tk::Redis& target = **second;
  ASSERT_EQ(cli(target, {"SET", "stale", "1"}), "OK");
  ASSERT_EQ(cli(target, {"-n", "5", "SET", "stale5", "1"}), "OK");

  ASSERT_TRUE(restore(targetOf(target), "cache"));
  for (int db : {0, 3, 5}) {
    SCOPED_TRACE("db " + std::to_string(db));
    const std::vector<std::string> keys = keysOf(*live, db);
    ASSERT_EQ(keysOf(target, db), keys);
    for (const std::string& k : keys) {
      SCOPED_TRACE(k);
      const std::string n = std::to_string(db);
      EXPECT_EQ(valueOf(target, db, k), valueOf(*live, db, k));
      const long want = std::stol(cli(*live, {"-n", n, "PTTL", k}));
      const long got = std::stol(cli(target, {"-n", n, "PTTL", k}));
      if (want < 0) {
        EXPECT_EQ(got, want);
      } else {
        EXPECT_LE(got, want);
        EXPECT_GT(got, want - 60000);
      }
    }
  }
  EXPECT_EQ(keysOf(*live, 0).size(), 8u);
  EXPECT_EQ(keysOf(*live, 3).size(), 1u);

  // The temporary server is gone, and no password stood in an argument.
  EXPECT_THAT(cli(target, {"-p", "16379", "PING"}), StartsWith("ERROR"));
  for (const auto& call : fake.Calls()) {
    for (const std::string& a : call.args) EXPECT_THAT(a, Not(HasSubstr("sec ond")));
  }
}

TEST_F(RedisDriver, WrongPasswordFailsWithoutEmptyingTheLiveStore) {
  fillLive();
  ASSERT_TRUE(dump(targetOf(*live), "cache"));
  ASSERT_EQ(cli(*live, {"SET", "after-dump", "1"}), "OK");
  const std::vector<std::string> before = keysOf(*live, 0);

  Target wrong = targetOf(*live);
  wrong.Password = "not-the-password";
  Status st = restore(wrong, "cache");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("toolbox redis restore via MIGRATE: exit status 1"));
  EXPECT_THAT(st.error().Text(), HasSubstr("flush live: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("WRONGPASS"));
  EXPECT_EQ(keysOf(*live, 0), before);
  EXPECT_THAT(cli(*live, {"-p", "16379", "PING"}), StartsWith("ERROR"));
}

// A server without a password: no password anywhere, MIGRATE's key-list
// form; a key that expires between the scan and its move answers NOKEY and
// the restore goes on.
TEST_F(RedisDriver, WithoutPasswordAndAKeyThatVanishes) {
  const std::string realCli = proc::LookPath("redis-cli");
  auto open = tk::Redis::Start(tk::Redis::Options{.password = ""});
  ASSERT_TRUE(open) << open.error().Text();
  tk::Redis& server = **open;
  for (const std::vector<std::string>& c :
       std::vector<std::vector<std::string>>{{"CONFIG", "SET", "repl-diskless-sync-delay", "0"},
                                             {"SET", "kept", "1"},
                                             {"SET", "vanishing", "2"},
                                             {"-n", "2", "HSET", "h", "f", "v"}}) {
    ASSERT_THAT(cli(server, c), Not(StartsWith("ERROR"))) << Join(c, " ");
  }
  const Target t{.Host = server.Host(), .Port = server.Port()};
  ASSERT_TRUE(dump(t, "open"));
  ASSERT_EQ(cli(server, {"SET", "later", "3"}), "OK");
  ASSERT_EQ(cli(server, {"DEL", "kept"}), "1");

  // The client removes "vanishing" from the temporary server just before
  // it is moved, as its expiry would; every call is recorded.
  const std::string seen = fake.dir() + "/cli-calls";
  fake.WriteTool("redis-cli",
                 "printf '%s\\n' \"$*\" >>'" + seen + "'\n" + "for a in \"$@\"; do if [ \"$a\" = vanishing ]; then '" +
                     realCli + "' -p 16379 DEL vanishing >/dev/null; fi; done\n" + "exec '" + realCli + "' \"$@\"\n");
  ASSERT_TRUE(restore(t, "open"));
  fake.RemoveTool("redis-cli");
  EXPECT_EQ(keysOf(server, 0), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(cli(server, {"-n", "2", "HGET", "h", "f"}), "v");
  const std::string calls = fs::ReadFile(seen).value_or("");
  EXPECT_THAT(calls,
              HasSubstr(" MIGRATE 127.0.0.1 " + std::to_string(server.Port()) + "  0 10000 COPY REPLACE KEYS kept"));
  EXPECT_THAT(calls, Not(HasSubstr("AUTH")));
  for (const auto& call : fake.Calls()) EXPECT_EQ(call.env.count("REDISCLI_AUTH"), 0u);
}

// Failures before the flush leave the live store whole; a key that fails to
// move fails the restore.
TEST_F(RedisDriver, RestoreFailures) {
  fillLive();
  ASSERT_TRUE(dump(targetOf(*live), "cache"));
  const std::vector<std::string> before = keysOf(*live, 0);

  // No dump in the directory.
  ASSERT_TRUE(fs::MkdirAll(work + "/empty", 0755));
  Status st = restore(targetOf(*live), "empty");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("redis restore: no dump at " + work + "/empty/dump.rdb"));
  EXPECT_EQ(keysOf(*live, 0), before);

  // Another server already answers on the temporary server's port.
  {
    const std::string pid = work + "/other.pid";
    proc::Spec spec;
    spec.argv = {"redis-server",   "--port",      "16379", "--bind",    "127.0.0.1", "--save", "",  "--requirepass",
                 live->Password(), "--daemonize", "yes",   "--pidfile", pid,         "--dir",  work};
    auto started = proc::Run(Context::Background(), spec);
    ASSERT_TRUE(started) << started.error().Text();
    for (int i = 0; i < 100 && cli(*live, {"-p", "16379", "PING"}) != "PONG"; ++i) ::usleep(20000);
    st = restore(targetOf(*live), "cache");
    (void)cli(*live, {"-p", "16379", "SHUTDOWN", "NOSAVE"});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(),
                HasSubstr("temporary redis did not load the dump: port 16379 answers for another server"));
    EXPECT_EQ(keysOf(*live, 0), before);
  }

  // A dump the temporary server cannot load: it never answers. A stand-in
  // sleep keeps the two minutes of pauses short and counts them.
  {
    ASSERT_TRUE(fs::MkdirAll(work + "/corrupt", 0755));
    ASSERT_TRUE(fs::WriteFile(work + "/corrupt/dump.rdb", "REDIS0011 not a snapshot", 0644));
    const std::string pauses = fake.dir() + "/pauses";
    fake.WriteTool("sleep", "echo \"$1\" >>'" + pauses + "'\n");
    st = restore(targetOf(*live), "corrupt");
    fake.RemoveTool("sleep");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("temporary redis did not load the dump"));
    const std::vector<std::string> slept = Split(std::string(TrimSpace(fs::ReadFile(pauses).value_or(""))), "\n");
    EXPECT_EQ(slept.size(), 600u);
    EXPECT_EQ(slept.front(), "0.2");
    EXPECT_EQ(keysOf(*live, 0), before);
  }

  // The live server refuses the keys (no memory left for them): the first
  // refused key ends the restore with MIGRATE's answer.
  ASSERT_EQ(cli(*live, {"CONFIG", "SET", "maxmemory", "1"}), "OK");
  st = restore(targetOf(*live), "cache");
  ASSERT_EQ(cli(*live, {"CONFIG", "SET", "maxmemory", "0"}), "OK");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("migrate db 0: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("OOM"));
  EXPECT_THAT(cli(*live, {"-p", "16379", "PING"}), StartsWith("ERROR"));
}

TEST(RedisCommands, PasswordOnlyInTheEnvironment) {
  const Driver& d = redisDriverInstance();
  auto dump = d.Dump(Target{.Host = "cache", .Password = "s3cret"}, "cache");
  auto restore = d.Restore(Target{.Host = "cache", .Password = "s3cret"}, "snap/cache");
  ASSERT_TRUE(dump && restore);
  EXPECT_EQ((*dump)[0].Env, (std::map<std::string, std::string>{{"REDISCLI_AUTH", "s3cret"}}));
  EXPECT_EQ((*restore)[0].Env,
            (std::map<std::string, std::string>{
                {"DR_REDIS_HOST", "cache"}, {"DR_REDIS_PORT", "6379"}, {"REDISCLI_AUTH", "s3cret"}}));
  auto none = d.Restore(Target{.Host = "cache", .Port = 6380}, "snap/cache");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0].Env,
            (std::map<std::string, std::string>{{"DR_REDIS_HOST", "cache"}, {"DR_REDIS_PORT", "6380"}}));
}

}  // namespace
}  // namespace tavrin::backup::redis_driver_test
