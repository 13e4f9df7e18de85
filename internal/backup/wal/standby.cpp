/*
 * Drives a warm standby PostgreSQL kept in archive recovery inside a compose container.
 * `container` finds the container with docker inspect, `helper` runs volume scripts in throw-away
 * containers of its image that share its volumes, and `sql` and `replay` read its state through
 * psql in a toolbox container. HydrateStandby decides whether to reseed, then restores a base into
 * WorkDir, stops the container and seeds PGDATA, pulls WAL ships into the inbox, runs `finish`,
 * starts the container and waits. PromoteStandby does a final pull, runs `finish` with `partial`,
 * watches replay with replayWatch and calls `pg_promote`, while EndRecovery promotes without
 * pulling. `pull` must come before `finish`, because `finish` writes the StandbyState that `pull`
 * advanced by reference.
 */
#include "internal/backup/wal/standby.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/backup/cluster_records.h"
#include "internal/backup/postgres_driver.h"
#include "internal/backup/shipper.h"
#include "internal/backup/wal/slot.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::wal {

namespace {

constexpr std::string_view kDefaultPGData = "/var/lib/postgresql/data";
// Four fields separated by "|", with the environment as JSON in the last one: JSON may itself hold
// "|", so `container` splits into at most four parts and leaves the rest to the last.
constexpr std::string_view kInspectFormat = "{{.Id}}|{{.State.Running}}|{{.Config.Image}}|{{json .Config.Env}}";
// `replay` expects the three columns as "t|<lsn>|<ms>"; the COALESCE makes the LSN empty, not
// null, when nothing was replayed.
constexpr std::string_view kReplayQuery =
    "SELECT pg_is_in_recovery(), COALESCE(pg_last_wal_replay_lsn()::text, ''), (SELECT setting FROM pg_settings "
    "WHERE name = 'wal_retrieve_retry_interval')";
// Asks the server to wait up to 120 seconds for the promotion; `promote` takes any answer but "t"
// as not finished.
constexpr std::string_view kPromoteQuery = "SELECT pg_promote(true, 120)";

// The text split at sep into at most n parts, the last one taking the rest.
std::vector<std::string> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string> out;
  // Stops after n-1 cuts, so for example "a|b|c|[\"X=1|2\"]" with n=4 gives "a", "b", "c" and the
  // whole JSON; n of 0 or 1 gives s unsplit.
  while (out.size() + 1 < n) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.emplace_back(s);
  return out;
}

// PGDATA from the container's environment: the last non-empty PGDATA entry
// without its trailing "/", else the images' default.
std::string pgdataFromEnv(std::string_view envJSON) {
  std::string out(kDefaultPGData);
  auto j = jsonrec::TryParse(envJSON);
  // Unparsable or non-array JSON leaves the default.
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_string()) continue;
    const std::string& entry = e.get_ref<const std::string&>();
    // A bare "PGDATA=" is skipped, so an empty value never overrides an earlier entry.
    if (!entry.starts_with("PGDATA=") || entry.size() == 7) continue;
    std::string v = entry.substr(7);
    while (!v.empty() && v.back() == '/') v.pop_back();
    // Each later entry overwrites, so the last one wins.
    out = v;
  }
  return out;
}

}  // namespace

