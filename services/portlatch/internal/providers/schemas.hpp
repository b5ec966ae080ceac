#pragma once
// Builders of the operations and input schemas the built-in manifests are made of. Each
// schema is a fresh compact JSON object with keys in ascending byte order at every level.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/portlatch/internal/providers/manifest.hpp"

namespace portlatch::providers {

using QueryMap = std::map<std::string, std::string>;

// A typed read: GET, body "none", readRetry, typedSchema(required).
OperationManifest getOp(std::string_view name, std::string_view description, std::string_view path,
                        std::optional<QueryMap> query, std::optional<SyncSpec> sync,
                        std::optional<std::vector<std::string>> required);
// A typed write: body "json", "Idempotency-Key", idempotentWriteRetry, typedSchema(required).
OperationManifest writeOp(std::string_view name, std::string_view description,
                          const domain::Risk& risk, std::string_view method, std::string_view path,
                          std::optional<QueryMap> query, std::optional<SyncSpec> sync,
                          std::optional<std::vector<std::string>> required);

// The nineteen shared properties plus one string/number/boolean property per other required
// name; "required" is null for an absent list.
std::string typedSchema(const std::optional<std::vector<std::string>>& required);
std::string shopifyProductVariantsSchema();
// "required" lists "file_id" first when update is true.
std::string driveUploadSchema(bool update);
std::string rawSchema();

}  // namespace portlatch::providers
