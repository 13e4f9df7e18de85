#include "internal/backup/continuous.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "internal/backup/driver.h"
#include "internal/backup/hostdr.h"
#include "internal/backup/shipper.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tavrin::backup {

namespace {

// The store's directory in the work directory: made here for a host
// directory, by a throw-away container inside a docker volume. On the host
// the tool that writes it (a container of `image`, mounting the work
// directory) may run as an account other than root: the work directory lets
// every account through without listing it, and the store's directory is
// that account's alone.
Status prepareWorkDir(const Context& ctx, const DockerFunc& hook, const std::string& image, const std::string& workDir,
                      const std::string& store) {
  if (workDir.starts_with("/")) {
    TAVRIN_TRY(fs::MkdirAll(workDir, kDRWorkDirMode));
    TAVRIN_TRY(handToAccount(workDir, ToolAccount{}, 0711));
    TAVRIN_ASSIGN(const ToolAccount writer, imageAccount(ctx, hook, image));
    return accountDir(fs::Join(workDir, store), writer);
  }
  TAVRIN_TRY(runDocker(ctx, hook,
                       {"run", "--rm", "-v", workDir + ":/work", image, "sh", "-c",
                        R"(mkdir -p "$1" && chmod 0700 "$1")", "prepare", "/work/" + store}));
  return {};
}

}  // namespace

std::vector<std::string> baseTags(const Plan& plan, const std::vector<Base>& bases) {
  std::vector<std::string> tags = {"base"};
  tags.insert(tags.end(), plan.Tags.begin(), plan.Tags.end());
  for (const Base& b : bases) tags.push_back("store-" + b.Store);
  std::vector<std::int64_t> seen;
  for (const Base& b : bases) {
    if (b.Timeline <= 0 || std::find(seen.begin(), seen.end(), b.Timeline) != seen.end()) continue;
    seen.push_back(b.Timeline);
    tags.push_back("timeline-" + std::to_string(b.Timeline));
  }
  return tags;
}

Result<BaseSnapshot> SnapshotContinuous(const Context& ctx, const std::vector<BaseSource>& sources, const Plan& plan,
                                        const std::string& workDir) {
  if (sources.empty()) return Fail("a T2 base needs a postgres or mysql store");
  if (workDir.empty() || workDir.find_first_of(std::string_view(":\0", 2)) != std::string::npos) {
    return Fail("a base snapshot needs a work directory docker can mount: " + Quote(workDir));
  }
  std::map<std::string, const BaseSource*> byStore;
  for (const BaseSource& s : sources) byStore.try_emplace(s.Store, &s);
  const BaseSource& tool = sources.front();

  BaseSnapshot out;
  for (const StorePlan& sp : plan.Stores) {
    const std::string& name = sp.Spec.Name;
    // The name becomes a directory of the work directory and a snapshot path.
    TAVRIN_TRY(checkStoreName(name));
    const auto it = byStore.find(name);
    TAVRIN_TRY(prepareWorkDir(ctx, tool.Docker, it != byStore.end() ? it->second->Image : sp.Image, workDir, name));
    if (it != byStore.end()) {
      auto base = it->second->Take(ctx, workDir);
      if (!base) return FailWrap(base.error(), "base of store " + Quote(name));
      out.Bases.push_back(std::move(*base));
    } else {
      TAVRIN_ASSIGN(const Driver* drv, DriverFor(sp.Spec.Engine));
      TAVRIN_ASSIGN(const Commands cmds, drv->Dump(sp.Target, name));
      const toolbox::Toolbox box{
          .Image = sp.Image, .WorkDir = workDir, .Net = sp.Net, .Network = sp.Network, .Runner = sp.Runner};
      if (Status st = box.RunAll(ctx, cmds); !st) return FailWrap(st.error(), "dump store " + Quote(name));
    }
    out.Stores.push_back(name);
  }
  if (out.Bases.empty()) return Fail("a T2 base needs a postgres or mysql store in the plan");

  if (Status st = plan.Restic.EnsureRepo(ctx); !st) return FailWrap(st.error(), "restic repo");
  TAVRIN_ASSIGN(out.ID, plan.Restic.BackupDir(ctx, workDir, baseTags(plan, out.Bases)));
  for (const Base& b : out.Bases) {
    Discard(runDocker(ctx, tool.Docker,
                      {"run", "--rm", "-v", workDir + ":/work", tool.Image, "rm", "-rf", "--", "/work/" + b.Store}),
            "the snapshot is made; a base left behind only takes room until the next base replaces it");
  }
  return out;
}

namespace {

// The value of "#<name> <value>": all after the first blank; empty without one.
std::string_view lineValue(std::string_view line) {
  const size_t space = line.find(' ');
  return space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
}

// A pod's log line as a message quotes it: a line can be as long as the log.
std::string quotedLine(std::string_view line) { return Quote(CutHead(line, 120)); }

}  // namespace

Result<double> ParseSecondsLine(std::string_view line) {
  const std::string_view num = lineValue(line);
  double v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // from_chars also reads "inf" and "nan"; a time is neither.
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || !std::isfinite(v) || v < 0) {
    return Fail(fmt::format("step output line {}: not a number of seconds at least 0", quotedLine(line)));
  }
  if (v > kMaxStepSeconds) {
    return Fail(fmt::format("step output line {}: more than {} seconds, longer than any DR pod runs", quotedLine(line),
                            kMaxStepSeconds));
  }
  return v == 0 ? 0.0 : v;  // no "-0"
}

Result<std::string> ParseTimeLine(std::string_view line) {
  const std::string_view time = lineValue(line);
  size_t digits = 0;
  if (const size_t dot = time.find('.'); dot != std::string_view::npos) {
    const size_t end = time.find_first_not_of("0123456789", dot + 1);
    digits = (end == std::string_view::npos ? time.size() : end) - dot - 1;
  }
  if (digits > 9 || !ParseRFC3339(time)) {
    return Fail(fmt::format("step output line {}: not an RFC 3339 time", quotedLine(line)));
  }
  return std::string(time);
}

}  // namespace tavrin::backup
