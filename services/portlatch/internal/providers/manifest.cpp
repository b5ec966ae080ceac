/*
 * Validates provider manifests before an adapter is built from them, stopping at the first broken
 * rule with a plain error of fixed text. Manifest::validate checks the manifest's identity,
 * credential header, body bounds and origin policy, then walks each operation: name form and
 * capability prefix, uniqueness, OperationManifest::validate, origin override, read-only and Drive
 * upload rules, and finally the count of raw operations. OperationManifest::validate checks the
 * shared fields and then applies either the raw rules or the typed rules, chosen by whether Raw is
 * present. fixedHTTPSOrigin and validateProviderPath are used both here and at the operation
 * level, and all regexes are built once behind P().
 */
#include "services/portlatch/internal/providers/manifest.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/anchored.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"

namespace portlatch::providers {

using namespace std::chrono_literals;

// One attempt, no delay and no retryable status; passes the typed retry check because 1 is within
// 1..5 and MaxDelay equals BaseDelay.
const RetrySpec noRetry{1, 0ms, 0ms, {}, false};
// Up to 3 attempts with a 200 ms base delay capped at 2 s, retried on 408, 429 and the listed 5xx
// statuses; not marked safe for repeated writes.
const RetrySpec readRetry{3, 200ms, 2s, {408, 429, 500, 502, 503, 504}, false};
// The same attempts, delays and statuses as readRetry, but RetryableWrite is true.
const RetrySpec idempotentWriteRetry{3, 200ms, 2s, {408, 429, 500, 502, 503, 504}, true};

namespace {

// 32 << 20 = 33554432, the inclusive upper bound for MaxRequestBytes; 33554433 is refused.
constexpr std::int64_t kMaxRequestBytes = 32 << 20;
// 64 << 20 = 67108864, the inclusive upper bound for MaxResponseBytes.
constexpr std::int64_t kMaxResponseBytes = 64 << 20;

// provider_name allows 2 to 32 characters in all ("a" fails, "ab" passes); operation_name allows 3
// to 128; shop_label is one DNS label of 1 to 63 characters without a leading or trailing "-".
struct ManifestPatterns {
  RE2 provider_name{"^[a-z][a-z0-9_-]{1,31}$"};
  RE2 operation_name{"^[a-z][a-z0-9._-]{2,127}$"};
  RE2 header_name{"^[A-Za-z0-9-]{1,64}$"};
  RE2 tool_name{"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"};
  RE2 shop_label{"^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$"};

  // Runs once, when the static in P() is first built, and passes all five patterns to
  // domain::RequireCompiled.
  ManifestPatterns() {
    domain::RequireCompiled(
        {&provider_name, &operation_name, &header_name, &tool_name, &shop_label});
  }
};

// A function-local static, so the patterns are constructed once, on the first call, and that
// construction is thread-safe under the language rules.
const ManifestPatterns& P() {
  static const ManifestPatterns patterns;
  return patterns;
}

bool Full(const RE2& re, std::string_view s) { return domain::FullMatch(re, s); }

// Returns std::unexpected, so the same call converts into a qor::Status or a
// qor::Result<HTTPSOrigin> failure.
std::unexpected<qor::Error> Refuse(std::string text) {
  return qor::Fail(domain::PlainError(std::move(text)));
}

// Used on the fixed API version, credential scheme and fixed query values.
bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Non-empty, at most max characters, from letters, digits and "_.$[]"; "filter[status]" passes, "a
// b" fails on the space.
bool QueryNameText(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$' || c == '[' || c == ']';
  });
}

// Exact, case-sensitive match, so "HEAD" and "get" are both refused.
bool PlainMethod(std::string_view m) {
  static constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH",
                                                               "DELETE"};
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The 16-byte buffer fits both an IPv4 and an IPv6 address; inet_pton returns 1 only when the
// whole text is a literal of that family.
bool IPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The literal text around a braced name; an empty string passes because all_of is true on an empty
// range.
bool TemplateLiteral(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '~' || c == '-' || c == ':';
  });
}

