// The "mongo-readonly-user" handler: its scripts as text, and the scripts
// run under Node.js by a stand-in `mongosh` whose `db` keeps users, roles
// and collections in a file.
#include "internal/link/mongo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/link/testutil_test.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::link {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// One handler object serves every test; Apply and Revoke are const, so no state carries over from
// one call to the next.
const mongoReadOnlyUser kMongo;

// Used twice: to check that mustJSON escapes this character, and inside a user name to show that
// the escaped literal still reaches the shell as the same bytes.
const std::string kLS = "\xE2\x80\xA8";  // U+2028 LINE SEPARATOR

// The baseline request: link user reader/read-pass-1, administrator root/admin-pass-1 (the pair
// the Node script's state accepts), databases a and b. The alias becomes mongosh's --host, and the
// toolbox is optional so that precondition cases can pass none.
Request mongoRequest(std::optional<toolbox::Toolbox> tb) {
  Request req;
  req.LinkID = "lnk-mongo";
  req.Kind = "database/mongodb";
  req.Role = "PROVIDER";
  req.Alias = "mongo-link";
  req.Endpoint.Service = "mongo";
  req.Credential = {"reader", "read-pass-1"};
  req.Admin = {"root", "admin-pass-1"};
  req.Params = {{"databases", testutil::raw("[\"a\",\"b\"]")}};
  req.Toolbox = std::move(tb);
  return req;
}

// Image mongo:7 and network tavrin-link-g, which reappear in the recorded docker arguments below.
toolbox::Toolbox mongoToolbox() { return testutil::ComposeToolbox("mongo:7", "tavrin-link-g"); }

TEST(MongoUser, MustJSONKeepsEveryNameInsideItsString) {
  EXPECT_EQ(detail::mustJSON("plain"), "\"plain\"");
  EXPECT_EQ(detail::mustJSON("q\"b\\s'n\n"), "\"q\\\"b\\\\s'n\\n\"");
  EXPECT_EQ(detail::mustJSON("a" + kLS + "b\xE2\x80\xA9" + "c"), "\"a\\u2028b\\u2029c\"");
  // Two bytes of a three-byte sequence: the output is a quoted replacement character, and the call
  // returns normally.
  EXPECT_EQ(detail::mustJSON("\xE2\x80"), "\"\xEF\xBF\xBD\"");  // not UTF-8: replaced, no exception
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.push_back({{"db", "a"}, {"role", "read"}});
  // ordered_json keeps "db" before "role", which is exactly the key order of the roles line in the
  // grant script.
  EXPECT_EQ(detail::mustJSON(list), "[{\"db\":\"a\",\"role\":\"read\"}]");
}

