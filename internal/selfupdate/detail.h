// Pieces of self-update that its tests reach directly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/selfupdate/selfupdate.h"

namespace tavrin::selfupdate::detail {

// A version as Newer orders it. Invalid versions carry zeros.
struct version {
  bool valid = false;
  uint64_t major = 0, minor = 0, patch = 0;
  int release = 0;  // 1 without a pre-release part, 0 with one
  bool operator==(const version&) const = default;
};
version parseVersion(std::string_view text);

Result<std::vector<Bytes>> decodeReleaseKeys(std::span<const std::string_view> texts);

// Verifies the base64 signature text over the checksum list with each key.
Status verifySums(std::string_view sums, std::string_view signatureText, const std::vector<Bytes>& keys);
// The lower-case digest that the checksum list gives for the asset, or none.
std::optional<std::string> expectedSum(std::string_view sums, std::string_view asset);

// The marker file's text and back.
std::string encodeMarker(const Marker& m);
Result<Marker> decodeMarker(std::string_view text);

}  // namespace tavrin::selfupdate::detail
