#include "internal/engine/promoted.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"

namespace tavrin::engine {

namespace {

// Far more than a hash takes; what lies beyond is no hash the engine wrote.
constexpr size_t kMaxPromotedBytes = size_t{1} << 20;

// The installation's directory, once its id is known to name one.
Result<std::string> installDir(const std::string& stateRoot, const revision::Revision& rev) {
  if (!fs::IsSinglePathElement(rev.InstallationID)) {
    return Fail(fmt::format("invalid installation id {}: must be a single path element", Quote(rev.InstallationID)));
  }
  return InstallDirUnder(stateRoot, rev.InstallationID);
}

}  // namespace

Result<bool> AppliesAsStandby(const std::string& stateRoot, const revision::Revision& rev) {
  if (!rev.Standby()) return false;
  TAVRIN_ASSIGN(const std::string dir, installDir(stateRoot, rev));
  auto text = fs::ReadFileInside(dir, kPromotedFile, kMaxPromotedBytes);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return true;
    return FailWrap(text.error(), "read the promote record");
  }
  // A revision without a hash cannot be told from the next one.
  return rev.Hash.empty() || *text != rev.Hash;
}

Status RecordPromoted(const std::string& stateRoot, const revision::Revision& rev) {
  TAVRIN_ASSIGN(const std::string dir, installDir(stateRoot, rev));
  Status st = fs::MkdirAll(dir, 0700);
  if (st) st = fs::WriteFileAtomic(fs::Join(dir, kPromotedFile), rev.Hash, 0600);
  if (!st) return FailWrap(st.error(), "record the promote");
  return {};
}

Status DropPromoted(const std::string& stateRoot, const revision::Revision& rev) {
  TAVRIN_ASSIGN(const std::string dir, installDir(stateRoot, rev));
  if (Status st = fs::Remove(fs::Join(dir, kPromotedFile)); !st && !Is(st.error(), ErrNotExist)) {
    return FailWrap(st.error(), "drop the promote record");
  }
  return {};
}

}  // namespace tavrin::engine
