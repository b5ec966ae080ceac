/*
 * Receives the commerce platform's compliance and app-uninstalled webhooks. Both ServeHTTP methods
 * first create a DeliveryScrub, then run Admit (method, query, body size) and Authenticate
 * (signature header, keyring read from the source on every delivery, HMAC check). Only after these
 * do they check the other headers and decode the body into a minimal record for the control
 * interface. The scrub holds the request body and the keyring and wipes both when the handler
 * returns, whichever way it does. Every response goes through Answer, so each one, refusals
 * included, carries no-store.
 */
#include "services/portlatch/internal/webhooks/shopify.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/text/text.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/gateway/respond.hpp"

namespace portlatch::webhooks {
namespace {

using qor::net::Request;
using qor::net::Response;

constexpr std::string_view kApiVersion = "2026-07";
// A base64 form of a 32-byte HMAC-SHA256 is 44 characters, well under this cap.
constexpr std::size_t kMaxSignatureHeaderBytes = 512;
constexpr std::size_t kMaxOrderIDs = 10000;
constexpr auto kSubmitTimeout = std::chrono::seconds(3);
constexpr auto kTriggeredAtMaxAge = std::chrono::hours(24);
constexpr auto kTriggeredAtMaxAhead = std::chrono::minutes(5);

// Every response the receivers return passes through here, so none may be cached or
// content-sniffed.
Response Answer(Response r) {
  r.headers.Set("Cache-Control", "no-store");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

Response Problem(int status, std::string_view code, std::string_view detail) {
  return Answer(gateway::problem(status, code, detail));
}

Response Accepted() {
  Response r;
  r.status = 200;
  return Answer(std::move(r));
}

Response Invalid(int status, std::string_view detail) {
  return Problem(status, "invalid_webhook", detail);
}
Response Unavailable(std::string_view detail) {
  return Problem(503, "webhook_unavailable", detail);
}

// Zeroes what a delivery left behind when the handler returns, whichever way it does.
struct DeliveryScrub {
  // A reference to the request's own body, so the wipe reaches req.body itself and not a copy.
  std::string& body;
  // Filled by Authenticate once the keyring validates; it stays empty when a delivery is refused
  // earlier.
  std::vector<std::string> secrets;
  ~DeliveryScrub() {
    qor::crypto::Wipe(body);
    clearComplianceSecrets(secrets);
  }
};

// The header's one trimmed value; nullopt when it is absent, repeated, empty or holds a
// comma, CR, LF or NUL.
std::optional<std::string_view> singleHeader(const Request& req, std::string_view name) {
  const auto values = req.headers.Values(name);
  // A repeated header is refused rather than picking one value: two X-Shopify-Topic lines give
  // nullopt.
  if (values.size() != 1) return std::nullopt;
  const std::string_view value = qor::text::TrimSpace(values.front());
  // The explicit length 4 keeps the NUL in the set; a value like "a, b" is refused.
  if (value.empty() || value.find_first_of(std::string_view(",\r\n\0", 4)) != value.npos) {
    return std::nullopt;
  }
  return value;
}

// Every secret is tried, so the time taken does not tell which one matched.
bool verifyShopifyComplianceSecrets(std::string_view header, std::string_view body,
                                    const std::vector<std::string>& secrets) {
  const std::string_view value = qor::text::TrimSpace(header);
  auto decoded = qor::crypto::Base64Decode(value, qor::crypto::Base64Form::kStd);
  std::string signature = decoded ? std::move(*decoded) : std::string();
  // The signature must decode to 32 bytes, the HMAC-SHA256 length, or it cannot match.
  const bool well_formed =
      decoded && signature.size() == 32 && !value.empty() && value.size() <= kMaxSignatureHeaderBytes;
  bool matched = false;
  for (const std::string& secret : secrets) {
    // The MAC is computed even for a malformed header, so a bad header costs the same work as a
    // wrong one.
    std::string mac = qor::crypto::HmacSha256(secret, body);
    if (well_formed && qor::crypto::ConstantTimeEqual(mac, signature)) matched = true;
    qor::crypto::Wipe(mac);
  }
  qor::crypto::Wipe(signature);
  return well_formed && matched;
}

// A signature header and a keyring that verifies it, or the problem to answer.
std::optional<Response> Authenticate(const Request& req, const ComplianceSecretSource& source,
                                     DeliveryScrub& scrub) {
  // The header is checked before the keyring is read, so a delivery without a signature never
  // touches the secret files.
  const auto signature = singleHeader(req, "X-Shopify-Hmac-Sha256");
  if (!signature) return Invalid(401, "Webhook signature is invalid");
  auto keyring = readValidatedComplianceSecrets(req.ctx, source);
  // A keyring that fails to load or validate gives 503 rather than 401, since the failure is on
  // this side and not in the delivery.
  if (!keyring) return Unavailable("Webhook verification is unavailable");
  // Moved into the scrub before verification, so the secrets are wiped whether it passes or fails.
  scrub.secrets = std::move(*keyring);
  if (!verifyShopifyComplianceSecrets(*signature, req.body, scrub.secrets)) {
    return Invalid(401, "Webhook signature is invalid");
  }
  return std::nullopt;
}

// The first steps both receivers share: method and query, body size, signature.
std::optional<Response> Admit(const Request& req, std::size_t body_limit,
                              const ComplianceSecretSource& source, DeliveryScrub& scrub) {
  // Any method but POST, or any query string at all, is answered as an unknown endpoint.
  if (req.method != "POST" || !req.raw_query.empty()) {
    return Problem(404, "not_found", "Unknown webhook endpoint");
  }
  // body_too_large is the mark a listener built with ReceiverBodyLimit sets; the length check also
  // covers a body that arrived unmarked.
  if (req.body_too_large || req.body.size() > body_limit) {
    return Invalid(413, "Webhook body is too large");
  }
  // Method and size are checked first, so misrouted or oversized requests are refused before any
  // secret file is read.
  return Authenticate(req, source, scrub);
}

// "application/json" alone, or with a single charset parameter of "utf-8" in any case.
bool ComplianceContentType(std::string_view value) {
  const std::size_t semi = value.find(';');
  const std::string_view type = qor::text::TrimSpace(value.substr(0, semi));
  if (!qor::text::EqualFoldAscii(type, "application/json")) return false;
  if (semi == value.npos) return true;
  std::string_view param = qor::text::TrimSpace(value.substr(semi + 1));
  if (param.empty()) return true;  // a trailing ";" carries no parameter
  // One trailing ";" after the parameter is dropped, so "application/json; charset=utf-8;" is
  // accepted.
  if (param.ends_with(';')) param = qor::text::TrimSpace(param.substr(0, param.size() - 1));
  const std::size_t eq = param.find('=');
  if (eq == param.npos) return false;
  const std::string_view name = qor::text::TrimSpace(param.substr(0, eq));
  std::string_view charset = qor::text::TrimSpace(param.substr(eq + 1));
  // Quotes are stripped, so charset="UTF-8" matches. "application/json; charset=latin-1" fails,
  // and so does "charset=utf-8; x=y", because its value is then "utf-8; x=y".
  if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
    charset = charset.substr(1, charset.size() - 2);
  }
  return qor::text::EqualFoldAscii(name, "charset") && qor::text::EqualFoldAscii(charset, "utf-8");
}

bool IsComplianceTopic(std::string_view topic) {
  return topic == "shop/redact" || topic == "customers/redact" ||
         topic == "customers/data_request";
}

// The decimal texts of ids: each non-zero and once, order kept.
bool decimalIDs(const std::vector<std::uint64_t>& ids, std::vector<std::string>& out) {
  std::set<std::uint64_t> seen;
  for (std::uint64_t id : ids) {
    // insert reports a repeat with a false second, so ids [5, 7, 5] fail on the third; a zero id
    // fails at once.
    if (id == 0 || !seen.insert(id).second) return false;
    out.push_back(std::to_string(id));
  }
  return true;
}

struct shopifyComplianceCustomer {
  std::optional<std::uint64_t> id;
  std::string email;
  std::string phone;
};

void DecodeJson(qor::json::ObjectReader& o, shopifyComplianceCustomer& c) {
  o.Field("id", c.id);
  o.Field("email", c.email);
  o.Field("phone", c.phone);
}

bool validateComplianceCustomer(const shopifyComplianceCustomer& c) {
  // An explicit id of 0 is refused; an absent id is allowed when an email is present.
  if (c.id && *c.id == 0) return false;
  if (!c.email.empty()) {
    // An email may have at most 320 bytes, exactly one "@" and no space, tab, CR, LF or NUL. A
    // phone may have at most 64 bytes and no CR, LF or NUL.
    if (c.email.size() > 320) return false;
    if (std::count(c.email.begin(), c.email.end(), '@') != 1) return false;
    if (c.email.find_first_of(std::string_view(" \t\r\n\0", 5)) != c.email.npos) return false;
  }
  if (!c.phone.empty()) {
    if (c.phone.size() > 64) return false;
    if (c.phone.find_first_of(std::string_view("\r\n\0", 3)) != c.phone.npos) return false;
  }
  // At least one identifier must remain, so a customer with only a phone is refused.
  return c.id.has_value() || !c.email.empty();
}

// Only the id and the lower-cased email go into the record; the phone is checked but not kept.
void minimizedCustomer(const shopifyComplianceCustomer& c, domain::ShopifyComplianceRequest& r) {
  r.CustomerID = c.id ? std::to_string(*c.id) : std::string();
  r.CustomerEmail = qor::text::ToLowerAscii(c.email);
}

// Every unknown key is refused at any depth; null versus absent matters for the lists and
// the customer, so those are read as optionals.
struct CompliancePayload {
  std::uint64_t shop_id = 0;
  std::string shop_domain;
  std::optional<shopifyComplianceCustomer> customer;
  std::optional<std::vector<std::uint64_t>> orders;
  std::optional<std::uint64_t> data_request_id;
  // True only when data_request is present and not null. An absent or null value leaves it false,
  // and the record is then refused.
  bool data_request_present = false;
};

qor::Status DecodePayload(std::string_view topic, std::string_view body, CompliancePayload& p) {
  if (body.empty()) return qor::Fail(domain::ErrInvalidArguments);
  auto st = qor::json::DecodeObject(body, {}, [&](qor::json::ObjectReader& o) {
    o.Field("shop_id", p.shop_id);
    o.Field("shop_domain", p.shop_domain);
    // The fields read depend on the topic. shop/redact stops here, customers/redact reads
    // orders_to_redact, and customers/data_request reads orders_requested and data_request.
    if (topic == "shop/redact") return;
    o.Field("customer", p.customer);
    if (topic == "customers/redact") {
      o.Field("orders_to_redact", p.orders);
      return;
    }
    o.Field("orders_requested", p.orders);
    o.Each("data_request", [&](qor::json::Element e) {
      if (e.is_null()) return;
      p.data_request_present = true;
      e.ReadRecord([&](qor::json::ObjectReader& d) {
        // An object without id leaves 0 here, which decodeShopifyCompliancePayload then refuses.
        std::uint64_t id = 0;
        d.Field("id", id);
        p.data_request_id = id;
      });
    });
  });
  // Any decoding failure becomes ErrInvalidArguments, dropping the decoder's detail.
  if (!st) return qor::Fail(domain::ErrInvalidArguments);
  return {};
}

qor::Result<domain::ShopifyComplianceRequest> decodeShopifyCompliancePayload(
    std::string_view topic, std::string_view webhook_id, std::string_view digest,
    std::string_view shop_domain, std::string_view body) {
  domain::ShopifyComplianceRequest r;
  r.EventID = std::string(webhook_id);
  r.BodySHA256 = std::string(digest);
  r.Topic = domain::ShopifyComplianceTopic(std::string(topic));
  r.ShopDomain = std::string(shop_domain);
  // The list exists even for shop/redact, which ends with an empty list rather than none.
  r.OrderIDs.emplace();
  CompliancePayload p;
  const auto invalid = qor::Fail(domain::ErrInvalidArguments);
  if (!DecodePayload(topic, body, p)) return invalid;
  // The body's shop_domain must equal the header value, which ServeHTTP has already checked as a
  // valid domain.
  if (p.shop_id == 0 || p.shop_domain != shop_domain) return invalid;
  r.ShopID = std::to_string(p.shop_id);
  if (topic != "shop/redact") {
    if (!p.customer || !p.orders || !validateComplianceCustomer(*p.customer)) return invalid;
    if (topic == "customers/data_request") {
      if (!p.data_request_present || !p.data_request_id || *p.data_request_id == 0) {
        return invalid;
      }
      r.DataRequestID = std::to_string(*p.data_request_id);
    }
    minimizedCustomer(*p.customer, r);
    // Ids are appended in payload order; on failure the partly filled record is discarded.
    if (!decimalIDs(*p.orders, *r.OrderIDs)) return invalid;
  }
  if (r.OrderIDs->size() > kMaxOrderIDs) return invalid;
  if (!r.Validate()) return invalid;
  return r;
}

// 1 to 32 decimal digits, the first not "0".
bool positiveDecimal(std::string_view raw) {
  // "42" passes, while "0", "042", an empty value and a 33-digit value fail.
  if (raw.empty() || raw.size() > 32 || raw.front() == '0') return false;
  for (char c : raw) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool decodeMinimalShopifyAppUninstalled(std::string_view body) {
  qor::json::Raw id;
  auto st = qor::json::DecodeObject(body, {}, [&](qor::json::ObjectReader& o) {
    o.Field("id", id);
  });
  // The id's raw JSON text must be a positive decimal of at most 32 digits.
  return st && positiveDecimal(id.text);
}

// The upper-case forms of the lower-case webhook UUID pattern are accepted too.
bool shopifyWebhookUUID(std::string_view id) {
  // Lower-casing first means an upper-case id passes wherever its lower-case form does, and that
  // lower-case form later becomes the event id.
  return domain::ValidShopifyWebhookUUID(qor::text::ToLowerAscii(id));
}

}  // namespace

qor::Result<std::unique_ptr<ShopifyComplianceHandler>> NewShopifyComplianceHandler(
    const ComplianceSecretSource* secret, domain::ShopifyComplianceControl* control) {
  if (secret == nullptr || control == nullptr) return qor::Fail(domain::ErrInvalidArguments);
  // The keyring is read once here only to prove the files usable, then wiped at once. Deliveries
  // read it again, so a replaced file takes effect without rebuilding the handler.
  auto keyring = readValidatedComplianceSecrets(qor::Ctx::Background(), *secret);
  if (!keyring) return qor::Fail(keyring.error());
  clearComplianceSecrets(*keyring);
  return std::unique_ptr<ShopifyComplianceHandler>(new ShopifyComplianceHandler(secret, control));
}

qor::Result<std::unique_ptr<ShopifyAppUninstalledHandler>> NewShopifyAppUninstalledHandler(
    const ComplianceSecretSource* secret, domain::ShopifyAppUninstallControl* control,
    const qor::Clock* now) {
  if (secret == nullptr || control == nullptr) return qor::Fail(domain::ErrInvalidArguments);
  auto keyring = readValidatedComplianceSecrets(qor::Ctx::Background(), *secret);
  if (!keyring) return qor::Fail(keyring.error());
  clearComplianceSecrets(*keyring);
  return std::unique_ptr<ShopifyAppUninstalledHandler>(new ShopifyAppUninstalledHandler(
      secret, control, now != nullptr ? now : &qor::DefaultClock()));
}

Response ShopifyComplianceHandler::ServeHTTP(Request& req) const {
  // Declared first, so it is destroyed after every other local and after the returned response has
  // been built.
  DeliveryScrub scrub{req.body, {}};
  if (auto refused = Admit(req, kComplianceBodyLimit, *secret_, scrub)) return *refused;

  const auto topic = singleHeader(req, "X-Shopify-Topic");
  const auto shop = singleHeader(req, "X-Shopify-Shop-Domain");
  const auto webhook_id = singleHeader(req, "X-Shopify-Webhook-Id");
  const auto version = singleHeader(req, "X-Shopify-Api-Version");
  const auto content_type = singleHeader(req, "Content-Type");
  // Headers are examined only after the signature is verified. The API version must equal
  // kApiVersion exactly, and any Content-Encoding, whatever its value, is refused.
  if (!topic || !shop || !webhook_id || !version || !content_type || *version != kApiVersion ||
      !ComplianceContentType(*content_type) || req.headers.Has("Content-Encoding") ||
      !domain::ValidShopifyDomain(*shop)) {
    return Invalid(400, "Webhook metadata is invalid");
  }
  // A well-formed delivery on a topic other than the three compliance topics gets its own message,
  // not the metadata one.
  if (!IsComplianceTopic(*topic)) return Invalid(400, "Webhook topic is not a compliance topic");

  const std::string digest = qor::crypto::Sha256Hex(req.body);
  auto record = decodeShopifyCompliancePayload(*topic, *webhook_id, digest, *shop, req.body);
  if (!record) return Invalid(400, "Webhook payload is invalid");

  // The control call runs under a context cut off after kSubmitTimeout, 3 seconds.
  auto submitted = control_->SubmitShopifyCompliance(req.ctx.WithTimeout(kSubmitTimeout), *record);
  if (!submitted) {
    // Only a replay conflict is a 409; every other failure, a timeout included, is a 503, and 200
    // is never sent.
    if (submitted.error().Is(domain::ErrComplianceReplayConflict)) {
      return Problem(409, "webhook_replay_conflict",
                     "Webhook identity conflicts with an earlier delivery");
    }
    return Unavailable("Webhook could not be persisted");
  }
  return Accepted();
}

Response ShopifyAppUninstalledHandler::ServeHTTP(Request& req) const {
  DeliveryScrub scrub{req.body, {}};
  if (auto refused = Admit(req, kUninstallBodyLimit, *secret_, scrub)) return *refused;

  const auto topic = singleHeader(req, "X-Shopify-Topic");
  const auto shop = singleHeader(req, "X-Shopify-Shop-Domain");
  const auto webhook_id = singleHeader(req, "X-Shopify-Webhook-Id");
  const auto version = singleHeader(req, "X-Shopify-Api-Version");
  const auto triggered = singleHeader(req, "X-Shopify-Triggered-At");
  const auto content_type = singleHeader(req, "Content-Type");
  // Built once and returned for every header, time-window and event-validation failure.
  const Response metadata_invalid = Invalid(400, "Webhook metadata is invalid");
  // Unlike the compliance receiver, this one needs a content type of exactly "application/json",
  // so a charset parameter is refused.
  if (!topic || !shop || !webhook_id || !version || !triggered || !content_type ||
      *topic != "app/uninstalled" || *version != kApiVersion ||
      *content_type != "application/json" || req.headers.Has("Content-Encoding") ||
      !domain::ValidShopifyDomain(*shop) || !shopifyWebhookUUID(*webhook_id)) {
    return metadata_invalid;
  }
  auto occurred = qor::timefmt::ParseRFC3339(*triggered);
  if (!occurred) return metadata_invalid;
  const qor::Time now = now_->Now();
  // With now at 12:00, a triggered-at of 11:00 on the day before is too old, 12:04 is accepted and
  // 12:06 is too far ahead.
  if (*occurred < now - kTriggeredAtMaxAge || *occurred > now + kTriggeredAtMaxAhead) {
    return metadata_invalid;
  }
  if (!decodeMinimalShopifyAppUninstalled(req.body)) {
    return Invalid(400, "Webhook payload is invalid");
  }

  domain::ShopifyAppUninstalled event;
  // Stored lower-cased, so the upper- and lower-case forms of one id give the same event.
  event.EventID = qor::text::ToLowerAscii(*webhook_id);
  event.ShopDomain = std::string(*shop);
  event.OccurredAt = *occurred;
  event.BodySHA256 = qor::crypto::Sha256Hex(req.body);
  if (!event.Validate()) return metadata_invalid;

  // Every submit failure is a 503 here; this receiver has no conflict answer.
  if (!control_->SubmitShopifyAppUninstalled(req.ctx.WithTimeout(kSubmitTimeout), event)) {
    return Unavailable("Webhook could not be persisted");
  }
  return Accepted();
}

}  // namespace portlatch::webhooks
