// The MongoDB and object-store drivers: their tools have no Debian package,
// so their scripts run here under sh, through the fake docker's exec mode,
// against stand-in mongosh, mongodump, mongorestore and mc that record what
// they are asked and answer as each case needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/backup/driver.h"
#include "internal/backup/store_scripts.h"
#include "internal/backup/toolwork_test.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::backup::mongo_minio_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One call of a stand-in tool.
struct ToolCall {
  std::string tool;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // the recorded variables that were set
  std::string stdinData;
};

// The variables the stand-ins record.
const std::vector<std::string> kRecorded = {"DR_MONGO_PASSWORD", "DR_MONGO_USER", "DR_MONGO_AUTHDB",
                                            "DR_MONGO_DB",       "MC_HOST_dr",    "DR_BUCKET_PATTERN"};

// A fake docker that runs every `docker run` here, a work area for /work, and
// a state directory where the stand-ins record their calls and find their
// answers (files named after the tool).
class StandIns : public ::testing::Test, protected testkit::ToolWork {
 protected:
  void SetUp() override {
    startToolWork("tool:1");
    if (HasFatalFailure()) return;
    state = fake.dir() + "/state";
    ASSERT_TRUE(fs::MkdirAll(state, 0755));
    for (const std::string tool : {"mongosh", "mongodump", "mongorestore"}) {
      fake.WriteTool(tool, recorder(tool) + "[ -f '" + state + "/" + tool + ".out' ] && cat '" + state + "/" + tool +
                               ".out'\nexit $(cat '" + state + "/" + tool + ".rc' 2>/dev/null || echo 0)\n");
    }
    // mc: `ls` answers from mc-ls.out / mc-ls.rc; `mirror` copies a
    // directory (local side) or writes an object file named after the
    // bucket, and fails for a source named in mc-mirror.fail.
    fake.WriteTool("mc", recorder("mc") + R"sh(case "$1" in
  ls)
    cat ')sh" + state + R"sh(/mc-ls.out'
    exit $(cat ')sh" + state +
                             R"sh(/mc-ls.rc' 2>/dev/null || echo 0) ;;
  mirror)
    src="$4"; dst="$5"
    if grep -qxF "$src" ')sh" +
                             state + R"sh(/mc-mirror.fail' 2>/dev/null; then
      echo "mc: mirror $src failed" >&2
      exit 1
    fi
    case "$dst" in
      dr/*) ;;
      *) printf 'object of %s\n' "$src" >"$dst/object.txt" ;;
    esac ;;
esac
exit 0
)sh");
  }

  std::string recorder(const std::string& tool) const {
    std::string body = "d='" + state + "'\n" +
                       "n=$(cat \"$d/count\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n >\"$d/count\"\n" +
                       "c=\"$d/call-$n\"; mkdir \"$c\"; printf '%s' '" + tool + "' >\"$c/tool\"\n" +
                       "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >\"$c/args\"\n: >\"$c/env\"\n";
    for (const std::string& v : kRecorded) {
      body += "if [ -n \"${" + v + "+x}\" ]; then printf '%s=%s\\0' " + v + " \"$" + v + "\" >>\"$c/env\"; fi\n";
    }
    body += "cat >\"$c/stdin\"\n";
    return body;
  }

  static std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\0') {
        out.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

  std::vector<ToolCall> calls() const {
    std::vector<ToolCall> out;
    auto count = fs::ReadFile(state + "/count");
    if (!count) return out;
    const int n = std::stoi(std::string(TrimSpace(*count)));
    for (int i = 1; i <= n; ++i) {
      const std::string c = state + "/call-" + std::to_string(i);
      ToolCall call;
      call.tool = fs::ReadFile(c + "/tool").value_or("");
      call.args = splitNul(fs::ReadFile(c + "/args").value_or(""));
      for (const std::string& kv : splitNul(fs::ReadFile(c + "/env").value_or(""))) {
        const size_t eq = kv.find('=');
        call.env[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
      call.stdinData = fs::ReadFile(c + "/stdin").value_or("");
      out.push_back(std::move(call));
    }
    return out;
  }
  std::vector<std::string> toolsCalled() const {
    std::vector<std::string> out;
    for (const ToolCall& c : calls()) out.push_back(c.tool);
    return out;
  }

  void answer(const std::string& tool, const std::string& out, int rc = 0) {
    ASSERT_TRUE(fs::WriteFile(state + "/" + tool + ".out", out, 0644));
    ASSERT_TRUE(fs::WriteFile(state + "/" + tool + ".rc", std::to_string(rc), 0644));
  }

  std::string state;
};

// ---- MongoDB ----

using MongoScripts = StandIns;

Target mongoTarget() {
  return Target{.Host = "mdb", .User = "admin", .Password = "p'w \"x\" $(no)", .Databases = {"shop"}};
}

const std::vector<std::string> kConn = {
    "--host", "mdb", "--port", "27017", "--username", "admin", "--authenticationDatabase", "admin"};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(MongoScripts, DumpProbesTheServerAndPicksDatabaseOrOplog) {
  const Driver& d = **DriverFor("mongo");
  struct Case {
    std::string name;
    std::vector<std::string> databases;
    bool hostManaged;
    std::string hello;                                    // what mongosh prints
    std::vector<std::vector<std::string>> wantDumpFlags;  // per mongodump call, before the connection
  };
  const std::vector<Case> cases = {
      {"one database on a replica set: that database, no oplog", {"shop"}, false, "rs\n", {{"--db", "shop"}}},
      {"two databases on a replica set: the server with its oplog", {"shop", "blog"}, false, "rs\n", {{"--oplog"}}},
      {"no database, standalone: the server without oplog", {}, false, "standalone\n", {{}}},
      {"a replica-set answer after other lines still counts", {}, false, "note: x\nrs\n", {{"--oplog"}}},
      {"host-managed, two databases on a replica set: each alone",
       {"shop", "blog"},
       true,
       "rs\n",
       {{"--db", "shop"}, {"--db", "blog"}}},
      {"host-managed, no database: nothing is dumped", {}, true, "rs\n", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(fs::RemoveAll(state));
    ASSERT_TRUE(fs::MkdirAll(state, 0755));
    answer("mongosh", tc.hello);
    Target t = mongoTarget();
    t.Databases = tc.databases;
    t.HostManaged = tc.hostManaged;
    ASSERT_TRUE(run(d.Dump(t, "docs")));
    const std::vector<ToolCall> got = calls();
    ASSERT_EQ(got.size(), 2 * tc.wantDumpFlags.size());
    for (size_t i = 0; i < tc.wantDumpFlags.size(); ++i) {
      const ToolCall& probe = got[2 * i];
      const ToolCall& dump = got[2 * i + 1];
      ASSERT_EQ(probe.tool, "mongosh");
      // The probe logs in from its script: the user and the password reach
      // it through the environment only.
      ASSERT_GE(probe.args.size(), 7u);
      EXPECT_THAT(std::vector<std::string>(probe.args.begin(), probe.args.begin() + 6),
                  ElementsAre("--quiet", "--host", "mdb", "--port", "27017", "--eval"));
      EXPECT_THAT(probe.args[6], HasSubstr("db.hello().setName ? \"rs\" : \"standalone\""));
      EXPECT_EQ(probe.env.at("DR_MONGO_USER"), "admin");
      EXPECT_EQ(probe.env.at("DR_MONGO_AUTHDB"), "admin");
      EXPECT_EQ(probe.env.at("DR_MONGO_PASSWORD"), t.Password);

      ASSERT_EQ(dump.tool, "mongodump");
      EXPECT_EQ(dump.args, cat(cat({"--config=/dev/stdin", "--out", work + "/docs"}, tc.wantDumpFlags[i]), kConn));
      EXPECT_EQ(dump.stdinData, "password: 'p''w \"x\" $(no)'\n");
      for (const ToolCall& c : {probe, dump}) {
        for (const std::string& a : c.args) EXPECT_THAT(a, Not(HasSubstr("p'w"))) << c.tool;
      }
    }
  }
}

TEST_F(MongoScripts, DumpWithoutUserAndAFailedProbe) {
  const Driver& d = **DriverFor("mongo");
  // No user: no login in the probe, no password configuration.
  answer("mongosh", "standalone\n");
  ASSERT_TRUE(run(d.Dump(Target{.Host = "mdb", .Port = 27018}, "docs")));
  std::vector<ToolCall> got = calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].env.at("DR_MONGO_USER"), "");
  EXPECT_EQ(got[0].env.count("DR_MONGO_PASSWORD"), 0u);
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"--out", work + "/docs", "--host", "mdb", "--port", "27018"}));
  EXPECT_EQ(got[1].stdinData, "");

  // A server that cannot be reached or refuses the login: the probe's
  // failure ends the dump before anything is dumped.
  ASSERT_TRUE(fs::RemoveAll(state));
  ASSERT_TRUE(fs::MkdirAll(state, 0755));
  answer("mongosh", "MongoServerError: Authentication failed.\n", 1);
  Status st = run(d.Dump(mongoTarget(), "docs"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("toolbox mongodump:"));
  EXPECT_THAT(toolsCalled(), ElementsAre("mongosh"));
}

TEST_F(MongoScripts, RestoreReplaysTheOplogOnlyWhenTheDumpHasOne) {
  const Driver& d = **DriverFor("mongo");
  ASSERT_TRUE(fs::MkdirAll(work + "/snap/docs/shop", 0755));
  Target t = mongoTarget();
  t.Databases = {"shop", "blog"};
  t.HostManaged = true;
  const std::vector<std::string> filters = {"--nsExclude", "admin.*", "--nsExclude", "config.*",
                                            "--nsInclude", "shop.*",  "--nsInclude", "blog.*"};
  ASSERT_TRUE(run(d.Restore(t, "snap/docs")));
  ASSERT_TRUE(fs::WriteFile(work + "/snap/docs/oplog.bson", "x", 0644));
  ASSERT_TRUE(run(d.Restore(t, "snap/docs")));
  std::vector<ToolCall> got = calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, cat(cat(cat({"--config=/dev/stdin", "--drop"}, kConn), filters), {work + "/snap/docs"}));
  EXPECT_EQ(got[1].args,
            cat(cat(cat({"--config=/dev/stdin", "--drop", "--oplogReplay"}, kConn), filters), {work + "/snap/docs"}));
  EXPECT_EQ(got[1].stdinData, "password: 'p''w \"x\" $(no)'\n");

  // The tool's failure is the Command's.
  answer("mongorestore", "", 3);
  Status st = run(d.Restore(Target{.Host = "mdb"}, "snap/docs"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("toolbox mongorestore: exit status 3"));
  got = calls();
  EXPECT_EQ(got.back().args, (std::vector<std::string>{"--drop", "--oplogReplay", "--host", "mdb", "--port", "27017",
                                                       work + "/snap/docs"}));
}

// ---- Object store ----

using MinioScripts = StandIns;

Target minioTarget() {
  return Target{
      .User = "ak", .Password = "sk", .Bucket = "media", .BucketPattern = "tenant-*", .Endpoint = "https://minio:9000"};
}

std::string listing(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    out += R"({"status":"success","type":"folder","lastModified":"2024-06-10T12:00:00Z","size":0,"key":")" + k +
           R"(","etag":"","url":"https://minio:9000/","versionOrdinal":1})" + "\n";
  }
  return out;
}

TEST_F(MinioScripts, PatternDumpMirrorsMatchingBucketsAndListsThem) {
  const Driver& d = **DriverFor("minio");
  ASSERT_TRUE(fs::MkdirAll(work + "/files", 0755));
  answer("mc-ls", listing({"tenant-a/", "other/", "tenant-b/", "tenant-B/", "tenant-c", "tenant_d/"}));
  Target t = minioTarget();
  t.User = "dr@corp:x";
  t.Password = "p/w%2F@:";
  ASSERT_TRUE(run(d.Dump(t, "files")));
  EXPECT_EQ(fs::ReadFile(work + "/files/pattern-buckets.txt").value_or("?"), "tenant-a\ntenant-b\n");
  EXPECT_EQ(fs::ReadFile(work + "/files/tenant-a/object.txt").value_or(""), "object of dr/tenant-a\n");
  std::vector<ToolCall> got = calls();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0].args, ElementsAre("ls", "--json", "dr"));
  EXPECT_THAT(got[1].args, ElementsAre("mirror", "--overwrite", "--remove", "dr/tenant-a", work + "/files/tenant-a"));
  EXPECT_THAT(got[2].args, ElementsAre("mirror", "--overwrite", "--remove", "dr/tenant-b", work + "/files/tenant-b"));
  // The client sees user and password percent-encoded in its alias.
  for (const ToolCall& c : got) EXPECT_EQ(c.env.at("MC_HOST_dr"), "https://dr%40corp%3Ax:p%2Fw%252F%40%3A@minio:9000");
  EXPECT_EQ(got[0].env.at("DR_BUCKET_PATTERN"), "tenant-*");
}

TEST_F(MinioScripts, PatternDumpFailures) {
  const Driver& d = **DriverFor("minio");
  struct Case {
    std::string name;
    std::string ls;
    int lsRc;
    std::string mirrorFails;  // source whose mirror fails
    std::string wantError;
    std::string wantList;
    size_t wantMirrors;
  };
  const std::vector<Case> cases = {
      {"listing fails after printing a bucket", listing({"tenant-a/"}), 1, "",
       "pattern-dump: listing the buckets failed", "", 0},
      {"listing fails without output", "", 1, "", "pattern-dump: listing the buckets failed", "", 0},
      {"a mirror fails", listing({"tenant-a/", "tenant-b/"}), 0, "dr/tenant-b", "mc: mirror dr/tenant-b failed",
       "tenant-a\n", 2},
      {"nothing matches: an empty list and success", listing({"other/"}), 0, "", "", "", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(fs::RemoveAll(state));
    ASSERT_TRUE(fs::MkdirAll(state, 0755));
    ASSERT_TRUE(fs::RemoveAll(work + "/files"));
    ASSERT_TRUE(fs::MkdirAll(work + "/files", 0755));
    answer("mc-ls", tc.ls, tc.lsRc);
    if (!tc.mirrorFails.empty()) {
      ASSERT_TRUE(fs::WriteFile(state + "/mc-mirror.fail", tc.mirrorFails + "\n", 0644));
    }
    Status st = run(d.Dump(minioTarget(), "files"));
    if (tc.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Text(), HasSubstr("toolbox mc mirror buckets matching tenant-*: exit status 1"));
      EXPECT_THAT(st.error().Text(), HasSubstr(tc.wantError));
    }
    EXPECT_EQ(fs::ReadFile(work + "/files/pattern-buckets.txt").value_or("?"), tc.wantList);
    EXPECT_EQ(calls().size(), 1 + tc.wantMirrors);
  }
}

TEST_F(MinioScripts, PatternRestoreTouchesTheListedBucketsOnly) {
  const Driver& d = **DriverFor("minio");
  // No list: nothing to do, and success.
  ASSERT_TRUE(fs::MkdirAll(work + "/snap/files/tenant-a", 0755));
  ASSERT_TRUE(run(d.Restore(minioTarget(), "snap/files")));
  EXPECT_THAT(calls(), IsEmpty());

  // Blanks around a name are dropped; a name with a space inside, an
  // upper-case letter or nothing but blanks is skipped; a bucket whose
  // directory is missing gets an empty one (and so loses its objects).
  ASSERT_TRUE(fs::WriteFile(work + "/snap/files/pattern-buckets.txt",
                            "tenant-a\n  tenant-b\t \nten ant\nTenant-C\n   \n\ntenant-d", 0644));
  ASSERT_TRUE(run(d.Restore(minioTarget(), "snap/files")));
  std::vector<std::vector<std::string>> args;
  for (const ToolCall& c : calls()) args.push_back(c.args);
  const std::string snap = work + "/snap/files/";
  EXPECT_THAT(args, ElementsAreArray(std::vector<std::vector<std::string>>{
                        {"mb", "--ignore-existing", "dr/tenant-a"},
                        {"mirror", "--overwrite", "--remove", snap + "tenant-a", "dr/tenant-a"},
                        {"mb", "--ignore-existing", "dr/tenant-b"},
                        {"mirror", "--overwrite", "--remove", snap + "tenant-b", "dr/tenant-b"},
                        {"mb", "--ignore-existing", "dr/tenant-d"},
                        {"mirror", "--overwrite", "--remove", snap + "tenant-d", "dr/tenant-d"},
                    }));
  EXPECT_TRUE(fs::IsDir(snap + "tenant-b"));

  // A failing step ends the restore.
  ASSERT_TRUE(fs::RemoveAll(state));
  ASSERT_TRUE(fs::MkdirAll(state, 0755));
  ASSERT_TRUE(fs::WriteFile(state + "/mc-mirror.fail", snap + "tenant-a\n", 0644));
  Status st = run(d.Restore(minioTarget(), "snap/files"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("toolbox mc mirror local→buckets matching tenant-*: exit status 1"));
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(MinioScripts, SingleBucketDumpAndRestore) {
  const Driver& d = **DriverFor("minio");
  Target t = minioTarget();
  t.BucketPattern = "";
  ASSERT_TRUE(fs::MkdirAll(work + "/files", 0755));
  ASSERT_TRUE(run(d.Dump(t, "files")));
  EXPECT_EQ(fs::ReadFile(work + "/files/object.txt").value_or(""), "object of dr/media\n");
  ASSERT_TRUE(run(d.Restore(t, "files")));
  std::vector<std::vector<std::string>> args;
  for (const ToolCall& c : calls()) args.push_back(c.args);
  EXPECT_THAT(args, ElementsAreArray(std::vector<std::vector<std::string>>{
                        {"mirror", "--overwrite", "--remove", "dr/media", work + "/files"},
                        {"mb", "--ignore-existing", "dr/media"},
                        {"mirror", "--overwrite", "--remove", work + "/files", "dr/media"},
                    }));
}

// The alias carries user and password percent-encoded, so that the client,
// which decodes the URL's user part, gets them back whole.
TEST(MinioAlias, EscapesUserAndPassword) {
  struct Case {
    std::string endpoint, user, password, want;
  };
  const std::vector<Case> cases = {
      {"minio:9000", "ak", "sk", "http://ak:sk@minio:9000"},
      {"https://s3.example.com", "ak", "sk", "https://ak:sk@s3.example.com"},
      {"http://minio:9000/", "a@b:c", "p/w%d:e@f", "http://a%40b%3Ac:p%2Fw%25d%3Ae%40f@minio:9000/"},
      {"minio", "", "", "http://:@minio"},
      {"minio", "us er", "\xc3\xa9~-._", "http://us%20er:%C3%A9~-._@minio"},
  };
  for (const Case& tc : cases) {
    Target t{.User = tc.user, .Password = tc.password, .Endpoint = tc.endpoint};
    EXPECT_EQ(detail::mcHostEnv(t), (std::map<std::string, std::string>{{"MC_HOST_dr", tc.want}})) << tc.endpoint;
  }
}

TEST(MongoConn, UserAuthDatabaseAndPort) {
  EXPECT_THAT(detail::mongoConn(Target{.Host = "h"}), ElementsAre("--host", "h", "--port", "27017"));
  EXPECT_THAT(detail::mongoConn(Target{.Host = "h", .Port = 1, .User = "u"}),
              ElementsAre("--host", "h", "--port", "1", "--username", "u", "--authenticationDatabase", "admin"));
  EXPECT_THAT(detail::mongoConn(Target{.Host = "h", .User = "u", .AuthDatabase = "a"}),
              ElementsAre("--host", "h", "--port", "27017", "--username", "u", "--authenticationDatabase", "a"));
  // The password travels in the environment, also when it is empty.
  auto cmds = (*DriverFor("mongo"))->Restore(Target{.Host = "h", .User = "u"}, "d");
  ASSERT_TRUE(cmds);
  EXPECT_EQ((*cmds)[0].Env, (std::map<std::string, std::string>{{"DR_MONGO_PASSWORD", ""}}));
}

}  // namespace
}  // namespace tavrin::backup::mongo_minio_test
