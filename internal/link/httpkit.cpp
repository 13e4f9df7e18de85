#include "internal/link/httpkit.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/redact.h"
#include "internal/base/strings.h"

namespace tavrin::link::detail {

namespace {

constexpr std::string_view kEllipsis = "…";

// Export names whose values are secret: "password", "clientSecret",
// "apiKey" and their kind.
bool secretExport(std::string_view name) {
  const std::string n = AsciiLower(name);
  return n.find("password") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("token") != std::string::npos || n.ends_with("key");
}

// The text inside the quotes of a JSON string holding `s`.
std::string jsonEscaped(std::string_view s, bool asciiOnly) {
  const std::string quoted =
      nlohmann::json(std::string(s)).dump(-1, ' ', asciiOnly, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string shortLinkID(std::string_view linkID) {
  std::string out;
  for (char c : linkID) {
    if (c != '-') out += c;
  }
  if (out.size() > 8) out.resize(8);
  return out;
}

std::string linkObjectName(std::string_view linkID) { return "tavrin-link-" + shortLinkID(linkID); }

std::string pathSegment(std::string_view s) { return PercentEncode(s); }

Error noAPIError(std::string_view handler) {
  return Error(fmt::format("{} requires the installation's API base URL", handler));
}

std::string textAt(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string exportOf(const Request& req, const std::string& key) {
  auto it = req.Exports.find(key);
  return it == req.Exports.end() ? std::string() : it->second;
}

secretMask::secretMask(const Request& req) {
  Add(req.Credential.Password);
  Add(req.Admin.Password);
  if (req.PreviousCredential) Add(req.PreviousCredential->Password);
  for (const auto& [name, value] : req.Exports) {
    if (secretExport(name)) Add(value);
  }
}

void secretMask::Add(const std::string& value) {
  // Shorter values cannot be told apart from ordinary text.
  if (value.size() < Redactor::kMinSecretLength) return;
  for (std::string form : {value, jsonEscaped(value, false), jsonEscaped(value, true)}) {
    if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(std::move(form));
  }
}

std::string secretMask::MaskText(std::string_view text) const {
  std::string out = Redactor(forms_)(text);
  // A quoted answer is cut after a fixed number of bytes and marked with an
  // ellipsis; the cut may fall inside a secret, whose start then stands
  // right before the mark.
  if (!out.ends_with(kEllipsis)) return out;
  const std::string_view head(out.data(), out.size() - kEllipsis.size());
  size_t cut = 0;
  for (const std::string& f : forms_) {
    for (size_t k = std::min(f.size() - 1, head.size()); k > cut; --k) {
      if (head.ends_with(std::string_view(f).substr(0, k))) {
        cut = k;
        break;
      }
    }
  }
  if (cut == 0) return out;
  return std::string(head.substr(0, head.size() - cut)) + "***" + std::string(kEllipsis);
}

Error secretMask::Mask(const Error& err) const {
  std::string text = MaskText(err.Text());
  if (text == err.Text()) return err;
  return Error(std::move(text), err);
}

}  // namespace tavrin::link::detail
