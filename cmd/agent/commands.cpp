/*
 * Entry point of the agent binary: Main chooses dr-helper, a version print, self-test, break-glass
 * promote, or else the agent loop. Secrets are taken out of the environment before any form runs.
 * Only the last two forms get the stderr logger and a context cancelled by SIGINT or SIGTERM. Exit
 * codes are 0 for success, 1 for failure, 2 for invalid configuration or a missing secret, and 3
 * for a dr-helper plan error or an agent blocked by the platform.
 */
#include "cmd/agent/commands.h"

#include <csignal>

#include "cmd/agent/wiring.h"
#include "internal/agentloop/loop.h"
#include "internal/backup/binlog/drhelper.h"
#include "internal/base/version.h"
#include "internal/identity/identity.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/transport/client.h"

namespace tavrin::cmd {

std::string flagValue(const std::vector<std::string>& args, const std::string& name) {
  const std::string prefix = name + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    // "--name" as the last argument has no value, and the search goes on to later arguments.
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    // The size check skips "--name=" with nothing after it, so ["--secret=", "--secret", "x"]
    // yields "x".
    if (args[i].size() > prefix.size() && args[i].rfind(prefix, 0) == 0) return args[i].substr(prefix.size());
  }
  return "";
}

Status selfTest(const std::vector<std::string>& args) {
  const std::string dir = flagValue(args, "--state-dir");
  if (dir.empty()) return Fail("--state-dir is required");
  // Success only means the identity in that directory loads.
  TAVRIN_TRY(identity::Load(dir));
  return {};
}

namespace {

void printLine(std::FILE* f, const std::string& line) {
  std::fputs((line + "\n").c_str(), f);
  std::fflush(f);
}

int runDrHelper(const std::vector<std::string>& args) {
  auto st = binlog::RunDrHelper(args, stdout);
  // Standard output is flushed before any error line goes to stderr.
  std::fflush(stdout);
  if (st) return 0;
  printLine(stderr, "dr-helper: " + st.error().Text());
  // A binlog::PlanError exits with 3, any other error with 1.
  return As<binlog::PlanError>(st.error()) != nullptr ? 3 : 1;
}

// The first line of the stream, without its line end.
std::string readSecretLine(std::FILE* in) {
  std::string line;
  // Reads byte by byte up to a newline or EOF; an empty stream gives an empty secret, which the
  // caller rejects with exit 2.
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) line += static_cast<char>(c);
  // Drops a trailing carriage return, so "abc\r\n" yields "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int runBreakGlass(const Context& ctx, const std::vector<std::string>& afterPromote, const log::Logger& logger,
                  const config::EnvLookup& env) {
  // Configuration comes from the environment alone; of the arguments after promote, only --secret
  // is read.
  auto cfg = config::Load({}, env);
  if (!cfg) {
    logger.Error("invalid configuration", {{"error", cfg.error()}});
    return 2;
  }
  std::string secret = flagValue(afterPromote, "--secret");
  if (secret == "-") {
    // "-" reads the secret from standard input, so that it need not stand on
    // a command line (and in the process list and shell history).
    secret = readSecretLine(stdin);
  }
  if (secret.empty()) {
    logger.Error("break-glass promote requires --secret <operator-release-secret>");
    return 2;
  }
  // The promotion trusts the pinned release key of the identity file.
  if (auto st = agentloop::SecureStateDir(cfg->StateDir, logger); !st) {
    logger.Error("break-glass promote failed", {{"error", st.error()}});
    return 1;
  }
  if (auto st = runBreakGlassPromote(ctx, secret, logger, *cfg); !st) {
    logger.Error("break-glass promote failed", {{"error", st.error()}});
    return 1;
  }
  return 0;
}

int runAgent(const Context& ctx, const std::vector<std::string>& args, const log::Logger& logger,
             const config::EnvLookup& env) {
  // The state directory is resolved before the full configuration, because securing it and the
  // update check come first; a configuration error is reported only after them.
  const std::string stateDir = config::StateDirOf(args, env);
  // Before the update check reads its marker there: nothing in a state
  // directory that others could write is trusted.
  if (auto st = agentloop::SecureStateDir(stateDir, logger); !st) {
    logger.Error("agent stopped", {{"error", st.error()}});
    return 1;
  }
  if (auto updater = selfupdate::ForThisProcess(stateDir, std::string(kAgentVersion), args)) {
    // A failed update start check is logged and the agent starts anyway.
    if (auto st = (*updater)->Startup(); !st) {
      logger.Error("agent update start check failed", {{"error", st.error()}});
    }
  }
  auto cfg = config::Load(args, env);
  if (!cfg) {
    logger.Error("invalid configuration", {{"error", cfg.error()}});
    return 2;
  }
  logger.Info("tavrin platform agent starting", {{"version", kAgentVersion}, {"platformUrl", cfg->PlatformURL}});
  auto st = runAgentLoop(ctx, logger, *cfg);
  if (st) return 0;
  // A block by the platform exits with 3, apart from the other failures, which exit with 1.
  if (Is(st.error(), transport::ErrAgentBlocked)) {
    logger.Error("agent blocked by platform; stopping. Last applied state keeps running on this server");
    return 3;
  }
  logger.Error("agent stopped", {{"error", st.error()}});
  return 1;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // Before anything else runs: no child of any form inherits the agent's own
  // secrets.
  const config::EnvLookup env = config::TakeSecretsFromEnvironment();
  // Tested before the version scan, so "dr-helper --version" reaches the helper instead of
  // printing the version.
  if (!args.empty() && args[0] == "dr-helper") return runDrHelper({args.begin() + 1, args.end()});
  // Matches anywhere in the arguments, so "self-test version" prints the version.
  for (const auto& a : args) {
    if (a == "--version" || a == "version") {
      printLine(stdout, std::string(kAgentVersion));
      return 0;
    }
  }
  if (!args.empty() && args[0] == "self-test") {
    if (auto st = selfTest({args.begin() + 1, args.end()}); !st) {
      printLine(stderr, "self-test: " + st.error().Text());
      return 1;
    }
    printLine(stdout, "ok");
    return 0;
  }

  const log::Logger logger = log::NewStderrLogger();
  auto [ctx, release] = WithSignals(Context::Background(), {SIGINT, SIGTERM});
  int code;
  // Both words must lead the arguments; "break-glass" alone falls through to the agent loop.
  if (args.size() >= 2 && args[0] == "break-glass" && args[1] == "promote") {
    code = runBreakGlass(ctx, {args.begin() + 2, args.end()}, logger, env);
  } else {
    code = runAgent(ctx, args, logger, env);
  }
  // Called once either form has returned, before the exit code goes back.
  release();
  return code;
}

}  // namespace tavrin::cmd
