#pragma once
// Request plans: one call of a manifest operation turned into a checked method, target URL and
// body, without any side effect. Every refusal is ErrInvalidArguments or ErrUnsupported,
// unwrapped, unless a provider rule gives its own error.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "services/portlatch/internal/providers/body.hpp"
#include "services/portlatch/internal/providers/manifest.hpp"

namespace portlatch::providers {

// Parameter name -> values in the order added; names are encoded in ascending byte order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct driveUploadRequest;

struct requestPlan {
  OperationManifest operation;
  std::string method;
  std::string target;  // absolute URL
  std::string body;
  std::string contentType;
  std::string path;    // the expanded path of target
  QueryValues query;   // the query of target, decoded

  // Drive content uploads only: the upload, shared by copies of the plan. A media upload's
  // body is its content, which body does not copy.
  std::shared_ptr<const driveUploadRequest> driveUpload;
  // What the first request sends: body, or the content of a media upload.
  std::string_view requestBody() const;
};

// One {name} path variable of an operation path; group 1 is the name. Unanchored.
inline constexpr std::string_view kPathTemplatePattern = "\\{([A-Za-z_][A-Za-z0-9_]{0,63})\\}";

inline constexpr std::size_t kMaxEncodedQueryBytes = 65536;
inline constexpr std::size_t kMaxQueryValueBytes = 16384;
inline constexpr std::size_t kMaxQueryValueItems = 100;

// The argument object as name -> compact value text; empty or blank text gives an empty map.
qor::Result<ArgumentMap> decodeArguments(std::string_view raw, std::int64_t maximum);
// A non-empty JSON string of at most maximum bytes without CR, LF or NUL.
qor::Result<std::string> strictJSONString(std::string_view raw, std::size_t maximum);
bool sensitiveQueryKey(std::string_view key);
// One path value: "^[A-Za-z0-9._~:@+\-]{1,512}$", neither "." nor "..".
bool safePathValue(std::string_view value);
bool validShopifyDomain(std::string_view host);
// The Pipeboard origin named by the connection config's "ads_provider".
qor::Result<std::string> pipeboardEndpoint(std::string_view configuration);
qor::Result<std::string> expandPath(std::string_view pathTemplate, const ArgumentMap& arguments,
                                    ConsumedSet& consumed);
qor::Status addQueryValue(QueryValues& query, const std::string& name, std::string_view raw);
// name=value pairs, form-encoded, names ascending, blanks as "+".
std::string encodeQuery(const QueryValues& query);
// The path as it goes on the wire: bytes outside the path characters percent-escaped.
std::string escapePath(std::string_view path);

struct rawRequest {
  std::string method;
  std::string path;
  QueryValues query;
  std::string body;
};
qor::Result<rawRequest> buildRaw(const ArgumentMap& arguments, const RawPolicy& policy,
                                 std::int64_t maximum);
qor::Status validatePipeboardRawRPC(std::string_view body);
bool isShopifyThemeMutation(std::string_view method, std::string_view path, std::string_view body);
qor::Status validatePostizArguments(const OperationManifest& operation,
                                    const ArgumentMap& arguments);

}  // namespace portlatch::providers
