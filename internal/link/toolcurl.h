// One HTTP exchange through `curl` in a tool container, for the handlers
// that configure a service on a link network (resources API keys, Solace
// client usernames): the whole request, secrets included, is curl's
// configuration on standard input, and curl prints the status code after the
// reply body.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::link::detail::toolcurl {

// A configuration builder: one `name = "value"` line per setting, the value
// with backslashes and double quotes escaped and carriage returns and line
// feeds written as \r and \n, so that no value can end its line.
class Config {
 public:
  void Set(std::string_view name, std::string_view value);
  // A request header. Fails for a name or value holding a line break, which
  // curl would otherwise send as a header line of its own.
  [[nodiscard]] Status Header(std::string_view name, std::string_view value);
  // "write-out" of a line feed and the status code, then the fixed lines:
  // no progress output, errors still shown, at most 30 seconds.
  std::string Finish() const;

 private:
  std::string text_;
};

// The quoted value of one setting.
std::string quoteValue(std::string_view value);

// One URL path segment: letters, digits and "-._~$&+:=@" stay, every other
// byte is written as "%" and two upper-case hexadecimal digits.
std::string pathSegment(std::string_view s);

// A compact JSON request body; bytes that are not UTF-8 become U+FFFD rather
// than an exception.
std::string JSONBody(const nlohmann::ordered_json& body);

struct Reply {
  int status = 0;
  std::string body{};  // the text before the status line; empty without one
};

// Runs `curl -K -` with `config` on standard input, described by `what`
// ("POST /path"). A failure of the container or of curl reads
// "<what>: <runner error>"; output without a status code "<what>:
// unreadable reply".
Result<Reply> Exchange(const Context& ctx, const toolbox::Toolbox& toolbox, const std::string& config,
                       const std::string& what);

}  // namespace tavrin::link::detail::toolcurl
