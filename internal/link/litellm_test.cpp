// The "litellm-virtual-key" handler against a stand-in that keeps LiteLLM's
// virtual keys, their aliases and models, behind the master key.
#include "internal/link/litellm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/link/standin_test.h"
#include "internal/link/testutil_test.h"

namespace tavrin::link::litellmtest {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The only Authorization value the server admits; llmRequest puts it in Admin.Password, so every
// handler call carries "Bearer " followed by it.
constexpr char kMaster[] = "sk-master-0001";
// The link's key before a rotation; rotatedRequest keeps it as the previous credential, and both
// keys start with "sk-" so the generate format check lets them through.
constexpr char kKeyA[] = "sk-link-key-aaaa1111";
constexpr char kKeyB[] = "sk-link-key-bbbb2222";
// The key_alias the handler sends for llmRequest's LinkID, as the first generate body check
// asserts; stored keys are compared against it.
constexpr char kAlias[] = "tavrin-link-7d0c55ab";

// Builds LiteLLM's error envelope. When a refusal quotes it, nlohmann::json writes the keys sorted
// (code, message, param, type), which is the order the expected texts in ApplyFailures spell out.
json liteError(const std::string& message, const std::string& type, const std::string& code) {
  return {{"error", {{"message", message}, {"type", type}, {"param", "None"}, {"code", code}}}};
}

// Imitates LiteLLM's three key routes over an in-memory map. Each route takes mu_ and then checks
// the master key before it reads the body, so an unauthorised call never changes keys_.
class fakeLiteLLM final : public testutil::StandIn {
 public:
  struct Key {
    std::string Alias;
    json Models;
    // Defaulted equality lets tests compare the whole key map with one EXPECT_EQ.
    bool operator==(const Key&) const = default;
  };