// Called only when op.Raw is present. Method and Path must be empty and Body must be "raw",
// because the raw policy supplies them; then come risk, a non-empty policy, each method, each
// prefix, and the schema, in that order.
qor::Status ValidateRaw(const OperationManifest& op) {
  if (!op.Method.empty() || !op.Path.empty() || op.Body != kBodyRaw) {
    return Refuse("raw operation must obtain method/path/body from its constrained raw policy");
  }
  if (op.Risk != domain::kRiskRaw) {
    return Refuse("raw operation must use the non-bypassable raw risk");
  }
  if (op.Raw->Methods.empty() || op.Raw->PathPrefixes.empty()) {
    return Refuse("raw policy needs methods and path prefixes");
  }
  for (const std::string& m : op.Raw->Methods) {
    if (!PlainMethod(m)) return Refuse("raw policy contains unsafe HTTP method");
  }
  for (const std::string& prefix : op.Raw->PathPrefixes) {
    // Prefixes are checked with prefix true, so "/v1/" is allowed; the error gains the context
    // "invalid raw path prefix: ".
    if (qor::Status st = validateProviderPath(prefix, true); !st) {
      return qor::Fail(st.error(), "invalid raw path prefix");
    }
  }
  if (op.InputSchema.empty() || !domain::ValidJSON(op.InputSchema)) {
    return Refuse("operation input schema must be valid JSON");
  }
  return qor::Ok();
}

// Checks run in a fixed order and the first failure is returned, so a row that breaks two rules
// reports only the earlier one.
qor::Status ValidateTyped(const OperationManifest& op) {
  if (!PlainMethod(op.Method) || op.Path.empty()) {
    return Refuse("typed operation has invalid method or empty path");
  }
  // Returned without added context, so the path error text follows the "operation <name>: " prefix
  // directly.
  if (qor::Status st = validateProviderPath(op.Path, false); !st) return st;
  // Each key is the argument name and must be a safe identifier; each value is the query parameter
  // name.
  for (const auto& [argument, parameter] : op.Query) {
    if (!safeIdentifier(argument) || !QueryNameText(parameter, 128)) {
      return Refuse("invalid query mapping");
    }
  }
  for (const std::string& name : op.Required) {
    if (!safeIdentifier(name)) return Refuse("invalid required argument");
  }
  // Values may be up to 2048 characters of any text except CR or LF.
  for (const auto& [name, value] : op.FixedQuery) {
    if (!QueryNameText(name, 128) || value.size() > 2048 || HasCRLF(value)) {
      return Refuse("invalid fixed query value");
    }
  }
  const bool graphql = op.Body == kBodyGraphQL;
  if (graphql && op.GraphQLDocument.empty()) {
    return Refuse("GraphQL body requires a fixed document");
  }
  // Allowed only on a GraphQL body, with all four names safe and the input variable listed in
  // Required.
  if (const auto& f = op.GraphQLIDSearchFilter) {
    if (!graphql || !safeIdentifier(f->InputVariable) || !safeIdentifier(f->QueryVariable) ||
        !safeIdentifier(f->FilterName) || !safeIdentifier(f->GIDType) ||
        !Contains(op.Required, f->InputVariable)) {
      return Refuse(
          "GraphQL ID search filter requires fixed safe variables and a required typed input");
    }
  }
  if (!op.GraphQLIdempotencyVariable.empty() &&
      (!graphql || !safeIdentifier(op.GraphQLIdempotencyVariable))) {
    return Refuse("GraphQL idempotency variable requires a fixed GraphQL operation");
  }
  // Either a single RPCAction or a non-empty RPCActions map satisfies an RPC body.
  if (op.Body == kBodyRPC && op.RPCAction.empty() && op.RPCActions.empty()) {
    return Refuse("RPC body requires a fixed endpoint-bound action");
  }
  // Runs whatever the body is: every key must be an ads provider with a known Pipeboard origin,
  // and every value must be a valid tool name.
  for (const auto& [ads_provider, tool] : op.RPCActions) {
    if (pipeboardOrigin(ads_provider).empty() || !Full(P().tool_name, tool)) {
      return Refuse("RPC action map is invalid");
    }
  }
  if (!op.IdempotencyHeader.empty() && !Full(P().header_name, op.IdempotencyHeader)) {
    return Refuse("invalid idempotency header");
  }
  // Attempts must be 1 to 5, the base delay must not be negative, and the cap must not be below
  // the base; a 100 ms cap over a 200 ms base is refused.
  if (op.Retry.MaxAttempts < 1 || op.Retry.MaxAttempts > 5 || op.Retry.BaseDelay < 0ns ||
      op.Retry.MaxDelay < op.Retry.BaseDelay) {
    return Refuse("invalid retry policy");
  }
  // Only 4xx and 5xx codes may be retried; an empty list passes.
  for (int status : op.Retry.Statuses) {
    if (status < 400 || status > 599) return Refuse("invalid retry status");
  }
  if (op.InputSchema.empty() || !domain::ValidJSON(op.InputSchema)) {
    return Refuse("operation input schema must be valid JSON");
  }
  return qor::Ok();
}

}  // namespace

