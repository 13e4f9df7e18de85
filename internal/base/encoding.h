// Standard base64 (with "=" fill), lower-case hexadecimal and URL percent-encoding.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tavrin {

// Byte strings travel as std::string throughout the agent.
using Bytes = std::string;

std::string Base64Encode(std::string_view data);
// Strict standard alphabet with "=" fill; no white space. Errors name the
// offset of the first illegal byte: "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);

std::string HexEncode(std::string_view data);
// Accepts upper- and lower-case digits; an odd length or a non-hex digit fails.
Result<Bytes> HexDecode(std::string_view text);

// Every byte of `s` but letters, digits, "-._~" and those in `kept` as "%"
// and two upper-case hexadecimal digits (URL percent-encoding).
std::string PercentEncode(std::string_view s, std::string_view kept = {});
// "%41" -> "A"; a "%" without two hexadecimal digits after it stays as it
// is.
std::string PercentDecode(std::string_view s);
// A query component: PercentEncode with every space written "+".
std::string QueryEscape(std::string_view s);

}  // namespace tavrin
