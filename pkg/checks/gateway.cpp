// The gateway smoke test: one GET of the installation's gateway as a client
// on the public internet would make it, redirects followed.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/httpc/httpc.h"
#include "pkg/checks/builtin.h"

namespace tavrin::checks::detail {

namespace {

// Requests of one probe, the first included; a redirect past the last fails.
constexpr int kMaxRequests = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The HTTP client names a certificate that did not verify (untrusted issuer,
// wrong name, expired) only in its text, in these words.
bool certificateRejected(const Error& err) {
  constexpr std::string_view kMarks[] = {"SSL certificate problem", "certificate subject name", "SSL peer certificate"};
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    for (std::string_view mark : kMarks) {
      if (e->Text().find(mark) != std::string::npos) return true;
    }
  }
  return false;
}

// The status of the last answer, following redirects, all within the limit.
// No body is read.
Result<int> probe(const Context& ctx, const std::string& start, const ProbeOptions& opts) {
  auto [pctx, cancel] = WithTimeout(ctx, opts.limit);
  httpc::Options o;
  o.timeout = opts.limit;
  o.ca_pem = opts.ca_pem;
  const httpc::Client client(o);
  std::string url = start;
  Result<int> out = Fail("no request made");
  for (int n = 1;; ++n) {
    httpc::Request req;
    req.url = url;
    auto resp = client.Do(pctx, req, 0);
    if (!resp) {
      out = Fail(resp.error());
      break;
    }
    const std::string location = resp->Header("Location");
    if (!isRedirect(resp->status) || location.empty()) {
      out = resp->status;
      break;
    }
    auto next = httpc::ParseURL(location, &url);
    if (!next) {
      out = Fail(Wrap(next.error(), fmt::format("Get {}", Quote(location))));
      break;
    }
    url = std::move(*next);
    if (n == kMaxRequests) {
      out = Fail(fmt::format("Get {}: stopped after {} redirects", Quote(url), kMaxRequests));
      break;
    }
  }
  cancel();
  return out;
}

}  // namespace

CheckResult gatewaySmoke(const base& b, const Context& ctx, const CheckInput& in, const ProbeOptions& opts) {
  if (in.GatewayHost.empty()) return b.warn("no gateway domain configured; skipped edge reachability");
  const std::string scheme = AsciiLower(in.GatewayTLS) == "none" ? "http" : "https";
  auto url = httpc::ParseURL(scheme + "://" + in.GatewayHost + "/");
  if (!url) return b.warn("could not build gateway probe: " + url.error().Text());
  auto status = probe(ctx, *url, opts);
  if (!status) {
    if (certificateRejected(status.error())) {
      return b.warn(
          "gateway reachable but its certificate is not trusted (ACME may still be issuing): " + status.error().Text(),
          "Wait for certificate issuance, or check the domain's DNS points at this server.");
    }
    return b.warn("gateway not reachable from the agent host (may be edge/DNS topology): " + status.error().Text(),
                  "Verify externally that the gateway is reachable.");
  }
  if (*status < 500) return b.ok(fmt::format("gateway responded HTTP {}", *status));
  return b.warn(fmt::format("gateway responded HTTP {}", *status),
                "The edge is up but a backend returned a server error; investigate.");
}

}  // namespace tavrin::checks::detail