// "item_id" passes; "1st" fails on its leading digit; a 65-character name fails on length.
bool safeIdentifier(std::string_view value) {
  if (value.empty() || value.size() > 64 || (value.front() >= '0' && value.front() <= '9')) {
    return false;
  }
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool validToolName(std::string_view value) { return Full(P().tool_name, value); }

bool validShopLabel(std::string_view value) { return Full(P().shop_label, value); }

// Linear search of the fixed origin table; an unknown key such as "bing_ads" gets an empty view.
std::string_view pipeboardOrigin(std::string_view adsProvider) {
  for (const auto& [key, origin] : domain::kPipeboardOrigins) {
    if (key == adsProvider) return origin;
  }
  return {};
}

// The branch is chosen by whether Raw is present, not by Body, so a typed operation with a raw
// body goes to ValidateTyped.
qor::Status OperationManifest::validate() const {
  if (Description.empty() || !Risk.Valid() || !domain::ValidProviderScopes(RequiredScopes)) {
    return Refuse("description and valid risk are required");
  }
  return Raw ? ValidateRaw(*this) : ValidateTyped(*this);
}

qor::Status Manifest::validate() const {
  if (!Full(P().provider_name, Provider) || !Capability.Valid()) {
    return Refuse("invalid provider manifest identity");
  }
  if (APIVersion.empty() || HasCRLF(APIVersion)) return Refuse("provider API version is required");
  if (!Full(P().header_name, CredentialHeader)) return Refuse("invalid fixed credential header");
  if (HasCRLF(CredentialScheme)) return Refuse("invalid fixed credential scheme");
  // Both bounds are inclusive: 1 through 32 MiB for requests and 1 through 64 MiB for responses.
  if (MaxRequestBytes < 1 || MaxRequestBytes > kMaxRequestBytes || MaxResponseBytes < 1 ||
      MaxResponseBytes > kMaxResponseBytes) {
    return Refuse("provider body bounds are invalid");
  }
  // A fixed manifest needs a parsable origin. Both connection kinds take their origin from the
  // connection, so Origin must be empty. Pipeboard also requires the provider "pipeboard", and
  // both Pipeboard failures share one message. Any other kind is refused.
  if (OriginKind == kOriginFixed) {
    if (auto origin = fixedHTTPSOrigin(Origin); !origin) return qor::Fail(origin.error());
  } else if (OriginKind == kOriginShopifyConnection) {
    if (!Origin.empty()) return Refuse("dynamic Shopify origin cannot define a fallback");
  } else if (OriginKind == kOriginPipeboardConnection) {
    if (!Origin.empty() || Provider != "pipeboard") {
      return Refuse("dynamic Pipeboard origin cannot define a fallback");
    }
  } else {
    return Refuse("invalid provider origin policy");
  }
  if (Operations.empty()) return Refuse("provider manifest has no operations");
  // With capability "files", every operation name must start with "files.".
  const std::string name_prefix = Capability.value + ".";
  // The string_views point into Operations, which is not changed during the loop.
  std::set<std::string_view> names;
  int raw_operations = 0;
  for (const OperationManifest& op : Operations) {
    // qor::Fail(error, context) produces "operation <name>: <text>" for every failure that is
    // wrapped with it.
    const std::string context = "operation " + op.Name;
    if (!Full(P().operation_name, op.Name) || !op.Name.starts_with(name_prefix)) {
      return Refuse("invalid operation name " + qor::text::Quote(op.Name));
    }
    // A failed insert means an earlier operation already used the name; the later one is reported.
    if (!names.insert(op.Name).second) {
      return Refuse("duplicate operation " + qor::text::Quote(op.Name));
    }
    if (qor::Status st = op.validate(); !st) return qor::Fail(st.error(), context);
    // An override is allowed only on a typed operation of a fixed-origin manifest and must pass
    // the same origin rule as the manifest.
    if (!op.Origin.empty()) {
      if (OriginKind != kOriginFixed || op.Raw) {
        return Refuse(context + ": an origin override requires a fixed-origin typed manifest");
      }
      if (auto origin = fixedHTTPSOrigin(op.Origin); !origin) {
        return qor::Fail(origin.error(), context);
      }
    }
    // A read-only manifest needs read risk on every operation, with no raw policy and no sync
    // spec.
    if (ReadOnly && (op.Risk != domain::kRiskRead || op.Raw || op.Sync)) {
      return Refuse(context + ": read-only manifests cannot expose writes, raw calls or sync");
    }
    // A Drive upload body needs provider google_drive, POST or PATCH, and a path under
    // "/upload/drive/v3/files".
    if (op.Body == kBodyDriveUpload &&
        (Provider != "google_drive" || (op.Method != "POST" && op.Method != "PATCH") ||
         !op.Path.starts_with("/upload/drive/v3/files"))) {
      return Refuse(context + ": Drive upload body is bound to a fixed Drive upload endpoint");
    }
    if (op.Raw) ++raw_operations;
  }
  // Read-only manifests skip this count; the check above already refuses any raw operation in
  // them.
  if (!ReadOnly && raw_operations != 1) {
    return Refuse("provider " + Provider + " must expose exactly one raw operation");
  }
  return qor::Ok();
}

qor::Result<HTTPSOrigin> fixedHTTPSOrigin(std::string_view value) {
  const auto fixed_form = [] {
    return Refuse(
        "provider origin must be a fixed HTTPS origin without credentials, port, path, query, "
        "or fragment");
  };
  // Parsing failure of any kind yields the fixed-form refusal.
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) return fixed_form();
  const boost::urls::url_view& u = *parsed;
  if (!qor::text::EqualFoldAscii(std::string_view(u.scheme()), "https") || !u.has_authority() ||
      u.encoded_host().empty() || u.has_port() || u.has_userinfo() || !u.encoded_path().empty() ||
      u.has_query() || u.has_fragment()) {
    return fixed_form();
  }
  const std::string host(u.encoded_host());
  const auto canonical = [] {
    return Refuse("provider origin hostname must be canonical lowercase ASCII");
  };
  // The host must already be lower case; it is checked, not lowered.
  if (host != qor::text::ToLowerAscii(host)) return canonical();
  // An IPv6 literal keeps its brackets in the host text.
  std::string name = host;
  // Without stripping, "[2001:db8::1]" would not parse as IPv6 and would slip past the IP check.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // IP literals, single-label names and the local suffixes are refused, e.g. "api", "api.local",
  // "api.ns.svc".
  if (IPLiteral(name) || name.find('.') == std::string::npos || name.ends_with(".local") ||
      name.ends_with(".internal") || name.ends_with(".localhost") || name.ends_with(".svc")) {
    return Refuse("provider origin must use a public DNS hostname");
  }
  // Each dot-separated label must be a valid DNS label: "api_x" fails on "_", and a trailing dot
  // leaves an empty last label that fails.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = std::string_view(name).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!Full(P().shop_label, label)) return canonical();
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return HTTPSOrigin{"https", name};
}

