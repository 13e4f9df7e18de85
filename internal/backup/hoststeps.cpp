/*
 * Runs a list of DR steps on a compose host, one docker container per step and in list order,
 * after the whole list has been checked. checkStep and its helpers refuse names, images,
 * environment names, claims and mount paths that docker would read as options or as extra flag
 * fields. Only then does RunSteps make a fresh private run directory below the work root. Each
 * step gets that directory as its WorkDir and at /snap, with its claims mounted beside it. The
 * first failing step ends the run with an error that carries every log gathered so far, and the
 * run directory is removed on every exit unless KeepWork is set.
 */
#include "internal/backup/hoststeps.h"

#include <stdlib.h>

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <string_view>

#include "internal/backup/hostdr.h"
#include "internal/base/files.h"
#include "internal/base/redact.h"
#include "internal/base/strings.h"
#include "internal/dockercli/dockercli.h"

namespace tavrin::backup {

namespace {

// ASCII-only test, so locale and the sign of char play no part.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A name the container's environment can hold and a -e flag passes whole:
// "=" would put a value on the command line.
bool envName(std::string_view name) {
  // A leading digit is refused, so "1A" fails while "A1" passes; an empty name is refused before
  // name[0] is read.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!isAlnum(c) && c != '_') return false;
  }
  return true;
}

// A path as docker's -v takes it: absolute, already clean, and no ":" that
// would start the flag's next field.
bool mountablePath(std::string_view path) {
  // Comparing with fs::Clean refuses any path that Clean would change, such as "/srv/../etc". The
  // two-byte view also looks for an embedded NUL next to ":".
  return path.starts_with('/') && fs::Clean(path) == path &&
         path.find_first_of(std::string_view(":\0", 2)) == std::string_view::npos;
}

// An absolute host directory, or a docker volume's name.
bool claimSource(std::string_view claim) {
  // A host directory must pass the mount rules and may not be "/" itself, so the whole host cannot
  // be claimed.
  if (claim.starts_with('/')) return mountablePath(claim) && claim != "/";
  // A volume name must start with a letter or digit, which turns away "-v" and "../etc" before any
  // character loop.
  if (claim.empty() || !isAlnum(claim[0])) return false;
  for (char c : claim) {
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Returns an empty Status when the step may run, otherwise the first rule it breaks, prefixed with
// the quoted step name.
Status checkStep(const Step& s) {
  const std::string step = "dr step " + Quote(s.Name);
  if (s.Name.empty()) return Fail("dr step without a name");
  // The Argv[0] check is what later lets RunSteps take Argv[0] as the entry point and begin()+1 as
  // the argument start.
  if (s.Argv.empty() || s.Argv[0].empty()) return Fail(step + ": no command");
  if (s.Image.empty() || s.Image.starts_with('-')) {
    return Fail(fmt::format("{}: image {} is not valid", step, Quote(s.Image)));
  }
  for (const auto& [name, value] : s.Env) {
    if (!envName(name)) return Fail(fmt::format("{}: environment name {} is not valid", step, Quote(name)));
  }
  // Seeding /work and /snap makes a claim over the run directory fail. insert().second being false
  // also refuses a second claim at the same path within one step, e.g. "a" and "b" both at "/data"
  // fails on "b".
  std::set<std::string> paths = {"/work", "/snap"};
  for (const auto& [claim, path] : s.Claims) {
    if (!claimSource(claim)) {
      return Fail(
          fmt::format("{}: claim {} is neither an absolute host path nor a docker volume name", step, Quote(claim)));
    }
    // Because the path must already be clean, "/x/../files/y" cannot slip past the read-only rule
    // that RunSteps keys on the literal "/files/" prefix.
    if (!mountablePath(path) || path == "/" || !paths.insert(path).second) {
      return Fail(fmt::format("{}: claim {} cannot be mounted at {}", step, Quote(claim), Quote(path)));
    }
  }
  return {};
}

// A fresh directory of its own below the root, readable by no one else.
Result<std::string> makeRunDir(const std::string& root) {
  // docker's -v would take a relative directory for a volume's name.
  if (!root.starts_with('/')) return Fail("dr step work root " + Quote(root) + " is not an absolute path");
  // Creating the root is idempotent, so repeated runs share one root.
  TAVRIN_TRY(fs::MkdirAll(root, kDRWorkDirMode));
  // mkdtemp fills the six X characters in place and creates the directory with mode 0700.
  // Returning tmpl therefore returns the actual path, and two runs never share a directory.
  std::string tmpl = fs::Join(root, "run-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(MakeSysError("mkdtemp", tmpl, errno));
  return tmpl;
}

}  // namespace

HostStepRunner::HostStepRunner(Options opts) : opts_(std::move(opts)) {}

// All validation, including duplicate names, happens before makeRunDir, so a refused list leaves
// no directory and starts no container.
Result<StepLogs> HostStepRunner::RunSteps(const Context& ctx, const std::vector<Step>& steps) {
  if (steps.empty()) return Fail("no dr steps to run");
  std::set<std::string> names;
  for (const Step& s : steps) {
    TAVRIN_TRY(checkStep(s));
    if (!names.insert(s.Name).second) return Fail("dr step " + Quote(s.Name) + ": name used twice");
  }

  // Directory creation comes only after every check, so a bad work root is reported only for lists
  // that are otherwise valid.
  TAVRIN_ASSIGN(const std::string work, makeRunDir(opts_.WorkRoot));
  // Like a pod's work volume, the directory ends with the run.
  struct Cleanup {
    const std::string& dir;
    const Options& opts;
    ~Cleanup() {
      if (opts.KeepWork) return;
      // A removal failure only warns; the run's own result is not changed by it.
      if (Status st = fs::RemoveAll(dir); !st) {
        opts.Log.Warn("dr step work directory not removed", {{"path", dir}, {"error", st.error()}});
      }
    }
  } cleanup{work, opts_};

  StepLogs logs;
  for (const Step& s : steps) {
    // The run directory is both WorkDir and the /snap mount, so the docker command line binds it
    // at /work and /snap.
    toolbox::Toolbox tb{.Image = s.Image,
                        .WorkDir = work,
                        .Net = opts_.Net,
                        .Network = opts_.Network,
                        .Mounts = {{.Source = work, .Path = "/snap"}},
                        .Runner = opts_.Docker};
    for (const auto& [claim, path] : s.Claims) {
      // Only paths under "/files/" are read-only; a claim at "/out/x" stays writable, and "/files"
      // itself does not match the prefix.
      tb.Mounts.push_back({.Source = claim, .Path = path, .ReadOnly = path.starts_with("/files/")});
    }
    // checkStep guaranteed a non-empty Argv, so begin()+1 is at most end().
    const toolbox::Command cmd{.Argv = std::vector<std::string>(s.Argv.begin() + 1, s.Argv.end()),
                               .Env = s.Env,
                               .Stdin = s.Stdin,
                               .Desc = s.Name,
                               .Entrypoint = s.Argv[0]};
    // The error quote keeps the last kStepLogTail bytes and masks values of the step's
    // secret-named variables, while o.Printed.Out stays as printed.
    dockercli::Outcome o = tb.Exec(ctx, cmd,
                                   {.Cut = dockercli::Quote::TailBytes,
                                    .Limit = kStepLogTail,
                                    .Redact = Redactor(SecretValues(s.Env)),
                                    .Prefix = "dr step " + Quote(s.Name) + " failed"});
    // The log is stored before the exit check, so a failed step's own output is part of the
    // StepFailure record. Unique names mean no earlier entry is overwritten.
    logs[s.Name] = std::move(o.Printed.Out);
    if (!o.Exit) {
      const Error& err = o.Exit.error();
      // Returning here skips every later step, and logs holds only the steps that have run.
      return Fail(Error::WithRecord(err.Text(), StepFailure{.Step = s.Name, .Logs = std::move(logs)}, err));
    }
  }
  return logs;
}

}  // namespace tavrin::backup
