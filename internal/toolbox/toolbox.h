// The tool-container runner: every dump, restore, probe and provisioning step
// on a compose host runs as one command line inside a short-lived container
// (`docker run --rm`). Environment values reach the container through the
// docker client's own environment, never through its arguments.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dockercli/dockercli.h"

namespace tavrin::toolbox {

// One tool invocation.
struct Command {
  // The command and its arguments inside the container; empty runs the
  // image's default command.
  std::vector<std::string> Argv{};
  // Only the names go on the docker command line.
  std::map<std::string, std::string> Env{};
  // Fed whole to the tool's standard input; empty means no standard input.
  std::string Stdin{};
  // Short label, used only in error messages.
  std::string Desc{};
  // The program that replaces the image's entry point, Argv then being its
  // arguments; empty keeps the image's own.
  std::string Entrypoint{};
};

// Which network a tool container joins. Any other value, the empty one
// included, adds no network flag (the runtime's default network).
using NetMode = std::string;
inline constexpr std::string_view kNetHost = "host";
inline constexpr std::string_view kNetCompose = "compose";      // Network names the network
inline constexpr std::string_view kNetContainer = "container";  // Network names a container

// A mount of a tool container besides the work directory: docker's
// `-v SOURCE:PATH[:ro]`.
struct Mount {
  // An absolute host path, or the name of a docker volume.
  std::string Source{};
  // Where the container sees it.
  std::string Path{};
  bool ReadOnly = false;
};

// A docker client call's text together with its outcome: the text is kept
// when the call fails too.
struct TextResult {
  std::string text{};
  Status status{};
  bool ok() const { return status.has_value(); }
  // The text on success, the error otherwise.
  Result<std::string> AsResult() const;
};

// How a Command runs, through the one docker runner. Copied by value; holds
// no state between calls.
struct Toolbox {
  std::string Image{};
  // Host directory mounted read-write at /work; empty means no mount.
  std::string WorkDir{};
  NetMode Net{};
  // The network name (mode "compose") or the container name (mode "container").
  std::string Network{};
  // Mounted after the work directory, in order.
  std::vector<Mount> Mounts{};
  // Replaces the docker client when set: Run hands it both streams to merge,
  // Output asks for them apart. Its outcome is taken unchanged.
  dockercli::Func Runner{};

  // The docker argument list for one command (it begins with "run").
  std::vector<std::string> dockerArgs(const Command& cmd) const;

  // Runs the command to its end; only success or failure is returned. A
  // failure reads "toolbox <desc>: <process error>: <output>", quoting standard
  // output and error together, trimmed and cut at 2000 bytes.
  [[nodiscard]] Status Run(const Context& ctx, const Command& cmd) const;
  // Runs the command and gives its standard output, trimmed. A failure quotes
  // standard error only, and the text is then empty (unless a replacement
  // Runner gave one).
  [[nodiscard]] TextResult Output(const Context& ctx, const Command& cmd) const;
  // Runs the commands in order; the first failure ends the list and is
  // returned unchanged.
  [[nodiscard]] Status RunAll(const Context& ctx, const std::vector<Command>& cmds) const;
  // Runs the command with both streams in one log and gives the whole
  // outcome: the log as printed and, on failure, the error as `shape` words
  // it, a replacement Runner's failure included.
  [[nodiscard]] dockercli::Outcome Exec(const Context& ctx, const Command& cmd, dockercli::ErrorShape shape) const;
};

// `sh -c kToolChooser mysql-tool <preferred> <fallback> args...`: runs the
// preferred program when the image has it, else the fallback (MariaDB images
// ship "mariadb" and "mariadb-admin", MySQL images "mysql" and "mysqladmin");
// the exit code is the program's.
inline constexpr std::string_view kToolChooser =
    R"sh(c="$1"; command -v "$c" >/dev/null 2>&1 || c="$2"; shift 2; exec "$c" "$@")sh";
// The argument vector of that script with its arguments.
std::vector<std::string> ToolChoiceArgv(std::string_view preferred, std::string_view fallback,
                                        const std::vector<std::string>& args);

// The first statement of a MySQL or MariaDB session that quotes with
// backslashes: it drops NO_BACKSLASH_ESCAPES, so a backslash escape reads the
// same whatever mode the server runs in.
inline constexpr std::string_view kMySQLQuotingMode =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
    "',NO_BACKSLASH_ESCAPES,', ','));\n";

// How much tool output an error quotes.
inline constexpr size_t kToolOutputLimit = 2000;
// Tool output as a message of ours quotes it: trimmed, and cut after its
// first kToolOutputLimit bytes (followed by "…").
std::string quoteToolOutput(std::string_view out);

// The client image of each link or infrastructure kind ("database/postgres",
// "storage/s3", ...), compared exactly; "" for a kind without one. The link
// handlers and the DR work on databases the customer runs both start their
// tool containers from it.
std::string DefaultToolboxImage(const std::string& kind);

}  // namespace tavrin::toolbox