// A full sleep succeeds; a cut-short sleep fails with the context's error, or succeeds when the
// context reports none.
Status sleepCtx(const Context& ctx, Duration d) {
  if (ctx.Sleep(d)) return {};
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

bool lsnWithin(std::string_view a, std::string_view b, std::uint64_t d) {
  auto x = parseLSN(a);
  auto y = parseLSN(b);
  // For example, if a reads as 100 and b as 150, d=50 passes and d=49 fails; a past b, or either
  // one unparsable, gives false.
  return x && y && *x <= *y && *y - *x <= d;
}

Result<std::string> WarmStandby::docker(const Context& ctx, const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env,
                                        const std::string& stdinData) const {
  return backup::runDocker(ctx, Docker, args, env, stdinData);
}

Status WarmStandby::pause(const Context& ctx) const {
  // With the hook, a sleep cut short always fails, with ErrCanceled when the context has no error.
  if (!Sleep) return sleepCtx(ctx, standbyPoll);
  if (Sleep(ctx, standbyPoll)) return {};
  return Fail(ctx.Err().value_or(ErrCanceled));
}

TimePoint WarmStandby::now() const { return Now ? Now() : SystemNow(); }

Result<standbyContainer> WarmStandby::container(const Context& ctx) const {
  // Rejected before any docker call; PromoteStandby and EndRecovery check the same condition first
  // and pass over such stores.
  if (Store.Net != toolbox::kNetCompose) return Fail("a warm standby needs its postgres in a compose container");
  const std::string& service = Store.Target.Host;
  TAVRIN_ASSIGN(const std::string name, backup::serviceContainer(ctx, Docker, Project, service, true));
  auto answer = docker(ctx, {"inspect", "--type", "container", "-f", std::string(kInspectFormat), name});
  if (!answer) return FailWrap(answer.error(), fmt::format("find the standby database container {}", Quote(service)));
  const std::vector<std::string> parts = splitN(*answer, '|', 4);
  // Fewer than four parts means the answer held fewer than three "|".
  if (parts.size() != 4) return Fail(fmt::format("unexpected inspect answer for {}: {}", Quote(service), *answer));
  standbyContainer c{
      .ID = parts[0], .Running = parts[1] == "true", .Image = parts[2], .PGData = pgdataFromEnv(parts[3])};
  // PGData goes into script arguments and restore targets, so it is checked here once for every
  // caller.
  if (!backup::PlainDataPath(c.PGData)) return Fail(fmt::format("unsupported PGDATA {}", Quote(c.PGData)));
  return c;
}

Result<std::string> WarmStandby::helper(const Context& ctx, const standbyContainer& c,
                                        const std::vector<std::string>& extraFlags,
                                        const std::map<std::string, std::string>& env, std::string_view script,
                                        const std::vector<std::string>& args) const {
  // The scripts hand what they write to the owner of PGDATA: they run as
  // root also in an image whose default account is not, which could neither
  // take over what restic restored nor hand it on.
  std::vector<std::string> argv = {"run", "--rm", "--user", "0", "--volumes-from", c.ID};
  // Extra flags must come before the image, because docker run reads options only up to it; with
  // sh -c, the first trailing argument (the verb, such as "probe") becomes $0 and PGDATA becomes
  // $1.
  argv.insert(argv.end(), extraFlags.begin(), extraFlags.end());
  argv.insert(argv.end(), {"--entrypoint", "sh", c.Image, "-c", std::string(script)});
  argv.insert(argv.end(), args.begin(), args.end());
  return docker(ctx, argv, env);
}

Result<standbyProbe> WarmStandby::probe(const Context& ctx, const standbyContainer& c) const {
  auto out = helper(ctx, c, {}, {}, kStandbyProbeScript, {"probe", c.PGData});
  if (!out) return FailWrap(out.error(), "read the standby's state");
  return parseProbe(*out);
}

Status WarmStandby::finish(const Context& ctx, const standbyContainer& c, const StandbyState& st, bool partial) const {
  // "-e TAVRIN_SEED" with no value has docker take the variable from the environment given in
  // `env`, so the seed record travels as JSON rather than in argv; partial becomes "1" or "0".
  TAVRIN_TRY(helper(ctx, c, {"-e", "TAVRIN_SEED"}, {{"TAVRIN_SEED", seedJSON(st)}}, kStandbyFinishScript,
                    {"finish", c.PGData, partial ? "1" : "0"}));
  return {};
}

Result<std::string> WarmStandby::sql(const Context& ctx, const std::string& statement) const {
  const toolbox::Toolbox box{
      .Image = Store.Image, .Net = Store.Net, .Network = Store.Network, .Runner = backup::shipperDocker(Docker)};
  // The client gets its connection settings from the store's target, and runs with the store's
  // image on its network.
  toolbox::Command cmd{.Env = backup::postgresDriver::baseEnv(Store.Target), .Desc = "standby " + Store.Spec.Name};
  cmd.Argv = kPsqlArgs;
  cmd.Argv.insert(cmd.Argv.end(), {"-c", statement});
  return box.Output(ctx, cmd).AsResult();
}

Result<replayState> WarmStandby::replay(const Context& ctx) const {
  TAVRIN_ASSIGN(const std::string out, sql(ctx, std::string(kReplayQuery)));
  const std::vector<std::string> f = Split(out, "|");
  // Two fields are accepted and leave RetryMillis at 0; for example, "t|0/3000060|5000" gives
  // InRecovery true and RetryMillis 5000.
  if (f.size() != 2 && f.size() != 3) return Fail("unexpected replay status: " + out);
  replayState st{.InRecovery = f[0] == "t", .LSN = f[1]};
  if (f.size() == 3) {
    const std::string_view ms = TrimSpace(f[2]);
    auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), st.RetryMillis);
    // Trailing text, an empty field or a negative value makes the whole answer a failure, not a
    // zero interval.
    if (ec != std::errc{} || end != ms.data() + ms.size() || ms.empty() || st.RetryMillis < 0) {
      return Fail("unexpected replay status: " + out);
    }
  }
  return st;
}

