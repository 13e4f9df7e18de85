/*
 * Converts bytes to and from standard base64 with "=" fill, lower-case hexadecimal and URL
 * percent-encoding. The encoders cannot fail and return plain strings. Base64Decode and HexDecode
 * return a Result whose error names the bad input. Base64 decoding looks symbols up in kDecode,
 * which is built at compile time from kAlphabet. HexDecode and PercentDecode share hexValue, and
 * QueryEscape is PercentEncode applied to the pieces between spaces.
 */
#include "internal/base/encoding.h"

#include <fmt/format.h>

#include <array>

namespace tavrin {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every one of the 256 byte values maps to -1 except the 64 alphabet symbols, which map to their
// index. int16_t holds both. '=' is not in the alphabet, so it maps to -1, and the decoder must
// test for it before the lookup.
constexpr std::array<int16_t, 256> decodeTable() {
  std::array<int16_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int16_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = decodeTable();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Each started group of three bytes becomes four characters, so 4 input bytes reserve (4+2)/3*4
  // = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Whole three-byte groups pack into 24 bits and split into four 6-bit indexes, so "foo" gives
  // "Zm9v". The uint8_t casts stop bytes above 0x7F from sign-extending into the upper bits.
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v =
        (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint32_t(uint8_t(data[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two symbols and "==" ("f" gives "Zg=="). Two leftover bytes give three
  // symbols and "=".
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  auto illegal = [](size_t at) { return Fail(fmt::format("illegal base64 data at input byte {}", at)); };
  Bytes out;
  // This is only a lower bound, since a padded last quantum yields fewer than three bytes.
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    int vals[4];
    size_t n = 0;
    // Reads up to four symbols and stops early at '='. If the text ends inside a quantum, the
    // reported offset is text.size(), so "Zg" fails at 2.
    for (; n < 4; ++n) {
      if (i + n >= text.size()) {
        // A quantum cut short without "=" fill.
        return illegal(text.size());
      }
      const char c = text[i + n];
      if (c == '=') break;
      // The unsigned char cast makes bytes above 0x7F index 128..255 rather than a negative slot.
      const int v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) return illegal(i + n);
      vals[n] = v;
    }
    if (n == 4) {
      const uint32_t v =
          (uint32_t(vals[0]) << 18) | (uint32_t(vals[1]) << 12) | (uint32_t(vals[2]) << 6) | uint32_t(vals[3]);
      out += char((v >> 16) & 0xFF);
      out += char((v >> 8) & 0xFF);
      out += char(v & 0xFF);
      i += 4;
      continue;
    }
    // Fill: allowed after 2 or 3 symbols, must complete the quantum and end the text.
    if (n < 2) return illegal(i + n);
    // Two symbols need "==" and three need "=". "Zg=" has one '=' where two are wanted, so it
    // fails at offset 3.
    const size_t want = 4 - n;
    for (size_t k = 0; k < want; ++k) {
      if (i + n + k >= text.size()) return illegal(text.size());
      if (text[i + n + k] != '=') return illegal(i + n + k);
    }
    // A padded quantum must end the text, so "Zg==Zg==" fails at offset 4.
    if (i + 4 != text.size()) return illegal(i + 4);
    // Two symbols carry one whole byte, and three carry two.
    uint32_t v = (uint32_t(vals[0]) << 18) | (uint32_t(vals[1]) << 12);
    if (n == 3) v |= uint32_t(vals[2]) << 6;
    out += char((v >> 16) & 0xFF);
    if (n == 3) out += char((v >> 8) & 0xFF);
    i += 4;
  }
  return out;
}

// Each byte becomes two lower-case digits, high nibble first, so 0xab gives "ab".
std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Unreserved bytes and any byte in `kept` pass through unchanged. Every other byte becomes "%"
// plus two upper-case digits, so "$" gives "%24".
std::string PercentEncode(std::string_view s, std::string_view kept) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || kept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The condition i + 2 < size ensures both digits exist. "%41" decodes to 4*16+1 = 65, 'A'.
    // Otherwise the '%' is copied as it is and scanning continues with the next character. '+' is
    // never turned back into a space.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  // Splits at each space. Every piece is percent-encoded and joined by "+". A literal '+' is
  // encoded as "%2B" by PercentEncode, so it stays distinct from a space. "  " gives "++".
  for (size_t sp = s.find(' '); sp != std::string_view::npos; sp = s.find(' ', from)) {
    out += PercentEncode(s.substr(from, sp - from));
    out += '+';
    from = sp + 1;
  }
  out += PercentEncode(s.substr(from));
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  // An odd length is rejected before any digit is read.
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The error names the first bad digit of the pair by its byte value, so a space gives
      // "U+0020".
      const char bad = hi < 0 ? text[i] : text[i + 1];
      return Fail(fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(bad)));
    }
    // "ab" gives 10<<4 | 11 = 171.
    out += char((hi << 4) | lo);
  }
  return out;
}

}  // namespace tavrin
