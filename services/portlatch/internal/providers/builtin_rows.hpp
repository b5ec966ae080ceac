#pragma once
// Pieces the built-in manifests share (package-private).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/portlatch/internal/providers/manifest.hpp"
#include "services/portlatch/internal/providers/schemas.hpp"

namespace portlatch::providers::builtin {

inline constexpr std::string_view kIdempotencyHeader = "Idempotency-Key";

// The one pass-through row of a manifest: method, path and body come from the call, bounded
// by the policy.
inline OperationManifest RawRow(std::string_view name, std::string_view description,
                                RawPolicy policy, const RetrySpec& retry,
                                std::string_view idempotencyHeader) {
  OperationManifest op;
  op.Name = name;
  op.Description = description;
  op.Risk = domain::kRiskRaw;
  op.Body = kBodyRaw;
  op.InputSchema = rawSchema();
  op.IdempotencyHeader = idempotencyHeader;
  op.Retry = retry;
  op.Raw = std::move(policy);
  return op;
}

inline SyncSpec Sync(std::string_view strategy, std::string_view cursor, bool webhook,
                     std::string_view resource) {
  return SyncSpec{std::string(strategy), std::string(cursor), webhook, std::string(resource)};
}

// A writable manifest answering at most 16 MiB; the caller adds its operations.
inline Manifest Header(std::string_view provider, std::string_view capability,
                       std::string_view apiVersion, std::string_view originKind,
                       std::string_view origin, std::string_view credentialHeader,
                       std::string_view credentialScheme, std::int64_t maxRequestBytes) {
  Manifest m;
  m.Provider = provider;
  m.Capability = capability;
  m.APIVersion = apiVersion;
  m.OriginKind = originKind;
  m.Origin = origin;
  m.CredentialHeader = credentialHeader;
  m.CredentialScheme = credentialScheme;
  m.MaxRequestBytes = maxRequestBytes;
  m.MaxResponseBytes = 16 << 20;
  return m;
}

}  // namespace portlatch::providers::builtin
