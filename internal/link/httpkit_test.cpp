// The pieces that the HTTP link handlers share.
#include "internal/link/httpkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"

namespace tavrin::link::httpkittest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(HTTPKit, NamesAndEscapes) {
  // Dashes are dropped before the cut to 8 characters: "3f2a9c71-55e0-4b8e" becomes
  // "3f2a9c7155e04b8e", then "3f2a9c71". Shorter ids stay whole.
  EXPECT_EQ(detail::shortLinkID("3f2a9c71-55e0-4b8e"), "3f2a9c71");
  EXPECT_EQ(detail::shortLinkID("ab-cd-ef"), "abcdef");
  EXPECT_EQ(detail::shortLinkID("a-b-c-d-e-f-g-h-i"), "abcdefgh");
  EXPECT_EQ(detail::shortLinkID("12345678"), "12345678");
  EXPECT_EQ(detail::shortLinkID(""), "");
  EXPECT_EQ(detail::linkObjectName("0a-1b-2c-3d-4e"), "tavrin-link-0a1b2c3d");

  EXPECT_EQ(detail::pathSegment("Social Login Key"), "Social%20Login%20Key");
  // Reserved characters are escaped, the percent sign included. Only letters, digits and "-_.~"
  // pass through.
  EXPECT_EQ(detail::pathSegment("a/b?c#d%e+f"), "a%2Fb%3Fc%23d%25e%2Bf");
  EXPECT_EQ(detail::pathSegment("Az09-_.~"), "Az09-_.~");
  // Non-ASCII text is escaped one byte at a time, so the two UTF-8 bytes of "é" become two
  // escapes.
  EXPECT_EQ(detail::pathSegment("\xC3\xA9"), "%C3%A9");

  EXPECT_EQ(detail::noAPIError("x-handler").Text(), "x-handler requires the installation's API base URL");

  // textAt gives empty text for numbers, nulls, missing keys and non-objects alike.
  const nlohmann::json j = {{"s", "text"}, {"n", 5}, {"z", nullptr}};
  EXPECT_EQ(detail::textAt(j, "s"), "text");
  EXPECT_EQ(detail::textAt(j, "n"), "");
  EXPECT_EQ(detail::textAt(j, "z"), "");
  EXPECT_EQ(detail::textAt(j, "missing"), "");
  EXPECT_EQ(detail::textAt(nlohmann::json::array({"s"}), "s"), "");
}

// The admin password holds a quote and a backslash, so its JSON-escaped form differs from the raw
// one. The export names decide which exports are secret: "password", "clientSecret" and "apiKey"
// are, "host" and "username" are not.
Request secretRequest() {
  Request req;
  req.Credential = {"user", "link-pass-1"};
  req.Admin = {"admin", "adm\"in\\pass"};
  req.PreviousCredential = Credential{"old", "old-pass-0"};
  req.Exports = {{"password", "relay-pass"},
                 {"clientSecret", "cs-123456"},
                 {"apiKey", "sk-abcdef"},
                 {"host", "relay.example.com"},
                 {"username", "relay-user"}};
  return req;
}

TEST(HTTPKit, MasksEverySecretOfTheRequest) {
  const detail::secretMask mask(secretRequest());
  EXPECT_EQ(mask.MaskText("a link-pass-1 b old-pass-0 c relay-pass d cs-123456 e sk-abcdef f"),
            "a *** b *** c *** d *** e *** f");
  // Exports that are not secret stay.
  EXPECT_EQ(mask.MaskText("relay.example.com relay-user"), "relay.example.com relay-user");
  // As an answer that echoes a JSON request holds it.
  EXPECT_EQ(mask.MaskText(R"({"password":"adm\"in\\pass"})"), R"({"password":"***"})");
  // Both the escaped spelling inside a JSON body and the raw spelling are masked.
  EXPECT_EQ(mask.MaskText("raw adm\"in\\pass"), "raw ***");
}

TEST(HTTPKit, MasksNonASCIISecretsInEveryJSONSpelling) {
  Request req;
  req.Credential.Password = "pässwörd";
  detail::secretMask mask(req);
  EXPECT_EQ(mask.MaskText("x pässwörd y"), "x *** y");
  EXPECT_EQ(mask.MaskText(R"({"p":"p\u00e4ssw\u00f6rd"})"), R"({"p":"***"})");
}

TEST(HTTPKit, MasksASecretCutShortByTheQuote) {
  detail::secretMask mask(secretRequest());
  mask.Add("kc-token-77");
  struct Case {
    std::string in, want;
  };
  // Each cut case ends in the ellipsis. The longest prefix of any secret that stands right before
  // the ellipsis becomes ***, e.g. "link-pa" of "link-pass-1" or just "l". A whole secret is
  // already replaced before the cut check.
  const std::vector<Case> cases = {
      {"refused: ...link-pa…", "refused: ...***…"},
      {"refused: ...l…", "refused: ...***…"},
      {"refused: ...kc-token-7…", "refused: ...***…"},
      {"refused: ...link-pass-1…", "refused: ...***…"},
      {"refused: ...nothing…", "refused: ...nothing…"},
      // Only where the quote ends.
      {"refused: link-pa more", "refused: link-pa more"},
      {"…", "…"},
  };
  for (const auto& tc : cases) EXPECT_EQ(mask.MaskText(tc.in), tc.want) << tc.in;
}

TEST(HTTPKit, ShortValuesAndErrorsKeepTheirCause) {
  detail::secretMask mask(Request{});
  mask.Add("abc");  // too short to tell from text
  mask.Add("");
  // Values under the minimum length are never added, so "abc…" is kept even though it would match
  // as a cut prefix.
  EXPECT_EQ(mask.MaskText("abc…"), "abc…");

  mask.Add("token-1234");
  const Error inner("GET /x: 401 Unauthorized: bad token-1234");
  const Error wrapped = Wrap(inner, "find client");
  // The masked error wraps the original chain, so Is still finds the inner cause below the
  // replaced text.
  const Error masked = mask.Mask(wrapped);
  EXPECT_EQ(masked.Text(), "find client: GET /x: 401 Unauthorized: bad ***");
  EXPECT_TRUE(Is(masked, inner));
  const Error clean("nothing secret");
  // With nothing to mask, Mask hands back the very same error, not a copy with equal text.
  EXPECT_TRUE(mask.Mask(clean).SameAs(clean));
}

}  // namespace
}  // namespace tavrin::link::httpkittest
