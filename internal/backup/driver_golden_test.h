// The golden table of the store drivers: for every driver, operation and
// form, the command list it builds (argument vector, environment names,
// standard input, label) or the error it refuses with. Each driver's rows live
// beside its tests; driver_golden_test.cpp checks them all as one table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/backup/driver.h"

namespace tavrin::backup::golden {

enum class Op { Dump, Restore, RestoreStaging, Assert, Teardown, Swap, PatternSwap };

struct WantCommand {
  std::vector<std::string> argv;
  // The environment's names, in any order; values are checked by the
  // drivers' own tests (they hold secrets).
  std::vector<std::string> envNames;
  std::string stdinData;
  std::string desc;
};

struct Row {
  std::string name;  // what the row shows
  std::string engine;
  Op op = Op::Dump;
  Target target;
  std::string dir;                    // Dump, Restore, RestoreStaging, PatternSwap
  std::string prefix;                 // RestoreStaging, Assert, Teardown, Swap, PatternSwap
  std::vector<Assertion> assertions;  // Assert
  // Exactly one of the two: the commands, or the build error's text.
  std::vector<WantCommand> want;
  std::optional<std::string> wantError;
};

// The rows of the PostgreSQL driver, and of the other four drivers.
std::vector<Row> postgresRows();
std::vector<Row> otherRows();

}  // namespace tavrin::backup::golden
