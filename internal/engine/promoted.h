// What keeps a promote promoted, on every engine. The platform goes on
// listing the standby revision that a promote ran on until it sends the next
// one, and the agent applies that revision again whenever it restarts or the
// desired state changes: applied as a standby, it would fence the app tier
// and undo the failover. A promote therefore records the hash of the revision
// it ran on in the installation's directory as soon as the installation runs
// as a primary, before anything is known to be healthy, and a standby revision
// of that hash applies as a primary. A fence drops the record: from then on
// the installation is a standby again, whichever revision it runs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/revision/revision.h"

namespace tavrin::engine {

// In an installation's directory (InstallDirUnder): the hash of the standby
// revision that a completed promote ran on, and nothing else.
inline constexpr std::string_view kPromotedFile = "promoted";

// Whether the revision applies as a standby: its values say so, and no
// completed promote ran on a revision of its hash. A record that exists but
// cannot be read fails: taken for none, it would undo the promote.
Result<bool> AppliesAsStandby(const std::string& stateRoot, const revision::Revision& rev);

// Records that the revision now runs as a primary.
[[nodiscard]] Status RecordPromoted(const std::string& stateRoot, const revision::Revision& rev);

// Drops the installation's record; a missing one is dropped already.
[[nodiscard]] Status DropPromoted(const std::string& stateRoot, const revision::Revision& rev);

}  // namespace tavrin::engine