int stillPolls(std::int64_t retryMillis) {
  const std::int64_t poll = std::chrono::duration_cast<std::chrono::milliseconds>(standbyPoll).count();
  // A day's interval is already beyond any wait; the cap keeps the sum sane.
  const std::int64_t polls = std::min<std::int64_t>(retryMillis, 86'400'000) / poll + 2;
  return static_cast<int>(polls);
}

Result<std::string> WarmStandby::waitConsistent(const Context& ctx) const {
  const TimePoint deadline = now() + standbyReadyWait;
  for (;;) {
    // Replay errors, such as a server not yet taking connections, are retried until the deadline;
    // the first in-recovery answer ends the wait, even with an empty LSN.
    auto r = replay(ctx);
    if (r) {
      // An answering server already out of recovery fails at once and is not waited on.
      if (!r->InRecovery) return Fail("the standby is not in recovery");
      return r->LSN;
    }
    if (now() >= deadline) {
      // Wraps the last replay error.
      return FailWrap(r.error(),
                      "the standby never reached a consistent state (it needs the WAL up to the base's end)");
    }
    TAVRIN_TRY(pause(ctx));
  }
}

// Never fails: replay errors are retried and a cut-short pause returns the last position. With a
// target it ends only on reaching it or at the deadline; without one it ends on two equal reads in
// a row.
std::string WarmStandby::settle(const Context& ctx, const std::string& lsn, const std::string& target) const {
  const TimePoint deadline = now() + standbySettleWait;
  std::string cur = lsn;
  for (;;) {
    if (!target.empty() && lsnAtLeast(cur, target)) return cur;
    if (now() >= deadline) return cur;
    if (!pause(ctx)) return cur;
    auto r = replay(ctx);
    if (!r) continue;
    if (target.empty() && r->LSN == cur) return cur;
    cur = r->LSN;
  }
}

Status WarmStandby::prepareWork(const Context& ctx, const std::string& image) const {
  // A relative WorkDir names a docker volume, which is left as docker makes it.
  if (!WorkDir.starts_with("/")) return {};
  // The restored base is a copy of the database: owner-only, whatever the
  // umask, and owned by the account of the helper that seeds from it.
  TAVRIN_ASSIGN(const backup::ToolAccount seeder, backup::imageAccount(ctx, Docker, image));
  return backup::accountDir(WorkDir, seeder);
}

void WarmStandby::cleanWork(const Context& ctx, const std::string& image) const {
  // A host directory is removed directly; a volume is cleaned from a container of the image that
  // mounts it at /work.
  if (WorkDir.starts_with("/")) {
    Discard(fs::RemoveAll(WorkDir + "/snap"), "a base left behind is replaced by the next restore");
    return;
  }
  Discard(
      docker(ctx, {"run", "--rm", "-v", WorkDir + ":/work", "--entrypoint", "sh", image, "-c", "rm -rf /work/snap"}),
      "a base left behind is replaced by the next restore");
}

Result<bool> WarmStandby::continues(const Context& ctx, const std::string& shipID, const std::string& walEnd) const {
  toolbox::TextResult listing = Restic.Call(ctx, {"ls", shipID});
  if (!listing.ok()) return FailWrap(listing.status.error(), fmt::format("list WAL ship {}", shipID));
  // walContinues judges from the ship's restic file listing whether it follows walEnd.
  return walContinues(listing.text, walEnd);
}

