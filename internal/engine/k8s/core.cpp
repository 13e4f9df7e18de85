// The core every part of the engine shares: the options, the API client and
// the clock, the namespace of an installation, and the wait for an object to
// go.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"
#include "internal/k8sapi/builders.h"

namespace tavrin::k8s {

namespace {

using namespace std::chrono_literals;

// Used whenever Options.PollInterval is zero or negative.
constexpr Duration kDefaultPollInterval = 5s;

}  // namespace

// The options are moved into a const heap object, so nothing can change them after construction.
detail::Core::Core(Options opts) : owned_(std::make_unique<const Options>(std::move(opts))) {}

detail::Core::~Core() = default;

detail::Parts::Parts(Options opts) : core(std::move(opts)) {}

detail::Parts::~Parts() = default;

// An injected clock wins over the system clock; the cluster test drives the two-minute wait this
// way without real time passing.
NowFunc detail::Core::now() const { return opts_.Now ? opts_.Now : NowFunc(SystemNow); }

Result<const k8sapi::Client*> detail::Core::api(std::string_view op) const {
  // With no client, each operation fails at once with its own name, for example "resolve namespace
  // for X: no cluster client".
  if (!opts_.API) return Fail(fmt::format("{}: no cluster client", op));
  return opts_.API.get();
}

// An injected Sleep replaces the context's sleep, matching what waitGone hands to PollUntil.
bool detail::Core::pause(const Context& ctx, Duration d) const {
  return opts_.Sleep ? opts_.Sleep(ctx, d) : ctx.Sleep(d);
}

// With the 5 s default and the 2 min gone limit, the cluster test counts 24 sleeps before the wait
// gives up.
Duration detail::Core::pollInterval() const {
  return opts_.PollInterval > Duration::zero() ? opts_.PollInterval : kDefaultPollInterval;
}

// ---- The cluster ----

Result<std::string> detail::Core::namespaceFor(const Context& ctx, const revision::Revision& rev) const {
  const std::string name = InstallationName(rev);
  TAVRIN_ASSIGN(const k8sapi::Client* api, api(fmt::format("resolve namespace for {}", name)));
  auto body = api->Get(ctx, k8sapi::kInstallationsPath, name);
  if (!body) {
    // Only NotFound falls back to a default. Any other error, such as a 403 from the role, is
    // returned wrapped, because it gives no answer about the namespace.
    if (!Is(body.error(), k8sapi::ErrNotFound)) {
      return FailWrap(body.error(), fmt::format("resolve namespace for {}", name));
    }
    // A missing resource takes the revision's namespace, or the default; the test shows App "Shop"
    // with ID "ABCDEFGH-…" giving "shop-abcdefgh".
    return rev.Namespace.empty() ? DefaultNamespace(rev) : rev.Namespace;
  }
  std::string ns;
  try {
    const nlohmann::json doc = jsonrec::Parse(*body);
    // An absent or null spec leaves ns empty, while a spec of any other type is a decode error.
    if (!doc.is_object()) throw jsonrec::DecodeError(fmt::format("expected object, got {}", doc.type_name()));
    nlohmann::json spec;
    if (auto it = doc.find("spec"); it != doc.end()) spec = *it;
    if (!spec.is_null() && !spec.is_object()) {
      throw jsonrec::DecodeError(fmt::format("spec: expected object, got {}", spec.type_name()));
    }
    if (spec.is_object()) jsonrec::Get(spec, "namespace", ns, jsonrec::Style{});
  } catch (const std::exception& e) {
    // Parse and type errors come back as "decode installation <name>: …".
    return FailWrap(Error(jsonrec::ErrorText(e)), fmt::format("decode installation {}", name));
  }
  // An Installation without a namespace runs in one of its own name.
  return ns.empty() ? name : ns;
}

Status detail::Core::waitGone(const Context& ctx, std::string_view collection, std::string_view name) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api(fmt::format("wait for {} to go", name)));
  TAVRIN_ASSIGN(bool gone, PollUntil(
                               ctx, pollInterval(), kGoneTimeout,
                               [&] {
                                 // Each probe uses the caller's context. Only NotFound counts as
                                 // gone; a refused or failed read keeps the poll going until the
                                 // limit.
                                 auto got = api->Get(ctx, collection, name);
                                 // Another failure is no answer: keep looking.
                                 return !got && Is(got.error(), k8sapi::ErrNotFound);
                               },
                               now(), opts_.Sleep));
  // A false result means the limit ran out. A cancelled context already returned through
  // TAVRIN_ASSIGN with PollUntil's error, which the cluster test shows is ErrCanceled.
  if (!gone) return Fail(fmt::format("{} is still there after {}", name, FormatDuration(kGoneTimeout)));
  return {};
}

Status detail::Core::deleteAndWait(const Context& ctx, std::string_view collection, std::string_view name) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api(fmt::format("delete {}", name)));
  // A refused delete is returned as the client gives it, for example "delete data: 403 Forbidden:
  // …", and no wait follows.
  TAVRIN_TRY(api->Delete(ctx, collection, name));
  return waitGone(ctx, collection, name);
}

}  // namespace tavrin::k8s
