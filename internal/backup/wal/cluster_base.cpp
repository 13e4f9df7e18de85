/*
 * Builds the step list of a cluster DR pod that takes a physical base, and reads the result back
 * from the step logs. streamedBases collects one base step per streamed store, keyed by store
 * name: pgBaseStep for WAL shippers and the supplied step for the others. ClusterBaseSteps orders
 * prepare, then each plan store's base or dump steps, then repo, then a restic backup of /snap
 * wrapped in kTimelineScript. After the pod has run, ClusterBaseResult takes the snapshot id from
 * the "backup" log. It takes each store's Base from its base step's log, through parseBackupLabel
 * for PostgreSQL stores and through the store's Read callback for the others.
 */
#include "internal/backup/wal/cluster_base.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/backup/clustersteps.h"
#include "internal/backup/wal/base.h"
#include "internal/base/strings.h"

namespace tavrin::wal {

namespace {

// $1 the store, $2 the metadata file's head; the label goes to the log,
// where ClusterBaseResult reads it.
constexpr std::string_view kPGBaseScript = R"sh(d="/work/$1"
pg_basebackup -h "$PGHOST" -p "$PGPORT" -w -D "$d" -Ft -X none --checkpoint=fast || exit 1
label=$(mktemp) || exit 1
tar -xOf "$d/base.tar" backup_label > "$label" || exit 1
cat "$label"
lsn=$(sed -n 's/^START WAL LOCATION: \([0-9A-F]*\/[0-9A-F]*\).*/\1/p' "$label" | head -n 1)
tl=$(sed -n 's/^START TIMELINE: \([0-9][0-9]*\).*/\1/p' "$label" | head -n 1)
rm -f "$label"
printf '%s"startLsn":"%s","timeline":%s,"format":"tar"}' "$2" "$lsn" "${tl:-0}" > "$d/tavrin-base.json")sh";

// Adds one timeline tag per distinct timeline above 0 of the streamed
// stores' metadata files, in their order, then runs restic.
constexpr std::string_view kTimelineScript = R"sh(seen=" "
for n in $TAVRIN_BASES; do
  t=$(sed -n 's/.*"timeline":\([0-9][0-9]*\).*/\1/p' "/snap/$n/tavrin-base.json" 2>/dev/null | head -n 1)
  if [ -n "$t" ] && [ "$t" -gt 0 ]; then
    case "$seen" in *" $t "*) ;; *) seen="$seen$t "; set -- "$@" --tag "timeline-$t" ;; esac
  fi
done
exec "$@")sh";

// Accepts only ASCII letters, digits, '_', '.' and '-'; an empty name passes.
bool pathSafe(std::string_view name) {
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A missing log reads as empty, which parseBackupLabel then rejects with "no start location".
std::string logOf(const backup::StepLogs& logs, const std::string& name) {
  auto it = logs.find(name);
  return it == logs.end() ? std::string() : it->second;
}

}  // namespace

backup::Step pgBaseStep(const ClusterShipper& s) {
  nlohmann::ordered_json head = {{"store", s.name()}, {"slot", s.slot()}};
  // The replace handler swaps invalid UTF-8 in a name or slot for a replacement character instead
  // of throwing.
  std::string text = head.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The closing brace is dropped and a comma added so the script's printf can finish the object.
  // {"store":"pg","slot":"s1", plus "startLsn":"0/2000028","timeline":1,"format":"tar"} gives one
  // JSON object.
  if (text.ends_with('}')) text.pop_back();
  text += ',';
  // ClusterBaseResult looks the log up under this same containerName("base-" + name), so the two
  // names must stay in step.
  return backup::Step{.Name = backup::containerName("base-" + s.name()),
                      .Image = s.Store.Image,
                      .Argv = {"sh", "-c", std::string(kPGBaseScript), "base", s.name(), text},
                      .Env = s.pgEnv()};
}

Result<streamedTable> streamedBases(const std::vector<ClusterShipper>& shippers,
                                    const std::vector<StreamedBase>& others) {
  streamedTable t;
  for (const ClusterShipper& s : shippers) {
    t.steps[s.name()] = pgBaseStep(s);
    t.names.push_back(s.name());
  }
  for (const StreamedBase& o : others) {
    t.steps[o.Store] = o.Step;
    t.names.push_back(o.Store);
  }
  // The check runs once both lists are in, so it covers shipper names and other stores alike.
  for (const std::string& n : t.names) {
    if (!pathSafe(n)) return Fail(fmt::format("store name {} can't be used in a path", Quote(n)));
  }
  return t;
}

