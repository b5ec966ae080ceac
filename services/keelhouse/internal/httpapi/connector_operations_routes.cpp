// portlatch's connection and credential routes and its commerce app-uninstalled intake, and the
// typed-in credential route of a connector installation.
#include <boost/url/parse_query.hpp>

#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/operations/service.hpp"

namespace keelhouse::httpapi {
namespace {

// The first value of "capability" when the query names that parameter and nothing else,
// and its first value is not empty.
std::optional<std::string> OnlyCapability(const qor::net::Request& req) {
  // An empty query can never name a capability, so a request without one is refused before any
  // parsing.
  if (req.raw_query.empty()) return std::nullopt;
  // A query that does not parse yields no capability at all, rather than whatever keys came before
  // the bad part.
  auto parsed = boost::urls::parse_query(req.raw_query);
  if (!parsed) return std::nullopt;
  boost::urls::encoding_opts opt;
  // Plus signs decode as spaces, so "capability=a+b" yields "a b".
  opt.space_as_plus = true;
  std::optional<std::string> first;
  for (auto param : *parsed) {
    // Any key other than "capability" voids the whole query, wherever it appears:
    // "capability=ads&x=1" yields nothing.
    if (param.key.decode(opt) != "capability") return std::nullopt;
    // On repeats only the first value counts, so "capability=a&capability=b" yields "a". A bare
    // "capability" with no "=" counts as an empty value.
    if (!first) first = param.has_value ? param.value.decode(opt) : std::string();
  }
  // An empty first value such as "capability=" is refused here even if a later repeat carries
  // text.
  if (!first || first->empty()) return std::nullopt;
  return first;
}

// Replies 200 with an object whose two keys hold the connection and its credential, each written
// by its own WriteJson overload.
qor::net::Response WriteHandOut(const operations::HandOut& out) {
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("connection");
  WriteJson(w, out.connection);
  w.Key("credential");
  WriteJson(w, out.credential);
  w.EndObject();
  qor::net::Response res = WriteJson(200, std::move(body));
  return res;
}

}  // namespace

void Server::RegisterConnectorInternalRoutes(qor::net::Mux& root) {
  // Binds each member handler to this server and registers it through AddPortlatch. The captured
  // root reference is used only while this method runs.
  auto route = [&](std::string_view pattern,
                   qor::net::Response (Server::*method)(qor::net::Request&)) {
    AddPortlatch(root, pattern,
                 [this, method](qor::net::Request& r) { return (this->*method)(r); });
  };
  route("GET /internal/v1/workspaces/{workspaceID}/connections", &Server::InternalConnections);
  // The plain connection path answers what the credential path answers.
  route("GET /internal/v1/workspaces/{workspaceID}/connections/{connectionID}",
        &Server::InternalConnectionCredential);
  route("GET /internal/v1/workspaces/{workspaceID}/connections/{connectionID}/credential",
        &Server::InternalConnectionCredential);
  route("GET /internal/v1/workspaces/{workspaceID}/connections/{connectionID}/lifecycle-credential",
        &Server::InternalLifecycleCredential);
  // This route passes a trailing true to AddPortlatch, which the routes above leave out.
  AddPortlatch(
      root, "POST /internal/v1/shopify/app-uninstalled",
      [this](qor::net::Request& r) { return InternalShopifyAppUninstalled(r); }, true);
}

qor::net::Response Server::InternalShopifyAppUninstalled(qor::net::Request& req) {
  operations::ShopifyAppUninstalled fact;
  std::string occurred;
  // A body that fails to decode or exceeds kDefaultBodyLimit returns the decoder's own reply
  // unchanged, before occurredAt is looked at.
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("eventId", fact.EventID);
        o.Field("shopDomain", fact.ShopDomain);
        o.Field("occurredAt", occurred);
        o.Field("bodySHA256", fact.BodySHA256);
      })) {
    return std::move(*bad);
  }
  // Only the one text that formatting the instant gives back is accepted.
  auto parsed = qor::timefmt::ParseRFC3339(occurred);
  // The text must parse, end in 'Z' (so an offset such as "+00:00" is refused), and equal the
  // formatter's own rendering of the parsed instant. Any other spelling of the same moment fails
  // the last check.
  if (!parsed || !occurred.ends_with('Z') || qor::timefmt::FormatRFC3339Nano(*parsed) != occurred) {
    return WriteProblem(req, 422, "validation", "Invalid Shopify uninstall event",
                        "occurredAt must be canonical RFC3339Nano UTC.");
  }
  // The instant is stored only after the text has passed all three checks, so the fact never
  // carries an unchecked time.
  fact.OccurredAt = *parsed;
  // Failures from the operations service go through Fail. Success answers 204 with no body.
  auto accepted = operations_->AcceptShopifyAppUninstalled(req.ctx, fact);
  if (!accepted) return Fail(req, accepted.error());
  qor::net::Response res;
  res.status = 204;
  return res;
}

