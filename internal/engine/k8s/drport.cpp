// The names, labels and shipper specs of the cluster DR port: all that the
// DR operations call of it, kept apart from the engine so that they need not
// link the engine to have them.
#include "internal/engine/k8s/drport.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/engine/k8s/names.h"
#include "internal/k8sapi/builders.h"

namespace tavrin::k8s {

const Error ErrEarlierDrPodsLeft("DR pods of earlier runs of the installation are not all gone");

namespace {

using json = nlohmann::json;

json strings(const std::vector<std::string>& list) {
  // A list that is not there is written as null, as the hash has it.
  if (list.empty()) return nullptr;
  return list;
}

// Compact JSON whose "<", ">" and "&" are escaped, so that the hash of a
// shipper's description does not hang on how a writer treats them. Outside
// strings JSON has none of them, so replacing them anywhere only touches
// string content.
std::string hashText(const json& doc) {
  const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// The port spells the group out so that it needs no API header.
static_assert(kDrGroup == k8sapi::kPlatformGroup);

LabelMap DrLabels(const revision::Revision& rev, std::string_view pairingID, std::string_view store,
                  std::string_view role) {
  LabelMap l = {{std::string(k8sapi::kManagedByLabel), std::string(k8sapi::kManagedByValue)},
                {kDrLabel, "true"},
                {kInstallationLabel, InstallationName(rev)},
                {kDrPairingLabel, dnsName(pairingID)},
                {kDrRoleLabel, std::string(role)}};
  if (!store.empty()) l[kDrStoreLabel] = dnsName(store);
  return l;
}

std::string PitrPodName(std::string_view opId, std::string_view store) {
  return dnsName(fmt::format("tavrin-drpitr-{}-{}", opIdPart(opId), store));
}

std::vector<std::string> ShipperSpec::command() const {
  if (!Binlog) return {"pg_receivewal", "-w", "-D", "/wal", "--slot", Slot, "--synchronous"};
  std::vector<std::string> cmd = Binlog->Command;
  cmd.push_back(Binlog->Start);
  cmd.insert(cmd.end(), Binlog->Args.begin(), Binlog->Args.end());
  return cmd;
}

std::string ShipperSpec::port() const {
  if (Port != 0) return std::to_string(Port);
  return Binlog ? "3306" : "5432";
}

std::vector<std::pair<std::string, std::string>> ShipperSpec::env() const {
  std::vector<std::pair<std::string, std::string>> out = {{"PGHOST", Host}, {"PGPORT", port()}};
  if (!User.empty()) out.emplace_back("PGUSER", User);
  out.emplace_back("PGPASSFILE", fmt::format("{}/pgpass", kShipperSecretMount));
  return out;
}

std::string ShipperSpec::claimSize() const { return fmt::format("{}Gi", (KeepSizeGb > 0 ? KeepSizeGb : 10) + 2); }

std::string ShipperSpec::specHash() const {
  json doc;
  if (Binlog) {
    doc = json::array({Image, strings(Binlog->Command), strings(Binlog->Args), Host, port(), ShipperName(Store)});
  } else {
    json env = json::array();
    for (const auto& [name, value] : this->env()) env.push_back({{"name", name}, {"value", value}});
    doc = json::array({Image, command(), std::move(env), ShipperName(Store)});
  }
  return crypto::Sha256Hex(hashText(doc)).substr(0, 12);
}

std::string ShipperName(std::string_view store) { return dnsName(fmt::format("tavrin-drship-{}", store)); }

}  // namespace tavrin::k8s
