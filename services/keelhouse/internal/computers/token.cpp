/*
 * Mints and checks computer tickets. signTicket serialises the claims to JSON, base64url-encodes
 * them without padding and appends a labelled MAC of that encoded text. verifyTicket undoes these
 * steps in reverse order: it checks the form and the MAC before it decodes anything. WriteJson and
 * DecodeJson define the one JSON form that both directions share.
 */
#include "services/keelhouse/internal/computers/token.hpp"

#include <algorithm>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/clientcapabilities/token.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::computers {
namespace {

// Every refusal in verifyTicket returns this same error, so a caller cannot tell which check
// failed.
std::unexpected<qor::Error> Unauthenticated() {
  return qor::Fail(domain::ErrUnauthenticated, "computer ticket");
}

void OptionalString(qor::json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

}  // namespace

void WriteJson(qor::json::Writer& w, const Claims& c) {
  w.BeginObject();
  OptionalString(w, "agentId", c.agent_id);
  OptionalString(w, "sessionId", c.session_id);
  OptionalString(w, "projectId", c.project_id);
  OptionalString(w, "channelId", c.channel_id);
  w.Key("workspaceId").String(c.workspace_id);
  w.Key("computerId").String(c.computer_id);
  w.Key("userId").String(c.user_id);
  w.Key("generation").Int(c.generation);
  w.Key("kind").String(c.kind);
  w.Key("expires").Int(c.expires);
  w.EndObject();
}

std::string EncodeClaims(const Claims& c) { return domain::ToJson(c); }

void DecodeJson(qor::json::ObjectReader& o, Claims& c) {
  o.Field("agentId", c.agent_id);
  o.Field("sessionId", c.session_id);
  o.Field("projectId", c.project_id);
  o.Field("channelId", c.channel_id);
  o.Field("workspaceId", c.workspace_id);
  o.Field("computerId", c.computer_id);
  o.Field("userId", c.user_id);
  o.Field("generation", c.generation);
  o.Field("kind", c.kind);
  o.Field("expires", c.expires);
}

qor::Result<std::string> signTicket(std::string_view key, const Claims& claims) {
  // The key length is checked before any encoding, so a short key never produces a ticket.
  if (key.size() < kMinTicketKeyBytes) {
    return qor::Fail(domain::ErrForbidden, "computer ticket key is too short");
  }
  // The MAC covers the encoded text rather than the raw JSON. That lets the verifier compute it
  // over the first part exactly as received, without decoding first.
  std::string ticket = qor::crypto::Base64UrlRaw(EncodeClaims(claims));
  const std::string mac = clientcapabilities::LabeledMac(key, kTicketLabel, ticket);
  ticket.push_back('.');
  ticket += mac;
  return ticket;
}

qor::Result<Claims> verifyTicket(std::string_view key, std::string_view ticket) {
  // These cheap checks run before any hashing. Requiring exactly one dot refuses an empty text, a
  // text with no MAC part and a text with three parts.
  if (key.size() < kMinTicketKeyBytes || ticket.size() > kMaxTicketChars ||
      std::count(ticket.begin(), ticket.end(), '.') != 1) {
    return Unauthenticated();
  }
  const std::size_t dot = ticket.find('.');
  const std::string_view payload_part = ticket.substr(0, dot);
  // Compared as text rather than as decoded bytes, so that a MAC part whose unused trailing
  // bits were altered is refused as well.
  if (!qor::crypto::ConstantTimeEqual(
          clientcapabilities::LabeledMac(key, kTicketLabel, payload_part),
          ticket.substr(dot + 1))) {
    return Unauthenticated();
  }
  // The payload is decoded only after its MAC has matched, so the JSON decoder never sees text
  // this key did not sign.
  auto payload = qor::crypto::Base64Decode(payload_part, qor::crypto::Base64Form::kRawUrl);
  if (!payload) return Unauthenticated();
  Claims c;
  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  if (!qor::json::DecodeObject(*payload, options,
                               [&](qor::json::ObjectReader& o) { DecodeJson(o, c); })) {
    return Unauthenticated();
  }
  return c;
}

}  // namespace keelhouse::computers
