// The installation's files and values: the directories and the applied
// marker, the staging of the verified bundle, and the environment.
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/apply.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"
#include "valueenv/valueenv.h"

namespace tavrin::k8s {

namespace {

// A revision's app, version and installation id become directory names:
// each must be one path element, so that nothing outside the engine's roots
// is staged over, removed or written.
Status checkPathElement(std::string_view what, std::string_view value) {
  if (!fs::IsSinglePathElement(value)) {
    return Fail(fmt::format("invalid {} {}: must be a single path element", what, Quote(value)));
  }
  return {};
}

}  // namespace

// ---- Directories and the applied marker ----

std::string detail::Installations::BundleDir(const revision::Revision& rev) const {
  return fs::Join({opts_.BundleRoot, rev.App, rev.Version});
}

std::string detail::Installations::InstallDir(const revision::Revision& rev) const {
  return engine::InstallDirUnder(opts_.StateDir, rev.InstallationID);
}

std::vector<std::string> detail::Installations::KnownInstallations() const {
  return engine::KnownInstallationsUnder(opts_.StateDir);
}

bool detail::Installations::HasApplied(const revision::Revision& rev) const {
  if (!checkPathElement("installation id", rev.InstallationID)) return false;
  return fs::IsRegular(fs::Join(InstallDir(rev), kAppliedFile));
}

Status detail::Installations::markApplied(const revision::Revision& rev) const {
  TAVRIN_TRY(checkPathElement("installation id", rev.InstallationID));
  const std::string dir = InstallDir(rev);
  TAVRIN_TRY(fs::MkdirAll(dir, 0700));
  return fs::WriteFileAtomic(fs::Join(dir, kAppliedFile), rev.RevisionID, 0600);
}

// ---- Bundle staging ----

std::string detail::Installations::pinnedDigest(const revision::Revision& rev) {
  return rev.Package.K8s ? rev.Package.K8s->Digest : std::string();
}

Result<std::pair<std::string, bundle::Manifest>> detail::Installations::stage(const Context& ctx,
                                                                              const revision::Revision& rev) const {
  TAVRIN_TRY(checkPathElement("app", rev.App));
  TAVRIN_TRY(checkPathElement("version", rev.Version));
  const std::string dir = BundleDir(rev);
  const std::string pin = pinnedDigest(rev);
  if (auto m = bundle::VerifyDir(dir, opts_.ReleasePub); m && (pin.empty() || bundle::Digest(m->Files) == pin)) {
    return std::pair{dir, std::move(*m)};
  }
  if (!opts_.Fetch) return Fail(fmt::format("stage bundle {}@{}: no fetcher configured", rev.App, rev.Version));
  // The directory is shared with the operator and may serve a running
  // installation: the new tree is made and checked beside it and only then
  // takes its place, so a failed download or extraction leaves it as it was.
  auto zip = opts_.Fetch->GetBundleZip(ctx, rev.App, rev.Version);
  if (!zip) return FailWrap(zip.error(), fmt::format("download bundle {}@{}", rev.App, rev.Version));
  static std::atomic<uint64_t> stagingSeq{0};
  const std::string beside =
      fs::Join(fs::Dir(dir), fmt::format(".staging-{}-{}-{}", rev.Version, ::getpid(), stagingSeq.fetch_add(1)));
  auto m = bundle::ExtractZip(*zip, beside, opts_.ReleasePub);
  if (!m) return FailWrap(m.error(), fmt::format("bundle {}@{} rejected", rev.App, rev.Version));
  // The revision is signed and its pin names the content to run: other
  // content, signed or not, is not put where the operator would deploy it.
  if (const std::string served = bundle::Digest(m->Files); !pin.empty() && served != pin) {
    Discard(fs::RemoveAll(beside), "a rejected tree beside the bundle is never read");
    return Fail(fmt::format("bundle {}@{} content does not match the digest the revision pins: want {}, served {}",
                            rev.App, rev.Version, pin, served));
  }
  if (auto st = fs::ReplaceDir(beside, dir); !st) {
    Discard(fs::RemoveAll(beside), "a tree that did not take the bundle's place is never read");
    return FailWrap(st.error(), fmt::format("stage bundle {}@{}", rev.App, rev.Version));
  }
  return std::pair{dir, std::move(*m)};
}

Result<std::string> detail::Installations::StageBundle(const Context& ctx, const revision::Revision& rev) {
  TAVRIN_ASSIGN(auto staged, stage(ctx, rev));
  return std::move(staged.first);
}

// ---- The environment ----

std::string detail::Installations::publicBaseURL(const revision::Revision& rev) {
  if (auto gw = rev.Gateway(); gw && !gw->Host.empty()) return valueenv::Origin(gw->TLS, gw->Host);
  return rev.PublicBaseURL;
}

Result<EnvTable> detail::Installations::Env(const revision::Revision& rev) {
  return Env(rev, engine::Secrets::Open(rev, opts_.EncKey));
}

Result<EnvTable> detail::Installations::Env(const revision::Revision& rev, const engine::Secrets& secrets) {
  // Certificates become TLS Secrets and the registry password the pull
  // Secret; the standby flag is the operator's alone.
  return engine::BuildEnv(rev, secrets, {.EngineValues = {kStandbyValue}, .PublicBaseURL = publicBaseURL(rev)});
}

}  // namespace tavrin::k8s
