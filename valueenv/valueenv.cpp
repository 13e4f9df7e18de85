/*
 * Turns installation values into environment-variable text. Scalar and ScalarJSON render a scalar
 * as text, and floats are laid out positionally by formatFloat. Assignments expands one key's
 * value into its mapped names plus an upper-snake-case alias produced by ScreamingSnake. Origin
 * and Derived build URL entries from a TLS mode or a public base URL.
 */
#include "valueenv/valueenv.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "internal/base/jsonrec.h"

namespace tavrin::valueenv {

namespace {

bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }

// The shortest round-trip digits of `d`, laid out without an exponent. The
// digits come from the scientific form so that large and small magnitudes get
// exactly the shortest digits followed or preceded by zeros.
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";

  char buf[64];
  // Scientific format gives the shortest round-trip digits with exactly one digit before the
  // point, e.g. 1.5e-3 comes out as "1.5e-03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "0";  // cannot happen with 64 bytes
  std::string_view sci(buf, static_cast<size_t>(end - buf));

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The digits with the point removed, together with the exponent, describe the whole number:
  // 123.456 gives digits "123456" and exp 2.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  // Digits before the decimal point.
  const long point = static_cast<long>(exp) + 1;
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::optional<std::string> Scalar(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return formatFloat(d); }
  };
  return std::visit(Visitor{}, v);
}

std::optional<std::string> ScalarJSON(std::string_view json) {
  const auto parsed = jsonrec::TryParse(json);
  if (!parsed) return std::nullopt;
  const nlohmann::json& j = *parsed;
  // Strings and booleans are checked before numbers. Every number, integer or not, is read as a
  // double, so "5" becomes 5.0 and then prints as "5".
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return Scalar(j.get<bool>());
  if (j.is_number()) return Scalar(j.get<double>());
  return std::nullopt;
}

Env Assignments(const Mapping& mapping, std::string_view key, std::string_view value) {
  Env out;
  // The key's own entry goes in first, so a mapped name equal to the key overwrites it through
  // operator[].
  out.emplace(std::string(key), std::string(value));
  if (auto it = mapping.find(std::string(key)); it != mapping.end()) {
    for (const auto& [name, tmpl] : it->second) {
      if (name.empty()) continue;
      if (tmpl.empty()) {
        out[name] = std::string(value);
        continue;
      }
      std::string text;
      constexpr std::string_view kPlaceholder = "{value}";
      size_t pos = 0;
      for (;;) {
        const size_t at = tmpl.find(kPlaceholder, pos);
        if (at == std::string::npos) break;
        text.append(tmpl, pos, at - pos);
        text += value;
        pos = at + kPlaceholder.size();
      }
      text.append(tmpl, pos);
      out[name] = std::move(text);
    }
  }
  std::string snake = ScreamingSnake(key);
  // try_emplace keeps an existing entry, so a mapped name equal to the snake form keeps its
  // template text.
  if (snake != key) out.try_emplace(std::move(snake), std::string(value));
  return out;
}

std::string ScreamingSnake(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // An underscore goes before an ASCII capital only when the previous byte is neither a capital
    // nor '_'. As a result, "HTTPServer" gets no underscore anywhere, and a first-character
    // capital gets none.
    if (isUpper(c) && i > 0) {
      const auto prev = static_cast<unsigned char>(s[i - 1]);
      if (!isUpper(prev) && prev != '_') out.push_back('_');
    }
    out.push_back(isLower(c) ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
  }
  return out;
}

std::string Origin(std::string_view tlsMode, std::string_view host) {
  return std::string(tlsMode == "NONE" ? "http://" : "https://") + std::string(host);
}

Env Derived(std::string_view publicBaseURL) {
  if (publicBaseURL.empty()) return {};
  return Env{
      {"PUBLIC_API_BASE_URL", std::string(publicBaseURL)},
      {"TAVRIN_PUBLIC_TLS", publicBaseURL.starts_with("https://") ? "true" : "false"},
  };
}

}  // namespace tavrin::valueenv
