// The names the engine gives cluster objects.
#include "internal/engine/k8s/names.h"

#include <fmt/format.h>

namespace tavrin::k8s {

namespace {

// Object names and label values are at most 63 characters.
constexpr size_t kMaxName = 63;

// Returns a view into `s`, so the caller's string must outlive the result. In dnsName, `out` lives
// until the return copies it.
std::string_view trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

// Only ASCII A–Z is lowered. Any other byte, including every byte of a multi-byte UTF-8 character,
// matches neither branch and is dropped, so "Straße 1" becomes "strae-1".
std::string dnsName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    // Each separator is one dash: runs stay runs.
    if (c == ' ' || c == '-' || c == '.' || c == '_') {
      out += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  std::string_view s = trimDashes(out);
  // The 63-character cut is trimmed again so it cannot end in a dash.
  if (s.size() > kMaxName) s = trimDashes(s.substr(0, kMaxName));
  return std::string(s);
}

bool isObjectName(std::string_view name, size_t max) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !name.empty() && name.size() <= max;
  for (size_t i = 0; ok && i < name.size(); ++i) {
    const char c = name[i];
    // A position is an edge at either end or beside a dot. A dash may stand only off an edge, so
    // in "my-.shop" the dash at index 2 is refused.
    const bool edge = i == 0 || i + 1 == name.size() || name[i - 1] == '.' || name[i + 1] == '.';
    // A dot must be inside the name and not follow another dot, which refuses "..", ".shop" and
    // "shop.".
    ok = alnum(c) || (!edge && c == '-') || (c == '.' && i > 0 && i + 1 < name.size() && name[i - 1] != '.');
  }
  return ok;
}

bool isNamespaceName(std::string_view name) {
  return isObjectName(name, kMaxName) && name.find('.') == std::string_view::npos;
}

Status checkAppName(std::string_view app) {
  // 253 minus the 4 characters of "-env" gives 249, so "<app>-env" still fits an object name.
  constexpr size_t kMaxApp = kMaxObjectName - std::string_view("-env").size();
  if (isObjectName(app, kMaxApp)) return {};
  return Fail(fmt::format(
      "app name \"{}\" cannot name a Kubernetes object: lower case letters, digits, \"-\" and \".\", each part "
      "between dots starting and ending with a letter or digit, at most {} characters",
      app, kMaxApp));
}

std::string InstallationName(const revision::Revision& rev) { return dnsName(rev.InstallationID); }

std::string DefaultNamespace(const revision::Revision& rev) {
  std::string app = dnsName(rev.App);
  // The id part is the first 8 characters of the id's dnsName, trimmed of dashes, so "abcdefg-hij"
  // gives "abcdefg".
  const std::string id = std::string(trimDashes(std::string_view(dnsName(rev.InstallationID)).substr(0, 8)));
  if (app.empty()) return id;
  if (id.empty()) return app;
  const std::string suffix = "-" + id;
  // For a 60-character app and id "12345678", the suffix is 9 characters and 69 exceeds 63, so the
  // app is cut to 54 and trimmed of a trailing dash.
  if (app.size() + suffix.size() > kMaxName) {
    app = std::string(trimDashes(std::string_view(app).substr(0, kMaxName - suffix.size())));
  }
  return app + suffix;
}

std::string podsPath(std::string_view ns) { return fmt::format("/api/v1/namespaces/{}/pods", ns); }

std::string claimsPath(std::string_view ns) { return fmt::format("/api/v1/namespaces/{}/persistentvolumeclaims", ns); }

std::string eventsPath(std::string_view ns) { return fmt::format("/api/v1/namespaces/{}/events", ns); }

// Same cut as the namespace's id part: "abcdefg-hij" gives "abcdefg".
std::string opIdPart(std::string_view opId) {
  std::string part = dnsName(opId).substr(0, 8);
  while (!part.empty() && part.back() == '-') part.pop_back();
  while (!part.empty() && part.front() == '-') part.erase(0, 1);
  return part;
}

}  // namespace tavrin::k8s
