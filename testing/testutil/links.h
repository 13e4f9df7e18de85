// Link records as the link tests build them: the fields that every side of
// a link between installations has, the rest set by each test.
#pragma once

#include <string>

#include "internal/revision/revision.h"

namespace tavrin::testkit {

// The provider side of a link over a link network: its service "db", and the
// consumer's credential in the variables LINK_USER and LINK_PASSWORD.
revision::Link ProviderLink(std::string id, std::string kind = "database/postgres");
// The consumer side of a link over a link network.
revision::Link ConsumerLink(std::string id, std::string kind = "database/postgres");

}  // namespace tavrin::testkit
