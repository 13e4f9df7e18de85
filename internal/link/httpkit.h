// Small pieces that the handlers configuring an application through its own
// admin API share: names made after a link, path escaping, reading answer
// fields, and keeping the secrets of a call out of its error texts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/link/handlers.h"

namespace tavrin::link::detail {

// The link id without "-", cut to its first 8 characters.
std::string shortLinkID(std::string_view linkID);
// "tavrin-link-" and the short link id: the name of what a handler makes
// for a link when the link names nothing itself.
std::string linkObjectName(std::string_view linkID);

// Escapes `s` as one path segment: every byte but the unreserved ones as %XX.
std::string pathSegment(std::string_view s);

// "<handler> requires the installation's API base URL".
Error noAPIError(std::string_view handler);

// The member `key` of an object when it is a text; empty otherwise.
std::string textAt(const nlohmann::json& j, std::string_view key);
// The export `key`, or empty.
std::string exportOf(const Request& req, const std::string& key);

// The secret values of one handler call. An answer that is refused may echo
// what was sent, and its start is quoted in the error: every error leaving
// the call goes through Mask, which replaces each secret, as sent and as it
// stands escaped inside a JSON text, and a secret cut short where a quoted
// answer ends.
class secretMask {
 public:
  // The request's passwords (link, administrator, previous) and the exports
  // whose name says they are secret.
  explicit secretMask(const Request& req);
  // A secret that the call obtained (a token, a session id).
  void Add(const std::string& value);
  std::string MaskText(std::string_view text) const;
  // The error itself when nothing is masked; otherwise an error with the
  // masked text that still wraps it (for Is and As).
  Error Mask(const Error& err) const;

 private:
  std::vector<std::string> forms_;  // every secret and its escaped forms
};

// `res` with its error masked.
template <class T>
Result<T> masked(const secretMask& mask, Result<T> res) {
  if (!res) return Fail(mask.Mask(res.error()));
  return res;
}

}  // namespace tavrin::link::detail
