/*
 * JSON writers and decoders for the connector records, plus the provider table and the category
 * check. The writers leave an optional member out when it is unset rather than writing null,
 * except where a consumer needs a fixed shape: the internal sync time falls back to the zero
 * instant, and empty internal scopes are written as null. The public Connection uses camelCase
 * keys and the internal records use snake_case. DecodeInto lets ObjectReader::Field fill Secret
 * members directly, which the credential and connector-input decoders rely on.
 */
#include "services/keelhouse/internal/operations/records.hpp"

#include <array>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"

namespace keelhouse::operations {
namespace {

// FindProviderSpec scans these sixteen rows in order and returns the first key match. The array
// size must equal the number of rows: with fewer initializers, the rest are value-initialized with
// an empty key, and that empty key would then match an empty provider name.
constexpr std::array<ProviderSpec, 16> kProviderSpecs{{
    {"shopify", kCategoryCommerce, true, false},
    {"google_drive", kCategoryFiles, true, false},
    {"github", kCategoryFiles, true, false},
    {"slack_import", kCategorySocial, true, false},
    {"postiz", kCategorySocial, true, false},
    {"pipeboard", kCategoryAds, false, false},
    {"meta_ads", kCategoryAds, true, false},
    {"google_ads", kCategoryAds, true, false},
    {"google_analytics", kCategoryAds, true, false},
    {"vantro", kCategoryOutreach, false, false},
    {"ledgerwhale", kCategoryCommerce, false, false},
    {"gmail", kCategoryOutreach, true, false},
    {"imap_smtp", kCategoryOutreach, false, false},
    {"whatsapp_qr", kCategoryOutreach, false, true},
    {"higgsfield", kCategoryMedia, true, false},
    {"clickup", kCategoryFiles, true, false},
}};

// An absent time writes neither key nor value, so the member is missing from the output rather
// than null.
void OptionalTime(qor::json::Writer& w, std::string_view key, const std::optional<qor::Time>& t) {
  if (t) w.Key(key).Time(*t);
}

// Always writes an array; an empty list becomes [].
void Strings(qor::json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

// Decodes a string member straight into the owning buffer.
void DecodeInto(qor::json::Element e, Secret& out) {
  // Null leaves out as it was, so a value set earlier survives. Out is replaced only when
  // ReadString succeeds.
  if (e.is_null()) return;
  std::string value;
  if (e.ReadString(value)) out = Secret(std::move(value));
}

// Exact, case-sensitive comparison against the six category constants.
bool ValidCategory(std::string_view category) {
  for (std::string_view c : {kCategoryAds, kCategoryFiles, kCategoryMedia, kCategorySocial,
                             kCategoryCommerce, kCategoryOutreach}) {
    if (c == category) return true;
  }
  return false;
}

// The returned pointer refers to the static table and stays valid for the life of the program.
// Callers must check for null, which means an unknown key.
const ProviderSpec* FindProviderSpec(std::string_view provider) {
  for (const ProviderSpec& spec : kProviderSpecs) {
    if (spec.key == provider) return &spec;
  }
  return nullptr;
}

void WriteJson(qor::json::Writer& w, const Connection& c) {
  w.BeginObject();
  w.Key("id").String(c.id);
  w.Key("workspaceId").String(c.workspace_id);
  w.Key("category").String(c.category);
  w.Key("provider").String(c.provider);
  w.Key("displayName").String(c.display_name);
  if (!c.external_account_id.empty()) w.Key("externalAccountId").String(c.external_account_id);
  w.Key("status").String(c.status);
  w.Key("enabled").Bool(c.enabled);
  w.Key("scopes");
  Strings(w, c.scopes);
  // An empty config is written as {} so that the member always holds a JSON object. Raw inserts
  // the text as it stands.
  w.Key("config").Raw(c.config.empty() ? std::string_view("{}") : std::string_view(c.config));
  // The sync object carries status, revision and times only. The cursor fields stay internal.
  w.Key("sync").BeginObject();
  w.Key("status").String(c.sync.status);
  w.Key("revision").Int(c.sync.revision);
  OptionalTime(w, "requestedAt", c.sync.requested_at);
  OptionalTime(w, "startedAt", c.sync.started_at);
  OptionalTime(w, "completedAt", c.sync.completed_at);
  OptionalTime(w, "lastSyncedAt", c.sync.last_synced_at);
  // The error is raw JSON, written only when non-empty.
  if (!c.sync.error.empty()) w.Key("error").Raw(c.sync.error);
  w.EndObject();
  w.Key("createdAt").Time(c.created_at);
  w.Key("updatedAt").Time(c.updated_at);
  OptionalTime(w, "revokedAt", c.revoked_at);
  w.EndObject();
}

// Wipes only the four Secret members. The kind, header, scheme, scopes and expiry are kept.
void CredentialMaterial::Clear() {
  secret.Clear();
  access_token.Clear();
  refresh_token.Clear();
  extra.Clear();
}

// This output is the plaintext that gets sealed. Header and scheme are always written, even when
// empty; the secret members appear only when non-empty.
void WriteJson(qor::json::Writer& w, const CredentialMaterial& m) {
  w.BeginObject();
  w.Key("kind").String(m.kind);
  if (!m.secret.empty()) w.Key("secret").String(m.secret.view());
  if (!m.access_token.empty()) w.Key("access_token").String(m.access_token.view());
  if (!m.refresh_token.empty()) w.Key("refresh_token").String(m.refresh_token.view());
  w.Key("header").String(m.header);
  w.Key("scheme").String(m.scheme);
  OptionalTime(w, "expires_at", m.expires_at);
  if (!m.scopes.empty()) {
    w.Key("scopes");
    Strings(w, m.scopes);
  }
  if (!m.extra.empty()) w.Key("extra").Raw(m.extra.view());
  w.EndObject();
}

// Members missing from the input keep their current values. The Secret members are filled through
// DecodeInto.
void DecodeJson(qor::json::ObjectReader& o, CredentialMaterial& m) {
  o.Field("kind", m.kind);
  o.Field("secret", m.secret);
  o.Field("access_token", m.access_token);
  o.Field("refresh_token", m.refresh_token);
  o.Field("header", m.header);
  o.Field("scheme", m.scheme);
  o.Field("expires_at", m.expires_at);
  o.Field("scopes", m.scopes);
  o.Each("extra", [&](qor::json::Element e) {
    // A null extra leaves m.extra unchanged.
    if (e.is_null()) return;
    // Any kind other than object is reported as a type error, and extra keeps its previous value.
    if (e.kind() != qor::json::Kind::kObject) return e.TypeError("object");
    // The object is stored as compact text, so the writer can later insert it with Raw.
    m.extra = Secret(e.CompactText());
  });
}

void WriteJson(qor::json::Writer& w, const InternalSync& s) {
  w.BeginObject();
  w.Key("cursor").String(s.cursor);
  w.Key("version").Int(s.version);
  w.Key("updated_at");
  // Without a time, the zero-instant literal is written, so updated_at is always a time string.
  if (s.updated_at) {
    w.Time(*s.updated_at);
  } else {
    w.String("0001-01-01T00:00:00Z");
  }
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const InternalConnection& c) {
  w.BeginObject();
  w.Key("id").String(c.id);
  w.Key("workspace_id").String(c.workspace_id);
  w.Key("capability").String(c.capability);
  w.Key("provider").String(c.provider);
  w.Key("display_name").String(c.display_name);
  w.Key("external_id").String(c.external_id);
  w.Key("scopes");
  // Empty scopes are written as null rather than [].
  if (c.scopes.empty()) {
    w.Null();
  } else {
    Strings(w, c.scopes);
  }
  w.Key("enabled").Bool(c.enabled);
  // Written only when true; a false value leaves the member out.
  if (c.lifecycle_cleanup) w.Key("lifecycle_cleanup").Bool(true);
  w.Key("config").Raw(c.config.empty() ? std::string_view("{}") : std::string_view(c.config));
  w.Key("sync");
  WriteJson(w, c.sync);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const InternalCredential& c) {
  w.BeginObject();
  w.Key("kind").String(c.kind);
  // Unlike CredentialMaterial, the secret is written even when empty.
  w.Key("secret").String(c.secret.view());
  w.Key("header").String(c.header);
  w.Key("scheme").String(c.scheme);
  OptionalTime(w, "expires_at", c.expires_at);
  w.Key("version").String(c.version);
  w.EndObject();
}

// Clears only the secrets of the sub-records that are present. Host, port and the other plain
// members stay.
void ConnectorCredentialInput::ClearSecrets() {
  token.Clear();
  if (imap) imap->password.Clear();
  if (smtp) smtp->password.Clear();
}

void DecodeJson(qor::json::ObjectReader& o, ConnectorCredentialInput& in) {
  o.Field("provider", in.provider);
  o.Field("token", in.token);
  o.Field("adsProvider", in.ads_provider);
  o.Field("organizationId", in.organization_id);
  o.Field("projectId", in.project_id);
  o.Each("imap", [&](qor::json::Element e) {
    // Null drops any IMAP record decoded earlier.
    if (e.is_null()) return in.imap.reset();
    // Emplace resets the record before reading, so members absent from the JSON get their defaults
    // (port 0, empty strings) instead of keeping earlier values.
    in.imap.emplace();
    e.ReadRecord([&](qor::json::ObjectReader& r) {
      r.Field("host", in.imap->host);
      r.Field("port", in.imap->port);
      r.Field("username", in.imap->username);
      r.Field("password", in.imap->password);
      r.Field("mailbox", in.imap->mailbox);
      r.Field("tlsMode", in.imap->tls_mode);
    });
  });
  o.Each("smtp", [&](qor::json::Element e) {
    if (e.is_null()) return in.smtp.reset();
    // The SMTP record has no username member; a "username" key in the input goes through
    // ReadRecord's unknown-member handling.
    in.smtp.emplace();
    e.ReadRecord([&](qor::json::ObjectReader& r) {
      r.Field("host", in.smtp->host);
      r.Field("port", in.smtp->port);
      r.Field("password", in.smtp->password);
      r.Field("tlsMode", in.smtp->tls_mode);
      r.Field("from", in.smtp->from);
    });
  });
}

}  // namespace keelhouse::operations
