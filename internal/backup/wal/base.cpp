/*
 * Takes a PostgreSQL physical base for WAL-shipping stores. baseBackup runs pg_basebackup in a
 * toolbox container into /work/<store> and reads back the backup_label it prints. It then checks
 * that the shipper's replication slot has not lost WAL, and only after that writes the base
 * metadata JSON beside the tar. parseBackupLabel pulls the start LSN and timeline out of the
 * label, and baseMeta serializes the resulting Base. BaseSources wraps each shipper's baseBackup
 * as a callback, and SnapshotPhysical hands those callbacks to backup::SnapshotContinuous.
 */
#include "internal/backup/wal/base.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <memory>

#include "internal/base/strings.h"

namespace tavrin::wal {

namespace {

// Counts the leading uppercase hex digits only; lowercase letters end the run. For "16/B3" the run
// is 2 and stops at the slash.
bool upperHexRun(std::string_view s, size_t* n) {
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) ++i;
  *n = i;
  return i > 0;
}

// pg_basebackup writes the base as base.tar (without WAL: the shipper has
// it) and then the label is read back out of it.
constexpr std::string_view kBaseBackupScript =
    R"(pg_basebackup -w -D "$1" -Ft -X none --checkpoint=fast && tar -xOf "$1/base.tar" backup_label)";

}  // namespace

Result<backupLabel> parseBackupLabel(std::string_view text) {
  backupLabel out;
  // Each key is taken from its first usable line, and later lines of the same kind are ignored.
  bool haveStart = false;
  bool haveTimeline = false;
  for (const std::string& line : Split(text, "\n")) {
    std::string_view l = line;
    if (!haveStart && l.starts_with("START WAL LOCATION: ")) {
      // 20 is the length of "START WAL LOCATION: ".
      std::string_view rest = l.substr(20);
      size_t hi = 0;
      size_t lo = 0;
      // For "START WAL LOCATION: 0/2000028 (file 00...)", hi=1, rest[1] is '/' and lo=7, so
      // StartLSN is "0/2000028". A line that is not hex/hex is skipped, and a later line may still
      // set it.
      if (upperHexRun(rest, &hi) && hi < rest.size() && rest[hi] == '/' && upperHexRun(rest.substr(hi + 1), &lo)) {
        out.StartLSN = std::string(rest.substr(0, hi + 1 + lo));
        haveStart = true;
      }
    } else if (!haveTimeline && l.starts_with("START TIMELINE: ")) {
      // 16 is the length of "START TIMELINE: ".
      std::string_view rest = l.substr(16);
      size_t n = 0;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
      if (n == 0) continue;
      // Once digits are found the timeline counts as read, even when from_chars fails; a value too
      // large for int64 is stored as 0.
      haveTimeline = true;
      std::int64_t tl = 0;
      const std::string_view digits = rest.substr(0, n);
      auto [end, ec] = std::from_chars(std::to_address(digits.begin()), std::to_address(digits.end()), tl);
      out.Timeline = ec == std::errc() ? tl : 0;
    }
  }
  // A missing start location is the only error; a missing timeline leaves 0.
  if (!haveStart) return Fail("no start location in backup_label: " + CutHead(TrimSpace(text), 2000));
  return out;
}

std::string baseMeta(const backup::Base& base) {
  nlohmann::ordered_json j;
  j["store"] = base.Store;
  j["slot"] = base.Slot;
  j["startLsn"] = base.StartLSN;
  j["timeline"] = base.Timeline;
  j["format"] = "tar";
  return j.dump();
}

Result<backup::Base> Shipper::baseBackup(const Context& ctx, const std::string& workDir) const {
  // ensure supplies the database endpoint; if it fails, baseBackup returns that error before any
  // container runs.
  TAVRIN_ASSIGN(const dbEndpoint at, ensure(ctx));
  const std::string& store = Store.Spec.Name;
  // dir is the path inside the container; in the script "base" is $0 and dir is $1.
  const std::string dir = "/work/" + store;
  TAVRIN_ASSIGN(const std::string labelText,
                toolbox(at, workDir)
                    .Output(ctx, {.Argv = {"sh", "-c", std::string(kBaseBackupScript), "base", dir},
                                  .Env = pgEnv(at),
                                  .Desc = "pg_basebackup " + store})
                    .AsResult());
  TAVRIN_ASSIGN(const backupLabel label, parseBackupLabel(labelText));

  // A base is worth keeping only when the WAL from its start on reaches the
  // repository: the slot, created before the base began, holds it on the
  // primary until the receiver has it, unless the primary dropped WAL the
  // slot still needed.
  auto st = status(ctx, at);
  if (!st) return FailWrap(st.error(), "the shipped WAL cannot restore this base");
  if (st->WalStatus == backup::kWalStatusLost || st->RestartLSN.empty()) {
    return Fail(fmt::format("the shipped WAL cannot restore this base: replication slot {} has lost WAL", slot()));
  }

  const backup::Base base{.Store = store, .Slot = slot(), .StartLSN = label.StartLSN, .Timeline = label.Timeline};
  // An empty endpoint gives this container no database environment. The JSON goes in on stdin
  // (docker run -i), and cat writes it to $1, the metadata path.
  TAVRIN_TRY(
      toolbox(dbEndpoint{}, workDir)
          .Output(ctx, {.Argv = {"sh", "-c", R"(cat > "$1")", "meta", dir + "/" + std::string(backup::kBaseMetaFile)},
                        .Stdin = baseMeta(base),
                        .Desc = "base metadata " + store})
          .AsResult());
  return base;
}

std::vector<backup::BaseSource> BaseSources(const std::vector<Shipper>& shippers) {
  std::vector<backup::BaseSource> out;
  for (const Shipper& s : shippers) {
    out.push_back(backup::BaseSource{
        .Store = s.Store.Spec.Name,
        .Image = s.Store.Image,
        .Docker = s.Docker,
        .Take = [s](const Context& ctx, const std::string& workDir) { return s.baseBackup(ctx, workDir); }});
  }
  return out;
}

Result<backup::BaseSnapshot> SnapshotPhysical(const Context& ctx, const std::vector<Shipper>& shippers,
                                              const std::string& workDir, const backup::Plan& plan) {
  // The check comes before SnapshotContinuous runs.
  if (shippers.empty()) return Fail("a physical base needs a postgres store");
  return backup::SnapshotContinuous(ctx, BaseSources(shippers), plan, workDir);
}

}  // namespace tavrin::wal
