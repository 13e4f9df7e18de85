// The warm standby of a PostgreSQL stream store on a compose host: the
// standby installation's database container, kept in archive recovery and
// fed with the WAL that the primary's shipper put into the repository. The
// agent works on the container's data volume from throw-away containers of
// the standby's own image that share its volumes, reads the standby's replay
// state with psql from a throw-away client on the compose network, and stops
// and starts the container itself; nothing runs inside the standby's
// container. Everything a standby holds is told by its volume (see
// standby_scripts.h); no state is kept between operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/catalog.h"
#include "internal/backup/plan.h"
#include "internal/backup/restic.h"
#include "internal/backup/wal/standby_rule.h"
#include "internal/backup/wal/standby_scripts.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::wal {

// The standby's database container as the lookup found it.
struct standbyContainer {
  std::string ID{};
  bool Running = false;
  // The image the container was created from: the helpers run it too.
  std::string Image{};
  // PGDATA inside the container, without a trailing "/".
  std::string PGData{};

  bool operator==(const standbyContainer&) const = default;
};

// The replay state of a standby.
struct replayState {
  bool InRecovery = false;
  // pg_last_wal_replay_lsn(); empty when nothing was replayed.
  std::string LSN{};
  // wal_retrieve_retry_interval in milliseconds; 0 when not read.
  std::int64_t RetryMillis = 0;
};

// How many polls in a row the replay position must stand still before a
// wait takes it as all the standby will replay: a standby asks for the next
// WAL file only every wal_retrieve_retry_interval, so a shorter stillness
// may end just before it replays what a catch-up has put in place.
int stillPolls(std::int64_t retryMillis);

// What a hydrate did: whether the standby was seeded anew, how many WAL
// ships were pulled and where the replay settled. A failure keeps what was
// done before it (the LSN stays empty).
struct HydrateOutcome {
  bool Reseeded = false;
  int Pulled = 0;
  std::string LSN{};
  Status Err{};
};

// What a promote did: whether the standby was promoted, and the last replay
// position read (also when the promote failed after reading one). A store
// with no standby to promote is passed over without an error; PassedOver
// then says why, so that the caller can tell the operator (empty when the
// standby was promoted or the promote failed).
struct PromoteOutcome {
  bool Promoted = false;
  std::string LSN{};
  Status Err{};
  std::string PassedOver{};
};

// One compose-host warm standby; a value.
struct WarmStandby {
  // The pairing whose ships feed the standby, and its epoch.
  std::string PairingID{};
  std::int64_t Epoch = 0;
  // The standby installation's compose project; empty: the container is
  // looked up by the service's name.
  std::string Project{};
  // The store: Spec.Name names it; Target.Host is the compose service and
  // the host psql dials; Image, Net ("compose") and Network place the SQL
  // client.
  backup::StorePlan Store{};
  // The repository of the bases and the WAL ships.
  backup::Restic Restic{};
  // Scratch space of a base restore: an absolute host directory, else the
  // name of a docker volume.
  std::string WorkDir{};
  // Replaces the docker client; unset means the client.
  backup::DockerFunc Docker{};
  // The pause between two readings of the standby and the clock of the
  // waits' deadlines; unset: the real ones.
  SleepFunc Sleep{};
  NowFunc Now{};
  // Told the replay position just before the standby is promoted, so that a
  // caller stopped during the promotion can still say where it promoted
  // the standby; unset: nobody is told.
  std::function<void(const std::string& lsn)> BeforePromote{};

  // The docker client (or the hook) with the shipper's error form.
  [[nodiscard]] Result<std::string> docker(const Context& ctx, const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env = {},
                                           const std::string& stdinData = "") const;
  // Finds the standby's database container, stopped ones included.
  [[nodiscard]] Result<standbyContainer> container(const Context& ctx) const;
  // Runs a volume script in a throw-away container of the standby's image
  // that shares its volumes; gives the script's output, trimmed.
  [[nodiscard]] Result<std::string> helper(const Context& ctx, const standbyContainer& c,
                                           const std::vector<std::string>& extraFlags,
                                           const std::map<std::string, std::string>& env, std::string_view script,
                                           const std::vector<std::string>& args) const;
  // What the volume holds.
  [[nodiscard]] Result<standbyProbe> probe(const Context& ctx, const standbyContainer& c) const;
  // Moves the inbox into the WAL store and writes the record; with partial,
  // completes the newest partial segment.
  [[nodiscard]] Status finish(const Context& ctx, const standbyContainer& c, const StandbyState& st,
                              bool partial) const;
  // One statement through psql on the standby; its output, trimmed.
  [[nodiscard]] Result<std::string> sql(const Context& ctx, const std::string& statement) const;
  [[nodiscard]] Result<replayState> replay(const Context& ctx) const;

