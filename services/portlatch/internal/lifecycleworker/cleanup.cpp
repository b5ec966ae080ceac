// The provider-side work of one cleanup job: Shopify webhook subscriptions at the
// installation's managed addresses, Google Drive watch channels, and keelhouse's records of
// both. Invocation ids and idempotency keys derive only from the connection and the call's
// content, so a repeated job repeats them.

#include <set>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/lifecycleworker/worker.hpp"

namespace portlatch::lifecycleworker {

// Holds what every provider call in one cleanup job shares: the context, adapter, operations by
// name, start time and references to job, connection and credential. The references point into
// cleanupProviderLifecycle's parameters and locals, so a scope must not outlive that call.
struct Worker::JobScope {
  qor::Ctx ctx;
  const domain::Adapter* adapter;
  std::map<std::string, domain::Operation, std::less<>> operations;
  qor::Time start;
  const domain::ProviderCleanupJob& job;
  const domain::Connection& connection;
  const domain::Credential& credential;
};

namespace {

using qor::json::Value;

constexpr std::string_view kListOperation = "commerce.shopify.webhook_subscriptions.list";
constexpr std::string_view kDeleteOperation = "commerce.shopify.webhook_subscriptions.delete";
constexpr std::string_view kDriveStopOperation = "files.drive.channels.stop";
constexpr std::string_view kSubscriptionPrefix = "gid://shopify/WebhookSubscription/";
// Listing stops after 100 pages of up to 250 subscriptions each. A listing that still reports more
// pages at that point fails.
constexpr int kMaxPages = 100;
constexpr std::size_t kPageSize = 250;
// Largest retiring list accepted in Shopify metadata.
constexpr std::size_t kMaxRetiring = 256;

// The only keys allowed in the schema-2 webhooks map; any other key makes the metadata invalid.
const std::set<std::string_view> kKnownTopics = {
    "app/scopes_update", "collections/create", "collections/delete", "collections/update",
    "customers/create",  "customers/delete",   "customers/update",   "inventory_levels/update",
    "orders/cancelled",  "orders/create",      "orders/fulfilled",   "orders/updated",
    "products/create",   "products/delete",    "products/update"};

// Every malformed metadata or provider answer in this file reports ErrInvalidArguments.
std::unexpected<qor::Error> Contract() { return qor::Fail(domain::ErrInvalidArguments); }

// Unknown keys ignored, names matched without regard to case, null as an empty record.
qor::json::DecodeOptions LenientMetadata() {
  qor::json::DecodeOptions o;
  o.unknown_members = qor::json::UnknownMembers::kIgnore;
  o.member_names = qor::json::MemberNames::kIgnoreCaseExactPreferred;
  o.repeated_members = qor::json::RepeatedMembers::kLastWins;
  o.top_level_null = qor::json::TopLevelNull::kEmptyRecord;
  return o;
}

// One managed endpoint as recorded in metadata. RemoteID is allowed only on entries of the
// webhooks map.
struct shopifyWebhookEndpoint {
  std::string HookID;
  std::string CallbackURL;
  std::string RemoteID;
};
void DecodeJson(qor::json::ObjectReader& o, shopifyWebhookEndpoint& e) {
  o.Field("HookID", e.HookID);
  o.Field("CallbackURL", e.CallbackURL);
  o.Field("remote_id", e.RemoteID);
}

// Holds either form of Shopify metadata: schema 2 with the webhooks and retiring lists, or the
// legacy single-hook fields. shopifyCleanupEndpoints merges the two.
struct shopifyLifecycleMetadata {
  std::int64_t SchemaVersion = 0;
  std::map<std::string, shopifyWebhookEndpoint> Webhooks;
  std::vector<shopifyWebhookEndpoint> Retiring;
  std::string HookID;
  std::string CallbackURL;
  std::map<std::string, std::string> RemoteIDs;
};
void DecodeJson(qor::json::ObjectReader& o, shopifyLifecycleMetadata& m) {
  o.Field("schema_version", m.SchemaVersion);
  o.Field("webhooks", m.Webhooks);
  o.Field("retiring", m.Retiring);
  o.Field("hook_id", m.HookID);
  o.Field("callback_url", m.CallbackURL);
  o.Field("remote_ids", m.RemoteIDs);
}

// Stopping a channel needs both ID and ResourceID.
struct driveChannel {
  std::string ID;
  std::string ResourceID;
  std::string CallbackURL;
  qor::Time Expiration{};
};
void DecodeJson(qor::json::ObjectReader& o, driveChannel& c) {
  o.Field("ID", c.ID);
  o.Field("ResourceID", c.ResourceID);
  o.Field("CallbackURL", c.CallbackURL);
  o.Field("expiration", c.Expiration);
}

// A channel with no resource id. cleanupDrive never stops it on the provider; it only removes
// keelhouse's record, and only once Expiration has passed.
struct drivePendingChannel {
  std::string ID;
  std::string CallbackURL;
  qor::Time Expiration{};
  qor::Time PlannedAt{};
};
void DecodeJson(qor::json::ObjectReader& o, drivePendingChannel& c) {
  o.Field("ID", c.ID);
  o.Field("CallbackURL", c.CallbackURL);
  o.Field("expiration", c.Expiration);
  o.Field("planned_at", c.PlannedAt);
}

struct driveLifecycleMetadata {
  std::optional<driveChannel> Active;
  std::optional<drivePendingChannel> Pending;
  std::vector<driveChannel> Retiring;
};
void DecodeJson(qor::json::ObjectReader& o, driveLifecycleMetadata& m) {
  o.Field("active", m.Active);
  o.Field("pending", m.Pending);
  o.Field("retiring", m.Retiring);
}

template <class T>
qor::Status DecodeMetadata(std::string_view text, T& out) {
  // Blank metadata is refused, whereas blank insights arguments are read as an empty object.
  if (qor::text::TrimSpace(text).empty()) return Contract();
  if (!qor::json::Decode(text, out, LenientMetadata())) return Contract();
  return qor::Ok();
}

// Non-empty, within limit, no white space at either end, no control byte.
std::optional<std::string> boundedProviderString(const Value* v, std::size_t limit) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string& s = v->string_value();
  // Comparing the trimmed length with the full length catches white space at either end; for
  // example, " a" trims to 1 byte against 2 and is refused.
  if (s.empty() || s.size() > limit || qor::text::TrimSpace(s).size() != s.size()) {
    return std::nullopt;
  }
  for (unsigned char c : s) {
    // Refuses bytes below 32 and byte 127. Bytes from 128 up pass, so UTF-8 text is kept.
    if (c < 32 || c == 127) return std::nullopt;
  }
  return s;
}

bool validShopifyWebhookGID(std::string_view id) {
  // The id must be the prefix followed by one or more ASCII letters, digits, underscores or
  // hyphens, at most 512 bytes in all.
  if (id.size() > 512 || !id.starts_with(kSubscriptionPrefix)) return false;
  const std::string_view rest = id.substr(kSubscriptionPrefix.size());
  if (rest.empty()) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validGraphQLEnum(std::string_view s) {
  // For example, ORDERS_CREATE passes and orders/create fails.
  if (s.empty() || s.front() < 'A' || s.front() > 'Z') return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The answer, or the JSON carried inside a tool-result envelope.
Value unwrap(Value answer) {
  // Looks inside result.content only when both are present with the right types. Any other shape
  // comes back unchanged, so a bare GraphQL answer passes straight through.
  const Value* result = answer.is_object() ? answer.Find("result") : nullptr;
  const Value* content = result != nullptr && result->is_object() ? result->Find("content") : nullptr;
  if (content == nullptr || !content->is_array()) return answer;
  // The first item whose text parses as JSON wins. If none parse, the envelope itself is returned
  // and later fails the data checks.
  for (const Value& item : content->elements()) {
    if (!item.is_object()) continue;
    const Value* text = item.Find("text");
    if (text == nullptr || !text->is_string() || text->string_value().empty()) continue;
    auto inner = qor::json::Parse(text->string_value());
    if (inner) return std::move(*inner);
  }
  return answer;
}

// The "data" object of a GraphQL answer without errors.
const Value* shopifyGraphQLData(const Value& answer) {
  if (!answer.is_object()) return nullptr;
  const Value* errors = answer.Find("errors");
  // Errors count only when present and neither null nor an empty array, so "errors":[] still
  // yields the data.
  if (errors != nullptr && !errors->is_null() &&
      !(errors->is_array() && errors->elements().empty())) {
    return nullptr;
  }
  const Value* data = answer.Find("data");
  return data != nullptr && data->is_object() ? data : nullptr;
}

struct shopifyWebhookRecord {
  std::string ID;
  std::string Topic;
  std::string URI;
};

std::optional<shopifyWebhookRecord> parseShopifyWebhookRecord(const Value& node) {
  if (!node.is_object()) return std::nullopt;
  auto id = boundedProviderString(node.Find("id"), 512);
  auto topic = boundedProviderString(node.Find("topic"), 128);
  auto uri = boundedProviderString(node.Find("uri"), 4096);
  if (!id || !validShopifyWebhookGID(*id) || !topic || !validGraphQLEnum(*topic) || !uri) {
    return std::nullopt;
  }
  return shopifyWebhookRecord{std::move(*id), std::move(*topic), std::move(*uri)};
}

struct shopifyWebhookPage {
  std::vector<shopifyWebhookRecord> records;
  bool hasNext = false;
  std::string cursor;
};

// Any missing field or bad node rejects the whole page; a partial page is never returned.
qor::Result<shopifyWebhookPage> parseShopifyWebhookPage(const Value& answer) {
  const Value* data = shopifyGraphQLData(answer);
  const Value* subs = data != nullptr ? data->Find("webhookSubscriptions") : nullptr;
  if (subs == nullptr || !subs->is_object()) return Contract();
  const Value* nodes = subs->Find("nodes");
  const Value* info = subs->Find("pageInfo");
  if (nodes == nullptr || !nodes->is_array() || info == nullptr || !info->is_object()) {
    return Contract();
  }
  const Value* has_next = info->Find("hasNextPage");
  const Value* end = info->Find("endCursor");
  // endCursor must be present even when null. A null cursor is allowed only on the last page.
  if (has_next == nullptr || !has_next->is_bool() || end == nullptr) return Contract();
  shopifyWebhookPage page;
  page.hasNext = has_next->bool_value();
  if (!end->is_null()) {
    auto cursor = boundedProviderString(end, 65536);
    if (!cursor) return Contract();
    page.cursor = std::move(*cursor);
  }
  // A next page with no cursor could not be fetched, so it is refused.
  if (page.hasNext && page.cursor.empty()) return Contract();
  for (const Value& node : nodes->elements()) {
    auto record = parseShopifyWebhookRecord(node);
    if (!record) return Contract();
    page.records.push_back(std::move(*record));
  }
  return page;
}

// Wraps the pairs in order, for example {"variables":{"after":"c1","first":250}}.
std::string EncodeVariables(const std::vector<std::pair<std::string_view, Value>>& vars) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject().Key("variables").BeginObject();
  for (const auto& [name, value] : vars) w.Key(name).Value(value);
  w.EndObject().EndObject();
  return out;
}

// True only when err is a provider error whose status equals a or b.
bool providerStatus(const qor::Error& err, std::int64_t a, std::int64_t b) {
  const domain::ProviderError* p = domain::AsProviderError(err);
  return p != nullptr && (p->StatusCode == a || p->StatusCode == b);
}

// The operation must be listed by the adapter with the connection's provider and capability. The
// id and idempotency key both come from key, and RequestedAt is the job's start, so a repeated job
// repeats the same request identity.
qor::Result<domain::Result> invokeLifecycle(const Worker::JobScope& scope,
                                            std::string_view operation, std::string arguments,
                                            const std::string& key) {
  const auto found = scope.operations.find(operation);
  if (found == scope.operations.end() || found->second.Provider != scope.connection.Provider ||
      found->second.Capability != scope.connection.Capability) {
    return qor::Fail(domain::ErrUnsupported);
  }
  domain::Invocation inv;
  inv.ID = lifecycleInvocationID(operation, key);
  inv.Principal.WorkspaceID = scope.connection.WorkspaceID;
  inv.Principal.ActorID = "provider-lifecycle";
  inv.Principal.Role = "system";
  inv.Connection = scope.connection;
  inv.Credential = scope.credential;
  inv.Operation = found->second;
  inv.Arguments = std::move(arguments);
  inv.RequestedAt = scope.start;
  inv.Idempotency = key;
  return scope.adapter->Invoke(scope.ctx, inv);
}
}  // namespace

// Builds one hook's public callback address. With an empty id it gives the common prefix, ending
// in a slash.
std::string Worker::shopifyCallbackURL(std::string_view hookID) const {
  return qor::StrCat(webhookPublicBaseURL_, "/webhooks/shopify/", hookID);
}

// Returns the hook id only when rebuilding the URL from that id gives exactly the same address.
// This excludes anything the prefix test alone would let through.
std::optional<std::string> Worker::managedShopifyCallback(std::string_view address) const {
  const std::string prefix = shopifyCallbackURL("");
  if (!address.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = address.substr(prefix.size());
  // A slash in the rest means a deeper path, not a hook id.
  if (!domain::ValidResourceID(rest) || rest.find('/') != rest.npos) return std::nullopt;
  if (address != shopifyCallbackURL(rest)) return std::nullopt;
  return std::string(rest);
}

qor::Status Worker::cleanupProviderLifecycle(const qor::Ctx& ctx,
                                             const domain::ProviderCleanupJob& job) {
  auto lifecycle =
      lifecycle_->GetProviderLifecycle(ctx, job.WorkspaceID, job.ConnectionID, job.Provider, true);
  if (!lifecycle) return qor::Fail(lifecycle.error());
  // Cleanup runs only for a lifecycle that is revoked and waiting for cleanup or a retry. Any
  // other state gives ErrConflict.
  if (lifecycle->DesiredState != "revoked" ||
      (lifecycle->Status != "cleanup_pending" && lifecycle->Status != "retry_scheduled")) {
    return qor::Fail(domain::ErrConflict);
  }
  auto resolved = lifecycle_->ResolveLifecycleCredential(ctx, job.WorkspaceID, job.ConnectionID);
  if (!resolved) return qor::Fail(resolved.error());
  const domain::Connection& conn = resolved->Connection;
  // The resolved connection must match the job on provider, capability, workspace and id, and must
  // be marked for lifecycle cleanup.
  const auto adapter = adapters_.find(job.Provider);
  if (adapter == adapters_.end() || conn.Provider != job.Provider ||
      conn.Capability != job.Capability || conn.WorkspaceID != job.WorkspaceID ||
      conn.ID != job.ConnectionID || !conn.LifecycleCleanup) {
    return qor::Fail(domain::ErrConflict);
  }
  // now_ is read once, so every call in this job shares one request time and one cutoff for the
  // pending channel.
  JobScope scope{ctx, adapter->second, {}, now_->Now(), job, conn, resolved->Credential};
  // Operations are returned by value, so each can be moved into the map; a repeated name keeps the
  // last entry.
  for (domain::Operation& op : adapter->second->Operations()) {
    std::string name = op.Name;
    scope.operations.insert_or_assign(std::move(name), std::move(op));
  }
  if (job.Provider == "shopify") return cleanupShopify(scope, *lifecycle);
  if (job.Provider == "google_drive") return cleanupDrive(scope, *lifecycle);
  return qor::Fail(domain::ErrUnsupported);
}

// A keelhouse record that is already gone counts as deleted, so a repeated job does not fail on
// records an earlier run removed.
qor::Status Worker::deleteKeelhouseWebhook(const JobScope& scope, std::string_view provider,
                                           std::string_view hookID) {
  auto deleted = lifecycle_->DeleteWebhook(scope.ctx, scope.job.WorkspaceID, scope.job.ConnectionID,
                                           provider, hookID);
  if (!deleted && !deleted.error().Is(domain::ErrNotFound)) return qor::Fail(deleted.error());
  return qor::Ok();
}

namespace {

// The endpoints the metadata names; every callback a managed URL, no hook id twice.
class EndpointList {
 public:
  explicit EndpointList(const Worker& w) : w_(w) {}
  // Refuses an invalid id, a callback other than that id's managed URL, or an id already added.
  // Entries are stored without RemoteID.
  bool Add(const shopifyWebhookEndpoint& e) {
    if (!domain::ValidResourceID(e.HookID) || e.CallbackURL != w_.shopifyCallbackURL(e.HookID) ||
        !seen_.insert(e.HookID).second) {
      return false;
    }
    list_.push_back({e.HookID, e.CallbackURL, ""});
    return true;
  }
  bool Seen(const std::string& hook) const { return seen_.contains(hook); }
  std::vector<shopifyWebhookEndpoint>& list() { return list_; }

 private:
  const Worker& w_;
  std::set<std::string> seen_;
  std::vector<shopifyWebhookEndpoint> list_;
};

// Resolves the legacy single-hook fields. Without HookID, the id is the tail of a managed
// CallbackURL, so base plus "/webhooks/shopify/h1" gives h1. With HookID, any CallbackURL present
// must equal its managed URL. RemoteIDs alone fails the prefix test.
qor::Result<shopifyWebhookEndpoint> shopifyLegacyCleanupIdentity(const Worker& w,
                                                                 const shopifyLifecycleMetadata& m) {
  if (m.HookID.empty()) {
    const std::string prefix = w.shopifyCallbackURL("");
    if (!m.CallbackURL.starts_with(prefix)) return Contract();
    const std::string rest = m.CallbackURL.substr(prefix.size());
    if (!domain::ValidResourceID(rest)) return Contract();
    return shopifyWebhookEndpoint{rest, m.CallbackURL, ""};
  }
  if (!domain::ValidResourceID(m.HookID)) return Contract();
  const std::string managed = w.shopifyCallbackURL(m.HookID);
  if (!m.CallbackURL.empty() && m.CallbackURL != managed) return Contract();
  return shopifyWebhookEndpoint{m.HookID, managed, ""};
}

qor::Result<std::vector<shopifyWebhookEndpoint>> shopifyCleanupEndpoints(
    const Worker& w, const shopifyLifecycleMetadata& m) {
  // Version 0 means the field was absent. Only 0 and 2 are accepted, and a webhooks map only under
  // 2.
  if (m.SchemaVersion != 0 && m.SchemaVersion != 2) return Contract();
  EndpointList endpoints(w);
  if (!m.Webhooks.empty()) {
    if (m.SchemaVersion != 2) return Contract();
    for (const auto& [topic, endpoint] : m.Webhooks) {
      if (!kKnownTopics.contains(topic)) return Contract();
      if (!endpoint.RemoteID.empty() && !validShopifyWebhookGID(endpoint.RemoteID)) {
        return Contract();
      }
      if (!endpoints.Add(endpoint)) return Contract();
    }
  }
  if (m.Retiring.size() > kMaxRetiring) return Contract();
  for (const shopifyWebhookEndpoint& endpoint : m.Retiring) {
    if (!endpoint.RemoteID.empty() || !endpoints.Add(endpoint)) return Contract();
  }
  if (!m.HookID.empty() || !m.CallbackURL.empty() || !m.RemoteIDs.empty()) {
    auto single = shopifyLegacyCleanupIdentity(w, m);
    if (!single) return qor::Fail(single.error());
    // The legacy hook may repeat one already listed. Only a new one is added, and only if it is
    // valid.
    if (!endpoints.Seen(single->HookID) && !endpoints.Add(*single)) return Contract();
  }
  // Metadata naming no endpoint at all is refused, not treated as nothing to clean.
  if (endpoints.list().empty()) return Contract();
  return std::move(endpoints.list());
}

qor::Result<std::vector<shopifyWebhookRecord>> listShopifyWebhookSubscriptions(
    const Worker::JobScope& scope) {
  std::vector<shopifyWebhookRecord> all;
  std::set<std::string> ids;
  std::set<std::string> cursors;
  std::string cursor;
  // Collects every subscription, not only managed ones, because cleanupShopify matches by callback
  // URI afterwards.
  for (int page = 0; page < kMaxPages; ++page) {
    std::vector<std::pair<std::string_view, Value>> vars;
    if (!cursor.empty()) vars.emplace_back("after", Value::String(cursor));
    vars.emplace_back("first", Value::Int(static_cast<std::int64_t>(kPageSize)));
    // Each page's idempotency key comes from the connection and the cursor, or "first" for the
    // opening page. So a repeated job sends the same keys page by page.
    const std::string key =
        stableKey("lifecycle", {scope.connection.ID, "shopify-cleanup-list",
                                cursor.empty() ? std::string("first") : cursor});
    auto result = invokeLifecycle(scope, kListOperation, EncodeVariables(vars), key);
    if (!result) return qor::Fail(result.error());
    auto answer = qor::json::Parse(result->Data);
    if (!answer) return Contract();
    auto parsed = parseShopifyWebhookPage(unwrap(std::move(*answer)));
    if (!parsed || parsed->records.size() > kPageSize) return Contract();
    for (shopifyWebhookRecord& record : parsed->records) {
      // A subscription id seen twice across pages is refused.
      if (!ids.insert(record.ID).second) return Contract();
      all.push_back(std::move(record));
    }
    if (!parsed->hasNext) return all;
    // A cursor that repeats would loop forever, so it is refused.
    if (parsed->cursor.empty() || parsed->cursor == cursor ||
        !cursors.insert(parsed->cursor).second) {
      return Contract();
    }
    cursor = std::move(parsed->cursor);
  }
  // Reached only when a page still reports more after 100 × 250 = 25,000 records.
  return Contract();
}

qor::Status deleteShopifyWebhookSubscription(const Worker::JobScope& scope,
                                             const std::string& id) {
  if (!validShopifyWebhookGID(id)) return Contract();
  auto result = invokeLifecycle(scope, kDeleteOperation, EncodeVariables({{"id", Value::String(id)}}),
                                stableKey("lifecycle", {scope.connection.ID, "shopify-cleanup", id}));
  if (!result) return qor::Fail(result.error());
  auto answer = qor::json::Parse(result->Data);
  if (!answer) return Contract();
  const Value unwrapped = unwrap(std::move(*answer));
  const Value* data = shopifyGraphQLData(unwrapped);
  const Value* del = data != nullptr ? data->Find("webhookSubscriptionDelete") : nullptr;
  if (del == nullptr || !del->is_object()) return Contract();
  const Value* user_errors = del->Find("userErrors");
  // A deletion counts only with an empty userErrors array and a deletedWebhookSubscriptionId equal
  // to the requested id.
  if (user_errors == nullptr || !user_errors->is_array() || !user_errors->elements().empty()) {
    return Contract();
  }
  auto deleted = boundedProviderString(del->Find("deletedWebhookSubscriptionId"), 512);
  if (!deleted || *deleted != id) return Contract();
  return qor::Ok();
}

}  // namespace

qor::Status Worker::cleanupShopify(const JobScope& scope,
                                   const domain::ProviderLifecycle& lifecycle) {
  shopifyLifecycleMetadata metadata;
  // Metadata is fully checked before any provider call, so malformed metadata deletes nothing.
  if (auto decoded = DecodeMetadata(lifecycle.Metadata, metadata); !decoded) return decoded;
  auto endpoints = shopifyCleanupEndpoints(*this, metadata);
  if (!endpoints) return qor::Fail(endpoints.error());
  auto listed = listShopifyWebhookSubscriptions(scope);
  if (!listed) return qor::Fail(listed.error());

  // Deletes every callback the metadata names, plus any listed subscription whose URI is a managed
  // callback even if the metadata never recorded it. Every hook id found either way also loses its
  // keelhouse record.
  std::set<std::string> callbacks;
  std::set<std::string> hooks;
  for (const shopifyWebhookEndpoint& e : *endpoints) {
    callbacks.insert(e.CallbackURL);
    hooks.insert(e.HookID);
  }
  for (const shopifyWebhookRecord& record : *listed) {
    if (auto hook = managedShopifyCallback(record.URI)) {
      callbacks.insert(record.URI);
      hooks.insert(std::move(*hook));
    }
  }
  // All provider deletions come before any keelhouse deletion. The first failure ends the job with
  // keelhouse's records still in place.
  for (const shopifyWebhookRecord& record : *listed) {
    if (!callbacks.contains(record.URI)) continue;
    if (auto deleted = deleteShopifyWebhookSubscription(scope, record.ID); !deleted) {
      return deleted;
    }
  }
  for (const std::string& hook : hooks) {
    if (auto deleted = deleteKeelhouseWebhook(scope, "shopify", hook); !deleted) return deleted;
  }
  return qor::Ok();
}

qor::Status Worker::cleanupDrive(const JobScope& scope,
                                 const domain::ProviderLifecycle& lifecycle) {
  driveLifecycleMetadata metadata;
  if (auto decoded = DecodeMetadata(lifecycle.Metadata, metadata); !decoded) return decoded;
  // Retiring channels are stopped first, then the active one.
  std::vector<driveChannel> channels = metadata.Retiring;
  if (metadata.Active) channels.push_back(*metadata.Active);
  for (const driveChannel& channel : channels) {
    if (channel.ID.empty() || channel.ResourceID.empty()) return Contract();
    std::string args;
    qor::json::Writer(args)
        .BeginObject()
        .Key("id").String(channel.ID)
        .Key("resourceId").String(channel.ResourceID)
        .EndObject();
    const std::string key =
        stableKey("lifecycle", {scope.job.ConnectionID, "drive-stop", channel.ID, channel.ResourceID});
    auto stopped = invokeLifecycle(scope, kDriveStopOperation, std::move(args), key);
    // A 404 or 410 from the stop counts as already stopped. Keelhouse's record is removed only
    // after the stop succeeds or gets one of those statuses.
    if (!stopped && !providerStatus(stopped.error(), 404, 410)) return qor::Fail(stopped.error());
    if (auto deleted = deleteKeelhouseWebhook(scope, "google_drive", channel.ID); !deleted) {
      return deleted;
    }
  }
  if (metadata.Pending) {
    const drivePendingChannel& pending = *metadata.Pending;
    // A pending entry needs an id and a non-zero expiration.
    if (pending.ID.empty() || pending.Expiration == qor::Time{}) return Contract();
    // Before expiry the job fails with errDriveWatchOutcomePending, even though the channels above
    // were already stopped. After expiry only keelhouse's record is removed, since there is no
    // resource id to stop.
    if (scope.start < pending.Expiration) return qor::Fail(errDriveWatchOutcomePending);
    if (auto deleted = deleteKeelhouseWebhook(scope, "google_drive", pending.ID); !deleted) {
      return deleted;
    }
  }
  return qor::Ok();
}

}  // namespace portlatch::lifecycleworker
