/*
 * Builds the read-only manifests for the "vantro" and "ledgerwhale" providers and checks calls
 * made against them. Each manifest starts from PlatformManifest's shared defaults, and each
 * operation comes from PlatformRead, whose input schema is produced by platformReadSchema. At call
 * time, validatePlatformArguments checks the operation's shape, the caller's arguments and the
 * connection config, then writes the scope id into the arguments so the path placeholder can be
 * filled. validatePlatformCredential checks the bearer token's form, and validVantroContext checks
 * a JSON-RPC context answer. All regex checks share one lazily built PlatformPatterns instance.
 */
#include "services/portlatch/internal/providers/platform.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <utility>

#include "libs/json/value.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/anchored.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/arguments.hpp"
#include "services/portlatch/internal/providers/schemas.hpp"

namespace portlatch::providers {
namespace {

using domain::ErrInvalidArguments;
using domain::ErrUnsupported;
using qor::json::Value;

// The ErrInvalidArguments failure that validatePlatformArguments returns for rejected input;
// unknown operations get ErrUnsupported instead.
std::unexpected<qor::Error> PlatformInvalid() { return qor::Fail(ErrInvalidArguments); }

// Every pattern is anchored at both ends, and all five are handed to domain::RequireCompiled when
// the object is constructed.
struct PlatformPatterns {
  RE2 uuid{std::string(kPlatformUUIDPattern)};
  RE2 project{"^[A-Za-z0-9_-]{1,128}$"};
  RE2 customer{std::string(kPlatformCustomerIDPattern)};
  // The key is the prefix followed by 32 to 128 letters, digits, '_' or '-'. For example, "vnt_"
  // plus 40 such characters matches, but "vnt_" plus 20 does not.
  RE2 vantro_key{"^" + std::string(kVantroKeyPrefix) + "[A-Za-z0-9_-]{32,128}$"};
  // An admin key such as "lw_admin_" plus 16 or more characters also matches here, because '_' is
  // allowed after the prefix; validatePlatformCredential rejects it separately.
  RE2 billing_key{"^" + std::string(kLedgerWhaleSecretKeyPrefix) + "[A-Za-z0-9_-]{16,256}$"};

