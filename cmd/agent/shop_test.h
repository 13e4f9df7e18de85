// The installation that the end-to-end tests of the compose host deploy.
#pragma once

#include "bundle/bundle.h"
#include "internal/revision/revision.h"
#include "testing/bundlezip/bundlezip.h"

namespace tavrin::cmd {

inline constexpr const char* kInstallation = "3F2A9C1B-77D0-4E0A-9C4B-0F1E2D3C4B5A";

// The revision that applies the shop bundle `b`.
inline revision::Revision shopRevision(const testkit::BundleBuilder& b) {
  revision::Revision r;
  r.RevisionID = "rev-1";
  r.Hash = "hash-1";
  r.InstallationID = kInstallation;
  r.InstallationName = "shop";
  r.App = "shop";
  r.Version = "1.0.0";
  r.Action = "APPLY";
  r.Package.Compose = revision::ComposePackage{"shop-1.0.0.zip", "", bundle::Digest(b.ManifestFiles())};
  r.Values["siteName"] = revision::RawJSON{"\"Shop\""};
  return r;
}

}  // namespace tavrin::cmd
