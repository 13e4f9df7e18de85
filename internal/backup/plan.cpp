/*
 * Decides whether a store is protected by postgres or mysql log streams rather than by dumps,
 * using the plan's optional stream map.
 */
#include "internal/backup/plan.h"

namespace tavrin::backup {

bool isStreamStore(const Plan& plan, const StorePlan& store) {
  const std::string& engine = store.Spec.Engine;
  if (engine != "postgres" && engine != "mysql") return false;
  if (!plan.Streams) return true;
  auto it = plan.Streams->find(store.Spec.Name);
  return it != plan.Streams->end() && it->second == engine;
}

}  // namespace tavrin::backup
