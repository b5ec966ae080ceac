#pragma once
// Provider manifests: the declarative description of one provider API that the generic HTTP
// adapter executes, built in code and validated before an adapter is made from it.
// Manifests are values; an adapter keeps its own copy and never changes it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "services/portlatch/internal/domain/enums.hpp"

namespace portlatch::providers {

struct RetrySpec {
  std::int64_t MaxAttempts = 0;
  qor::Nanos BaseDelay{0};
  qor::Nanos MaxDelay{0};
  std::vector<int> Statuses;    // HTTP statuses that may be retried
  bool RetryableWrite = false;  // a write repeated safely under an idempotency key
};

// The package retry values every manifest shares.
extern const RetrySpec noRetry;
extern const RetrySpec readRetry;
extern const RetrySpec idempotentWriteRetry;

struct RawPolicy {
  std::vector<std::string> Methods;
  std::vector<std::string> PathPrefixes;
};

// Copied with the manifest; validation only forbids it on read-only manifests.
struct SyncSpec {
  std::string Strategy;
  std::string CursorField;
  bool WebhookCapable = false;
  std::string Resource;
};

struct GraphQLIDSearchFilter {
  std::string InputVariable;  // the typed argument that carries an id
  std::string QueryVariable;  // the GraphQL variable receiving the search text
  std::string FilterName;     // the search filter field
  std::string GIDType;        // the global id's object type, such as "Product"
};

// "fixed", "shopify_connection", "pipeboard_connection".
struct OriginKind : domain::StringEnum<OriginKind> {
  using StringEnum::StringEnum;
};
inline constexpr std::string_view kOriginFixed = "fixed";
inline constexpr std::string_view kOriginShopifyConnection = "shopify_connection";
inline constexpr std::string_view kOriginPipeboardConnection = "pipeboard_connection";

// "none", "json", "base64", "multipart_base64", "graphql", "rpc", "drive_upload", "raw".
struct BodyMode : domain::StringEnum<BodyMode> {
  using StringEnum::StringEnum;
};
inline constexpr std::string_view kBodyNone = "none";
inline constexpr std::string_view kBodyJSON = "json";
inline constexpr std::string_view kBodyBase64 = "base64";
inline constexpr std::string_view kBodyMultipartBase64 = "multipart_base64";
inline constexpr std::string_view kBodyGraphQL = "graphql";
inline constexpr std::string_view kBodyRPC = "rpc";
inline constexpr std::string_view kBodyDriveUpload = "drive_upload";
inline constexpr std::string_view kBodyRaw = "raw";

struct OperationManifest {
  std::string Name;
  std::string Description;
  domain::Risk Risk;
  std::string Method;  // empty for a raw operation
  std::string Path;    // template with {name} placeholders; empty for a raw operation
  std::string Origin;  // optional override (fixed-origin manifests only)
  std::map<std::string, std::string> Query;       // argument name -> query parameter name
  std::map<std::string, std::string> FixedQuery;  // parameter name -> constant value
  std::vector<std::string> Required;
  std::vector<std::string> RequiredScopes;
  bool InternalOnly = false;
  BodyMode Body;
  std::string GraphQLDocument;
  std::optional<providers::GraphQLIDSearchFilter> GraphQLIDSearchFilter;
  std::string GraphQLIdempotencyVariable;
  std::string RPCAction;
  std::map<std::string, std::string> RPCActions;  // ads provider key -> MCP tool name
  std::string InputSchema;                        // raw JSON
  std::string IdempotencyHeader;
  RetrySpec Retry;
  std::optional<SyncSpec> Sync;
  std::optional<RawPolicy> Raw;  // present exactly on raw pass-through operations

  // The first failure of the operation's own rules; plain errors with fixed texts.
  qor::Status validate() const;
};

struct Manifest {
  std::string Provider;
  domain::Capability Capability;
  std::string APIVersion;
  providers::OriginKind OriginKind;
  std::string Origin;  // scheme and host, "fixed" only
  std::string CredentialHeader;
  std::string CredentialScheme;  // may be empty
  std::int64_t MaxRequestBytes = 0;
  std::int64_t MaxResponseBytes = 0;
  std::vector<OperationManifest> Operations;
  bool ReadOnly = false;

  // The first failure, in the documented order; plain errors with fixed texts (an
  // operation's error is prefixed with "operation <name>: ").
  qor::Status validate() const;
};

// A parsed fixed origin.
struct HTTPSOrigin {
  std::string Scheme;  // "https"
  std::string Host;    // lower-case DNS name
  // "https://" + Host.
  std::string String() const { return "https://" + Host; }
};

// A public HTTPS origin: no user information, port, path, query or fragment; a canonical
// lower-case DNS name with at least two labels outside the local suffixes.
qor::Result<HTTPSOrigin> fixedHTTPSOrigin(std::string_view value);
// An unescaped absolute path without traversal whose braced segments are valid templates;
// a typed path (prefix false) other than "/" may not end in "/".
qor::Status validateProviderPath(std::string_view path, bool prefix);
// One braced safe name, with an optional literal prefix and suffix of [A-Za-z0-9._~:-].
bool validTemplateSegment(std::string_view segment);

// 1 to 64 ASCII letters, digits or "_", the first not a digit.
bool safeIdentifier(std::string_view value);
// An MCP tool name: 1 to 128 letters, digits, ".", "_" or "-", the first a letter or digit.
bool validToolName(std::string_view value);
// One DNS label of a-z, 0-9 and "-" (1 to 63, no "-" at either end).
bool validShopLabel(std::string_view value);
// Pipeboard's endpoint origin for an ads provider key, or empty.
std::string_view pipeboardOrigin(std::string_view adsProvider);

}  // namespace portlatch::providers
