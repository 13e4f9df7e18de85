/*
 * Turns the seed record into and out of its seed.json text, reads the probe script's output back
 * into a flag and a record, and holds the shell scripts that probe, finish, seed and clear a
 * standby's PGDATA. The probe script prints seed.json as it is, so parseProbe decodes that line
 * with readSeedJSON and adds the WAL end the script took from the WAL store's file names. seedJSON
 * gives the text the finish script writes from TAVRIN_SEED.
 */
#include "internal/backup/wal/standby_scripts.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"

namespace tavrin::wal {

namespace {

using jsonrec::Key;
using jsonrec::OmitEmpty;

// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kStandbyState{
    Key("pairingId", &StandbyState::PairingID),
    Key("epoch", &StandbyState::Epoch),
    Key("store", &StandbyState::Store),
    Key("base", &StandbyState::Base),
    OmitEmpty("lastWal", &StandbyState::LastWal),
    OmitEmpty("timeline", &StandbyState::Timeline),
};
// clang-format on

constexpr std::string_view kWalEndPrefix = "#walend ";

}  // namespace

std::string seedJSON(const StandbyState& st) {
  nlohmann::ordered_json j;
  jsonrec::WriteFields<kStandbyState>(j, st);
  return j.dump();
}

std::optional<StandbyState> readSeedJSON(std::string_view text) {
  auto j = jsonrec::TryParse(text);
  // Text that does not parse, an array and null all read as none.
  if (!j || !j->is_object()) return std::nullopt;
  StandbyState st;
  try {
    // A known key with a value of the wrong type, such as epoch "three", throws and reads as none;
    // keys outside the table are passed over.
    jsonrec::ReadFields<kStandbyState>(*j, st, jsonrec::Style{});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return st;
}

standbyProbe parseProbe(std::string_view output) {
  standbyProbe out;
  std::string walEnd;
  for (const std::string& raw : Split(output, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (line == "standby") {
      out.Standby = true;
    } else if (line.starts_with("{")) {
      if (auto st = readSeedJSON(line)) out.Record = std::move(*st);
    } else if (line.starts_with(kWalEndPrefix)) {
      walEnd = std::string(line.substr(kWalEndPrefix.size()));
    }
  }
  // Set after the loop, so the last #walend line wins wherever it stands; without a record the WAL
  // end is dropped.
  if (out.Record) out.Record->WalEnd = walEnd;
  return out;
}

// The scripts refuse a PGDATA that is not an absolute path below the root
// before they write anything: an empty or "/" argument would otherwise turn
// "everything inside PGDATA" into everything on the volume's machine.

const std::string_view kStandbyProbeScript = R"sh([ -f "$1/standby.signal" ] && echo standby
cat "$1/tavrin_dr/seed.json" 2>/dev/null
echo
ls "$1/tavrin_dr/wal" 2>/dev/null | grep -E '^[0-9A-F]{24}' | cut -c9-24 | sed 's/^/#walend /' | LC_ALL=C sort | tail -n 1
exit 0
)sh";

// Moves only regular, non-link files directly inside the inbox; the three globs also catch dot
// names, and a glob that matches nothing stays literal and fails -f. The C-locale sort makes the
// newest .partial the last by byte order. TAVRIN_SEED is checked only after the inbox is moved,
// and seed.json is replaced by renaming a fully written .new file.
const std::string_view kStandbyFinishScript = R"sh(set -e
case "$1" in /*[!/]*) ;; *) echo "unsupported PGDATA $1" >&2; exit 2 ;; esac
d="$1/tavrin_dr"
mkdir -p "$d/wal"
if [ -d "$d/in/wal" ]; then
  for f in "$d"/in/wal/* "$d"/in/wal/.[!.]* "$d"/in/wal/..?*; do
    if [ -f "$f" ] && [ ! -h "$f" ]; then mv -f "$f" "$d/wal/"; fi
  done
fi
rm -rf "$d/in"
if [ "$2" = 1 ]; then
  p=$(ls "$d/wal" | grep '\.partial$' | LC_ALL=C sort | tail -n 1)
  if [ -n "$p" ] && [ ! -e "$d/wal/${p%.partial}" ]; then mv "$d/wal/$p" "$d/wal/${p%.partial}"; fi
fi
if [ -z "${TAVRIN_SEED:-}" ]; then echo "no seed record to write" >&2; exit 1; fi
printf '%s' "$TAVRIN_SEED" > "$d/seed.json.new"
mv -f "$d/seed.json.new" "$d/seed.json"
o=$(stat -c %u:%g "$1")
chown -R "$o" "$d"
)sh";

const std::string_view kStandbySeedScript = R"sh(set -e
case "$1" in /*[!/]*) ;; *) echo "unsupported PGDATA $1" >&2; exit 2 ;; esac
s="/work/snap/$2"
for a in "$s"/*.tar; do
  [ -e "$a" ] || continue
  n=${a##*/}
  if [ "$n" != base.tar ]; then
    echo "tablespace archive $n: a warm standby needs a base without tablespaces" >&2
    exit 3
  fi
done
if [ ! -f "$s/base.tar" ]; then
  echo "no base.tar for store $2 in the snapshot" >&2
  exit 3
fi
o=$(stat -c %u:%g "$1")
rm -rf -- "$1"/* "$1"/.[!.]* "$1"/..?*
tar -xf "$s/base.tar" -C "$1"
mkdir -p "$1/tavrin_dr/wal"
: > "$1/standby.signal"
printf "restore_command = 'cp %s/tavrin_dr/wal/%%f %%p'\nrecovery_target_timeline = 'latest'\n" "$1" >> "$1/postgresql.auto.conf"
chown -R "$o" "$1"
chmod 0700 "$1"
)sh";

// rm -rf of an absent directory still ends with status 0.
const std::string_view kStandbyClearScript = R"sh(rm -rf "$1/tavrin_dr")sh";

}  // namespace tavrin::wal
