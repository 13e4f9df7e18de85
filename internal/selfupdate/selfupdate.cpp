#include "internal/selfupdate/selfupdate.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace tavrin::selfupdate {

const Error ErrRestartRequired("the new agent binary is installed; restart the agent to run it");

Result<std::unique_ptr<Updater>> ForThisProcess(const std::string&, const std::string&,
                                                const std::vector<std::string>&) {
  // No agent release keys are embedded in this build, so updates could never
  // be verified: self-update is unavailable.
  return Fail("self-update is not available in this build");
}

namespace {

// A member that is missing or null reads as empty; any other type is refused.
Result<std::string> textMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("{} is not a string", key));
  return it->get<std::string>();
}

Result<Command> decodeCommand(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Fail("not a JSON object");
  Command c;
  TAVRIN_ASSIGN(c.OpID, textMember(j, "opId"));
  TAVRIN_ASSIGN(c.ServerID, textMember(j, "serverId"));
  TAVRIN_ASSIGN(c.Version, textMember(j, "version"));
  TAVRIN_ASSIGN(c.BaseURL, textMember(j, "baseUrl"));
  TAVRIN_ASSIGN(c.ExpiresAt, textMember(j, "expiresAt"));
  return c;
}

}  // namespace

Result<Command> ParseCommand(std::string_view document_b64, std::string_view signature_b64,
                             std::string_view pinned_key, std::string_view server_id, TimePoint now) {
  if (pinned_key.empty()) return Fail("no pinned platform release key to verify the update command");
  auto doc = Base64Decode(document_b64);
  if (!doc) return FailWrap(doc.error(), "decode update command");
  auto sig = Base64Decode(signature_b64);
  if (!sig) return FailWrap(sig.error(), "decode update command signature");
  if (!crypto::Ed25519Verify(pinned_key, *doc, *sig)) return Fail("update command signature verification failed");
  auto cmd = decodeCommand(*doc);
  if (!cmd) return FailWrap(cmd.error(), "parse update command");
  if (cmd->ServerID != server_id) {
    return Fail(fmt::format("update command is for server {}, not this one", cmd->ServerID));
  }
  auto expires = ParseRFC3339(cmd->ExpiresAt);
  if (!expires) return FailWrap(expires.error(), "update command has no valid expiry");
  if (!(now < *expires)) return Fail("update command has expired");
  if (cmd->OpID.empty() || cmd->Version.empty() || cmd->BaseURL.empty()) {
    return Fail("update command is missing its operation, version or download location");
  }
  return cmd;
}

}  // namespace tavrin::selfupdate
