// The stream stores of a plan (protected by log shipping rather than dumps),
// read from the continuous streams of the installation's bundle, and the log
// positions that hydrate and promote operations name per store.
#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_backups.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/base/strings.h"

namespace tavrin::ops {

std::optional<std::map<std::string, std::string>> streamsFor(const DrEnv& env, const revision::Revision* current) {
  auto spec = env.specs->Of(env.engine.get(), current);
  // A spec that cannot be read declares nothing: every postgres and mysql
  // store is then shipped, the safer side.
  if (!spec || !*spec) return std::nullopt;
  return (*spec)->Streams();
}

std::vector<backup::StorePlan> streamed(const backup::Plan& plan, std::string_view engine) {
  std::vector<backup::StorePlan> out;
  for (const auto& sp : plan.Stores) {
    if (sp.Spec.Engine == engine && backup::isStreamStore(plan, sp)) out.push_back(sp);
  }
  return out;
}

bool hasStreams(const backup::Plan& plan) {
  return !streamed(plan, "postgres").empty() || !streamed(plan, "mysql").empty();
}

std::string positionFor(std::string_view logPosition, std::string_view store, std::string_view engine) {
  if (logPosition.find('=') == std::string_view::npos) {
    // One bare position: an LSN holds a "/", a binlog position none.
    const bool lsn = logPosition.find('/') != std::string_view::npos;
    return (engine == "postgres") == lsn ? std::string(logPosition) : std::string();
  }
  for (const auto& piece : Split(logPosition, ",")) {
    const std::string_view entry = TrimSpace(piece);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (entry.substr(0, eq) == store) return std::string(entry.substr(eq + 1));
  }
  return "";
}

std::string positions(const std::vector<std::string>& entries) {
  if (entries.size() == 1) {
    const size_t eq = entries[0].find('=');
    return eq == std::string::npos ? entries[0] : entries[0].substr(eq + 1);
  }
  return Join(entries, ",");
}

std::string orNone(const std::vector<std::string>& entries) { return entries.empty() ? "none" : Join(entries, ","); }

backup::Plan restPlan(backup::Plan plan) {
  std::vector<backup::StorePlan> rest;
  std::vector<std::string> include;
  for (auto& sp : plan.Stores) {
    if (backup::isStreamStore(plan, sp)) continue;
    include.push_back("/snap/" + sp.Spec.Name);
    rest.push_back(std::move(sp));
  }
  plan.Stores = std::move(rest);
  plan.Include = std::move(include);
  return plan;
}

std::string restSnapshot(const transport::DrParams& params) {
  return params.DumpSnapshotID.empty() ? params.SnapshotID : params.DumpSnapshotID;
}

}  // namespace tavrin::ops
