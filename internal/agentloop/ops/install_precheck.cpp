/*
 * Decides whether the install precheck runs, and keeps its outcome. runInstallPrecheck lets
 * removes, suspends, revisions without registry auth and installations already applied here go on
 * untouched. Otherwise it loads the marker below the state root, and needsInstallPrecheck decides
 * whether that marker can stand in for a run. A run uses the check runner with the single
 * "registry-auth" check; the results are posted to the platform and saved with whether the post
 * was accepted, so a stored failure whose post was refused is posted again when it is reused. The
 * marker is JSON written through the kPrecheckMarker field table, saved whole and read under a
 * size cap.
 */
#include "internal/agentloop/ops/install_precheck.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/transport/json.h"

namespace tavrin::ops {

namespace {

using transport::Json;

// The checks of an install precheck.
const std::vector<std::string> kInstallChecks = {"registry-auth"};

// The time the checks ran, in UTC with its fraction; read from text, which
// must hold a time (null and "" included).
struct RanAt {
  static void Read(const Json& j, TimePoint& out, const jsonrec::Style& s) {
    std::string text;
    // Read as a string first, so a null value fails in the time parser with the empty-time
    // message, not as a type error.
    jsonrec::Read(j, text, s);
    auto t = ParseRFC3339(text);
    // The style's `where` prefixes the field name, giving errors such as `at: parsing time "soon":
    // not RFC 3339`.
    if (!t) throw jsonrec::DecodeError(t.error().Text(), s.where);
    out = *t;
  }
  // Nanosecond form with trailing zeros dropped: 120000000 ns past a whole second prints as
  // ".12Z", and a whole second prints with no fraction.
  static void Put(Json& j, const char* key, TimePoint t) { j[key] = FormatRFC3339Nano(t); }
};

using jsonrec::Key;

// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kPrecheckMarker{
    Key("revisionHash", &installPrecheckMarker::RevisionHash),
    Key("passed", &installPrecheckMarker::Passed),
    Key("at", &installPrecheckMarker::At, RanAt{}),
    Key("reported", &installPrecheckMarker::Reported),
    Key("checks", &installPrecheckMarker::Checks, transport::AsRecord{}),
};
// clang-format on

// The apply goes on whether the record is kept or not; without it the next
// reconcile that reaches the precheck runs the checks again.
void keepInstallPrecheckMarker(const Context& ctx, const InstallPrecheckDeps& d, const std::string& root,
                               const revision::Revision& rev, const installPrecheckMarker& m) {
  if (auto st = saveInstallPrecheckMarker(root, rev, m); !st) {
    // When the id gives no relative path, only the root is logged.
    const auto rel = installPrecheckMarkerRel(rev);
    d.log.WarnCtx(ctx, "could not persist install pre-check outcome",
                  {{"path", rel ? fs::Join(root, *rel) : root}, {"error", st.error()}});
  }
}

}  // namespace

Result<std::string> installPrecheckMarkerRel(const revision::Revision& rev) {
  // This refuses an id such as "../inst", so the marker cannot land outside the installations
  // directory.
  if (!fs::IsSinglePathElement(rev.InstallationID)) {
    return Fail(fmt::format("installation id {} is not a single path element", Quote(rev.InstallationID)));
  }
  return fmt::format("installations/{}/{}", rev.InstallationID, kInstallPrecheckFile);
}

std::string encodeInstallPrecheckMarker(const installPrecheckMarker& m) {
  Json j;
  jsonrec::WriteFields<kPrecheckMarker>(j, m);
  return transport::Dump(j);
}

Result<installPrecheckMarker> decodeInstallPrecheckMarker(std::string_view text) {
  TAVRIN_ASSIGN(const Json j, jsonrec::TryParse<Json>(text));
  if (!j.is_object()) return Fail(fmt::format("expected an object, got {}", j.type_name()));
  // Without its time an outcome cannot say when it may be reused.
  if (!j.contains("at")) return FailWrap(ParseRFC3339("").error(), "at");
  installPrecheckMarker m;
  try {
    // Absent fields other than "at" keep their defaults, and a wrong type throws, caught below as
    // text such as "passed: expected boolean, got string".
    jsonrec::ReadFields<kPrecheckMarker>(j, m, jsonrec::Style{});
  } catch (const std::exception& e) {
    return Fail(jsonrec::ErrorText(e));
  }
  return m;
}

Result<installPrecheckMarker> loadInstallPrecheckMarker(const std::string& root, const revision::Revision& rev) {
  TAVRIN_ASSIGN(const std::string rel, installPrecheckMarkerRel(rev));
  // One byte over the cap is read, so an oversized file is caught without reading all of it.
  TAVRIN_ASSIGN(const std::string text, fs::ReadFileInside(root, rel, kMaxMarkerBytes + 1));
  if (text.size() > kMaxMarkerBytes) return Fail(fmt::format("{}: larger than {} bytes", rel, kMaxMarkerBytes));
  return decodeInstallPrecheckMarker(text);
}