qor::Status validateProviderPath(std::string_view path, bool prefix) {
  // "%" is refused outright, so no escaped form can hide "/" or ".."; a leading "//" is refused,
  // but "//" later in the path is allowed as an empty segment.
  if (path.empty() || path.front() != '/' || path.starts_with("//") ||
      path.find_first_of("\\?#\r\n%") != std::string_view::npos ||
      path.find("://") != std::string_view::npos) {
    return Refuse("provider path must be an unescaped absolute path");
  }
  // Splitting on "/" yields an empty first segment and empty segments for "//"; both pass every
  // segment check.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return Refuse("provider path contains traversal");
    // Only segments containing a brace are template-checked, and "}" alone also triggers the
    // check.
    if (segment.find_first_of("{}") != std::string_view::npos && !validTemplateSegment(segment)) {
      return Refuse("provider path contains an invalid template");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "/v1/" is refused as a typed path but allowed as a raw prefix; "/" itself is always allowed.
  if (!prefix && path != "/" && path.ends_with('/')) {
    return Refuse("typed provider path cannot end in a slash");
  }
  return qor::Ok();
}

// "v{version}.json" splits into prefix "v", name "version" and suffix ".json". "{}" fails because
// close equals open + 1, and "}a{" fails because close comes before open.
bool validTemplateSegment(std::string_view segment) {
  if (std::count(segment.begin(), segment.end(), '{') != 1 ||
      std::count(segment.begin(), segment.end(), '}') != 1) {
    return false;
  }
  const std::size_t open = segment.find('{');
  const std::size_t close = segment.find('}');
  if (close <= open + 1) return false;
  return TemplateLiteral(segment.substr(0, open)) && TemplateLiteral(segment.substr(close + 1)) &&
         safeIdentifier(segment.substr(open + 1, close - open - 1));
}

}  // namespace portlatch::providers