// Without exclusions the user gets one built-in read role per database, and one docker run carries
// grant and retirement together.
TEST(MongoUser, GrantScriptWithoutExclusions) {
  toolbox::Toolbox tb = mongoToolbox();
  std::vector<std::vector<std::string>> args;
  std::vector<std::vector<std::string>> envs;
  // The runner records each call and returns an empty Outcome, which Apply treats as success.
  tb.Runner = [&](const Context&, const dockercli::Call& call) -> dockercli::Outcome {
    args.push_back(call.Args);
    envs.push_back(dockercli::EnvAssignments(call.Env));
    // The script travels as an --eval argument, not on standard input, so no -i appears in the
    // docker arguments (unlike the MySQL handler).
    EXPECT_EQ(call.Stdin.value_or(""), "");  // no standard input
    return {};
  };
  Request req = mongoRequest(tb);
  auto res = kMongo.Apply(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  // One run only: retirePreviousScript is appended to the grant script rather than run on its own.
  ASSERT_EQ(args.size(), 1u);
  // The getUser check makes Apply repeatable: an existing user gets the new password and roles
  // through updateUser, and a missing one is created.
  const std::string script =
      "const admin = db.getSiblingDB('admin');\n"
      "admin.auth(process.env.TAVRIN_MONGO_ADMIN_USER, process.env.TAVRIN_MONGO_ADMIN_PASSWORD);\n"
      "const user = process.env.TAVRIN_MONGO_LINK_USER;\n"
      "const pwd = process.env.TAVRIN_MONGO_LINK_PASSWORD;\n"
      "const roles = [{\"db\":\"a\",\"role\":\"read\"},{\"db\":\"b\",\"role\":\"read\"}];\n"
      "if (admin.getUser(user)) {\n"
      "  admin.updateUser(user, { pwd: pwd, roles: roles });\n"
      "} else {\n"
      "  admin.createUser({ user: user, pwd: pwd, roles: roles });\n"
      "}\n";
  // Each "-e NAME" carries no value, so docker takes it from the call's Env and no password stands
  // in the arguments. Port 27017 applies because the request names no port.
  EXPECT_EQ(args[0], (std::vector<std::string>{"run",       "--rm",
                                               "--network", "tavrin-link-g",
                                               "-e",        "TAVRIN_MONGO_ADMIN_PASSWORD",
                                               "-e",        "TAVRIN_MONGO_ADMIN_USER",
                                               "-e",        "TAVRIN_MONGO_LINK_PASSWORD",
                                               "-e",        "TAVRIN_MONGO_LINK_USER",
                                               "mongo:7",   "mongosh",
                                               "--host",    "mongo-link",
                                               "--port",    "27017",
                                               "--quiet",   "--eval",
                                               script}));
  // The values appear only here, in the call's environment, as NAME=value pairs.
  EXPECT_EQ(envs[0],
            (std::vector<std::string>{"TAVRIN_MONGO_ADMIN_PASSWORD=admin-pass-1", "TAVRIN_MONGO_ADMIN_USER=root",
                                      "TAVRIN_MONGO_LINK_PASSWORD=read-pass-1", "TAVRIN_MONGO_LINK_USER=reader"}));
  // "database" is the first named database; authSource is "admin" when no authDatabase parameter
  // is given.
  EXPECT_EQ(res->Exports, (Table{{"host", "mongo-link"},
                                 {"port", "27017"},
                                 {"database", "a"},
                                 {"username", "reader"},
                                 {"authSource", "admin"}}));
  // The password is returned only as a secret, never among the exports.
  EXPECT_EQ(res->Secrets, (Table{{"password", "read-pass-1"}}));

  // The export "authSource" follows the parameter; the user stays in "admin".
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {"\"reports\"", "reports"}, {"\"\"", "admin"}, {"5", "admin"}, {"[\"x\"]", "admin"}}) {
    SCOPED_TRACE(raw);
    req.Params["authDatabase"] = testutil::raw(raw);
    auto r = kMongo.Apply(Context::Background(), req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Exports.at("authSource"), want);
    // args.back().back() is the last argument of the newest run, the script, which still
    // authenticates against and stores the user in admin.
    EXPECT_THAT(args.back().back(), HasSubstr("db.getSiblingDB('admin')"));
  }
}

// Exclusions switch to a role of the user's own. The quote in "rea\"der" shows that the role name
// is JSON-escaped, and each pattern becomes an anchored RegExp: "a.audit*" gives ^a\.audit.*$,
// which matches a.audit_log but not a.xaudit.
TEST(MongoUser, CustomRoleScriptWithExclusions) {
  EXPECT_EQ(detail::mongouser::grantScript({"a", "b"}, {"a.audit*", "b.x"}, "rea\"der"),
            "const admin = db.getSiblingDB('admin');\n"
            "admin.auth(process.env.TAVRIN_MONGO_ADMIN_USER, process.env.TAVRIN_MONGO_ADMIN_PASSWORD);\n"
            "const user = process.env.TAVRIN_MONGO_LINK_USER;\n"
            "const pwd = process.env.TAVRIN_MONGO_LINK_PASSWORD;\n"
            "const roleName = \"tavrin_rea\\\"der\";\n"
            "const excluded = [\"a.audit*\",\"b.x\"].map(p =>\n"
            "  new RegExp('^' + p.replace(/[.]/g, '\\\\.').replace(/[*]/g, '.*') + '$'));\n"
            "const privileges = [];\n"
            "for (const name of [\"a\",\"b\"]) {\n"
            "  const target = db.getSiblingDB(name);\n"
            "  for (const coll of target.getCollectionNames()) {\n"
            "    const full = name + '.' + coll;\n"
            "    if (excluded.some(r => r.test(full))) { continue; }\n"
            "    privileges.push({ resource: { db: name, collection: coll }, actions: ['find'] });\n"
            "  }\n"
            "}\n"
            "if (admin.getRole(roleName)) {\n"
            "  admin.updateRole(roleName, { privileges: privileges, roles: [] });\n"
            "} else {\n"
            "  admin.createRole({ role: roleName, privileges: privileges, roles: [] });\n"
            "}\n"
            "const roles = [{\"role\":\"tavrin_rea\\\"der\",\"db\":\"admin\"}];\n"
            "if (admin.getUser(user)) {\n"
            "  admin.updateUser(user, { pwd: pwd, roles: roles });\n"
            "} else {\n"
            "  admin.createUser({ user: user, pwd: pwd, roles: roles });\n"
            "}\n");
  // revokeScript takes no name: it reads the user from the environment and derives the role as
  // 'tavrin_' + user in JavaScript. Both drops are guarded, so revoking twice does no harm.
  EXPECT_EQ(detail::mongouser::revokeScript(),
            "const admin = db.getSiblingDB('admin');\n"
            "admin.auth(process.env.TAVRIN_MONGO_ADMIN_USER, process.env.TAVRIN_MONGO_ADMIN_PASSWORD);\n"
            "const user = process.env.TAVRIN_MONGO_LINK_USER;\n"
            "if (admin.getUser(user)) { admin.dropUser(user); }\n"
            "const roleName = 'tavrin_' + user;\n"
            "if (admin.getRole(roleName)) { admin.dropRole(roleName); }\n");
}

