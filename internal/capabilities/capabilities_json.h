// nlohmann/json binding of Capabilities (ordered: keys go out in record
// order); include from .cpp files only.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/capabilities/capabilities.h"

namespace tavrin::capabilities {

void to_json(nlohmann::ordered_json& j, const EngineInfo& e);
void to_json(nlohmann::ordered_json& j, const K8sInfo& k);
void to_json(nlohmann::ordered_json& j, const Capabilities& c);
void from_json(const nlohmann::ordered_json& j, EngineInfo& e);
void from_json(const nlohmann::ordered_json& j, K8sInfo& k);
void from_json(const nlohmann::ordered_json& j, Capabilities& c);

}  // namespace tavrin::capabilities