Result<int> WarmStandby::pull(const Context& ctx, const standbyContainer& c, const backup::resticSnapshot& base,
                              StandbyState& st, const std::optional<std::vector<backup::resticSnapshot>>& ships) const {
  std::vector<backup::resticSnapshot> listed;
  // HydrateStandby passes the listing it already made; PromoteStandby passes none, so the ships
  // are listed here.
  if (ships) {
    listed = *ships;
  } else {
    TAVRIN_ASSIGN(listed, Restic.walShips(ctx, PairingID, Store.Spec.Name, base));
  }
  int n = 0;
  // Only ships after st.LastWal are restored; --volumes-from lets restic write straight into the
  // standby's volume under PGDATA.
  for (const backup::resticSnapshot& ship : backup::walChain(listed, base.Time, st.LastWal, std::nullopt)) {
    toolbox::TextResult r = Restic.execFlags(ctx, {"--volumes-from", c.ID}, {},
                                             {"restore", ship.ShortID, "--target", c.PGData + "/tavrin_dr/in"});
    if (!r.ok()) return FailWrap(r.status.error(), fmt::format("restore WAL {}", ship.ShortID));
    // Advanced after each restore, so after a failure st names the last ship restored;
    // PromoteStandby still passes that to `finish`.
    st.LastWal = ship.ShortID;
    ++n;
  }
  return n;
}

// For example, with need=2 the readings A, A, A give stable 0, 1 and 2, and only the third ends
// the wait. Reaching want ends it at once; without want, stillness alone ends it; with want,
// stillness counts only once every ship was pulled and the position is within the slack. An empty
// position never counts as still.
bool replayWatch::observe(const std::string& lsn) {
  last = lsn;
  if (!want.empty() && lsnAtLeast(lsn, want)) return true;
  if (!lsn.empty() && lsn == prev) {
    ++stable;
  } else {
    stable = 0;
  }
  prev = lsn;
  if (stable < need) return false;
  if (want.empty()) return true;
  return pulled && lsnWithin(lsn, want, kPromoteSlackBytes);
}

WarmStandby::waitOutcome replayWatch::timedOut() const {
  // No position was ever read, so the last error is what the wait gives.
  if (last.empty() && err) return {.Err = FailWrap(*err, "the standby never answered")};
  // Without a target, wherever the replay stood is a success.
  if (want.empty()) return {.LSN = last};
  return {.LSN = last,
          .Err = Fail(fmt::format("replay stopped at {}, short of the last shipped position {}",
                                  last.empty() ? "nothing" : last, want))};
}

WarmStandby::waitOutcome WarmStandby::waitReplay(const Context& ctx, const std::string& target, bool pulled) const {
  const TimePoint deadline = now() + standbyPromoteWait;
  replayWatch w{.want = target, .pulled = pulled};
  for (;;) {
    auto r = replay(ctx);
    if (!r) {
      w.err = r.error();
    } else {
      // `need` follows the interval of each answer before the reading is judged.
      w.need = stillPolls(r->RetryMillis);
      if (w.observe(r->LSN)) return {.LSN = w.last};
    }
    if (now() >= deadline) return w.timedOut();
    // A canceled pause still returns the last position read.
    if (Status p = pause(ctx); !p) return {.LSN = w.last, .Err = p};
  }
}

Status WarmStandby::promote(const Context& ctx, const standbyContainer& c) const {
  auto answer = sql(ctx, std::string(kPromoteQuery));
  if (!answer) {
    // A server that left recovery before (an earlier promote that did not
    // get to clear its directory) counts as promoted.
    if (answer.error().Text().find("recovery is not in progress") == std::string::npos) {
      return FailWrap(answer.error(), "pg_promote");
    }
  } else if (*answer != "t") {
    return Fail("pg_promote did not finish in time: " + *answer);
  }
  // Runs only after a promotion or an earlier one; its failure is ignored.
  Discard(helper(ctx, c, {}, {}, kStandbyClearScript, {"clear", c.PGData}),
          "a promoted server's leftover directory is only read by a probe, which then finds no standby.signal");
  return {};
}

