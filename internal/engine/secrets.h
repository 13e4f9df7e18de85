// A revision's sealed secrets, opened once for an operation and sorted by
// what each becomes: environment entries, certificate pairs, the registry
// password, and the values quoted tool output is scrubbed of. Both engines
// build an installation's environment here, from the same rules.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/engine/engine.h"
#include "internal/revision/revision.h"

namespace tavrin::engine {

// The sealed secret that holds the registry's password.
inline constexpr std::string_view kRegistryPasswordSecret = "TAVRIN_REGISTRY_PASSWORD";

// The opened secrets of one revision. What could not be opened (no key, or
// a box the key does not open) is kept rather than reported at once: each
// use decides whether that stops it, as some go on without the secrets.
class Secrets {
 public:
  // A revision without sealed secrets.
  Secrets() = default;
  // Opens the revision's sealed secrets with the agent's X25519 private key
  // (empty when the agent has none).
  static Secrets Open(const revision::Revision& rev, const Bytes& key);

  // The revision carries sealed secrets.
  bool Sealed() const { return state_ != State::None; }
  // The revision carries sealed secrets and there was a key to try.
  bool Tried() const { return state_ == State::Opened || state_ == State::Failed; }

  // Every secret value once opened; none otherwise.
  std::vector<std::string> RedactValues() const;
  // The certificate pairs by role; none without sealed secrets or a key,
  // "unseal secrets: ..." when the key does not open them.
  Result<std::map<std::string, revision::TLSCertificate>> TLSPairs() const;
  // The registry password; empty when absent, without sealed secrets or
  // without a key, "unseal secrets: ..." when the key does not open them.
  Result<std::string> RegistryPassword() const;
  // The secrets that may become environment entries, by name: all but the
  // certificates, and but the registry password unless asked for. Fails when
  // the revision carries secrets that cannot be opened, for want of a key or
  // with the wrong one.
  Result<std::map<std::string, std::string>> EnvValues(bool withRegistryPassword) const;

 private:
  enum class State { None, NoKey, Failed, Opened };

  // The opened table, or why there is none; for a use that needs it.
  Status opened() const;

  State state_ = State::None;
  std::optional<Error> err_;
  std::map<std::string, std::string> table_;
};

// Where the engines' environments differ.
struct EnvRules {
  // Values that only the engine reads: they give no entry.
  std::vector<std::string_view> EngineValues{};
  // The registry password is an entry as well (the compose host logs in
  // from the environment; a cluster gets it as a pull Secret instead).
  bool RegistryPasswordInEnv = false;
  // PUBLIC_API_BASE_URL when neither a value nor a secret sets it; empty
  // for none.
  std::string PublicBaseURL{};
};

// An installation's environment: each scalar value, then each secret (a
// secret wins over a value of the same name), under the names the
// revision's valueEnv gives it; then PUBLIC_API_BASE_URL and the entries
// derived from it. Fails as Secrets::EnvValues does.
Result<EnvTable> BuildEnv(const revision::Revision& rev, const Secrets& secrets, const EnvRules& rules);

}  // namespace tavrin::engine