// Retirement adds a drop only when the previous credential names a user that is neither empty nor
// the current one. The last case's empty password shows that the password plays no part.
TEST(MongoUser, PreviousCredentialAndPreconditions) {
  struct Case {
    std::string name;
    std::optional<Credential> previous;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, "}\n"},
      {"same user", Credential{"reader", "x"}, "}\n"},
      {"empty user", Credential{"", "x"}, "}\n"},
      {"another user", Credential{"old\"one", ""},
       "}\nconst previous = \"old\\\"one\";\nif (admin.getUser(previous)) { admin.dropUser(previous); }\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req = mongoRequest(std::nullopt);
    req.PreviousCredential = tc.previous;
    const std::string script =
        detail::mongouser::grantScript({"a"}, {}, "reader") + detail::mongouser::retirePreviousScript(req);
    // grantScript({"a"}, {}) ends with the createUser line and "}\n", so whatever follows it is
    // the retirement part alone.
    EXPECT_TRUE(script.ends_with("admin.createUser({ user: user, pwd: pwd, roles: roles });\n" + tc.tail)) << script;
  }

  // A recording toolbox: every run it is given lands in rec.ran.
  testutil::RecordingToolbox rec("mongo:7", "tavrin-link-g");
  toolbox::Toolbox tb = rec.Toolbox();
  // Each named change to a fresh baseline request is expected to be refused with exactly the given
  // text.
  testutil::ExpectRefusals(
      kMongo, [&] { return mongoRequest(tb); },
      {
          {"no toolbox", [](Request& r) { r.Toolbox.reset(); }, "mongo-readonly-user requires a toolbox"},
          {"no user", [](Request& r) { r.Credential.Username = ""; }, "mongo-readonly-user: no link credential"},
          {"no password", [](Request& r) { r.Credential.Password = ""; }, "mongo-readonly-user: no link credential"},
          {"no database", [](Request& r) { r.Params = {}; }, "mongo-readonly-user: capability names no database"},
      });
  // Revoke with no user name, or with no toolbox at all, succeeds without running anything.
  Request noUser = mongoRequest(tb);
  noUser.Credential.Username = "";
  EXPECT_TRUE(kMongo.Revoke(Context::Background(), noUser));
  EXPECT_TRUE(kMongo.Revoke(Context::Background(), mongoRequest(std::nullopt)));
  // No refusal and neither Revoke reached the runner.
  EXPECT_THAT(rec.ran, IsEmpty());
}

// ---- The scripts run: a stand-in mongosh in Node.js ----

// Runs the --eval script against a `db` whose users, roles and collections
// live in a JSON file; an exception fails the run like the real shell.
constexpr const char* kFakeMongosh = R"JS(
const fs = require('fs');
const statePath = process.argv[2];
const args = process.argv.slice(3);
const script = args[args.indexOf('--eval') + 1];
const state = JSON.parse(fs.readFileSync(statePath, 'utf8'));
let authed = false;
function sibling(name) {
  const key = u => name + '.' + u;
  return {
    getSiblingDB: sibling,
    auth(u, p) {
      if (u !== state.admin.user || p !== state.admin.pwd) throw new Error('MongoServerError: Authentication failed.');
      authed = true;
    },
    getCollectionNames() { return (state.collections[name] || []).slice(); },
    getUser(u) { return state.users[key(u)] ? { user: u } : null; },
    createUser(doc) {
      if (!authed) throw new Error('requires authentication');
      if (state.users[key(doc.user)]) throw new Error('User already exists');
      state.users[key(doc.user)] = { pwd: doc.pwd, roles: doc.roles };
    },
    updateUser(u, doc) {
      if (!state.users[key(u)]) throw new Error('User not found');
      Object.assign(state.users[key(u)], doc);
    },
    dropUser(u) { delete state.users[key(u)]; },
    getRole(r) { return state.roles[key(r)] ? { role: r } : null; },
    createRole(doc) {
      if (state.roles[key(doc.role)]) throw new Error('Role already exists');
      state.roles[key(doc.role)] = { privileges: doc.privileges, roles: doc.roles };
    },
    updateRole(r, doc) { Object.assign(state.roles[key(r)], doc); },
    dropRole(r) { delete state.roles[key(r)]; },
  };
}
globalThis.db = sibling('test');
try {
  (0, eval)(script);
} catch (e) {
  console.error(String(e));
  process.exit(1);
}
fs.writeFileSync(statePath, JSON.stringify(state));
)JS";