HydrateOutcome HydrateStandby(const Context& ctx, const std::string& baseID, const std::string& target,
                              const WarmStandby& s) {
  HydrateOutcome out;
  const std::string& store = s.Store.Spec.Name;
  auto base = s.Restic.baseFor(ctx, baseID, store);
  // Each failure before the reseed choice returns only Err, with nothing changed on the volume.
  if (!base) return {.Err = Fail(base.error())};
  auto c = s.container(ctx);
  if (!c) return {.Err = Fail(c.error())};
  auto probed = s.probe(ctx, *c);
  if (!probed) return {.Err = Fail(probed.error())};
  auto ships = s.Restic.walShips(ctx, s.PairingID, store, *base);
  if (!ships) return {.Err = Fail(ships.error())};

  const std::int64_t timeline = snapTimeline(*base);
  const reseedDecision d = standbyReseed(probed->Standby, probed->Record, *ships,
                                         {.PairingID = s.PairingID,
                                          .Epoch = s.Epoch,
                                          .Store = store,
                                          .BaseID = baseID,
                                          .BaseTime = base->Time,
                                          .BaseTimeline = timeline});
  // A record that standbyReseed keeps is also reseeded when the ship named in Check does not
  // continue its WalEnd.
  bool reseed = d.Reseed;
  if (!reseed && !d.Check.empty()) {
    auto cont = s.continues(ctx, d.Check, probed->Record->WalEnd);
    if (!cont) return {.Err = Fail(cont.error())};
    reseed = !*cont;
  }

  StandbyState st;
  if (reseed) {
    // A fresh record with an empty LastWal, so `pull` starts from the base's first ship.
    st = {.PairingID = s.PairingID, .Epoch = s.Epoch, .Store = store, .Base = baseID, .Timeline = timeline};
    if (Status p = s.prepareWork(ctx, c->Image); !p) return {.Err = p};
    toolbox::TextResult restored = s.Restic.execFlags(
        ctx, {}, {{s.WorkDir, "/out"}}, {"restore", baseID, "--target", "/out", "--include", "/snap/" + store});
    if (!restored.ok()) return {.Err = FailWrap(restored.status.error(), fmt::format("restore base {}", baseID))};
    // Stopped before seeding, so that PGDATA is not rewritten under a running server; a failure
    // here leaves it running and unseeded.
    if (auto stopped = s.docker(ctx, {"stop", "-t", "120", c->ID}); !stopped) {
      return {.Err = FailWrap(stopped.error(), "stop the standby database")};
    }
    auto seeded =
        s.helper(ctx, *c, {"-v", s.WorkDir + ":/work:ro"}, {}, kStandbySeedScript, {"seed", c->PGData, store});
    // Runs whether the seed succeeded or not.
    s.cleanWork(ctx, c->Image);
    if (!seeded) {
      return {.Err = FailWrap(seeded.error(),
                              fmt::format("seed PGDATA from base {} (the standby database is stopped)", baseID))};
    }
    out.Reseeded = true;
  } else {
    st = *probed->Record;
  }

  auto pulled = s.pull(ctx, *c, *base, st, *ships);
  if (!pulled) {
    out.Err = Fail(pulled.error());
    return out;
  }
  out.Pulled = *pulled;
  // The inbox is moved and the record written only after every pull succeeded.
  if (Status f = s.finish(ctx, *c, st, false); !f) {
    out.Err = FailWrap(f.error(), "fill the WAL inbox");
    return out;
  }
  // The database may have stopped while the WAL was pulled (killed, or its
  // engine restarted): its state is read again, so that a stopped standby is
  // started rather than waited on for the whole of the ready wait.
  bool running = false;
  // After a reseed the container was stopped here, so it is started without a new inspect; a
  // failed inspect also counts as not running.
  if (!out.Reseeded) {
    auto again = s.container(ctx);
    running = again && again->Running;
  }
  if (!running) {
    if (auto started = s.docker(ctx, {"start", c->ID}); !started) {
      out.Err = FailWrap(started.error(), "start the standby database");
      return out;
    }
  }
  auto lsn = s.waitConsistent(ctx);
  if (!lsn) {
    out.Err = Fail(lsn.error());
    return out;
  }
  // `settle` cannot fail, so a hydrate that got this far succeeds.
  out.LSN = s.settle(ctx, *lsn, target);
  return out;
}