  fakeLiteLLM() {
    // Checks run in this order: key format, then alias, then key value. The alias check excludes
    // no key, so re-generating the same key is refused as "already exists" while aliases are
    // unique, and as "Unique constraint failed" otherwise. refusedAsExisting matches both texts.
    Route("POST", "/key/generate", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!admit(r, res)) return;
      const json body = json::parse(r.body);
      const std::string key = body.value("key", "");
      const std::string alias = body.value("key_alias", "");
      if (!key.starts_with("sk-")) {
        JSONAnswer(
            res, 400,
            liteError("Invalid key format. LiteLLM Virtual Key must start with 'sk-'.", "bad_request_error", "400"));
        return;
      }
      if (uniqueAliases && aliasHeldByOther(alias, "")) {
        JSONAnswer(
            res, 400,
            liteError("Key with alias '" + alias + "' already exists. Unique key aliases across all keys are required.",
                      "bad_request_error", "400"));
        return;
      }
      if (keys_.count(key) != 0) {
        JSONAnswer(res, 400,
                   liteError("Unique constraint failed on the fields: (`token`)", "bad_request_error", "400"));
        return;
      }
      keys_[key] = {alias, body["models"]};
      JSONAnswer(res, 200, {{"key", key}, {"key_alias", alias}, {"models", body["models"]}, {"spend", 0.0}});
    });
    // A missing key answers 404, which keyGone accepts as "POST /key/update: 404 ". A body without
    // key_alias keeps the stored alias, and the key's own alias is not a conflict.
    Route("POST", "/key/update", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!admit(r, res)) return;
      const json body = json::parse(r.body);
      const std::string key = body.value("key", "");
      auto it = keys_.find(key);
      if (it == keys_.end()) {
        JSONAnswer(res, 404, liteError("Key not found", "not_found", "404"));
        return;
      }
      const std::string alias = body.value("key_alias", it->second.Alias);
      if (uniqueAliases && aliasHeldByOther(alias, key)) {
        JSONAnswer(
            res, 400,
            liteError("Key with alias '" + alias + "' already exists. Unique key aliases across all keys are required.",
                      "bad_request_error", "400"));
        return;
      }
      it->second.Alias = alias;
      // Models are replaced only when the body names them, so an alias-only update keeps the list.
      if (body.contains("models")) it->second.Models = body["models"];
      JSONAnswer(res, 200, {{"key", key}, {"key_alias", alias}, {"models", it->second.Models}});
    });
    // Erases each listed key and answers with those it found. Finding none gives either a 404 or a
    // 400 carrying "No keys found", depending on oldDeleteAnswer; keyGone counts both as already
    // deleted.
    Route("POST", "/key/delete", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!admit(r, res)) return;
      json deleted = json::array();
      const json body = json::parse(r.body);
      for (const json& k : body["keys"]) {
        if (keys_.erase(k.get<std::string>()) != 0) deleted.push_back(k);
      }
      if (deleted.empty()) {
        if (oldDeleteAnswer) {
          JSONAnswer(res, 400, liteError("No keys found", "bad_request_error", "400"));
        } else {
          JSONAnswer(
              res, 404,
              liteError("Failed to delete all keys. Keys passed in request: 1. Keys deleted: 0", "not_found", "404"));
        }
        return;
      }
      JSONAnswer(res, 200, {{"deleted_keys", deleted}});
    });
    // Routes are registered before the server starts; Reset then sets the flags and key map to
    // their starting values.
    Start();
    Reset();
  }

  // Versions before unique aliases take a second key with the same alias.
  bool uniqueAliases = true;
  // Older versions refuse the delete of unknown keys with 400.
  bool oldDeleteAnswer = false;

  // Returns a copy taken under the lock, so assertions see a settled snapshot after the handler's
  // calls.
  std::map<std::string, Key> Keys() {
    std::lock_guard<std::mutex> lk(mu_);
    return keys_;
  }
  // Plants keys that the handler did not create, for example a stray holder of the link's alias.
  void AddKey(const std::string& key, Key k) {
    std::lock_guard<std::mutex> lk(mu_);
    keys_[key] = std::move(k);
  }

 private:
  // Each test starts with unique aliases, the 404 delete answer and no keys.
  void ResetLocked() override {
    uniqueAliases = true;
    oldDeleteAnswer = false;
    keys_.clear();
  }
  // The header must match exactly. Anything else gets a 401 and the route returns before it parses
  // the body.
  bool admit(const httplib::Request& r, httplib::Response& res) {
    if (r.get_header_value("Authorization") == std::string("Bearer ") + kMaster) return true;
    JSONAnswer(res, 401, liteError("Authentication Error, Invalid proxy server token passed.", "auth_error", "401"));
    return false;
  }
  // An empty alias never conflicts. Passing "" as key means every holder counts, including the key
  // being generated.
  bool aliasHeldByOther(const std::string& alias, const std::string& key) const {
    for (const auto& [k, v] : keys_) {
      if (k != key && !alias.empty() && v.Alias == alias) return true;
    }
    return false;
  }

  std::map<std::string, Key> keys_;
};

// Apply and Revoke are const and keep no state, so one handler serves every test.
const litellmVirtualKey kLLM;

Request llmRequest(const std::string& key = kKeyA) {
  Request r;
  r.LinkID = "7d0c55ab-1f2e-4a3b-9c8d-0e1f2a3b4c5d";
  r.Kind = "llm/openai";
  r.Role = "PROVIDER";
  r.Alias = "llm-link";
  r.Endpoint.Service = "litellm";
  r.Endpoint.Port = 4100;
  r.Admin = {"", kMaster};
  r.Credential = {"", key};
  r.Params = {{"models", testutil::raw(R"(["gpt-4o", "claude-3-haiku"])")}};
  r.API = testutil::Shared<fakeLiteLLM>().Client();
  return r;
}

// The current key is kKeyB and the previous one is kKeyA, a different non-empty password, so the
// handler treats this as a rotation.
Request rotatedRequest() {
  Request r = llmRequest(kKeyB);
  r.PreviousCredential = Credential{"", kKeyA};
  return r;
}

