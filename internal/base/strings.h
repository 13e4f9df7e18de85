// Small text helpers shared by every package.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrin {

// Go-style double-quoted form (%q): \" \\ \a \b \f \n \r \t \v escaped,
// other control and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN,
// invalid UTF-8 bytes as \xNN; printable UTF-8 kept as is.
std::string Quote(std::string_view s);

// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The words of s between runs of ASCII white space (as for TrimSpace); none
// for a blank s.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Whether a and b are equal when ASCII letters are compared without case
// (header names, JSON keys read case-insensitively).
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Decodes the UTF-8 sequence at s[i] into *out and gives its length; 0 for a
// sequence that is invalid, overlong, a surrogate or cut short.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t* out);

// The first `max` bytes followed by "…" when longer; whole otherwise.
std::string CutHead(std::string_view s, size_t max);
// The last `max` bytes when longer; whole otherwise.
std::string CutTail(std::string_view s, size_t max);

// The whole text as an integer in the base (no sign for unsigned types, no
// blanks, no prefix); none for anything else, the empty text and overflow
// included.
template <std::integral T>
std::optional<T> ParseInt(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tavrin