Status saveInstallPrecheckMarker(const std::string& root, const revision::Revision& rev,
                                 const installPrecheckMarker& m) {
  TAVRIN_ASSIGN(const std::string rel, installPrecheckMarkerRel(rev));
  // A file standing where the installation's directory belongs makes this fail with "not a
  // directory".
  TAVRIN_TRY(fs::MkdirAll(fs::Dir(fs::Join(root, rel)), 0700));
  // Refuses a path that resolves outside root, for example through a symlinked installations
  // directory.
  return fs::WriteFileAtomicInside(root, rel, encodeInstallPrecheckMarker(m), 0600);
}

bool needsInstallPrecheck(const std::optional<installPrecheckMarker>& stored, const revision::Revision& rev,
                          TimePoint now) {
  // A missing marker, or one for another revision hash, always runs the checks.
  if (!stored || stored->RevisionHash != rev.Hash) return true;
  // A pass is reused for good; a failure is reused only while it is younger than 15 minutes, so it
  // is reused at 14 minutes and run again at exactly 15.
  return !stored->Passed && now - stored->At >= kInstallPrecheckReuse;
}

installStatus failedStatus(const revision::Revision& rev, const std::vector<checks::CheckResult>& results) {
  installStatus st;
  st.state = transport::InstallationState::Failed;
  st.revision = rev.RevisionID;
  st.message = "pre-check failed: " + firstFailedMessage(results);
  return st;
}

checks::CheckInput buildInstallCheckInput(const InstallPrecheckDeps& d, const revision::Revision& rev) {
  checks::CheckInput in;
  in.InstallationID = rev.InstallationID;
  // The checks look at the bundle and install directories the engine gives for this revision.
  in.ComposeDir = d.bundles->BundleDir(rev);
  in.InstallDir = d.bundles->InstallDir(rev);
  in.ToVersion = rev.Version;
  if (rev.HasRegistryAuth()) {
    in.RegistryHost = rev.RegistryAuth->Registry;
    in.RegistryUser = rev.RegistryAuth->Username;
  }
  // Capabilities are detected afresh on every call, with the engine's state root.
  in.Caps = d.detect(d.store->StateRoot());
  in.ReleasePub = d.ident->PlatformReleaseKey;
  // Held through a shared pointer, because a check the runner abandons may still call the runtime
  // after this function returns.
  in.Runtime = std::make_shared<engineRuntime>(d.runtime, rev, in.ComposeDir);
  return in;
}

bool reportInstallPrecheck(const Context& ctx, const InstallPrecheckDeps& d, const revision::Revision& rev,
                           const std::vector<checks::CheckResult>& results) {
  return d.client->PostInstallationPrecheck(ctx, rev.InstallationID, results).has_value();
}

std::pair<bool, installStatus> runInstallPrecheck(const Context& ctx, const InstallPrecheckDeps& d,
                                                  const revision::Revision& rev) {
  const std::pair<bool, installStatus> proceed{true, installStatus{}};
  if (rev.Action == revision::kActionRemove || rev.Action == revision::kActionSuspend) return proceed;
  if (!rev.HasRegistryAuth()) return proceed;
  // Only the first apply of an installation on this server is tested.
  if (d.bundles->HasApplied(rev)) return proceed;

  const std::string root = d.store->StateRoot();
  std::optional<installPrecheckMarker> stored;
  // Any load error, including a missing file, counts as no marker.
  if (auto loaded = loadInstallPrecheckMarker(root, rev)) stored = std::move(*loaded);
  // needsInstallPrecheck gives false only for a stored marker, so `stored` is set inside this
  // branch.
  if (!needsInstallPrecheck(stored, rev, d.now())) {
    if (stored->Passed) return proceed;
    // A reused failure is posted again only until the platform accepts it, and that acceptance is
    // saved so later reuses stop posting.
    if (!stored->Reported && reportInstallPrecheck(ctx, d, rev, stored->Checks)) {
      stored->Reported = true;
      keepInstallPrecheckMarker(ctx, d, root, rev, *stored);
    }
    // The message is rebuilt from the stored checks, so it matches the one from the run.
    return {false, failedStatus(rev, stored->Checks)};
  }

  const std::vector<checks::CheckResult> results =
      checks::NewRunner(checks::Default(), d.checkTimeout)
          .RunIDs(ctx, checks::kPre, kInstallChecks, buildInstallCheckInput(d, rev));
  // Cut short by the agent's own shutdown: the results say nothing about the
  // registry, so they are neither reported nor kept.
  if (ctx.Done()) return {false, failedStatus(rev, results)};

  const bool passed = checks::Passed(results);
  installPrecheckMarker m;
  m.RevisionHash = rev.Hash;
  m.Passed = passed;
  // The reuse window starts once the checks have ended.
  m.At = d.now();
  // Posted before saving, so Reported records the outcome of this post.
  m.Reported = reportInstallPrecheck(ctx, d, rev, results);
  m.Checks = results;
  // A failed save is only logged; the answer below still follows the checks.
  keepInstallPrecheckMarker(ctx, d, root, rev, m);
  if (passed) return proceed;
  return {false, failedStatus(rev, results)};
}

}  // namespace tavrin::ops
