/*
 * Opens a revision's sealed secrets once and keeps the outcome as one of four states. Each
 * accessor then decides from that state whether to fail or go on with an empty table. BuildEnv
 * merges scalar values, then opened secrets, then PUBLIC_API_BASE_URL and its derived entries into
 * one EnvTable. Later writes replace earlier ones of the same name.
 */
#include "internal/engine/secrets.h"

#include <algorithm>

#include "internal/sealedbox/sealedbox.h"
#include "valueenv/valueenv.h"

namespace tavrin::engine {

Secrets Secrets::Open(const revision::Revision& rev, const Bytes& key) {
  Secrets out;
  // With no sealed box the key is never looked at, and the state stays None.
  if (!rev.SecretsRef || rev.SecretsRef->Sealed.empty()) return out;
  if (key.empty()) {
    out.state_ = State::NoKey;
    return out;
  }
  // On failure the unseal error is kept in err_ for the accessors to wrap; the table stays empty.
  auto table = sealedbox::Unseal(rev.SecretsRef->Sealed, key);
  if (!table) {
    out.state_ = State::Failed;
    out.err_ = table.error();
    return out;
  }
  out.state_ = State::Opened;
  out.table_ = std::move(*table);
  return out;
}

// None passes because the revision simply has no secrets; only NoKey and Failed stop a use that
// needs the table.
Status Secrets::opened() const {
  switch (state_) {
    case State::NoKey:
      return Fail("revision carries sealed secrets but agent has no encryption key");
    case State::Failed:
      return FailWrap(*err_, "unseal secrets");
    case State::None:
    case State::Opened:
      break;
  }
  return {};
}

// The table is filled only in the Opened state, so every other state yields an empty list rather
// than an error.
std::vector<std::string> Secrets::RedactValues() const {
  std::vector<std::string> values;
  values.reserve(table_.size());
  for (const auto& [name, value] : table_) values.push_back(value);
  return values;
}

Result<std::map<std::string, revision::TLSCertificate>> Secrets::TLSPairs() const {
  // Without a key the routes wait for their certificates; a key that does
  // not open the box is an error.
  if (state_ == State::Failed) return FailWrap(*err_, "unseal secrets");
  // In the NoKey state the table is empty, so this gives an empty map and the routes wait.
  return revision::TLSCertificates(table_);
}

Result<std::string> Secrets::RegistryPassword() const {
  if (state_ == State::Failed) return FailWrap(*err_, "unseal secrets");
  auto it = table_.find(std::string(kRegistryPasswordSecret));
  // An absent entry and the NoKey state both give an empty string.
  return it == table_.end() ? std::string() : it->second;
}

Result<std::map<std::string, std::string>> Secrets::EnvValues(bool withRegistryPassword) const {
  TAVRIN_TRY(opened());
  std::map<std::string, std::string> out;
  // Only names IsTLSSecretKey accepts are dropped; the tests show TAVRIN_TLS_NOTE kept.
  for (const auto& [name, value] : table_) {
    // Certificates go to the routes, never into the environment.
    if (revision::IsTLSSecretKey(name)) continue;
    if (!withRegistryPassword && name == kRegistryPasswordSecret) continue;
    out.emplace(name, value);
  }
  return out;
}

Result<EnvTable> BuildEnv(const revision::Revision& rev, const Secrets& secrets, const EnvRules& rules) {
  EnvTable env;
  // Values first, so a secret of the same name, assigned later with env[name], replaces it:
  // siteName "My Shop" becomes "from secret".
  for (const auto& [key, raw] : rev.Values) {
    if (std::ranges::find(rules.EngineValues, key) != rules.EngineValues.end()) continue;
    auto text = valueenv::ScalarJSON(raw.Text);
    if (!text) continue;  // null, lists and objects add nothing
    for (auto& [name, value] : valueenv::Assignments(rev.ValueEnv, key, *text)) env[name] = std::move(value);
  }
  TAVRIN_ASSIGN(auto values, secrets.EnvValues(rules.RegistryPasswordInEnv));
  for (const auto& [key, secret] : values) {
    for (auto& [name, value] : valueenv::Assignments(rev.ValueEnv, key, secret)) env[name] = std::move(value);
  }
  // The fallback applies only when no value or secret produced the name; a value named
  // PUBLIC_API_BASE_URL wins.
  if (!env.contains("PUBLIC_API_BASE_URL") && !rules.PublicBaseURL.empty()) {
    env["PUBLIC_API_BASE_URL"] = rules.PublicBaseURL;
  }
  // An empty URL derives nothing; a non-empty one overwrites any entries of the derived names.
  if (auto it = env.find("PUBLIC_API_BASE_URL"); it != env.end() && !it->second.empty()) {
    for (auto& [name, value] : valueenv::Derived(std::string(it->second))) env[name] = std::move(value);
  }
  return env;
}

}  // namespace tavrin::engine