  PlatformPatterns() {
    domain::RequireCompiled({&uuid, &project, &customer, &vantro_key, &billing_key});
  }
};

// A function-local static, so the patterns are compiled once on first use, and C++ makes that
// first initialization thread-safe.
const PlatformPatterns& PlatformP() {
  static const PlatformPatterns patterns;
  return patterns;
}

// A missing argument yields an empty string, and none of the id patterns accepts an empty string,
// so a missing required id fails its full match.
std::string StringValue(const ArgumentMap& arguments, std::string_view name) {
  const std::string_view* raw = findArgument(arguments, name);
  return raw == nullptr ? std::string() : jsonString(*raw);
}

// An optional string argument of 1 to maximum bytes when given with a non-empty raw value.
bool BoundedString(const ArgumentMap& arguments, std::string_view name, std::size_t maximum) {
  const std::string_view* raw = findArgument(arguments, name);
  // An absent argument or an empty raw value counts as not given. A raw `""` is non-empty, decodes
  // to an empty string and is rejected below.
  if (raw == nullptr || raw->empty()) return true;
  const std::string s = jsonString(*raw);
  return !s.empty() && s.size() <= maximum;
}

// Each threads.list filter is optional and is checked only when present; these bounds must stay in
// step with listProperties in vantroManifest.
bool ThreadsListArguments(const ArgumentMap& arguments) {
  if (arguments.contains("app_id") &&
      !domain::FullMatch(PlatformP().uuid, StringValue(arguments, "app_id"))) {
    return false;
  }
  if (arguments.contains("status")) {
    const std::string status = StringValue(arguments, "status");
    // The comparison is exact and case-sensitive, so "Open" is rejected.
    if (status != "open" && status != "closed" && status != "archived") return false;
  }
  if (!BoundedString(arguments, "query", 1024) || !BoundedString(arguments, "cursor", 2048)) {
    return false;
  }
  if (const std::string_view* limit = findArgument(arguments, "limit"); limit != nullptr) {
    auto v = qor::json::Parse(*limit, lastWinsDecoding());
    // The limit must be a JSON number, so a quoted "50" is rejected as a string; 0 and 201 fail
    // the range check below.
    if (!v || !v->is_number()) return false;
    auto n = v->AsInt64();
    if (!n || *n < 1 || *n > 200) return false;
  }
  if (const std::string_view* waiting = findArgument(arguments, "waiting_for_team"); waiting != nullptr) {
    // The trimmed raw text is compared with the JSON literals, so a quoted "true" is rejected
    // while " true " is accepted.
    const std::string_view text = qor::text::TrimSpace(*waiting);
    if (text != "true" && text != "false") return false;
  }
  return true;
}

// Returns a copy of the member, or a default Value when the member is absent, so callers can test
// its type without a null check.
Value Member(const Value& object, std::string_view name) {
  const Value* v = object.Find(name);
  return v == nullptr ? Value() : *v;
}

// Succeeds only for an array whose elements are all strings, so an absent key fails. With
// mustBeEmpty set, only an empty array passes.
bool StringList(const Value* v, bool mustBeEmpty) {
  if (v == nullptr || !v->is_array()) return false;
  if (mustBeEmpty && !v->elements().empty()) return false;
  return std::all_of(v->elements().begin(), v->elements().end(),
                     [](const Value& e) { return e.is_string(); });
}

OperationManifest PlatformRead(std::string_view provider, std::string_view name,
                               std::string_view description, std::string_view path,
                               std::optional<QueryMap> query,
                               const std::map<std::string, std::string>& properties,
                               std::vector<std::string> required) {
  // required is passed to getOp only when non-empty; otherwise getOp receives std::nullopt.
  OperationManifest op = getOp(name, description, path, std::move(query), std::nullopt,
                               required.empty() ? std::nullopt : std::optional(required));
  op.InputSchema = platformReadSchema(provider, properties, required);
  return op;
}

// Returns encoded schema text for a string matching pattern, the raw-JSON form that the properties
// maps hold.
std::string PatternProperty(std::string_view pattern) {
  return qor::json::Encode(Value::Object({{"pattern", Value::String(std::string(pattern))},
                                          {"type", Value::String("string")}}));
}

// Shared defaults: a fixed origin, a bearer credential in the Authorization header, a 16384-byte
// request cap, a 4194304-byte (4 MiB) response cap and read-only access.
Manifest PlatformManifest(std::string_view provider, std::string_view capability,
                          std::string_view origin) {
  Manifest m;
  m.Provider = provider;
  m.Capability = capability;
  m.APIVersion = "v1";
  m.OriginKind = kOriginFixed;
  m.Origin = origin;
  m.CredentialHeader = "Authorization";
  m.CredentialScheme = "Bearer";
  m.MaxRequestBytes = 16384;
  m.MaxResponseBytes = 4194304;
  m.ReadOnly = true;
  return m;
}

}  // namespace

bool validPlatformUUID(std::string_view value) {
  return domain::FullMatch(PlatformP().uuid, value);
}

std::string platformReadSchema(std::string_view provider,
                               const std::map<std::string, std::string>& properties,
                               const std::vector<std::string>& required) {
  Value props = Value::Object();
  for (const auto& [name, schema] : properties) {
    // Caller entries for these two names are skipped, so the fixed definitions added below always
    // win.
    if (name == "connection_id" || name == "provider") continue;
    auto v = qor::json::Parse(schema);
    // Schema text that fails to parse becomes a default Value under its name rather than being
    // dropped.
    props.Add(name, v ? std::move(*v) : Value());
  }
  props.Add("connection_id", Value::Object({{"maxLength", Value::Int(128)},
                                            {"type", Value::String("string")}}));
  props.Add("provider", Value::Object({{"const", Value::String(std::string(provider))},
                                       {"type", Value::String("string")}}));
  Value schema = Value::Object({{"additionalProperties", Value::Bool(false)},
                                {"properties", std::move(props)},
                                {"type", Value::String("object")}});
  if (!required.empty()) {
    Value list = Value::Array();
    for (const std::string& name : required) list.Push(Value::String(name));
    schema.Add("required", std::move(list));
  }
  // Sorted member order makes the output independent of insertion order, so equal inputs always
  // encode identically.
  return qor::json::Encode(schema, {.member_order = qor::json::MemberOrder::kSorted});
}

Manifest vantroManifest() {
  Manifest m = PlatformManifest("vantro", "outreach", domain::kVantroOrigin);
  // These bounds mirror the call-time checks in ThreadsListArguments (1024, 2048, 1 to 200 and the
  // status enum).
  const std::map<std::string, std::string> listProperties = {
      {"app_id", PatternProperty(kPlatformUUIDPattern)},
      {"query", R"({"maxLength":1024,"type":"string"})"},
      {"status", R"({"enum":["open","closed","archived"],"type":"string"})"},
      {"limit", R"({"maximum":200,"minimum":1,"type":"integer"})"},
      {"cursor", R"({"maxLength":2048,"type":"string"})"},
      {"waiting_for_team", R"({"type":"boolean"})"},
  };
  // {organization_id} is never a caller argument; validatePlatformArguments fills it from the
  // connection config. QueryMap renames "query" to the "q" query parameter.
  m.Operations = {
      PlatformRead("vantro", "outreach.vantro.apps.list",
                   "List apps in the connected Vantro organization",
                   "/api/v1/orgs/{organization_id}/apps", std::nullopt, {}, {}),
      PlatformRead("vantro", "outreach.vantro.threads.list",
                   "Search support threads in the connected Vantro organization; follow the "
                   "returned cursor for more results",
                   "/api/v1/orgs/{organization_id}/threads",
                   QueryMap{{"app_id", "app_id"},
                            {"query", "q"},
                            {"status", "status"},
                            {"limit", "limit"},
                            {"cursor", "cursor"},
                            {"waiting_for_team", "waiting_for_team"}},
                   listProperties, {}),
      PlatformRead("vantro", "outreach.vantro.threads.get",
                   "Read one support thread and its messages from the connected Vantro "
                   "organization",
                   "/api/v1/orgs/{organization_id}/threads/{thread_id}", std::nullopt,
                   {{"thread_id", PatternProperty(kPlatformUUIDPattern)}}, {"thread_id"}),
      PlatformRead("vantro", "outreach.vantro.stats.overview",
                   "Read support overview metrics for the connected Vantro organization",
                   "/api/v1/orgs/{organization_id}/stats", std::nullopt, {}, {}),
  };
  return m;
}

Manifest ledgerwhaleManifest() {
  // {project_id} comes from the connection config, while app_user_id comes from the caller and
  // must match kPlatformCustomerIDPattern.
  Manifest m = PlatformManifest("ledgerwhale", "commerce", domain::kLedgerWhaleOrigin);
  const std::map<std::string, std::string> customer = {
      {"app_user_id", PatternProperty(kPlatformCustomerIDPattern)}};
  m.Operations = {
      PlatformRead("ledgerwhale", "commerce.ledgerwhale.project.stats",
                   "Read subscription and revenue metrics for the connected LedgerWhale project",
                   "/v1/projects/{project_id}/stats", std::nullopt, {}, {}),
      PlatformRead("ledgerwhale", "commerce.ledgerwhale.customers.stats",
                   "Read billing statistics for a customer under the connected LedgerWhale "
                   "project's secret key",
                   "/v1/customers/{app_user_id}/stats", std::nullopt, customer, {"app_user_id"}),
      PlatformRead("ledgerwhale", "commerce.ledgerwhale.customers.history",
                   "Read a customer's billing event history under the connected LedgerWhale "
                   "project's secret key",
                   "/v1/customers/{app_user_id}/history", std::nullopt, customer,
                   {"app_user_id"}),
  };
  return m;
}

qor::Status validatePlatformArguments(ArgumentMap& arguments, std::string_view connectionConfig,
                                      const OperationManifest& operation) {
  const std::string& name = operation.Name;
  std::string provider;
  std::string scopeKey;
  const RE2* scopePattern = nullptr;
  // The name prefix selects the provider, the config key holding the scope id and the pattern that
  // id must match.
  if (name.starts_with("outreach.vantro.")) {
    provider = "vantro";
    scopeKey = "organization_id";
    scopePattern = &PlatformP().uuid;
  } else if (name.starts_with("commerce.ledgerwhale.")) {
    provider = "ledgerwhale";
    scopeKey = "project_id";
    scopePattern = &PlatformP().project;
  } else {
    return qor::Fail(ErrUnsupported);
  }
  // Only plain GET operations without a body and not marked Raw are accepted.
  if (operation.Method != "GET" || operation.Body != kBodyNone || operation.Raw)
    return PlatformInvalid();
  // std::less<> allows lookups by the argument map's key type without building a std::string.
  std::set<std::string, std::less<>> allowed{"connection_id", "provider"};
  // The provider argument is optional, but when it is given it must name this operation's
  // provider.
  if (arguments.contains("provider") && StringValue(arguments, "provider") != provider) {
    return PlatformInvalid();
  }
  if (const std::string_view* id = findArgument(arguments, "connection_id"); id != nullptr && !id->empty()) {
    const std::string s = jsonString(*id);
    if (s.empty() || s.size() > 128) return PlatformInvalid();
  }
  auto config = qor::json::Parse(connectionConfig, lastWinsDecoding());
  // The config must be an object with exactly one member. For a "vantro" operation,
  // {"project_id":"x"} leaves scope null and scopeID empty, so the pattern check at the next step
  // fails.
  if (!config || !config->is_object() || config->members().size() != 1) return PlatformInvalid();
  const Value* scope = config->Find(scopeKey);
  std::string scopeID;
  // The scope value is re-encoded to JSON text and then passed through jsonString, the same
  // decoding applied to arguments.
  if (scope != nullptr) scopeID = jsonString(qor::json::Encode(*scope));
  if (!domain::FullMatch(*scopePattern, scopeID)) return PlatformInvalid();

  // These operations take no arguments beyond connection_id and provider.
  if (name == "outreach.vantro.apps.list" || name == "outreach.vantro.stats.overview" ||
      name == "commerce.ledgerwhale.project.stats") {
  } else if (name == "outreach.vantro.threads.get") {
    allowed.insert("thread_id");
    if (!domain::FullMatch(PlatformP().uuid, StringValue(arguments, "thread_id")))
      return PlatformInvalid();
  } else if (name == "commerce.ledgerwhale.customers.stats" ||
             name == "commerce.ledgerwhale.customers.history") {
    allowed.insert("app_user_id");
    if (!domain::FullMatch(PlatformP().customer, StringValue(arguments, "app_user_id"))) {
      return PlatformInvalid();
    }
  } else if (name == "outreach.vantro.threads.list") {
    allowed.insert({"app_id", "query", "status", "limit", "cursor", "waiting_for_team"});
    if (!ThreadsListArguments(arguments)) return PlatformInvalid();
  } else {
    // Reached by a name with a known prefix but no listed operation.
    return qor::Fail(ErrUnsupported);
  }
  // Any key outside allowed fails, including a caller-supplied organization_id or project_id. That
  // is why the scope key is injected only after this loop.
  for (const auto& [argument, raw] : arguments) {
    if (!allowed.contains(argument)) return PlatformInvalid();
  }
  // The scope id is injected only when the path references it. The customers paths have no
  // {project_id}, so nothing is added for them, although the config is still checked. The value is
  // stored as encoded JSON, like the other raw arguments.
  if (operation.Path.find("{" + scopeKey + "}") != std::string::npos) {
    arguments[scopeKey] = qor::json::Encode(Value::String(scopeID));
  }
  return qor::Ok();
}

qor::Status validatePlatformCredential(std::string_view provider, std::string_view authorization) {
  // Other providers pass through unchecked.
  if (provider != "vantro" && provider != "ledgerwhale") return qor::Ok();
  const auto denied = [] { return qor::Fail(domain::ErrProviderPermission); };
  // The scheme match is case-sensitive and needs exactly one space after "Bearer".
  if (authorization.size() < 7 || !authorization.starts_with("Bearer ")) return denied();
  const std::string_view token = authorization.substr(7);
  if (provider == "vantro")
    return domain::FullMatch(PlatformP().vantro_key, token) ? qor::Ok() : denied();
  // The admin prefix is compared on the lowercased token. "lw_ADMIN_" plus 16 characters passes
  // billing_key, because uppercase is allowed, but lowercases to "lw_admin_..." and is denied.
  if (!domain::FullMatch(PlatformP().billing_key, token) ||
      qor::text::ToLowerAscii(token).starts_with(kLedgerWhaleAdminKeyPrefix)) {
    return denied();
  }
  return qor::Ok();
}

bool validVantroContext(std::string_view raw, std::string_view organizationID) {
  auto message = qor::json::Parse(raw, lastWinsDecoding());
  if (!message || !message->is_object()) return false;
  const Value* version = message->Find("jsonrpc");
  const Value* id = message->Find("id");
  // The id must equal the one sent in kVantroContextRequest.
  if (version == nullptr || !version->is_string() || version->string_value() != "2.0" ||
      id == nullptr || !id->is_string() || id->string_value() != "qor-vantro-context") {
    return false;
  }
  // An explicit null error is tolerated; any other error value fails.
  if (const Value* error = message->Find("error"); error != nullptr && !error->is_null()) {
    return false;
  }
  const Value* result = message->Find("result");
  if (result == nullptr || !result->is_object()) return false;
  // isError may be absent, but when present it must be the boolean false.
  if (const Value* isError = result->Find("isError"); isError != nullptr) {
    if (!isError->is_bool() || isError->bool_value()) return false;
  }
  Value document;
  // structuredContent is preferred; otherwise content must hold exactly one text item whose text
  // parses as the JSON document.
  const Value* structured = result->Find("structuredContent");
  if (structured != nullptr && !structured->is_null()) {
    document = *structured;
  } else {
    const Value* content = result->Find("content");
    if (content == nullptr || !content->is_array() || content->elements().size() != 1) {
      return false;
    }
    const Value& item = content->elements().front();
    if (!item.is_object()) return false;
    const Value type = Member(item, "type");
    const Value text = Member(item, "text");
    if (!type.is_string() || type.string_value() != "text" || !text.is_string()) return false;
    auto parsed = qor::json::Parse(text.string_value(), lastWinsDecoding());
    if (!parsed) return false;
    document = std::move(*parsed);
  }
  if (!document.is_object()) return false;
  const Value* organization = document.Find("organization_id");
  if (organization == nullptr || !organization->is_string() ||
      organization->string_value() != organizationID) {
    return false;
  }
  const Value* scopes = document.Find("scopes");
  // scopes must be a string array, possibly empty. app_ids and channel_ids must be present and
  // empty, because a non-empty list would restrict the key to certain apps or channels.
  if (!StringList(scopes, false) || !StringList(document.Find("app_ids"), true) ||
      !StringList(document.Find("channel_ids"), true)) {
    return false;
  }
  // Every scope must appear in this list, so one unknown scope fails the whole check. An empty
  // scopes array passes, because all_of over no elements is true.
  static constexpr std::string_view kScopes[] = {"*", "mcp:read", "mcp:write", "threads:write",
                                                 "channels:write"};
  // scopes is non-null here because StringList already rejected a null pointer.
  return std::all_of(scopes->elements().begin(), scopes->elements().end(), [](const Value& s) {
    return std::find(std::begin(kScopes), std::end(kScopes), s.string_value()) !=
           std::end(kScopes);
  });
}

}  // namespace portlatch::providers
