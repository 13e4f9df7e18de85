/*
 * Helpers for the built-in checks: sizing profiles looked up by name, byte and number formatting,
 * a recursive on-disk size, name heuristics, readiness tests on a service state, dotted version
 * comparison, and typed reading of params. Params are stored as JSON text in a ParamMap and
 * decoded per read. Text that fails to parse becomes a discarded JSON value, so the type checks
 * reject it by type name instead of throwing. Each param failure carries a paramErr record holding
 * the key and the bare reason beside the formatted message.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "pkg/checks/builtin.h"

namespace tavrin::checks::detail {

namespace {

// Keys are lowercase and profileFor lowercases and trims its input, so "  Large " finds the {8 *
// kGiB, 8} entry.
const std::map<std::string, sizing, std::less<>> kSizingProfiles = {
    {"small", {2 * kGiB, 2}},
    {"medium", {4 * kGiB, 4}},
    {"large", {8 * kGiB, 8}},
    {"xlarge", {16 * kGiB, 8}},
};

// The name is lowercased once, so the words must be lowercase to match at all; matching is by
// substring, so a short word like "db" also matches inside "feedback".
bool containsAny(std::string_view name, std::initializer_list<std::string_view> words) {
  const std::string lower = AsciiLower(name);
  for (std::string_view w : words) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The bound is checked before multiplying, so magnitude * 10 + digit can never wrap around
    // uint64_t.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // The negative range reaches one further, so "-9223372036854775808" has magnitude equal to limit
  // and returns INT64_MIN directly, because negating that magnitude as int64_t would overflow.
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) return std::nullopt;
  if (negative) return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// A decimal floating-point number, optionally signed; the whole text must
// be the number.
std::optional<double> parseFloat(std::string_view s) {
  // std::from_chars takes a leading '-' but not '+', so one '+' is stripped here; "+-1" is refused
  // because it would otherwise parse as negative.
  std::string_view digits = s;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Trailing text such as "1.5x" leaves end short of the view's end and is refused, and an
  // out-of-range value sets ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The message puts the quoted key in front of the reason, while the record keeps the key and the
// reason apart.
Error paramError(const std::string& key, std::string why) {
  std::string text = fmt::format("param {}: {}", Quote(key), why);
  return Error::WithRecord(std::move(text), paramErr{key, std::move(why)});
}

// The decoded value of a param; a text that is not JSON reads as "discarded".
nlohmann::json decodeParam(const std::string& text) {
  // A discarded value fails is_string, is_array and is_number alike, so every param reader reports
  // "discarded" as the type it got.
  auto j = jsonrec::TryParse(text);
  return j ? std::move(*j) : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace

std::optional<sizing> profileFor(std::string_view name) {
  auto it = kSizingProfiles.find(AsciiLower(TrimSpace(name)));
  if (it == kSizingProfiles.end()) return std::nullopt;
  return it->second;
}

// Example: 3 GiB reads "3.0 GiB" with one decimal, 5 MiB reads "5 MiB" with no decimals, and
// anything below one MiB is printed exactly in bytes.
std::string humanBytes(uint64_t n) {
  if (n >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n < kMiB) return fmt::format("{} B", n);
  return fmt::format("{:.0f} MiB", static_cast<double>(n) / static_cast<double>(kMiB));
}

// Walks with an explicit stack instead of recursion. lstat does not follow symlinks, so a link
// counts only its own size and cannot loop back into the tree. Entries that cannot be stat'ed or
// opened are skipped without error, and a directory's own st_size is never added.
int64_t dirSize(const std::string& path) {
  if (path.empty()) return 0;
  int64_t total = 0;
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    std::string p = std::move(pending.back());
    pending.pop_back();
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      total += st.st_size;
      continue;
    }
    DIR* dir = ::opendir(p.c_str());
    if (dir == nullptr) continue;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      pending.push_back(p + "/" + std::string(name));
    }
    ::closedir(dir);
  }
  return total;
}

// Chooses notation like %g: scientific when the decimal exponent is below -4 or at least 6,
// otherwise fixed, both with the shortest round-tripping digits. Examples: 2.5 gives "2.5e+00",
// exponent 0, so "2.5"; 1e6 stays "1e+06".
std::string formatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

// Zero fields are left out. Example: 1.5 cores and 512 MiB give "1.5 cores / 512 MiB".
std::string describeNeed(const Requirements& r) {
  std::vector<std::string> parts;
  if (r.CPUCores > 0) parts.push_back(formatG(r.CPUCores) + " cores");
  if (r.MemBytes > 0) parts.push_back(humanBytes(r.MemBytes));
  return Join(parts, " / ");
}

bool looksLikeDB(std::string_view name) {
  return containsAny(name, {"postgres", "mysql", "mariadb", "mongo", "redis", "db"});
}

bool looksLikeMigration(std::string_view name) {
  return containsAny(name, {"migrat", "flyway", "liquibase", "-init", "init-", "schema"});
}

// An explicit unhealthy or starting health overrules a running state; otherwise either healthy
// health or a running state is enough.
bool ready(const ServiceState& s) {
  if (s.Health == "unhealthy" || s.Health == "starting") return false;
  return s.Health == "healthy" || s.State == "running";
}

// Only a clean exit counts; a one-shot still running or exited nonzero is not settled.
bool settledOneShot(const ServiceState& s) { return s.State == "exited" && s.ExitCode == 0; }

// Example: "running/healthy", or just "exited" when no health is reported.
std::string condition(const ServiceState& s) { return s.Health.empty() ? s.State : s.State + "/" + s.Health; }

// A part with a dash keeps the text before its last dash when that is numeric, else the text after
// it. So "15.4-1" gives [15, 4], "3-alpine" gives 3, and "rc-2" gives 2. Empty parts are skipped,
// and a part like "v1" fails the whole version.
Result<std::vector<int64_t>> versionSegments(std::string_view version) {
  std::vector<int64_t> out;
  for (std::string part : Split(TrimSpace(version), ".")) {
    if (size_t dash = part.rfind('-'); dash != std::string::npos) {
      std::string before = part.substr(0, dash);
      part = parseInt(before) ? before : part.substr(dash + 1);
    }
    if (part.empty()) continue;
    auto n = parseInt(part);
    if (!n) return Fail(fmt::format("segment {} is not numeric", Quote(part)));
    out.push_back(*n);
  }
  if (out.empty()) return Fail(fmt::format("no numeric segments in {}", Quote(version)));
  return out;
}

// Missing segments count as 0, so "1.2" equals "1.2.0", and segments compare as numbers, so "1.10"
// is after "1.9". The result is -1, 0 or 1, or the failure of either parse.
Result<int> compareVersions(std::string_view a, std::string_view b) {
  TAVRIN_ASSIGN(std::vector<int64_t> sa, versionSegments(a));
  TAVRIN_ASSIGN(std::vector<int64_t> sb, versionSegments(b));
  for (size_t i = 0; i < std::max(sa.size(), sb.size()); ++i) {
    const int64_t x = i < sa.size() ? sa[i] : 0;
    const int64_t y = i < sb.size() ? sb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// A null map counts as no params. The value must be a JSON string: unquoted text such as hello
// does not parse, so it is reported as "discarded".
Result<std::string> paramString(const ParamMap* params, const std::string& key) {
  if (params == nullptr || !params->contains(key)) return Fail(paramError(key, "required but not set"));
  const nlohmann::json v = decodeParam(params->at(key));
  if (!v.is_string()) return Fail(paramError(key, fmt::format("expected a string, got {}", v.type_name())));
  std::string s = v.get<std::string>();
  if (s.empty()) return Fail(paramError(key, "must not be empty"));
  return s;
}

// Entries are checked in order, and the first bad one is reported by its zero-based index.
Result<std::vector<std::string>> paramStrings(const ParamMap* params, const std::string& key) {
  if (params == nullptr || !params->contains(key)) return Fail(paramError(key, "required but not set"));
  const nlohmann::json v = decodeParam(params->at(key));
  if (!v.is_array()) return Fail(paramError(key, fmt::format("expected a list, got {}", v.type_name())));
  if (v.empty()) return Fail(paramError(key, "must not be empty"));
  std::vector<std::string> out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string() || v[i].get_ref<const std::string&>().empty()) {
      return Fail(paramError(key, fmt::format("entry {} must be a non-empty string", i)));
    }
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

Result<floatParam> paramFloat(const ParamMap* params, const std::string& key) {
  if (params == nullptr || !params->contains(key)) return floatParam{};
  const nlohmann::json v = decodeParam(params->at(key));
  if (v.is_number()) return floatParam{v.get<double>(), true};
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    auto n = parseFloat(s);
    if (!n) return Fail(paramError(key, fmt::format("expected a number, got {}", Quote(s))));
    return floatParam{*n, true};
  }
  return Fail(paramError(key, fmt::format("expected a number, got {}", v.type_name())));
}

}  // namespace tavrin::checks::detail

namespace tavrin::checks {

uint64_t BytesOf(double units, uint64_t unit) {
  const double bytes = units * static_cast<double>(unit);
  // Written as !(bytes > 0) so that negative values, zero and NaN all give 0.
  if (!(bytes > 0)) return 0;
  // The constant is 2^64; converting a double at or above it to uint64_t is undefined, so the
  // result saturates.
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

}  // namespace tavrin::checks
