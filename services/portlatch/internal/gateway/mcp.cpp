// The per-installation MCP route and portlatch's own stateless MCP endpoint: one JSON-RPC
// message per POST, one JSON answer, no sessions kept (any well-formed session id passes).

#include "services/portlatch/internal/gateway/mcp.hpp"

#include <algorithm>
#include <map>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/custommcp/guard.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/lifecycle.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/domain/records_json.hpp"
#include "services/portlatch/internal/gateway/respond.hpp"
#include "services/portlatch/internal/gateway/server.hpp"

namespace portlatch::gateway {
namespace {

using qor::net::Request;
using qor::net::Response;

// Serves MCP JSON-RPC over HTTP POST for connector installations and supplies the checks that
// decide what each installation may see and call. handleInstallationMCP resolves the caller's
// installation, stores it in the request context, and hands the request either to the custom MCP
// handler or to handleMCP with the path rewritten to the installation's capability. handleMCP
// decodes one message, requires a well-formed session header on every method except initialize,
// and dispatches initialize, tools/list, tools/call, ping and the initialized notification. tools
// filters the capability's registered operations through the installation's grants and swaps in
// fixed input schemas for the two Shopify read tools. The remaining helpers compare stored
// snapshots field by field and derive deterministic invocation identifiers from a seed.
constexpr std::string_view kShopifyProductsList = "commerce.shopify.products.list";
constexpr std::string_view kShopifyVariantsList = "commerce.shopify.products.variants.list";

// Keys in byte order, compact.
constexpr std::string_view kProductsListSchema =
    R"({"additionalProperties":false,"properties":{"after":{"description":"Exact endCursor from the preceding products page","maxLength":2048,"minLength":1,"type":"string"},"first":{"default":50,"maximum":50,"minimum":1,"type":"integer"}},"required":[],"type":"object"})";
// Unlike the products schema, this one requires product_id and allows pages of up to 250 items,
// with a default of 100.
constexpr std::string_view kVariantsListSchema =
    R"({"additionalProperties":false,"properties":{"after":{"description":"Exact endCursor from the preceding variants page","maxLength":2048,"minLength":1,"type":"string"},"first":{"default":100,"maximum":250,"minimum":1,"type":"integer"},"product_id":{"description":"Shopify Product GraphQL GID returned by products.list, or its numeric ID","pattern":"^(?:gid://shopify/Product/)?[1-9][0-9]*$","type":"string"}},"required":["product_id"],"type":"object"})";

// Only read-risk, typed, non-internal Shopify operations qualify for the embedded schemas below.
bool TypedShopifyRead(const domain::Operation& op) {
  return op.Provider == "shopify" && op.Risk == domain::kRiskRead &&
         op.Mode == domain::kModeTyped && !op.InternalOnly;
}

// Linear search with exact string equality; the lists here are per-installation grants and scope
// sets.
bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Shared by request and tool-call decoding: unknown members are skipped, and a repeated key takes
// its last value.
const qor::json::DecodeOptions kMessage{
    .unknown_members = qor::json::UnknownMembers::kIgnore,
    .repeated_members = qor::json::RepeatedMembers::kLastWins,
};

// MCP clients read "required" as a list of names; the catalog writes null for "none", which
// the official client refuses for the whole listing. Absent means the same.
std::string ListedInputSchema(const std::string& schema) {
  // Text that does not parse, or is not an object, is passed through unchanged rather than failing
  // the listing.
  auto value = qor::json::Parse(schema);
  if (!value || !value->is_object()) return schema;
  const qor::json::Value* required = value->Find("required");
  // Only an explicit null is removed. An array, even an empty one, is kept, and an absent key
  // returns the original text as it was.
  if (required == nullptr || !required->is_null()) return schema;
  auto& members = value->members();
  // Removes every member named required, so duplicates left by the decoder go too.
  std::erase_if(members, [](const qor::json::Value::Member& m) { return m.name == "required"; });
  return qor::json::Encode(*value);
}

// The result is raw JSON text placed as the result member. The HTTP status stays 200 because the
// outcome travels in the JSON-RPC body.
Response RPCResult(std::string_view id, std::string result) {
  rpcResponse r;
  r.id = std::string(id);
  r.result = std::move(result);
  return jsonResponse(200, EncodeRPCResponse(r));
}

}  // namespace

// Resets out first so that a failed attempt leaves no stale method or params. Success needs the
// whole body to decode and jsonrpc to be exactly "2.0".
bool readRPCRequest(std::string_view body, rpcRequest& out) {
  out = rpcRequest{};
  if (qor::json::Decode(body, out, kMessage) && out.jsonrpc == "2.0") return true;
  // When the strict decode got far enough to fill the id, for example a body with the wrong
  // jsonrpc version, that id is kept and no second parse runs.
  if (!out.id.empty()) return false;
  // The id as far as it can be read, for the parse-error answer.
  qor::json::DecodeOptions lenient = kMessage;
  // Only the first JSON value is read and the rest is left unread, so {"id":3} followed by junk
  // still yields the id 3 for the error reply.
  lenient.trailing_data = qor::json::TrailingData::kLeaveUnread;
  if (auto first = qor::json::ParseFirst(body, lenient); first && first->value.is_object()) {
    if (const qor::json::Value* id = first->value.Find("id")) out.id = qor::json::Encode(*id);
  }
  return false;
}

// JSON-RPC parse error (-32700), sent with HTTP 200. The id is empty when nothing could be
// salvaged from the body.
Response rpcParseError(std::string_view id) {
  rpcResponse r;
  r.id = std::string(id);
  r.has_error = true;
  r.error = {-32700, "Parse error", ""};
  return jsonResponse(200, EncodeRPCResponse(r));
}

// Empty params fail outright. arguments is assigned only when that member is present, and then as
// compact JSON text, so a caller can tell an absent value from {}.
bool readToolCallParams(std::string_view params, std::string& name,
                        std::optional<std::string>& arguments) {
  return !params.empty() &&
         static_cast<bool>(
             qor::json::DecodeObject(params, kMessage, [&](qor::json::ObjectReader& o) {
               o.Field("name", name);
               o.Each("arguments", [&](qor::json::Element e) { arguments = e.CompactText(); });
             }));
}

// 24 random bytes become 48 hex characters after the prefix. A failure of the random source is
// returned as an error instead of a weaker identifier.
qor::Result<std::string> newMCPSessionID() {
  auto bytes = qor::crypto::RandomBytes(24);
  if (!bytes) return qor::Fail(bytes.error(), "MCP session identity unavailable");
  return "qor_mcp_" + qor::crypto::HexEncode(*bytes);
}

// Every identifier except payloadHash comes from the seed alone, so the same seed always yields
// the same invocation id, idempotency key and audit event id. payloadHash depends only on the
// arguments.
invocationIdentity deriveInvocationIdentity(std::string_view seed,
                                            std::string_view canonicalArguments) {
  invocationIdentity id;
  id.payloadHash = qor::crypto::Sha256Hex(canonicalArguments);
  const std::string digest = qor::crypto::Sha256(seed);
  // Takes the first 12 digest bytes (24 hex characters). The idempotency key below takes the first
  // 16 bytes, so it begins with the same hex as the invocation id.
  id.invocationID = "inv_" + qor::crypto::HexEncode(digest.substr(0, 12));
  id.idempotencyKey = "qor_" + qor::crypto::HexEncode(digest.substr(0, 16));
  id.auditEventID =
      "evt_" + qor::crypto::HexEncode(
                   qor::crypto::Sha256(
                       qor::StrCat(id.invocationID, std::string_view("\0", 1), "provider_started"))
                       .substr(0, 12));
  return id;
}

// Parts are joined with NUL and no trailing separator, which keeps boundaries apart: {"ab","c"}
// gives "ab\0c" and {"a","bc"} gives "a\0bc". An empty list gives an empty string.
std::string joinSeed(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(p);
  }
  return out;
}

// Reserved names are never granted on their own. Otherwise a name passes if it is listed
// explicitly, or if a custom MCP all-tools grant covers any valid remote name.
bool installationHasTool(const InstallationAccess& installation, std::string_view name) {
  if (custommcp::ReservedToolName(name)) return false;
  if (Contains(installation.ToolNames, name)) return true;
  return customMCPAllToolsGranted(installation) && validCustomMCPRemoteToolName(name);
}

// Same rule as installationHasTool, checked against the write grant list instead.
bool installationHasWriteTool(const InstallationAccess& installation, std::string_view name) {
  if (custommcp::ReservedToolName(name)) return false;
  if (Contains(installation.WriteToolNames, name)) return true;
  return customMCPAllToolsGranted(installation) && validCustomMCPRemoteToolName(name);
}

// A reserved name in ToolNames marks an all-tools grant, but only for a custom_mcp installation
// with the write access class.
bool customMCPAllToolsGranted(const InstallationAccess& installation) {
  return installation.ExecutionKind == "custom_mcp" && installation.AccessClass == "write" &&
         std::any_of(installation.ToolNames.begin(), installation.ToolNames.end(),
                     [](const std::string& n) { return custommcp::ReservedToolName(n); });
}

// Colons are mapped to underscores before the resource-id check, so "files:read" is judged as
// "files_read".
bool validCustomMCPRemoteToolName(std::string_view name) {
  if (custommcp::ReservedToolName(name)) return false;
  std::string mapped(name);
  std::replace(mapped.begin(), mapped.end(), ':', '_');
  return domain::ValidResourceID(mapped);
}

// Order of checks: the tool grant and internal-only flag come first, raw risk is always refused,
// read risk needs only the tool grant, and any other risk also needs a write grant.
bool installationAllowsOperation(const InstallationAccess& installation,
                                 const domain::Operation& operation) {
  if (!installationHasTool(installation, operation.Name) || operation.InternalOnly) return false;
  if (operation.Risk == domain::kRiskRaw) return false;
  if (operation.Risk == domain::kRiskRead) return true;
  return installationHasWriteTool(installation, operation.Name);
}

// Non-scoped callers and operations that are not typed Shopify reads pass through untouched. A
// typed Shopify read with any other name is an error, not a pass-through.
qor::Result<domain::Operation> bindShopifyReadToolSchema(bool installationScoped,
                                                         domain::Operation operation) {
  if (!installationScoped || !TypedShopifyRead(operation)) return operation;
  if (operation.Name == kShopifyProductsList) {
    operation.InputSchema = std::string(kProductsListSchema);
  } else if (operation.Name == kShopifyVariantsList) {
    operation.InputSchema = std::string(kVariantsListSchema);
  } else {
    return qor::Fail(
        domain::PlainError("embedded Shopify read tool is outside the catalog allowlist"));
  }
  // Validates again after the schema is replaced, so an embedded schema that the operation rejects
  // fails the call instead of being served.
  if (!operation.Validate()) {
    return qor::Fail(domain::PlainError("embedded Shopify read tool schema is invalid"));
  }
  return operation;
}

// Set equality by equal size plus containment in both directions. Duplicates are not collapsed:
// ["a","a","b"] and ["a","b","b"] compare equal.
bool scopeSetsEqual(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  if (left.size() != right.size()) return false;
  for (const std::string& s : left) {
    if (!Contains(right, s)) return false;
  }
  for (const std::string& s : right) {
    if (!Contains(left, s)) return false;
  }
  return true;
}

namespace {
// Numbers compare as doubles, so 1 and 1.0 are equal; if either side cannot convert, they differ.
// Arrays are order-sensitive. Other kinds fall back to the value's own equality.
bool DeepEqual(const qor::json::Value& a, const qor::json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case qor::json::Kind::kNumber: {
      auto x = a.AsDouble();
      auto y = b.AsDouble();
      return x && y && *x == *y;
    }
    case qor::json::Kind::kArray: {
      if (a.elements().size() != b.elements().size()) return false;
      for (std::size_t i = 0; i < a.elements().size(); ++i) {
        if (!DeepEqual(a.elements()[i], b.elements()[i])) return false;
      }
      return true;
    }
    // Object member order is ignored. Building maps also makes the last of any repeated name
    // count, on both sides.
    case qor::json::Kind::kObject: {
      // Parsed with the last member winning, as the wire's map reading does.
      std::map<std::string_view, const qor::json::Value*> left, right;
      for (const auto& m : a.members()) left[m.name] = &m.value;
      for (const auto& m : b.members()) right[m.name] = &m.value;
      if (left.size() != right.size()) return false;
      for (const auto& [name, value] : left) {
        auto it = right.find(name);
        if (it == right.end() || !DeepEqual(*value, *it->second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}
}  // namespace

// When either side is empty, only the trimmed lengths are compared: "" equals "  ", but "" does
// not equal "{}". Otherwise both sides must parse, and any parse failure makes them unequal.
bool jsonEqual(std::string_view left, std::string_view right) {
  if (left.empty() || right.empty()) {
    return qor::text::TrimSpace(left).size() == qor::text::TrimSpace(right).size();
  }
  qor::json::DecodeOptions options;
  options.repeated_members = qor::json::RepeatedMembers::kLastWins;
  auto a = qor::json::Parse(left, options);
  auto b = qor::json::Parse(right, options);
  return a && b && DeepEqual(*a, *b);
}

// Scopes are compared as sets and Config by JSON structure; every other field must match exactly.
bool sameConnectionSnapshot(const domain::Connection& expected, const domain::Connection& actual) {
  return expected.ID == actual.ID && expected.WorkspaceID == actual.WorkspaceID &&
         expected.Capability == actual.Capability && expected.Provider == actual.Provider &&
         expected.ExternalID == actual.ExternalID && expected.Enabled == actual.Enabled &&
         scopeSetsEqual(expected.Scopes, actual.Scopes) &&
         jsonEqual(expected.Config, actual.Config);
}

// Accepts at most 253 characters ending in the store-domain suffix, with no uppercase letters and
// no URL delimiter or line-break characters. The rest must split on dots into labels of 1–63
// characters, using lowercase letters, digits and hyphens, with no leading or trailing hyphen.
bool validShopifyExternalID(std::string_view text) {
  constexpr std::string_view kSuffix = domain::kShopifyStoreDomainSuffix;
  if (text.empty() || text.size() > 253 || !text.ends_with(kSuffix)) return false;
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') ||
        std::string_view(":/@?#%\\\r\n").find(c) != std::string_view::npos) {
      return false;
    }
  }
  std::string_view host = text.substr(0, text.size() - kSuffix.size());
  if (host.empty()) return false;
  // Walks the labels left to right. "a..b" fails on its empty middle label, and "-shop" fails on
  // the leading hyphen.
  for (;;) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool sameInstallationAccess(const InstallationAccess& expected, const InstallationAccess& actual) {
  // Checks equal size and that every element of got appears in want, in that direction only. want
  // {"a","b"} and got {"a","a"} therefore compare equal.
  auto same_set = [](const std::vector<std::string>& want, const std::vector<std::string>& got) {
    if (want.size() != got.size()) return false;
    return std::all_of(got.begin(), got.end(),
                       [&](const std::string& n) { return Contains(want, n); });
  };
  return expected.InstallationID == actual.InstallationID &&
         expected.WorkspaceID == actual.WorkspaceID && expected.ProjectID == actual.ProjectID &&
         expected.Capability == actual.Capability && expected.Provider == actual.Provider &&
         expected.LegacyConnectionID == actual.LegacyConnectionID &&
         expected.ExecutionKind == actual.ExecutionKind && expected.Endpoint == actual.Endpoint &&
         expected.AccessClass == actual.AccessClass &&
         same_set(expected.ToolNames, actual.ToolNames) &&
         same_set(expected.WriteToolNames, actual.WriteToolNames);
}

// The remainder after the prefix must be a single segment that is a valid resource id, so a
// trailing slash or a nested path is rejected.
bool installationInspectionPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/mcp/inspection/installations/";
  if (!path.starts_with(kPrefix)) return false;
  const std::string_view id = path.substr(kPrefix.size());
  return id.find('/') == std::string_view::npos && domain::ValidResourceID(id);
}

bool managementMCPInspectionPath(std::string_view path) {
  return path == "/mcp/inspection/computers" || installationInspectionPath(path);
}

Response Server::handleInstallationMCP(Request& req) const {
  // When no installation resolver is configured, the route answers as an unknown endpoint.
  if (installations_ == nullptr) return problem(404, "not_found", "Unknown endpoint");
  const domain::Principal* principal = req.ctx.Value(kPrincipalKey);
  const authMaterial* auth = req.ctx.Value(kAuthMaterialKey);
  const std::string id(req.PathValue("installationID"));
  // A principal without an agent or session id counts as unauthenticated, the same as a malformed
  // installation id.
  if (principal == nullptr || auth == nullptr || principal->AgentID.empty() ||
      principal->SessionID.empty() || !domain::ValidResourceID(id)) {
    return problem(401, "unauthenticated", "Invalid connector installation context");
  }
  // One shared 403 for every denial below, so the reply does not reveal whether the installation
  // was missing or simply did not match the caller.
  const Response denied = problem(403, "forbidden", "Connector installation access was denied");
  auto installation =
      installations_->ResolveInstallation(req.ctx, id, auth->projectedToken, auth->actorContext);
  // The project must match only when the installation is scoped to a project; an empty ProjectID
  // accepts any project.
  if (!installation || !installation->Validate(id, principal->WorkspaceID, principal->AgentID) ||
      (!installation->ProjectID.empty() && installation->ProjectID != principal->ProjectID)) {
    return denied;
  }
  // Works on a copy so the caller's context and path are left unchanged. The rewritten path is how
  // handleMCP learns the capability.
  Request clone = req;
  clone.ctx = req.ctx.WithValue(kInstallationAccessKey, *installation);
  if (installation->ExecutionKind == "custom_mcp") return handleCustomMCP(clone, *installation);
  clone.path = "/mcp/" + installation->Capability;
  return handleMCP(clone);
}

Response Server::handleMCP(Request& req) const {
  constexpr std::string_view kPrefix = "/mcp/";
  const std::string capability =
      req.path.starts_with(kPrefix) ? req.path.substr(kPrefix.size()) : std::string();
  if (!KnownCapability(capability)) return problem(404, "not_found", "Unknown MCP capability");
  // With no sessions and no receive stream, DELETE and GET get 405 with Allow: POST.
  if (req.method == "DELETE" || req.method == "GET") {
    Response r =
        problem(405, "method_not_allowed",
                req.method == "DELETE" ? "This stateless MCP server does not terminate sessions"
                                       : "This MCP server does not expose an SSE receive stream");
    r.headers.Set("Allow", "POST");
    return r;
  }
  rpcRequest rpc;
  // An oversized body is answered as a parse error, echoing whatever id readRPCRequest managed to
  // salvage.
  if (req.body_too_large || !readRPCRequest(req.body, rpc)) return rpcParseError(rpc.id);
  std::string marker;
  // Every method but initialize needs a canonical session header. A missing or invalid header gets
  // an HTTP 400 problem, not a JSON-RPC error.
  if (rpc.method != "initialize") {
    auto session = canonicalMCPSessionID(req.headers);
    if (!session) {
      return problem(400, "invalid_mcp_session", "The MCP session identity is missing or invalid");
    }
    marker = std::move(*session);
  }
  const domain::Principal* principal = req.ctx.Value(kPrincipalKey);
  if (rpc.method == "initialize") {
    // Each initialize mints a fresh id returned in the MCP-Session-Id header; nothing is stored
    // for it.
    auto session = newMCPSessionID();
    if (!session) return rpcDomainErrorReason(rpc.id, session.error(), "");
    std::string result;
    qor::json::Writer w(result);
    w.BeginObject();
    w.Key("capabilities").BeginObject().Key("tools").BeginObject();
    w.Key("listChanged").Bool(false).EndObject().EndObject();
    w.Key("protocolVersion").String("2025-06-18");
    w.Key("serverInfo").BeginObject().Key("name").String("qor-" + capability);
    w.Key("version").String("0.2.0").EndObject();
    w.EndObject();
    Response r = RPCResult(rpc.id, std::move(result));
    r.headers.Set("MCP-Session-Id", *session);
    return r;
  }
  // tools/call receives the canonical session marker read from the header above.
  if (rpc.method == "tools/call") return callTool(req, capability, marker, rpc);
  if (rpc.method == "tools/list") {
    // The principal is needed only for listing; every other branch ignores it.
    if (principal == nullptr) {
      return rpcDomainErrorReason(rpc.id, domain::PlainError("principal unavailable"), "");
    }
    auto listed = tools(req.ctx, capability, *principal);
    if (!listed) return rpcDomainErrorReason(rpc.id, listed.error(), "");
    std::string result;
    qor::json::Writer w(result);
    w.BeginObject().Key("tools").BeginArray();
    for (domain::Operation& op : *listed) {
      // Strips a null required from each schema before writing, per the rule at ListedInputSchema.
      op.InputSchema = ListedInputSchema(op.InputSchema);
      domain::WriteJson(w, op);
    }
    w.EndArray().EndObject();
    // Writer status is checked once at the end, so any encoding failure turns the whole listing
    // into an error.
    if (!w.status()) {
      return rpcDomainErrorReason(rpc.id, domain::PlainError("tool list could not be encoded"), "");
    }
    return RPCResult(rpc.id, std::move(result));
  }
  if (rpc.method == "ping") return RPCResult(rpc.id, "{}");
  // A notification gets 202 with an empty body and no JSON-RPC reply.
  if (rpc.method == "notifications/initialized") {
    Response r;
    r.status = 202;
    return r;
  }
  // Any other method gets JSON-RPC -32601 with HTTP 200.
  rpcResponse r;
  r.id = rpc.id;
  r.has_error = true;
  r.error = {-32601, "Method not found", ""};
  return jsonResponse(200, EncodeRPCResponse(r));
}

qor::Result<std::vector<domain::Operation>> Server::tools(const qor::Ctx& ctx,
                                                          std::string_view capability,
                                                          const domain::Principal&) const {
  // Listing requires the installation placed in the context by handleInstallationMCP; without it
  // the call fails.
  const InstallationAccess* installation = ctx.Value(kInstallationAccessKey);
  if (installation == nullptr) {
    return qor::Fail(domain::PlainError("connector installation unavailable"));
  }
  std::vector<domain::Operation> out;
  auto table = operations_.find(std::string(capability));
  // An unknown capability yields an empty list, not an error.
  if (table == operations_.end()) return out;
  for (const auto& [name, registered] : table->second) {
    const domain::Operation& op = registered.operation;
    if (op.Provider != installation->Provider || !installationAllowsOperation(*installation, op)) {
      continue;
    }
    // While the persistent-agent flag is off, every Shopify operation is hidden from the listing.
    if (op.Provider == "shopify" && !enableShopifyPersistentAgent_) continue;
    // Operations that expose protected customer data are left out even when granted.
    if (op.InternalOnly || domain::ShopifyOperationExposesProtectedCustomerData(op)) continue;
    // Always scoped here, so a granted typed Shopify read outside the two embedded names fails the
    // whole listing.
    auto bound = bindShopifyReadToolSchema(true, op);
    if (!bound) return qor::Fail(bound.error());
    out.push_back(std::move(*bound));
  }
  // Sorted by name so the listing order does not depend on the registry's iteration order.
  std::sort(out.begin(), out.end(),
            [](const domain::Operation& a, const domain::Operation& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace portlatch::gateway
