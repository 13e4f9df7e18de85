// The names the engine gives cluster objects and the paths of the
// collections it reads and writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/revision/revision.h"

namespace tavrin::k8s {

// The object name rule: every name and label value the engine gives a
// cluster object passes through it. Lower case; " ", "-", "." and "_" each
// become "-"; a-z and 0-9 stay; anything else is dropped; "-" trimmed at both
// ends; at most 63 characters (then trimmed again).
std::string dnsName(std::string_view text);
// The longest name of an object of the API.
inline constexpr size_t kMaxObjectName = 253;
// Whether `name` can name an object of the API, as a name read back from the
// cluster must before a path is made of it: lower case letters, digits, "-"
// and ".", each part between dots starting and ending with a letter or digit,
// at most `max` characters. Nothing such a name holds leaves its path
// segment ("/", "..", "?" and "%" cannot stand in it).
bool isObjectName(std::string_view name, size_t max = kMaxObjectName);
// Whether `name` can name a namespace: an object name without dots, at most
// 63 characters.
bool isNamespaceName(std::string_view name);
// Objects such as the env Secret take the app name as it is, so an app name
// that no Kubernetes object can carry (upper case, "_") is refused before
// anything is written: lower case letters, digits, "-" and ".", each
// dot-separated part starting and ending with a letter or digit, at most 249
// characters (a Secret name holds 253 with "-env").
Status checkAppName(std::string_view app);
// The name of the installation's Installation resource.
std::string InstallationName(const revision::Revision& rev);
// The namespace an installation gets when nothing names one: the app and the
// first 8 characters of the installation id, within 63 characters.
std::string DefaultNamespace(const revision::Revision& rev);
// "/api/v1/namespaces/<ns>/pods", ".../persistentvolumeclaims" and
// ".../events".
std::string podsPath(std::string_view ns);
std::string claimsPath(std::string_view ns);
std::string eventsPath(std::string_view ns);
// The part of an operation id in a pod name: up to 8 characters of its
// dnsName, without dashes at either end.
std::string opIdPart(std::string_view opId);

}  // namespace tavrin::k8s
