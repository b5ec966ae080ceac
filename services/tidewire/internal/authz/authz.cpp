/*
 * Asks a remote authorization service over HTTP whether a principal may perform an action in a
 * scope. NewHTTPAuthorizer checks the endpoint and token and supplies a default client when none
 * is given. Authorize validates its inputs, posts them as JSON with the bearer token, reads a
 * size-capped reply, and turns it into a decision or an error. Transport failures and malformed
 * answers are unavailable, while 401, 403 and allowed=false are ErrDenied. An allowed decision
 * must also carry a membership generation and an authorization time.
 */
#include "services/tidewire/internal/authz/authz.hpp"

#include <optional>
#include <utility>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/internal/config/internal_client.hpp"
#include "services/tidewire/internal/config/internal_url.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire::authz {
namespace {

using qor::Fail;

// The number of reply body bytes kept for decoding. kDiscardLimit is passed to ReadCappedReply
// alongside it.
constexpr std::size_t kDecisionLimit = 65536;
constexpr std::size_t kDiscardLimit = 4096;

// Peers' answers are read leniently about names and repeats, strictly about members: an
// undeclared key is refused, and whatever follows the first value is left unread.
constexpr qor::json::DecodeOptions kDecisionDecode{
    qor::json::UnknownMembers::kRefuse,
    qor::json::MemberNames::kIgnoreCaseExactPreferred,
    qor::json::RepeatedMembers::kLastWins,
    qor::json::TrailingData::kLeaveUnread,
    qor::json::TopLevelNull::kEmptyRecord,
};

// The first instant of year 1, UTC, lies outside the range of qor::Time; keelhouse never
// sends it, but a decision carrying it must read as "no time" rather than as undecodable.
bool IsYearOneZero(std::string_view text) {
  // Matches the zero instant, with an optional fraction of one to nine zeros, followed by Z, z,
  // +00:00 or -00:00. Example: "0001-01-01T00:00:00.000Z" matches. With ".0001Z", counting stops
  // after three zeros at "1Z", so it does not match.
  constexpr std::string_view kPrefix = "0001-01-01T00:00:00";
  if (!text.starts_with(kPrefix)) return false;
  text.remove_prefix(kPrefix.size());
  if (text.starts_with('.')) {
    text.remove_prefix(1);
    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == '0') ++zeros;
    if (zeros == 0 || zeros > 9) return false;
    text.remove_prefix(zeros);
  }
  return text == "Z" || text == "z" || text == "+00:00" || text == "-00:00";
}

// allowed defaults to false, so a reply without it is a denial. authorized_at stays empty when the
// member is absent.
struct WireDecision {
  bool allowed = false;
  std::string generation;
  std::optional<std::string> authorized_at;
};

}  // namespace

qor::Result<std::unique_ptr<HTTPAuthorizer>> NewHTTPAuthorizer(
    std::string_view raw_url, std::string_view service_token,
    std::unique_ptr<qor::net::Client> client) {
  auto endpoint = config::parseInternalURL(raw_url, "authorization service");
  if (!endpoint) return Fail(endpoint.error());
  // A token of only whitespace counts as missing. A non-blank token is stored as given,
  // surrounding spaces included.
  if (qor::text::TrimSpace(service_token).empty()) {
    return Fail(qor::ErrorKind::kInvalidArgument, "authorization service token is required");
  }
  // No client given means the internal default client is built here, and a failure to build it is
  // returned as is.
  if (client == nullptr) {
    auto made = config::NewInternalClient();
    if (!made) return Fail(made.error());
    client = std::move(*made);
  }
  std::unique_ptr<HTTPAuthorizer> a(new HTTPAuthorizer());
  a->endpoint_ = endpoint->text;
  a->token_ = std::string(service_token);
  a->client_ = std::move(client);
  return a;
}

qor::Result<AuthorizationDecision> HTTPAuthorizer::Authorize(const qor::Ctx& ctx,
                                                            const Principal& principal,
                                                            std::string_view action,
                                                            const Scope& scope) const {
  if (qor::Status s = principal.Validate(); !s) return Fail(s.error());
  if (qor::Status s = scope.Validate(); !s) return Fail(s.error());

  qor::net::ClientRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  qor::json::Writer w(req.body);
  w.BeginObject();
  w.Key("action").String(action);
  w.Key("principal");
  WriteJson(w, principal);
  w.Key("scope");
  WriteJson(w, scope);
  w.EndObject();
  if (qor::Status s = w.status(); !s) return Fail(s.error());
  config::CappedReply reply =
      config::ReadCappedReply(*client_, ctx, req, kDecisionLimit, kDiscardLimit);
  const int status = reply.status;
  // Status 0 means no HTTP reply arrived. The transport error is returned when there is one;
  // otherwise a generic "no reply" unavailable error is returned.
  if (status == 0) {
    return Fail(reply.outcome ? qor::Error(qor::ErrorKind::kUnavailable, "no reply")
                              : reply.outcome.error(),
                "authorization service unavailable");
  }
  if (status != 200) {
    // 401 and 403 count as denial. Every other status other than 200, including other 2xx codes,
    // is unavailable.
    if (status == 401 || status == 403) return Fail(ErrDenied);
    return Fail(qor::ErrorKind::kUnavailable,
                "authorization service returned " + std::to_string(status));
  }

  WireDecision wire;
  qor::Status decoded =
      qor::json::DecodeObject(reply.body, kDecisionDecode, [&](qor::json::ObjectReader& o) {
        o.Field("allowed", wire.allowed);
        o.Field("generation", wire.generation);
        o.Field("authorizedAt", wire.authorized_at);
      });
  std::optional<qor::Time> authorized_at;
  // A year-one zero time is not parsed and leaves authorized_at empty. It therefore ends in the
  // omitted-timestamp error below, not the invalid-decision one.
  if (decoded && wire.authorized_at && !IsYearOneZero(*wire.authorized_at)) {
    auto parsed = qor::timefmt::ParseRFC3339(*wire.authorized_at);
    if (!parsed) decoded = qor::Fail(parsed.error());
    else authorized_at = *parsed;
  }
  // What arrived within the limit is all that is judged: an object that closes in time
  // decodes, one that does not is truncated and fails.
  if (!decoded) {
    return Fail(qor::ErrorKind::kUnavailable,
                "authorization service returned an invalid decision");
  }
  // Denial is checked before generation and time, so a refusal needs neither.
  if (!wire.allowed) return Fail(ErrDenied);
  if (!validIdentifier(wire.generation)) {
    return Fail(qor::ErrorKind::kUnavailable,
                "authorization service omitted the membership generation");
  }
  // A parsed zero time is treated the same as a missing one.
  if (!authorized_at || *authorized_at == qor::Time{}) {
    return Fail(qor::ErrorKind::kUnavailable,
                "authorization service omitted the authorization timestamp");
  }
  return AuthorizationDecision{true, std::move(wire.generation), *authorized_at};
}

}  // namespace tidewire::authz
