// Owners and admins list the open data requests of a workspace, export each target page by
// page, and confirm its delivery.
#include "services/keelhouse/internal/compliance/data_requests.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "libs/crypto/token.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/compliance/service.hpp"

namespace keelhouse::compliance {
namespace {

// Inclusive upper bounds; both limits must also be at least 1.
constexpr int kMaxListLimit = 200;
constexpr int kMaxExportLimit = 100;

// Accepted values after trimming; "all" is passed on as an empty filter.
constexpr std::array<std::string_view, 4> kStatusFilters = {"pending", "completed",
                                                            "retained_legal", "all"};

// Words that make a key secret wherever they appear in its collapsed form.
constexpr std::array<std::string_view, 8> kSecretWords = {
    "credential",   "accesstoken", "refreshtoken", "apikey",
    "clientsecret", "privatekey",  "secret",       "password"};

// Compared whole against the normalized key, with underscores kept. These catch keys containing
// none of the secret words, such as "cookie" or "raw-body", which normalizes to "raw_body".
constexpr std::array<std::string_view, 23> kSecretNames = {
    "hmac",          "apikey",        "cookie",        "secret",        "api_key",
    "rawbody",       "password",      "raw_body",      "credential",    "privatekey",
    "rawwebhook",    "private_key",   "raw_webhook",   "accesstoken",   "credentials",
    "access_token",  "clientsecret",  "refreshtoken",  "authorization", "client_secret",
    "refresh_token", "webhooksecret", "webhook_secret"};

bool IsUuid(std::string_view text) { return qor::crypto::IsUuidText(text); }

// 1 to 32 ASCII digits without a leading "0".
bool IsTargetID(std::string_view text) {
  // The leading-zero check also refuses "0" itself; "12" passes, and a 33-digit number is refused.
  if (text.empty() || text.size() > 32 || text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A blank status means "pending". A bad workspace id, an unknown filter, or a limit outside 1 to
// 200 all give the same ErrInvalidRequest before the repository is reached.
qor::Result<std::vector<DataRequestTarget>> Service::ListDataRequests(const Ctx& ctx,
                                                                      std::string_view workspace_id,
                                                                      std::string_view status,
                                                                      int limit) {
  std::string_view filter = qor::text::TrimSpace(status);
  if (filter.empty()) filter = "pending";
  if (!IsUuid(workspace_id) ||
      std::find(kStatusFilters.begin(), kStatusFilters.end(), filter) == kStatusFilters.end() ||
      limit < 1 || limit > kMaxListLimit) {
    return qor::Fail(ErrInvalidRequest);
  }
  if (filter == "all") filter = "";
  return repository_.ListShopifyDataRequests(ctx, workspace_id, filter, limit, Now());
}

// A blank cursor asks for the first page; any other cursor must be a UUID. The limit ranges from 1
// to 100.
qor::Result<DataRequestExport> Service::ExportDataRequest(const Ctx& ctx,
                                                          std::string_view workspace_id,
                                                          std::string_view target_id,
                                                          std::string_view cursor, int limit) {
  cursor = qor::text::TrimSpace(cursor);
  if (!IsUuid(workspace_id) || !IsTargetID(target_id) || (!cursor.empty() && !IsUuid(cursor)) ||
      limit < 1 || limit > kMaxExportLimit) {
    return qor::Fail(ErrInvalidRequest);
  }
  auto page =
      repository_.ExportShopifyDataRequest(ctx, workspace_id, target_id, cursor, limit, Now());
  // A repository error is returned unchanged; only a successful page has its metadata scrubbed.
  if (!page) return page;
  for (DataRequestExportResource& resource : page->Resources) {
    resource.Metadata = sanitizeExportMetadata(resource.Metadata);
  }
  return page;
}

// All three ids are checked before the repository call, which receives the service clock's time.
qor::Result<CompleteDataRequestResult> Service::CompleteDataRequest(
    const Ctx& ctx, std::string_view workspace_id, std::string_view target_id,
    std::string_view actor_user_id) {
  if (!IsUuid(workspace_id) || !IsUuid(actor_user_id) || !IsTargetID(target_id)) {
    return qor::Fail(ErrInvalidRequest);
  }
  return repository_.CompleteShopifyDataRequest(ctx, workspace_id, target_id, actor_user_id, Now());
}

// For example, " X-Api.Key " normalizes to "x_api_key" and collapses to "xapikey", which contains
// "apikey", so it is secret. "Cookie" contains no word but matches a fixed name. "token" matches
// neither.
bool exportSecretKey(std::string_view key) {
  std::string normalized = qor::text::ToLowerAscii(qor::text::TrimSpace(key));
  std::replace_if(
      normalized.begin(), normalized.end(), [](char c) { return c == '-' || c == '.' || c == ' '; },
      '_');
  std::string collapsed = normalized;
  // Removing the underscores lets "access_token" and "access-token" both match "accesstoken".
  std::erase(collapsed, '_');
  for (std::string_view word : kSecretWords) {
    if (collapsed.find(word) != std::string::npos) return true;
  }
  return std::find(kSecretNames.begin(), kSecretNames.end(), normalized) != kSecretNames.end();
}

std::string sanitizeExportMetadata(std::string_view raw) {
  auto parsed = qor::json::ParseFirst(raw);
  // Text that fails to parse and values other than objects both yield an empty object.
  if (!parsed || !parsed->value.is_object()) return "{}";
  qor::json::Value& root = parsed->value;
  // Iterative, so that the depth of a stored document cannot exhaust the stack. Members are
  // dropped before their siblings' addresses are taken.
  std::vector<qor::json::Value*> pending{&root};
  while (!pending.empty()) {
    qor::json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      std::erase_if(v->members(),
                    [](const qor::json::Value::Member& m) { return exportSecretKey(m.name); });
      // Each pushed pointer points into a members vector that is never changed afterwards: a child
      // object's own erase touches only that child's vector.
      for (qor::json::Value::Member& m : v->members()) pending.push_back(&m.value);
    } else if (v->is_array()) {
      for (qor::json::Value& e : v->elements()) pending.push_back(&e);
    }
  }
  std::string out;
  qor::json::Writer w(out);
  // Members are written in key order; if the writer reports a failure, an empty object is returned
  // instead.
  w.SortedValue(root);
  if (!w.status()) return "{}";
  return out;
}

// completedAt and completedBy are written only when set; every other key is always present.
void WriteJson(qor::json::Writer& w, const DataRequestTarget& t) {
  w.BeginObject();
  w.Key("targetId").String(t.TargetID);
  w.Key("eventId").String(t.EventID);
  w.Key("dataRequestId").String(t.DataRequestID);
  w.Key("connectionId").String(t.ConnectionID);
  w.Key("connectionName").String(t.ConnectionName);
  w.Key("shopDomain").String(t.ShopDomain);
  w.Key("status").String(t.Status);
  w.Key("receivedAt").Time(t.ReceivedAt);
  w.Key("deadlineAt").Time(t.DeadlineAt);
  if (t.CompletedAt) w.Key("completedAt").Time(*t.CompletedAt);
  if (!t.CompletedBy.empty()) w.Key("completedBy").String(t.CompletedBy);
  w.Key("overdue").Bool(t.Overdue);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const DataRequestExportResource& r) {
  w.BeginObject();
  w.Key("id").String(r.ID);
  w.Key("externalId").String(r.ExternalID);
  w.Key("resourceType").String(r.ResourceType);
  w.Key("displayName").String(r.DisplayName);
  // Metadata is inserted as raw text, and empty metadata is written as an empty object.
  w.Key("metadata").Raw(r.Metadata.empty() ? std::string_view("{}") : r.Metadata);
  w.Key("updatedAt").Time(r.UpdatedAt);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const DataRequestExport& page) {
  w.BeginObject();
  w.Key("target");
  WriteJson(w, page.Target);
  w.Key("generatedAt").Time(page.GeneratedAt);
  w.Key("resources").BeginArray();
  for (const DataRequestExportResource& r : page.Resources) WriteJson(w, r);
  w.EndArray();
  // An empty cursor marks the last page, and the key is then omitted.
  if (!page.NextCursor.empty()) w.Key("nextCursor").String(page.NextCursor);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const CompleteDataRequestResult& result) {
  w.BeginObject();
  w.Key("target");
  WriteJson(w, result.Target);
  w.Key("duplicate").Bool(result.Duplicate);
  w.EndObject();
}

}  // namespace keelhouse::compliance