using Keys = std::map<std::string, fakeLiteLLM::Key>;

class LiteLLMTest : public testutil::StandInTest<fakeLiteLLM> {
 protected:
  fakeLiteLLM& llm = standIn;
};

// In "list with junk", only "gpt-4o" survives from [3,"",gpt-4o,null]. In "empty list, model",
// [""] yields no names, so models falls back to "c".
TEST_F(LiteLLMTest, ModelsAndAddress) {
  struct Case {
    std::string name;
    revision::JSONObject params;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"list with junk", {{"models", testutil::raw(R"([3, "", "gpt-4o", null])")}}, {"gpt-4o"}},
      {"list wins over model",
       {{"models", testutil::raw(R"(["a", "b"])")}, {"model", testutil::raw(R"("c")")}},
       {"a", "b"}},
      {"model alone", {{"model", testutil::raw(R"("c")")}}, {"c"}},
      {"empty list, model", {{"models", testutil::raw("[\"\"]")}, {"model", testutil::raw(R"("c")")}}, {"c"}},
      {"models not a list", {{"models", testutil::raw(R"("a")")}}, {}},
      {"model empty", {{"model", testutil::raw(R"("")")}}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& tc : cases) {
    Request r;
    r.Params = tc.params;
    EXPECT_EQ(litellmVirtualKey::models(r), tc.want) << tc.name;
  }

  // Port 0 falls back to 4000 while the alias "llm-link" stays the host. With an empty alias, the
  // host becomes Endpoint.Service, "litellm".
  Request r = llmRequest();
  r.Endpoint.Port = 0;
  auto res = kLLM.Apply(ctx, r);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Exports, (Table{{"baseUrl", "http://llm-link:4000"}, {"model", "gpt-4o"}}));
  r.Alias = "";
  r.Endpoint.Port = 4100;
  res = kLLM.Apply(ctx, r);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Exports.at("baseUrl"), "http://litellm:4100");
}

// Every refusal must come before any HTTP call, which the empty request log below proves.
TEST_F(LiteLLMTest, PreconditionsMakeNoCall) {
  testutil::ExpectRefusals(
      kLLM, [] { return llmRequest(); },
      {
          {"no API", [](Request& r) { r.API.reset(); }, "litellm-virtual-key requires the installation's API base URL"},
          {"no key", [](Request& r) { r.Credential.Password = ""; }, "litellm-virtual-key: no link credential"},
          {"no model", [](Request& r) { r.Params = {{"models", testutil::raw("[\"\", 4]")}}; },
           "litellm-virtual-key: capability names no model"},
      });
  EXPECT_THAT(llm.Lines(), IsEmpty());
}