qor::net::Response Server::InternalConnections(qor::net::Request& req) {
  const std::optional<std::string> capability = OnlyCapability(req);
  // A missing, empty, repeated-with-others or unparseable capability query is answered as a
  // conflict, before the service is called.
  if (!capability) return WriteDomainError(req, domain::ErrConflict);
  // The value is trimmed before lookup, so "capability=+ads+" asks for "ads". A value of only
  // spaces passes OnlyCapability and reaches the service empty.
  auto listed = operations_->InternalConnections(req.ctx, req.PathValue("workspaceID"),
                                                 qor::text::TrimSpace(*capability));
  if (!listed) return Fail(req, listed.error());
  std::string body;
  qor::json::Writer w(body);
  // An empty result still writes {"connections":[]}.
  w.BeginObject().Key("connections").BeginArray();
  for (const operations::InternalConnection& c : *listed) WriteJson(w, c);
  w.EndArray().EndObject();
  return WriteJson(200, std::move(body));
}

qor::net::Response Server::InternalConnectionCredential(qor::net::Request& req) {
  // Both credential paths share HandOutReply, so their answers and error mapping stay alike.
  return HandOutReply(
      req, operations_->InternalConnectionCredential(req.ctx, req.PathValue("workspaceID"),
                                                     req.PathValue("connectionID")));
}

qor::net::Response Server::InternalLifecycleCredential(qor::net::Request& req) {
  return HandOutReply(
      req, operations_->InternalLifecycleCredential(req.ctx, req.PathValue("workspaceID"),
                                                    req.PathValue("connectionID")));
}

qor::net::Response Server::HandOutReply(const qor::net::Request& req,
                                        const qor::Result<operations::HandOut>& out) const {
  if (out) return WriteHandOut(*out);
  // The warning carries only the workspace, connection and request ids, and the error still falls
  // through to Fail below.
  if (out.error().Is(operations::ErrRefreshTokenRejected)) {
    // Every later hand-out would meet the same refusal: answered as expired, logged without
    // any token.
    logger_.Warn("connection credential refresh rejected",
                 {{"workspaceId", req.PathValue("workspaceID")},
                  {"connectionId", req.PathValue("connectionID")},
                  {"requestId", RequestID(req.ctx)}});
  }
  return Fail(req, out.error());
}

qor::net::Response Server::CollaborationConnectConnectorCredential(qor::net::Request& req) {
  // Every answer from this handler carries Cache-Control: no-store, error answers included,
  // because the request held a typed-in credential.
  auto answer = [&](qor::net::Response res) {
    res.headers.Set("Cache-Control", "no-store");
    return res;
  };
  operations::ConnectorCredentialInput input;
  // The body is decoded before the caller is identified, so a malformed body is refused even when
  // unauthenticated.
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        operations::DecodeJson(o, input);
      })) {
    return answer(std::move(*bad));
  }
  const std::optional<domain::Principal> principal = CollaborationPrincipal(req);
  if (!principal) return answer(WriteDomainError(req, domain::ErrUnauthenticated));
  const std::string workspace_id(req.PathValue("workspaceID"));
  // The collaboration service resolves which installation the principal may reach. Its errors are
  // mapped by CollaborationFail, while the operations errors below go through Fail.
  auto target = collaboration_->ConnectorCredentialTarget(req.ctx, *principal, workspace_id,
                                                          req.PathValue("installationID"));
  if (!target) return answer(CollaborationFail(req, target.error()));
  qor::Status connected = operations_->ConnectCredentialInstallation(
      req.ctx, workspace_id, principal->user_id, target->id, target->display_name, target->provider,
      input);
  // Runs whether or not the connect succeeded, and before either outcome is answered.
  input.ClearSecrets();
  if (!connected) return answer(Fail(req, connected.error()));
  // The installation is read again after connecting, so the reply shows the record as stored after
  // the credential was attached.
  auto installation =
      collaboration_->GetConnectorInstallation(req.ctx, *principal, workspace_id, target->id);
  if (!installation) return answer(CollaborationFail(req, installation.error()));
  std::string body;
  qor::json::Writer w(body);
  collaboration::WriteJson(w, *installation);
  return answer(WriteJson(200, std::move(body)));
}

}  // namespace keelhouse::httpapi
