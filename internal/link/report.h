// Link status reports and where they go, the link markers that remember what
// was applied, and the hash of what a link asks for, which tells whether it
// changed since.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/link/handlers.h"
#include "internal/revision/revision.h"

namespace tavrin::transport {
class Client;
}

namespace tavrin::link {

inline constexpr std::string_view kStateEstablishing = "ESTABLISHING";
inline constexpr std::string_view kStateEstablished = "ESTABLISHED";
inline constexpr std::string_view kStateFailed = "FAILED";
inline constexpr std::string_view kStateRevoked = "REVOKED";

// The outcome of a link probe.
struct ProbeReport {
  bool OK = false;
  std::string Message{};  // the probe's error text
  bool operator==(const ProbeReport&) const = default;
};

// The body of one link status report.
struct StatusReport {
  std::string Role{};
  std::string State{};
  std::int64_t Generation = 0;
  std::string Message{};
  Table Exports{};
  std::optional<ProbeReport> Probe{};
  bool operator==(const StatusReport&) const = default;
};

// A status with the link it belongs to.
struct Report {
  std::string LinkID{};
  StatusReport Status{};
};

// The JSON body: role, state, generation, then message, exports and probe
// when not empty.
std::string MarshalStatusReport(const StatusReport& r);
Result<StatusReport> ParseStatusReport(std::string_view text);

// Where link status reports go.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // A signed POST of the report to the link's status endpoint.
  virtual Status PostLinkStatus(const Context& ctx, const std::string& linkID, const StatusReport& report) = 0;
};

// Link status reports as signed POSTs of their JSON body through the platform
// client; a refusal comes back as the error, so the sender knows it was not
// delivered.
class ClientReporter final : public Reporter {
 public:
  // `client` is borrowed and must outlive the reporter.
  explicit ClientReporter(const transport::Client& client) : client_(client) {}
  Status PostLinkStatus(const Context& ctx, const std::string& linkID, const StatusReport& report) override;

 private:
  const transport::Client& client_;
};

// The hash of a link record with its credential: 64 lower-case hex
// digits; empty should the record not encode.
std::string SpecHash(const std::string& user, const std::string& password, const revision::Link& link);

namespace detail {

// The link marker: one file per link id under the markers directory.
struct marker {
  std::string LinkID{};
  std::int64_t Generation = 0;
  std::string AppliedHash{};
  std::string State{};
  Table Exports{};
  std::string Message{};
  bool Reported = false;
  // None is the zero time: never applied successfully or never probed.
  std::optional<TimePoint> LastProbeAt{};
  bool operator==(const marker&) const = default;
};

// The marker's JSON text.
std::string encodeMarker(const marker& m);
// None for text that is not a marker object.
std::optional<marker> decodeMarker(std::string_view text);

// A link id names a file: it must be a single path element.
[[nodiscard]] Status checkLinkID(std::string_view id);

// The marker file of a link id in the markers directory; check the id first.
std::string markerPath(const std::string& dir, const std::string& linkID);
// None when the file is missing, unreadable, damaged or the id unusable.
std::optional<marker> readMarker(const std::string& dir, const std::string& linkID);
// Creates the directory (0700) and writes the file (0600) whole.
[[nodiscard]] Status writeMarker(const std::string& dir, const marker& m);
// A missing file is no error.
[[nodiscard]] Status removeMarker(const std::string& dir, const std::string& linkID);

}  // namespace detail

}  // namespace tavrin::link