// First apply: one generate carrying the master key, the link key, the derived alias and both
// models.
TEST_F(LiteLLMTest, FirstApplyGeneratesAndReapplyUpdates) {
  auto res = kLLM.Apply(ctx, llmRequest());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(llm.Lines(), ElementsAre("POST /key/generate"));
  const auto gen = *llm.Last("POST /key/generate");
  EXPECT_EQ(gen.Header("Authorization"), "Bearer sk-master-0001");
  EXPECT_EQ(gen.JSON(),
            json({{"key", kKeyA}, {"key_alias", kAlias}, {"models", json::array({"gpt-4o", "claude-3-haiku"})}}));
  EXPECT_EQ(res->Exports, (Table{{"baseUrl", "http://llm-link:4100"}, {"model", "gpt-4o"}}));
  EXPECT_EQ(res->Secrets, (Table{{"apiKey", kKeyA}}));
  EXPECT_EQ(res->Message, "");

  // The same request again: LiteLLM refuses the generate, the key is
  // brought up to date instead.
  llm.ClearRequests();
  // The same key again: generate is refused because the alias is held by the key itself, and
  // update receives the identical body.
  auto again = kLLM.Apply(ctx, llmRequest());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_THAT(llm.Lines(), ElementsAre("POST /key/generate", "POST /key/update"));
  EXPECT_EQ(llm.Last("POST /key/update")->JSON(), gen.JSON());
  EXPECT_EQ(llm.Last("POST /key/update")->Header("Authorization"), "Bearer sk-master-0001");
  EXPECT_EQ(again->Secrets, (Table{{"apiKey", kKeyA}}));

  // Other models reach the key.
  Request changed = llmRequest();
  // A lone "model" replaces the stored list through update.
  changed.Params = {{"model", testutil::raw(R"("mistral-large")")}};
  auto updated = kLLM.Apply(ctx, changed);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(llm.Keys(), (Keys{{kKeyA, {kAlias, json::array({"mistral-large"})}}}));
  EXPECT_EQ(updated->Exports.at("model"), "mistral-large");

  // A version without unique aliases refuses the same key by its value.
  llm.uniqueAliases = false;
  llm.ClearRequests();
  ASSERT_TRUE(kLLM.Apply(ctx, llmRequest()));
  EXPECT_THAT(llm.Lines(), ElementsAre("POST /key/generate", "POST /key/update"));
  EXPECT_EQ(llm.Keys().size(), 1u);
}

// The stray key "sk-someone-else" must survive the rotation untouched.
TEST_F(LiteLLMTest, RotationLeavesOnlyTheNewKey) {
  ASSERT_TRUE(kLLM.Apply(ctx, llmRequest()));
  llm.AddKey("sk-someone-else", {"other", json::array({"gpt-4o"})});
  llm.ClearRequests();

  // Trace: generate kKeyB is refused because kKeyA holds the alias, and update kKeyB gets 404.
  // Since this is a rotation, kKeyA is deleted and generate is retried.
  auto res = kLLM.Apply(ctx, rotatedRequest());
  ASSERT_TRUE(res) << res.error().Text();
  // The old key holds the alias: it goes, then the new one takes it.
  EXPECT_THAT(llm.Lines(),
              ElementsAre("POST /key/generate", "POST /key/update", "POST /key/delete", "POST /key/generate"));
  EXPECT_EQ(llm.Last("POST /key/delete")->JSON(), json({{"keys", json::array({kKeyA})}}));
  EXPECT_EQ(llm.Keys(), (Keys{{kKeyB, {kAlias, json::array({"gpt-4o", "claude-3-haiku"})}},
                              {"sk-someone-else", {"other", json::array({"gpt-4o"})}}}));
  EXPECT_EQ(res->Secrets, (Table{{"apiKey", kKeyB}}));

  // Applied again: the old key is already gone, which is fine.
  llm.ClearRequests();
  ASSERT_TRUE(kLLM.Apply(ctx, rotatedRequest()));
  EXPECT_THAT(llm.Lines(), ElementsAre("POST /key/generate", "POST /key/update", "POST /key/delete"));
  EXPECT_EQ(llm.Keys().size(), 2u);

  // Without unique aliases the new key is made first, then the old one goes.
  llm.Reset();
  llm.uniqueAliases = false;
  ASSERT_TRUE(kLLM.Apply(ctx, llmRequest()));
  llm.ClearRequests();
  ASSERT_TRUE(kLLM.Apply(ctx, rotatedRequest()));
  EXPECT_THAT(llm.Lines(), ElementsAre("POST /key/generate", "POST /key/delete"));
  EXPECT_EQ(llm.Keys(), (Keys{{kKeyB, {kAlias, json::array({"gpt-4o", "claude-3-haiku"})}}}));

  // Older LiteLLM answers the delete of a missing key with "No keys found".
  llm.oldDeleteAnswer = true;
  ASSERT_TRUE(kLLM.Apply(ctx, rotatedRequest()));

  // A previous credential with the same key is no rotation.
  llm.ClearRequests();
  // A previous password equal to the current one is not a rotation, so no delete is sent.
  Request same = llmRequest(kKeyB);
  same.PreviousCredential = Credential{"", kKeyB};
  ASSERT_TRUE(kLLM.Apply(ctx, same));
  EXPECT_THAT(llm.Lines(), ElementsAre("POST /key/generate", "POST /key/update"));
}