namespace {

// A hydrate refuses to make a standby of a database outside a compose
// container, so such a store has none to promote or take out of recovery:
// a promote or a dump hydrate of its installation goes on with the next.
bool canBeStandby(const WarmStandby& s) { return s.Store.Net == toolbox::kNetCompose; }

}  // namespace

PromoteOutcome PromoteStandby(const Context& ctx, const std::string& target, const WarmStandby& s) {
  if (!canBeStandby(s)) return {.PassedOver = "not in a compose container"};
  auto c = s.container(ctx);
  if (!c) {
    if (backup::noSuchContainer(c.error())) return {.PassedOver = "no container of the standby was found"};
    return {.Err = Fail(c.error())};
  }
  auto probed = s.probe(ctx, *c);
  if (!probed) return {.Err = Fail(probed.error())};
  if (!probed->Standby) return {.PassedOver = "no standby.signal in PGDATA"};
  // A missing record gives an empty state, which makes the catch-up fail but still lets the
  // promotion go ahead.
  StandbyState st = probed->Record.value_or(StandbyState{});

  std::optional<Error> catchUp;
  if (st.Base.empty()) {
    catchUp = Error("the standby has no seed record");
  } else {
    backup::resticSnapshot base;
    auto found = s.Restic.baseFor(ctx, st.Base, s.Store.Spec.Name);
    if (found) {
      base = std::move(*found);
    } else if (st.LastWal.empty()) {
      catchUp = found.error();
    } else {
      // The base may have been pruned: the ships of the record's epoch after
      // its last ship still lead on.
      base.Tags = {fmt::format("epoch-{}", st.Epoch)};
    }
    if (!catchUp) {
      // Pulled only when the base was found or the epoch tag was set.
      if (auto n = s.pull(ctx, *c, base, st, std::nullopt); !n) catchUp = n.error();
    }
  }

  // Runs even after a failed catch-up, completing the newest partial segment from whatever was
  // pulled.
  if (Status f = s.finish(ctx, *c, st, true); !f) return {.Err = FailWrap(f.error(), "fill the WAL inbox")};
  // The slack near the target is allowed only when the catch-up succeeded.
  WarmStandby::waitOutcome w = s.waitReplay(ctx, target, !catchUp);
  // A wait that fell short fails the promote, with the catch-up error added to its text.
  if (!w.Err) {
    const Error& waitErr = w.Err.error();
    if (catchUp) {
      return {.LSN = w.LSN,
              .Err = Fail(Error(fmt::format("{} (catch-up: {})", waitErr.Text(), catchUp->Text()), waitErr))};
    }
    return {.LSN = w.LSN, .Err = Fail(waitErr)};
  }
  // Without a target a still replay alone cannot show the WAL's end was reached, so a failed
  // catch-up refuses the promotion; a reached target lets it pass.
  if (target.empty() && catchUp) return {.LSN = w.LSN, .Err = FailWrap(*catchUp, "final catch-up")};
  // Called before pg_promote, so the caller knows the position even if the promotion is
  // interrupted.
  if (s.BeforePromote) s.BeforePromote(w.LSN);
  if (Status p = s.promote(ctx, *c); !p) return {.LSN = w.LSN, .Err = p};
  return {.Promoted = true, .LSN = w.LSN};
}

// Unlike PromoteStandby it pulls nothing and skips `finish`: it waits until the server answers in
// recovery and promotes wherever replay stands.
Result<bool> EndRecovery(const Context& ctx, const WarmStandby& s) {
  if (!canBeStandby(s)) return false;
  auto c = s.container(ctx);
  if (!c) {
    if (backup::noSuchContainer(c.error())) return false;
    return Fail(c.error());
  }
  TAVRIN_ASSIGN(const standbyProbe probed, s.probe(ctx, *c));
  if (!probed.Standby) return false;
  TAVRIN_TRY(s.waitConsistent(ctx));
  TAVRIN_TRY(s.promote(ctx, *c));
  return true;
}

}  // namespace tavrin::wal
