// What a warm PostgreSQL standby keeps on its own data volume, and the four
// shell scripts that read, seed, fill and clear it. The same script texts run
// on a compose host (throw-away containers of the standby's image sharing its
// volumes) and in a cluster's DR step pods, so they stick to POSIX sh and to
// the tools that both Debian's and busybox's userlands have.
//
// The layout below PGDATA:
//   standby.signal          the database is a standby
//   postgresql.auto.conf    gains the restore command and the latest timeline
//   tavrin_dr/wal/          the WAL store the restore command copies from
//   tavrin_dr/in/wal/       the inbox a restored WAL ship lands in
//   tavrin_dr/seed.json     the seed record (StandbyState)
// tavrin_dr and everything in it belong to PGDATA's owner after every script
// that writes there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace tavrin::wal {

// The waits of the standby, of its cluster steps and of the recovery checks:
// the pause between two readings, how long a standby may take to answer,
// how long a hydrate lets the replay settle, and how long a promote waits for
// the replay to reach its target.
inline constexpr Duration standbyPoll = std::chrono::seconds(2);
inline constexpr Duration standbyReadyWait = std::chrono::seconds(600);
inline constexpr Duration standbySettleWait = std::chrono::seconds(60);
inline constexpr Duration standbyPromoteWait = std::chrono::seconds(600);

// The seed record: which base and which WAL ships a standby holds.
struct StandbyState {
  std::string PairingID{};
  std::int64_t Epoch = 0;
  std::string Store{};
  // The base snapshot id as the caller named it when seeding (short or long).
  std::string Base{};
  // The short id of the last WAL ship restored into the standby; empty: none.
  std::string LastWal{};
  // The base's timeline; 0: not known.
  std::int64_t Timeline = 0;
  // Never stored: 16 upper-case hexadecimal digits (log and segment) of the
  // newest file of the WAL store, as the probe reports it.
  std::string WalEnd{};

  bool operator==(const StandbyState&) const = default;
};

// The record as seed.json holds it: one compact object, keys pairingId,
// epoch, store, base, lastWal (left out when empty) and timeline (left out
// when 0), in this order, without WalEnd and without a line break.
std::string seedJSON(const StandbyState& st);
// A seed record from its JSON; none when the text is no such object. Keys
// the record does not know are passed over.
std::optional<StandbyState> readSeedJSON(std::string_view text);

// What the probe script tells about a standby's volume.
struct standbyProbe {
  // standby.signal is there.
  bool Standby = false;
  // The seed record, with WalEnd from the "#walend " line; none when there is
  // no record that reads.
  std::optional<StandbyState> Record{};

  bool operator==(const standbyProbe&) const = default;
};
// Reads the probe script's output: a line "standby" sets the flag, a line
// beginning with "{" that decodes becomes the record (one that does not
// leaves the record as it was), the rest of the last "#walend " line becomes
// the record's WalEnd. Lines are trimmed first.
standbyProbe parseProbe(std::string_view output);

// The line that opens every script which empties or fills PGDATA: $1 must
// be an absolute path with something below the root, else the script stops
// with status 2 and "unsupported PGDATA $1" before it touches anything, so
// that an empty or "/" argument never turns "everything inside PGDATA" into
// everything on the machine. The callers check the path strictly before
// (backup::PlainDataPath); this is the last guard, in the script itself.
inline constexpr std::string_view kPGDataGuard =
    R"sh(case "$1" in /*[!/]*) ;; *) echo "unsupported PGDATA $1" >&2; exit 2 ;; esac)sh";

// The four scripts, each run as `sh -c <script> <name> PGDATA [argument]`:
// $0 names the run, $1 is the PGDATA path.

// `probe PGDATA`: prints "standby" when standby.signal is a regular file,
// the seed record (when it reads) and a line break, and "#walend " with the
// log and segment digits of the newest segment in the WAL store (partial
// ones included). Always ends with status 0.
extern const std::string_view kStandbyProbeScript;

// `finish PGDATA 0|1` with the record in TAVRIN_SEED: moves the inbox's
// regular files into the WAL store (replacing namesakes) and removes the
// inbox; with "1" renames the newest ".partial" file of the store to its
// complete name unless that name exists; writes TAVRIN_SEED as seed.json
// (an empty or unset value is refused, so a record is never lost to a
// caller's slip); gives tavrin_dr to PGDATA's owner. Stops at the first
// failing command.
extern const std::string_view kStandbyFinishScript;

// `seed PGDATA STORE` with the base restored below /work/snap/STORE: refuses
// with status 3, before PGDATA is touched, a base with another .tar archive
// than base.tar (a tablespace) or without base.tar; otherwise empties PGDATA
// (keeping the directory), unpacks base.tar into it, creates the empty WAL
// store and standby.signal, appends the restore command and the latest
// timeline to postgresql.auto.conf, and gives PGDATA back to its owner with
// mode 0700. Stops at the first failing command.
extern const std::string_view kStandbySeedScript;

// `clear PGDATA`: removes tavrin_dr entirely.
extern const std::string_view kStandbyClearScript;

}  // namespace tavrin::wal
