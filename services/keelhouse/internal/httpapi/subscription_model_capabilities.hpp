#pragma once
// The metadata a subscription proxy's model carries in an agent's runtime: its input
// modalities, its capabilities and, for image generation, the model id to ask for. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/value.hpp"

namespace keelhouse::httpapi {

struct SubscriptionModelMetadata {
  qor::json::Value metadata;  // an object
  bool changed = false;
};

// From the stored metadata (nullopt for a model about to be created; an object otherwise),
// the proxy's model id, capabilities (nullopt when it sent none) and input modalities, and
// the modalities to assume when it reported none. Keys other than "input_modalities",
// "capabilities" and "image_model_id" are carried over untouched. changed: the result
// differs from the stored metadata (always true without one).
SubscriptionModelMetadata subscriptionModelMetadata(
    const std::optional<qor::json::Value>& existing, std::string_view model_id,
    const std::optional<std::vector<std::string>>& capabilities,
    const std::vector<std::string>& input, const std::vector<std::string>& fallback_input);

}  // namespace keelhouse::httpapi