// The fixture's docker runs tools on this host: "mongosh" is a shell wrapper that execs node on
// the script above, with the state file as its first argument. The script therefore finds the
// state path in argv[2] and mongosh's own arguments after it.
class MongoScripts : public testutil::ToolsRunHere {
 protected:
  void SetUp() override {
    ToolsRunHere::SetUp();
    statePath = fake.dir() + "/mongo-state.json";
    ASSERT_TRUE(fs::WriteFile(fake.dir() + "/fake-mongosh.js", kFakeMongosh, 0644));
    // The single quotes keep the paths whole, and "$@" passes --eval and the script through
    // unchanged.
    fake.WriteTool("mongosh", "exec node '" + fake.dir() + "/fake-mongosh.js' '" + statePath + "' \"$@\"\n");
    // The administrator matches mongoRequest. In database a, audit, audit_log and audits2 match
    // "a.audit*", while xaudit does not because the pattern is anchored at ^. Database b's audit
    // lies outside that pattern, and c is never named, so it is never read.
    state = {{"admin", {{"user", "root"}, {"pwd", "admin-pass-1"}}},
             {"collections",
              {{"a", {"audit", "audit_log", "audits2", "xaudit", "items"}}, {"b", {"audit"}}, {"c", {"other"}}}},
             {"users", nlohmann::json::object()},
             {"roles", nlohmann::json::object()}};
    save();
  }
  // State is written back only by a successful script run, so this is the only other writer.
  void save() { ASSERT_TRUE(fs::WriteFile(statePath, state.dump(), 0600)); }
  // A missing file reads as "{}", so the lookups below see empty objects.
  nlohmann::json load() { return nlohmann::json::parse(fs::ReadFile(statePath).value_or("{}")); }

  // "db.collection" of every find privilege of a role.
  std::vector<std::string> finds(const std::string& role) {
    std::vector<std::string> out;
    const nlohmann::json st = load();
    for (const auto& p : st["roles"]["admin." + role]["privileges"]) {
      out.push_back(p["resource"]["db"].get<std::string>() + "." + p["resource"]["collection"].get<std::string>());
      EXPECT_EQ(p["actions"], nlohmann::json::array({"find"}));
    }
    return out;
  }

  std::string statePath;
  nlohmann::json state;
};

