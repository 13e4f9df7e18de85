// Small fixtures shared by the compose engine's tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/edge/edge.h"
#include "internal/engine/docker/engine.h"
#include "internal/engine/docker/engine_internal.h"
#include "internal/engine/engine.h"
#include "internal/revision/revision.h"
#include "testing/testutil/tempdir.h"

namespace tavrin::docker::testutil {

// One recorded progress event, with phase and level already turned into their text names so tests
// compare plain strings; the defaulted == lets whole event lists be compared with EXPECT_EQ.
struct Event {
  std::string installation, phase, service, level, message;
  bool operator==(const Event&) const = default;
};

// Keeps every progress event in order.
class RecordingSink final : public engine::ProgressSink {
 public:
  // The mutex serialises pushes from emitters on other threads, so the list keeps the order in
  // which calls took the lock.
  void Emit(const std::string& installation, engine::Phase phase, const std::string& service, engine::Level level,
            const std::string& message) override {
    std::lock_guard lock(mu_);
    events_.push_back(
        {installation, std::string(engine::PhaseName(phase)), service, std::string(engine::LevelName(level)), message});
  }
  // Returns a copy taken under the lock; Phases and Messages build on this snapshot, so they never
  // hold the lock while filtering.
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.phase);
    return out;
  }
  std::vector<std::string> Messages(const std::string& phase) const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.phase == phase) out.push_back(e.message);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Keeps every log record.
class RecordingHandler final : public log::Handler {
 public:
  // One log record with every attribute flattened to its text form; if a key repeats, the last
  // value wins.
  struct Rec {
    std::string message;
    std::map<std::string, std::string> attrs;
  };
  // Accepts every level, so no record is filtered out before Handle.
  bool Enabled(const Context&, log::Level) const override { return true; }
  Status Handle(const Context&, const log::Record& r) override {
    Rec rec{r.message, {}};
    for (const auto& a : r.attrs) rec.attrs[a.key] = a.value.Text();
    std::lock_guard lock(store_->mu);
    store_->recs.push_back(std::move(rec));
    return {};
  }
  // The copy shares store_ with this handler, so records from derived loggers land in the same
  // list; the attributes passed here are not kept and do not appear in later records.
  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>&) const override {
    return std::make_shared<RecordingHandler>(*this);
  }
  std::vector<Rec> Records() const {
    std::lock_guard lock(store_->mu);
    return store_->recs;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.message);
    return out;
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<Rec> recs;
  };
  // Held by shared_ptr so that every copy made by WithAttrs appends to one list under one mutex.
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

// A clock that moves only when the engine pauses.
struct FakeClock {
  // A fixed starting instant, so times in tests are repeatable.
  TimePoint t = FromUnixSeconds(1'700'000'000);
  int sleeps = 0;
  // The lambdas capture this, so the clock must outlive the Options it is installed in. Each Sleep
  // counts itself, moves t forward by d and returns false once ctx is done, which tells the engine
  // its wait was cut short.
  void Install(Options& o) {
    o.Now = [this] { return t; };
    o.Sleep = [this](const Context& ctx, Duration d) {
      sleeps++;
      t += d;
      return !ctx.Done();
    };
  }
};

using ::tavrin::testkit::TempDir;

// An edge proxy whose `docker` is whatever is first on PATH (the fake).
inline std::shared_ptr<edge::Edge> TestEdge(const std::string& stateDir, std::string acmeEmail = "") {
  edge::Options o;
  o.StateDir = stateDir;
  o.AcmeEmail = std::move(acmeEmail);
  o.Name = "tavrin-edge";
  o.HTTPPort = 80;
  o.HTTPSPort = 443;
  o.DockerBin = "docker";
  o.Image = "traefik:v3.1";
  return std::make_shared<edge::Edge>(o);
}

inline revision::RawJSON J(std::string text) { return revision::RawJSON{std::move(text)}; }

inline revision::Revision BaseRevision() {
  revision::Revision rev;
  rev.RevisionID = "rev-1";
  rev.Hash = "hash-1";
  rev.InstallationID = "3F2A9C1B-77D0-4E0A-9C4B-0F1E2D3C4B5A";
  rev.InstallationName = "shop";
  rev.App = "shop";
  rev.Version = "1.0.0";
  rev.Package.Compose = revision::ComposePackage{};
  rev.Action = "APPLY";
  return rev;
}

// `compose ps --format json` in the line form.
inline std::string PsLines(const std::vector<PsEntry>& entries) {
  // One JSON object per line. Fields are pasted in without escaping, so the values must not hold
  // quotes or backslashes.
  std::string out;
  for (const auto& e : entries) {
    out += "{\"Service\":\"" + e.Service + "\",\"State\":\"" + e.State + "\",\"Health\":\"" + e.Health +
           "\",\"ExitCode\":" + std::to_string(e.ExitCode) + "}\n";
  }
  return out;
}

}  // namespace tavrin::docker::testutil