// Expected texts are the handler's wrap prefix, then "METHOD path: status reason: body".
TEST_F(LiteLLMTest, ApplyFailures) {
  using Case = testutil::ApplyFailure<fakeLiteLLM>;
  const std::string aliasTaken =
      "{\"error\":{\"code\":\"400\",\"message\":\"Key with alias 'tavrin-link-7d0c55ab' already exists. Unique key "
      "aliases across all keys are required.\",\"param\":\"None\",\"type\":\"bad_request_error\"}}";
  const std::vector<Case> cases = {
      {"wrong master key", [](fakeLiteLLM&, Request& r) { r.Admin.Password = "sk-wrong-master"; },
       "generate virtual key: POST /key/generate: 401 Unauthorized: {\"error\":{\"code\":\"401\",\"message\":"
       "\"Authentication Error, Invalid proxy server token passed.\",\"param\":\"None\",\"type\":\"auth_error\"}}"},
      {"not a LiteLLM key", [](fakeLiteLLM&, Request& r) { r.Credential.Password = "plain-key-1"; },
       "generate virtual key: POST /key/generate: 400 Bad Request: {\"error\":{\"code\":\"400\",\"message\":"
       "\"Invalid key format. LiteLLM Virtual Key must start with 'sk-'.\",\"param\":\"None\",\"type\":"
       "\"bad_request_error\"}}"},
      {"server error",
       [](fakeLiteLLM& l, Request&) {
         l.Answer({.Method = "POST",
                   .PathPrefix = "/key/generate",
                   .Status = 500,
                   .Body = "Internal Server Error",
                   .ContentType = "text/plain"});
       },
       "generate virtual key: POST /key/generate: 500 Internal Server Error: Internal Server Error"},
      {"answer not JSON",
       [](fakeLiteLLM& l, Request&) {
         l.Answer({.Method = "POST",
                   .PathPrefix = "/key/generate",
                   .Status = 200,
                   .Body = "<html/>",
                   .ContentType = "text/html"});
       },
       "generate virtual key: decode POST /key/generate: ", true},
      {"redirected to the login page", [](fakeLiteLLM& l, Request&) { l.RedirectToLogin("POST", "/key/generate"); },
       "generate virtual key: decode POST /key/generate: ", true},
      {"alias held by a key the link does not know",
       [](fakeLiteLLM& l, Request&) { l.AddKey("sk-stray", {kAlias, json::array()}); },
       "generate virtual key: POST /key/generate: 400 Bad Request: " + aliasTaken},
      {"update refused",
       [](fakeLiteLLM& l, Request&) {
         l.AddKey(kKeyA, {kAlias, json::array()});
         l.Answer({.Method = "POST",
                   .PathPrefix = "/key/update",
                   .Status = 403,
                   .Body = R"({"error":{"message":"not allowed"}})"});
       },
       "update virtual key: POST /key/update: 403 Forbidden: {\"error\":{\"message\":\"not allowed\"}}"},
      {"old key cannot be deleted",
       [](fakeLiteLLM& l, Request& r) {
         l.AddKey(kKeyA, {kAlias, json::array()});
         r = rotatedRequest();
         l.Answer({.Method = "POST",
                   .PathPrefix = "/key/delete",
                   .Status = 500,
                   .Body = "db down",
                   .ContentType = "text/plain"});
       },
       "delete previous virtual key: POST /key/delete: 500 Internal Server Error: db down"},
      {"new key refused after the old one went",
       [](fakeLiteLLM& l, Request& r) {
         l.AddKey(kKeyA, {kAlias, json::array()});
         r = rotatedRequest();
         l.Answer({.Method = "POST",
                   .PathPrefix = "/key/generate",
                   .Status = 400,
                   .Body = "first refusal: already exists",
                   .ContentType = "text/plain"});
         l.Answer({.Method = "POST",
                   .PathPrefix = "/key/update",
                   .Status = 404,
                   .Body = "gone",
                   .ContentType = "text/plain"});
         l.Answer({.Method = "POST",
                   .PathPrefix = "/key/generate",
                   .Status = 503,
                   .Body = "busy",
                   .ContentType = "text/plain"});
       },
       "generate virtual key: POST /key/generate: 503 Service Unavailable: busy"},
  };
  testutil::ExpectApplyFailures(ctx, kLLM, llm, [] { return llmRequest(); }, cases);
}