TEST_F(MongoScripts, ExclusionsSelectExactlyTheOtherCollections) {
  Request req = mongoRequest(mongoToolbox());
  req.Params["excludeCollections"] = testutil::raw("[\"a.audit*\"]");
  auto res = kMongo.Apply(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  // The order follows databases a then b and each collection list. a.audit, a.audit_log and
  // a.audits2 are excluded; a.xaudit fails the ^a\.audit anchor and stays in.
  EXPECT_THAT(finds("tavrin_reader"), ElementsAre("a.xaudit", "a.items", "b.audit"));
  auto st = load();
  EXPECT_EQ(st["users"]["admin.reader"]["pwd"], "read-pass-1");
  // The user's only role is its own role in admin, not the built-in read roles.
  EXPECT_EQ(st["users"]["admin.reader"]["roles"], nlohmann::json::parse(R"([{"role":"tavrin_reader","db":"admin"}])"));

  // The same again updates both in place; a pattern that matches nothing
  // leaves every collection in.
  req.Params["excludeCollections"] = testutil::raw("[\"a.audit\",\"c.*\"]");
  ASSERT_TRUE(kMongo.Apply(Context::Background(), req));
  // getRole finds the role, so updateRole replaces its privileges in place.
  EXPECT_THAT(finds("tavrin_reader"), ElementsAre("a.audit_log", "a.audits2", "a.xaudit", "a.items", "b.audit"));

  // Without exclusions: the plain read roles; the own role stays until
  // Revoke.
  req.Params.erase("excludeCollections");
  req.Credential.Password = "read-pass-2";
  ASSERT_TRUE(kMongo.Apply(Context::Background(), req));
  st = load();
  // updateUser assigns pwd and roles over the old ones, so the user now holds the new password and
  // the plain read roles.
  EXPECT_EQ(
      st["users"]["admin.reader"],
      nlohmann::json::parse(R"({"pwd":"read-pass-2","roles":[{"db":"a","role":"read"},{"db":"b","role":"read"}]})"));
  EXPECT_TRUE(st["roles"].contains("admin.tavrin_reader"));

  // A rotation drops the previous user; Revoke drops the user and its role.
  Request rotated = mongoRequest(mongoToolbox());
  rotated.Credential = {"reader2", "read-pass-3"};
  rotated.PreviousCredential = Credential{"reader", "read-pass-2"};
  ASSERT_TRUE(kMongo.Apply(Context::Background(), rotated));
  st = load();
  EXPECT_FALSE(st["users"].contains("admin.reader"));
  EXPECT_TRUE(st["users"].contains("admin.reader2"));
  // Revoke(req) finds reader already gone and skips that drop, but still drops tavrin_reader.
  // Revoke(rotated) drops reader2, and no tavrin_reader2 ever existed.
  ASSERT_TRUE(kMongo.Revoke(Context::Background(), req));
  ASSERT_TRUE(kMongo.Revoke(Context::Background(), rotated));
  st = load();
  EXPECT_TRUE(st["users"].empty());
  EXPECT_TRUE(st["roles"].empty());

  // No password ever stands on a command line.
  for (const auto& c : fake.Calls()) {
    for (const auto& a : c.args) {
      EXPECT_THAT(a, Not(HasSubstr("pass-"))) << c.Line();
    }
    EXPECT_TRUE(c.env.contains("TAVRIN_MONGO_ADMIN_PASSWORD"));
  }
}

TEST_F(MongoScripts, HostileUserNamesStayInsideTheirStrings) {
  // Each name tests one way a literal could break: quotes and a backslash; both line separators;
  // and a newline, carriage return, closing script tag, template syntax and a backtick.
  for (const std::string& user :
       {std::string("q\"uote'd\\"), "line" + kLS + "sep\xE2\x80\xA9x", std::string("new\nline\r</script>${x}`")}) {
    SCOPED_TRACE(user);
    Request req = mongoRequest(mongoToolbox());
    req.Credential.Username = user;
    // The exclusion forces the own-role path, so the name is also written into the role-name
    // literal.
    req.Params["excludeCollections"] = testutil::raw("[\"b.*\"]");
    // The previous name differs from the current one, so the retirement literal carries it too.
    // That user does not exist, so getUser skips the drop.
    req.PreviousCredential = Credential{user + "-old", ""};
    auto res = kMongo.Apply(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().Text();
    auto st = load();
    ASSERT_TRUE(st["users"].contains("admin." + user));
    // The role is "tavrin_" plus the name byte for byte, so the literal came through JSON and
    // JavaScript parsing intact.
    EXPECT_EQ(st["users"]["admin." + user]["roles"][0]["role"], "tavrin_" + user);
    EXPECT_TRUE(st["roles"].contains("admin.tavrin_" + user));
    ASSERT_TRUE(kMongo.Revoke(Context::Background(), req));
    st = load();
    EXPECT_FALSE(st["users"].contains("admin." + user));
    EXPECT_FALSE(st["roles"].contains("admin.tavrin_" + user));
  }
}

TEST_F(MongoScripts, FailuresComeFromTheShell) {
  Request wrong = mongoRequest(mongoToolbox());
  // With the wrong password, auth throws in the Node script, which prints the error and exits 1.
  // Apply returns that as "toolbox " plus the run's description ("grant read-only") and the
  // shell's own message.
  wrong.Admin.Password = "not-it-1";
  auto res = kMongo.Apply(Context::Background(), wrong);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), StartsWith("toolbox grant read-only: exit status 1: "));
  EXPECT_THAT(res.error().Text(), HasSubstr("Authentication failed"));

  // A pattern that is no regular expression once converted fails the
  // script before anything changes.
  Request bad = mongoRequest(mongoToolbox());
  // After conversion "a.(" becomes ^a\.($, which RegExp rejects. That throws before any role or
  // user call, and the state file is written only on success, so nothing is stored.
  bad.Params["excludeCollections"] = testutil::raw("[\"a.(\"]");
  res = kMongo.Apply(Context::Background(), bad);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), HasSubstr("Invalid regular expression"));
  EXPECT_TRUE(load()["users"].empty());

  // Revoke fails the same way under its own description, "drop link user".
  auto rv = kMongo.Revoke(Context::Background(), wrong);
  ASSERT_FALSE(rv);
  EXPECT_THAT(rv.error().Text(), StartsWith("toolbox drop link user: "));
}

}  // namespace
}  // namespace tavrin::link
