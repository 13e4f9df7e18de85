// Store drivers: for each store engine, the command lists that dump a store
// into a DR work area and restore such a dump. Drivers only build: they run
// nothing, touch no file and hold no state, so any task may call them.
//
// Every Command runs in a throw-away tool container made from the store's own
// image, on the store's network, with the operation's work area at /work.
// Secrets travel in the Command's environment only; names and paths travel as
// arguments of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/backupjson.h"
#include "internal/backup/plan.h"
#include "internal/base/error.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::backup {

using Commands = std::vector<toolbox::Command>;

class Verifier;
class Swapper;
class PatternSwapper;

// What every driver offers. Targets are taken by value: an operation never
// changes the caller's copy. An operation that fails builds nothing.
class Driver {
 public:
  virtual ~Driver() = default;

  // Writes a dump of the store into /work/<dir>; callers pass the store's
  // name and create the directory, empty, first.
  virtual Result<Commands> Dump(Target target, const std::string& dir) const = 0;
  // The engine name the driver is registered under.
  virtual std::string Engine() const = 0;
  // Loads the dump in /work/<dir> (snap/<store>) into the live store,
  // replacing what is there.
  virtual Result<Commands> Restore(Target target, const std::string& dir) const = 0;

  // The optional faces; null when the driver lacks them.
  virtual const Verifier* AsVerifier() const { return nullptr; }
  virtual const Swapper* AsSwapper() const { return nullptr; }
  virtual const PatternSwapper* AsPatternSwapper() const { return nullptr; }
};

// A driver whose copies can be restored beside the live data and asserted
// before they replace it. The prefix names every staging copy of one DR
// operation (through stagingName).
class Verifier {
 public:
  virtual ~Verifier() = default;
  // One Command per assertion that applies to the store, run against the
  // staging copies.
  virtual Result<Commands> Assert(Target target, const std::string& prefix,
                                  const std::vector<Assertion>& assertions) const = 0;
  // Restores the dump in /work/<dir> into staging copies.
  virtual Result<Commands> RestoreStaging(Target target, const std::string& dir, const std::string& prefix) const = 0;
  // Drops the staging copies of the prefix.
  virtual Result<Commands> Teardown(Target target, const std::string& prefix) const = 0;
};

// Puts verified staging copies in place of the live databases.
class Swapper {
 public:
  virtual ~Swapper() = default;
  virtual Result<Commands> Swap(Target target, const std::string& prefix) const = 0;
};

// The swap of the databases that a database pattern matched at dump time;
// dir is the restored dump's directory, as for Restore.
class PatternSwapper {
 public:
  virtual ~PatternSwapper() = default;
  virtual Result<Commands> PatternSwap(Target target, const std::string& dir, const std::string& prefix) const = 0;
};

// The driver registered for an engine name ("postgres", "mysql", "mongo",
// "redis", "minio"; matched exactly, case included), or
// `no DR driver for engine "<name>"`.
Result<const Driver*> DriverFor(std::string_view engine);

// The name of the staging copy of database `db` for a staging prefix; with
// the prefix "prev", the name under which a swap keeps the previous live
// database. Always of 0-9, "_" and a-z and at most 63 bytes, so it is a valid
// identifier without quoting.
std::string stagingName(std::string_view prefix, std::string_view db);

// The text as a name of a-z, 0-9 and the characters of `punct`: each
// character (a byte that does not decode counts as one) becomes its lower
// case when that is one of them, else `other`. Two signs lower-case to ASCII
// letters (KELVIN SIGN to "k", CAPITAL I WITH DOT ABOVE to "i") and so stay.
std::string lowerName(std::string_view text, std::string_view punct, char other);

// Fails when the target is host-managed and has no owner role; `what` opens
// the message ("a postgres swap", ...).
[[nodiscard]] Status requireOwner(std::string_view what, const Target& target);

// The drivers, for the registry and for callers that name one directly.
const Driver& postgresDriverInstance();
const Driver& mysqlDriverInstance();
const Driver& mongoDriverInstance();
const Driver& redisDriverInstance();
const Driver& minioDriverInstance();

}  // namespace tavrin::backup
