/*
 * Builds a curl configuration text and runs one request through a toolbox container, taking the
 * status code that curl prints after the reply body. A handler escapes its pieces with quoteValue,
 * pathSegment and JSONBody, adds settings in call order with Config::Set and Config::Header, and
 * closes the text with Finish. Exchange then gives that text to `curl -K -` on standard input and
 * splits the output at its last line feed into body and status.
 */
#include "internal/link/toolcurl.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/link/httpkit.h"

namespace tavrin::link::detail::toolcurl {

// Only backslash, double quote, CR and LF are escaped. For example, a"b followed by a line feed
// becomes "a\"b\n", quotes included, so the value stays on its line.
std::string quoteValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

void Config::Set(std::string_view name, std::string_view value) {
  // Nothing is merged: two calls with one name write two lines.
  text_ += fmt::format("{} = {}\n", name, quoteValue(value));
}

Status Config::Header(std::string_view name, std::string_view value) {
  // Quoting would turn a line break into \r or \n, which curl reads back as a real line break, so
  // such headers are refused rather than quoted.
  if (name.find_first_of("\r\n") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(fmt::format("header {} holds a line break", Quote(name)));
  }
  Set("header", fmt::format("{}: {}", name, value));
  return {};
}

std::string Config::Finish() const {
  // The write-out starts with a line feed, so the code gets a line of its own even after a body
  // with no final line feed; Exchange relies on this.
  return text_ + "write-out = " + quoteValue("\n%{http_code}") + "\nsilent\nshow-error\nmax-time = 30\n";
}

std::string pathSegment(std::string_view s) { return PercentEncode(s, "$&+:=@"); }

std::string JSONBody(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Reply> Exchange(const Context& ctx, const toolbox::Toolbox& toolbox, const std::string& config,
                       const std::string& what) {
  toolbox::Command cmd;
  cmd.Argv = {"curl", "-K", "-"};
  cmd.Stdin = config;
  cmd.Desc = what;
  toolbox::TextResult out = toolbox.Output(ctx, cmd);
  // A failure to run the command ends the exchange before any output is read.
  if (!out.ok()) return FailWrap(out.status.error(), what);

  const std::string_view text = TrimSpace(out.text);
  const size_t lastLF = text.rfind('\n');
  // For the output {"ok":true} then a line feed then 201, the last line feed gives code "201" and
  // body {"ok":true}. An empty body leaves only "204" after trimming, so the whole text is the
  // code.
  const std::string_view code = TrimSpace(lastLF == std::string_view::npos ? text : text.substr(lastLF + 1));
  Reply reply;
  const auto status = ParseInt<decltype(reply.status)>(code);
  if (!status) return Fail(fmt::format("{}: unreadable reply", what));
  reply.status = *status;
  // The body is the trimmed output before the last line feed, so it loses any leading whitespace.
  if (lastLF != std::string_view::npos && lastLF > 0) reply.body = std::string(text.substr(0, lastLF));
  return reply;
}

}  // namespace tavrin::link::detail::toolcurl
