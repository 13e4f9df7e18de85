/*
 * Reads the leading major.minor of a version text, uses it to pick a MariaDB tool image no older
 * than the primary, and hashes a pairing id and store name into a replica server id. BinlogImage
 * relies on majorMinor both for the server's version and for the store image's tag.
 */
#include "internal/backup/binlog/image.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/base/strings.h"

namespace tavrin::binlog {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits at `at` read as an int; npos end when there is none or it
// does not fit.
size_t readNumber(std::string_view text, size_t at, int& out) {
  size_t end = at;
  while (end < text.size() && isDigit(text[end])) ++end;
  if (end == at) return std::string_view::npos;
  // from_chars reports result_out_of_range on overflow, so a digit run too long for an int gives
  // npos rather than a wrapped number.
  auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, out);
  if (ec != std::errc() || ptr != text.data() + end) return std::string_view::npos;
  return end;
}

}  // namespace

// For "10.11.7-MariaDB" the first number ends at index 2, which holds a dot, and 11 follows, so
// the result is 10 and 11 with OK true; "10" alone or "v10.1" give a zero value with OK false.
majorMinorVersion majorMinor(std::string_view text) {
  majorMinorVersion v;
  const size_t dot = readNumber(text, 0, v.Major);
  if (dot == std::string_view::npos || dot >= text.size() || text[dot] != '.') return {};
  if (readNumber(text, dot + 1, v.Minor) == std::string_view::npos) return {};
  v.OK = true;
  return v;
}

std::string BinlogImage(std::string_view storeImage, std::string_view serverVersion) {
  const majorMinorVersion server = majorMinor(serverVersion);
  if (!server.OK) return std::string(storeImage);
  // A colon before the last "/" belongs to a registry's port, not a tag.
  std::string_view repo = storeImage;
  std::string_view tag;
  const size_t colon = storeImage.rfind(':');
  const size_t slash = storeImage.rfind('/');
  // "registry:5000/mariadb" has its colon before the last slash, so it keeps no tag;
  // "mariadb:11.4" splits into repo "mariadb" and tag "11.4".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    repo = storeImage.substr(0, colon);
    tag = storeImage.substr(colon + 1);
  }
  if (repo.ends_with("mariadb")) {
    const majorMinorVersion have = majorMinor(tag);
    // Against a 10.11.7 server, a tag of 11.4 or 10.11 keeps the store image; 10.6, or a tag that
    // is not major.minor such as "latest", gives "mariadb:10.11".
    if (have.OK && (have.Major > server.Major || (have.Major == server.Major && have.Minor >= server.Minor))) {
      return std::string(storeImage);
    }
  }
  return fmt::format("mariadb:{}.{}", server.Major, server.Minor);
}

std::uint32_t BinlogServerID(std::string_view pairingID, std::string_view store) {
  const std::string text = AsciiLower(pairingID) + "/" + std::string(store);
  std::uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  // 32-bit FNV-1a over "<lowercased pairing>/<store>"; the modulo and the offset put the id in
  // [2000000000, 3000000000), which still fits a uint32.
  return hash % 1000000000u + 2000000000u;
}

}  // namespace tavrin::binlog
