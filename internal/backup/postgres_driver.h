// The PostgreSQL store driver: dump and restore of a whole server or of
// listed databases, the host-managed forms for a server the customer runs,
// staging copies beside the live databases with their assertions, the swap
// that puts them in place, the teardown, and the scripts that do the same for
// the databases a database pattern matches.
//
// Names reach SQL only as quoted identifiers or literals, and the client
// tools only as arguments of their own; the password only through PGPASSWORD.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/driver.h"

namespace tavrin::backup {

class postgresDriver final : public Driver, public Verifier, public Swapper, public PatternSwapper {
 public:
  // Driver
  Result<Commands> Dump(Target target, const std::string& dir) const override;
  std::string Engine() const override { return "postgres"; }
  Result<Commands> Restore(Target target, const std::string& dir) const override;
  const Verifier* AsVerifier() const override { return this; }
  const Swapper* AsSwapper() const override { return this; }
  const PatternSwapper* AsPatternSwapper() const override { return this; }

  // Verifier
  Result<Commands> Assert(Target target, const std::string& prefix,
                          const std::vector<Assertion>& assertions) const override;
  Result<Commands> RestoreStaging(Target target, const std::string& dir, const std::string& prefix) const override;
  Result<Commands> Teardown(Target target, const std::string& prefix) const override;

  // Swapper, PatternSwapper
  Result<Commands> Swap(Target target, const std::string& prefix) const override;
  Result<Commands> PatternSwap(Target target, const std::string& dir, const std::string& prefix) const override;

  // The connection environment of every PostgreSQL command: PGHOST, PGPORT
  // (5432 for port 0), PGUSER (also when empty) and PGPASSWORD (only when
  // set).
  static std::map<std::string, std::string> baseEnv(const Target& target);

  // Maps a store's database to the database an assertion runs in.
  using NameFunc = std::function<std::string(const std::string&)>;
  // One psql command per assertion that applies to the store (engine empty
  // or "postgres", a query, and a database the store lists or none), run in
  // name(database). A minimum becomes a block that raises
  // "assertion <kind> below min <min>" when the query's number is below it.
  static Result<Commands> assertCommands(const std::vector<Assertion>& assertions, const NameFunc& name,
                                         const Target& target);

  // The SQL of one host-managed swap of `db` by its staging copy `staging`.
  static std::string hostSwapScript(const std::string& db, const std::string& staging, const Target& target);
  // The SQL of one ordinary swap: the live database is kept as `prev`.
  static std::string swapScript(const std::string& db, const std::string& staging, const std::string& prev);

  // Grants the owner role to the connecting user.
  static toolbox::Command ownerGrant(const Target& target);

  // The pattern commands (the pattern must be set).
  static toolbox::Command patternDump(const Target& target, const std::string& dir);
  static toolbox::Command patternRestore(const Target& target, const std::string& dir);
  static toolbox::Command patternStaging(const Target& target, const std::string& dir, const std::string& prefix);
  static toolbox::Command patternSwap(const Target& target, const std::string& dir, const std::string& prefix);
  static toolbox::Command patternTeardown(const std::string& prefix, const Target& target);

  // SQL quoting. A literal holding a backslash takes the E'' form, so it
  // reads the same whatever standard_conforming_strings says.
  static std::string quoteIdent(std::string_view name);
  static std::string quoteLiteral(std::string_view value);
  // body between dollar quotes whose tag the body does not contain.
  static std::string dollarQuote(std::string_view body);
  // A database name as the client tools' -d argument: libpq reads a value
  // with "=" or a URI prefix as connection settings, so such a name goes in
  // as dbname='...'.
  static std::string dbArg(std::string_view name);

  // The scripts, each run as sh -c <script> <name> /work/<dir> [...]. Each
  // computes staging names as stagingName does, for the names of a-z, 0-9
  // and "_" that the list files hold.
  static const std::string_view kPatternDumpScript;
  // The shell function `stg prefix db` of the restore-side scripts.
  static const std::string_view kStagingNameFunction;
  static const std::string_view kPatternRestoreScript;
  static const std::string_view kPatternStagingScript;
  static const std::string_view kPatternSwapScript;
  static const std::string_view kPatternTeardownScript;
  // Creates the (empty) file named by $1.
  static constexpr std::string_view kEmptyFileScript = ": > \"$1\"";

 private:
  Result<Commands> hostDump(const Target& target, const std::string& dir) const;
  Result<Commands> hostRestore(const Target& target, const std::string& dir) const;
};

}  // namespace tavrin::backup