// The echoed request body shows the link key masked as "***".
TEST_F(LiteLLMTest, RefusalsDoNotQuoteKeys) {
  llm.Answer({.Method = "POST", .PathPrefix = "/key/generate", .Status = 422, .EchoRequest = true});
  auto res = kLLM.Apply(ctx, llmRequest());
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), Not(HasSubstr(kKeyA)));
  EXPECT_THAT(res.error().Text(), HasSubstr("\"key\":\"***\""));

  // The previous key and the master key as well.
  llm.AddKey(kKeyA, {kAlias, json::array()});
  llm.Answer({.Method = "POST",
              .PathPrefix = "/key/delete",
              .Status = 500,
              .Body = std::string("could not delete sk-link-key-aaaa1111 as sk-master-0001"),
              .ContentType = "text/plain"});
  auto rotated = kLLM.Apply(ctx, rotatedRequest());
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().Text(),
            "delete previous virtual key: POST /key/delete: 500 Internal Server Error: "
            "could not delete *** as ***");
}

// Revoke deletes only the current key, using the master key.
TEST_F(LiteLLMTest, RevokeDeletesTheCurrentKey) {
  ASSERT_TRUE(kLLM.Apply(ctx, llmRequest()));
  llm.ClearRequests();
  ASSERT_TRUE(kLLM.Revoke(ctx, llmRequest()));
  EXPECT_THAT(llm.Lines(), ElementsAre("POST /key/delete"));
  EXPECT_EQ(llm.Last("POST /key/delete")->JSON(), json({{"keys", json::array({kKeyA})}}));
  EXPECT_EQ(llm.Last("POST /key/delete")->Header("Authorization"), "Bearer sk-master-0001");
  EXPECT_THAT(llm.Keys(), IsEmpty());

  // Already gone, in both ways LiteLLM says so.
  EXPECT_TRUE(kLLM.Revoke(ctx, llmRequest()));
  llm.oldDeleteAnswer = true;
  EXPECT_TRUE(kLLM.Revoke(ctx, llmRequest()));

  // Any other refusal is reported, masked.
  llm.Answer({.Method = "POST",
              .PathPrefix = "/key/delete",
              .Status = 500,
              .Body = "cannot delete sk-link-key-aaaa1111",
              .ContentType = "text/plain"});
  // Revoke fails without a wrap prefix, but it still masks the key.
  auto refused = kLLM.Revoke(ctx, llmRequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "POST /key/delete: 500 Internal Server Error: cannot delete ***");

  // No answer at all is no proof that the key is gone, even where the URL
  // holds "404".
  Request unreachable = llmRequest();
  unreachable.API->BaseURL = "http://127.0.0.1:1/404";
  auto lost = kLLM.Revoke(ctx, unreachable);
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().Text(), StartsWith("POST /key/delete: "));

  // Nothing to delete without a key or a channel.
  llm.ClearRequests();
  Request empty = llmRequest();
  empty.Credential.Password = "";
  EXPECT_TRUE(kLLM.Revoke(ctx, empty));
  Request none = llmRequest();
  none.API.reset();
  EXPECT_TRUE(kLLM.Revoke(ctx, none));
  EXPECT_THAT(llm.Lines(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::link::litellmtest
