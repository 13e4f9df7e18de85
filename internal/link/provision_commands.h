// The pure builders behind the provisioning of outside infrastructure: the
// commands that create, disable or drop an installation's owner on a
// database server, and create or remove its bucket user on an object store,
// and the connection environment its services receive. Every command
// carries its whole input (arguments, environment, standard input), so it
// runs alike in a tool container on a compose host and in a one-shot pod.
// Passwords travel only in a command's environment or standard input.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/link/handlers.h"
#include "internal/revision/revision.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::link {

// The owner commands of the entry's kind, in the order they must run; "no
// provisioner for kind %q" for a kind without any.
Result<std::vector<toolbox::Command>> ProvisionCommands(const std::string& host, const std::string& adminUser,
                                                        const std::string& adminPassword,
                                                        const revision::ExternalInfra& infra,
                                                        const std::string& ownerUser, const std::string& ownerPassword);

// The commands that disable (or, with `drop`, drop) what ProvisionCommands
// made; none for a kind that is neither a database nor an object store.
std::vector<toolbox::Command> DeprovisionCommands(const std::string& host, const std::string& adminUser,
                                                  const std::string& adminPassword,
                                                  const revision::ExternalInfra& infra, const std::string& ownerUser,
                                                  const std::string& ownerPassword, bool drop);

// The variables the installation's services receive for the entry, as its
// Env mapping names them.
Table ConnectionEnv(const std::string& host, const std::string& user, const std::string& password,
                    const revision::ExternalInfra& infra);

namespace detail {

std::vector<toolbox::Command> postgresOwnerCommands(const std::string& host, const std::string& adminUser,
                                                    const std::string& adminPassword,
                                                    const revision::ExternalInfra& infra, const std::string& ownerUser,
                                                    const std::string& ownerPassword);
std::vector<toolbox::Command> mysqlOwnerCommands(const std::string& host, const std::string& adminUser,
                                                 const std::string& adminPassword, const revision::ExternalInfra& infra,
                                                 const std::string& ownerUser, const std::string& ownerPassword);
std::vector<toolbox::Command> mongoOwnerCommands(const std::string& host, const std::string& adminUser,
                                                 const std::string& adminPassword, const revision::ExternalInfra& infra,
                                                 const std::string& ownerUser, const std::string& ownerPassword);
// One mongosh run: the prelude that authenticates in the entry's
// authentication database, then `body`, with the body's variables.
toolbox::Command mongoAdminCommand(const std::string& host, const std::string& adminUser,
                                   const std::string& adminPassword, const revision::ExternalInfra& infra,
                                   const std::string& body, const std::map<std::string, std::string>& vars,
                                   const std::string& desc);
std::vector<toolbox::Command> disableOwnerCommands(const std::string& host, const std::string& adminUser,
                                                   const std::string& adminPassword,
                                                   const revision::ExternalInfra& infra, const std::string& ownerUser,
                                                   bool drop);
std::vector<toolbox::Command> bucketUserCommands(const std::string& adminUser, const std::string& adminPassword,
                                                 const std::string& ownerUser, const std::string& ownerPassword,
                                                 const revision::ExternalInfra& infra);
std::vector<toolbox::Command> bucketUserRemoveCommands(const std::string& adminUser, const std::string& adminPassword,
                                                       const std::string& ownerUser,
                                                       const revision::ExternalInfra& infra, bool drop);
// Bucket names (letters, digits, ".", "_", "-", and "*" in a pattern) and
// the owner's name (no leading "-", no blank or control character) stand on
// mc's command line; anything else is refused.
[[nodiscard]] Status checkObjectStoreNames(const revision::ExternalInfra& infra, const std::string& ownerUser);
// The value of MC_HOST_dr: the endpoint with the administrator's key and
// secret as its user information.
std::string mcHost(const std::string& adminUser, const std::string& adminPassword,
                   const revision::ExternalInfra& infra);

}  // namespace detail

}  // namespace tavrin::link
