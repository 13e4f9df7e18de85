// A store's own database pods, found through the Service its host names: the
// continuous tier refuses a store whose data sits on a ReadWriteOncePod claim
// (no DR pod could mount it beside the database), and the store probe reports
// the processor architecture of the node that runs it.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::k8s {

// "/api/v1/namespaces/<ns>/services".
std::string servicesPath(std::string_view ns);
// The Service a store host names: the host up to its first ".".
std::string serviceOf(std::string_view host);
// Whether the text is a Service name (a DNS-1035 label): a-z first, then
// a-z, 0-9 and "-", not ending in "-", at most 63 characters.
bool validServiceName(std::string_view name);

}  // namespace tavrin::k8s