Result<std::vector<backup::Step>> ClusterBaseSteps(const std::vector<ClusterShipper>& shippers,
                                                   const std::vector<StreamedBase>& others, const backup::Plan& plan) {
  if (plan.Restic.RepoURL.empty()) return Fail(backup::ErrNoArtifactStore);
  if (shippers.empty() && others.empty()) return Fail("a physical base needs a streamed store");
  TAVRIN_ASSIGN(const streamedTable table, streamedBases(shippers, others));
  const backup::Restic& r = plan.Restic;

  // prepare runs in the restic image. chmod -R 0777 makes everything under /work readable and
  // writable by any user the later images run as.
  backup::Step prepare{.Name = "prepare", .Image = r.image()};
  // "prepare" is $0, so "$@" is exactly the /work/<store> paths appended below.
  prepare.Argv = {"sh", "-c", R"(mkdir -p "$@" && chmod -R 0777 /work)", "prepare"};
  for (const backup::StorePlan& sp : plan.Stores) {
    // The name becomes a directory of the work volume and a snapshot path.
    TAVRIN_TRY(backup::checkStoreName(sp.Spec.Name));
    prepare.Argv.push_back("/work/" + sp.Spec.Name);
  }
  std::vector<backup::Step> steps = {std::move(prepare)};

  // matched counts the plan stores that took a streamed base step instead of a dump.
  size_t matched = 0;
  for (const backup::StorePlan& sp : plan.Stores) {
    if (auto it = table.steps.find(sp.Spec.Name); it != table.steps.end()) {
      steps.push_back(it->second);
      ++matched;
      continue;
    }
    TAVRIN_ASSIGN(std::vector<backup::Step> dump, backup::dumpSteps(sp));
    steps.insert(steps.end(), dump.begin(), dump.end());
  }
  // Every streamed store must be in the plan. A shipper for "pg" with plan stores "app" and
  // "cache" leaves matched at 0 against 1 name, which is an error.
  if (matched != table.names.size()) return Fail("a shipped store is missing from the plan");
  steps.push_back(backup::repoStep(r));

  std::vector<std::string> tags = {"base"};
  tags.insert(tags.end(), plan.Tags.begin(), plan.Tags.end());
  // Catalog::base later requires the "store-<name>" tag before it accepts a snapshot as a store's
  // base.
  for (const std::string& n : table.names) tags.push_back("store-" + n);
  TAVRIN_ASSIGN(const std::vector<std::string> args, backup::backupArgs("/snap", tags));
  backup::Step backupStep = r.CallStep("backup", args);
  // kTimelineScript loops over these space-separated names to read /snap/<name>/tavrin-base.json.
  backupStep.Env["TAVRIN_BASES"] = Join(table.names, " ");
  // The script becomes the command, with "backup" as $0 and restic's own argv as "$@". The script
  // appends --tag options to that argv and execs it. Stores on timelines 1, 2 and 1 add --tag
  // timeline-1 --tag timeline-2, and a timeline of 0 adds none.
  backupStep.Argv.insert(backupStep.Argv.begin(), {"sh", "-c", std::string(kTimelineScript), "backup"});
  steps.push_back(std::move(backupStep));
  return steps;
}

Result<clusterBaseOutcome> ClusterBaseResult(const std::vector<ClusterShipper>& shippers,
                                             const std::vector<StreamedBase>& others, const backup::StepLogs& logs) {
  clusterBaseOutcome out;
  // The snapshot id comes from the restic backup step's log, named "backup" by CallStep.
  TAVRIN_ASSIGN(out.ID, backup::ParseSnapshotID(logOf(logs, "backup")));
  for (const ClusterShipper& s : shippers) {
    auto label = parseBackupLabel(logOf(logs, backup::containerName("base-" + s.name())));
    if (!label) return FailWrap(label.error(), fmt::format("base of store {}", Quote(s.name())));
    out.Bases.push_back(
        backup::Base{.Store = s.name(), .Slot = s.slot(), .StartLSN = label->StartLSN, .Timeline = label->Timeline});
  }
  for (const StreamedBase& o : others) {
    // A StreamedBase without a Read callback fails its store's result instead of being skipped.
    auto base = o.Read ? o.Read(logOf(logs, o.Step.Name)) : Result<backup::Base>(Fail("no reading of its base log"));
    if (!base) return FailWrap(base.error(), fmt::format("base of store {}", Quote(o.Store)));
    // The store name always comes from the StreamedBase, whatever Read put there.
    base->Store = o.Store;
    out.Bases.push_back(std::move(*base));
  }
  return out;
}

}  // namespace tavrin::wal