  // Waits until the standby answers in recovery; gives its replay position.
  [[nodiscard]] Result<std::string> waitConsistent(const Context& ctx) const;
  // Lets the replay settle: until it reaches the target, stands still (no
  // target), or standbySettleWait has passed; gives the last position read.
  std::string settle(const Context& ctx, const std::string& lsn, const std::string& target) const;
  // The work directory made when it is a host directory, handed to the
  // account of `image`, whose helper reads the restored base from it.
  [[nodiscard]] Status prepareWork(const Context& ctx, const std::string& image) const;
  // The restored base removed from the work directory; failures are ignored.
  void cleanWork(const Context& ctx, const std::string& image) const;

  // Whether the ship continues a standby whose newest segment is walEnd.
  [[nodiscard]] Result<bool> continues(const Context& ctx, const std::string& shipID, const std::string& walEnd) const;
  // Restores the ships after the record's last one into the inbox, updating
  // the record's LastWal after each; lists the ships itself without a list.
  [[nodiscard]] Result<int> pull(const Context& ctx, const standbyContainer& c, const backup::resticSnapshot& base,
                                 StandbyState& st,
                                 const std::optional<std::vector<backup::resticSnapshot>>& ships) const;
  // The promote wait: the position reached, or why the replay fell short.
  struct waitOutcome {
    std::string LSN{};
    Status Err{};
  };
  waitOutcome waitReplay(const Context& ctx, const std::string& target, bool pulled) const;
  // pg_promote, then the agent's directory cleared from the volume.
  [[nodiscard]] Status promote(const Context& ctx, const standbyContainer& c) const;

  // One pause of standbyPoll; the context's error when it ended first.
  [[nodiscard]] Status pause(const Context& ctx) const;
  TimePoint now() const;
};

// Waits d; the context's error when it ends first.
[[nodiscard]] Status sleepCtx(const Context& ctx, Duration d);

// Whether both read and a is at most d bytes short of b (never past it).
bool lsnWithin(std::string_view a, std::string_view b, std::uint64_t d);

// How far short of the target a promote accepts a replay that has stood
// still, once every ship was pulled.
inline constexpr std::uint64_t kPromoteSlackBytes = 1048576;

// The state of the promote wait.
struct replayWatch {
  std::string want{};
  bool pulled = false;
  std::string last{};
  std::string prev{};
  int stable = 0;
  // The polls the position must stand still (stillPolls).
  int need = 2;
  std::optional<Error> err{};

  // Takes a reading; true when the wait may end.
  bool observe(const std::string& lsn);
  // What the wait gives when its time is up.
  WarmStandby::waitOutcome timedOut() const;
};

// Keeps the standby in recovery on the newest shipped WAL: seeds it anew
// from the base when it cannot go on from what it holds, pulls the ships it
// lacks, starts it when needed, waits until it answers and lets the replay
// settle towards the target (may be empty).
[[nodiscard]] HydrateOutcome HydrateStandby(const Context& ctx, const std::string& baseID, const std::string& target,
                                            const WarmStandby& s);

// A final catch-up, the wait until the replay reaches the target (may be
// empty), the promotion and the agent's directory cleared. Not promoted, no
// error, PassedOver saying why: the store has no standby (its database is
// not in a compose container, docker knows no such container, or the volume
// has no standby.signal). Any other failure to find the container
// fails the promote: a promote must never pass for done while the standby
// was not promoted.
[[nodiscard]] PromoteOutcome PromoteStandby(const Context& ctx, const std::string& target, const WarmStandby& s);

// Ends recovery wherever the standby stands, pulling nothing. False, no
// error: the store has no standby (as for a promote); any other failure to
// find the container is an error, so that nothing goes on to write into a
// database still in recovery.
[[nodiscard]] Result<bool> EndRecovery(const Context& ctx, const WarmStandby& s);

}  // namespace tavrin::wal
