// The connector OAuth routes: the start for a pending installation and the provider's public
// callback, with the parsing of the callback and the return address built for the browser.
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/connector_oauth.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/operations/oauth_catalog.hpp"
#include "services/keelhouse/internal/operations/service.hpp"

namespace keelhouse::httpapi {
namespace {

using qor::Fail;
using Params = std::map<std::string, std::vector<std::string>>;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::unexpected<qor::Error> Invalid(std::string_view text) {
  return Fail(qor::ErrorKind::kInvalidArgument, std::string(text));
}

// Every parameter of a query with its values in received order ("+" read as a blank).
Params QueryParameters(std::string_view raw) {
  Params out;
  if (raw.empty()) return out;
  // Boost reads a view's last value up to the end of the underlying text: parse a copy.
  const std::string text(raw);
  auto parsed = boost::urls::parse_query(text);
  if (!parsed) return out;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  for (auto param : *parsed) {
    out[param.key.decode(opt)].push_back(param.has_value ? param.value.decode(opt) : "");
  }
  return out;
}

qor::net::Response NoStore(qor::net::Response res) {
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

qor::net::Response SeeOther(std::string location) {
  qor::net::Response res;
  res.status = 303;
  res.headers.Set("Location", location);
  return NoStore(std::move(res));
}

}  // namespace

Result<std::string> exactOAuthQueryValue(const Params& values, std::string_view key,
                                         std::size_t bound) {
  auto found = values.find(std::string(key));
  if (found == values.end() || found->second.size() != 1) {
    return Invalid("OAuth query parameter has invalid cardinality");
  }
  const std::string& value = found->second.front();
  if (qor::text::TrimSpace(value).empty() || value.size() > bound || HasLineBreak(value)) {
    return Invalid("OAuth query parameter is invalid");
  }
  return value;
}

Result<PublicOAuthCallbackQuery> parsePublicOAuthCallback(const Params& values) {
  PublicOAuthCallbackQuery q;
  auto state = exactOAuthQueryValue(values, "state", 16384);
  if (!state) return Invalid("state must be supplied exactly once");
  q.state = std::move(*state);
  const bool has_code = values.contains("code");
  const bool has_error = values.contains("error");
  if (has_code == has_error) return Invalid("supply exactly one of code or error");
  if (has_code) {
    auto code = exactOAuthQueryValue(values, "code", 16384);
    if (!code) return Invalid("code must be supplied exactly once");
    q.code = std::move(*code);
  } else {
    auto error = exactOAuthQueryValue(values, "error", 256);
    if (!error) return Invalid("error must be supplied exactly once");
    q.error = std::move(*error);
  }
  return q;
}

Result<std::string> oauthReturnWithStatus(std::string_view return_url, std::string_view key,
                                          std::string_view value) {
  auto parsed = boost::urls::parse_uri_reference(return_url);
  if (!parsed || !parsed->has_scheme() || qor::text::TrimSpace(key).empty() ||
      HasLineBreak(key) || HasLineBreak(value)) {
    return Invalid("OAuth return URL is invalid");
  }
  std::string_view head = return_url;
  std::string_view fragment;
  if (const std::size_t hash = head.find('#'); hash != std::string_view::npos) {
    fragment = head.substr(hash);
    head = head.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t q = head.find('?'); q != std::string_view::npos) {
    query = head.substr(q + 1);
    head = head.substr(0, q);
  }
  Params params = QueryParameters(query);
  params[std::string(key)] = {std::string(value)};
  return qor::StrCat(head, "?", operations::FormEncode(params), fragment);
}

Result<std::string> oauthSuccessReturn(std::string_view return_url, std::string_view provider_key,
                                       std::string_view connection_id) {
  if (qor::text::TrimSpace(provider_key).empty() || qor::text::TrimSpace(connection_id).empty()) {
    return Invalid("OAuth success identity is invalid");
  }
  auto with_provider = oauthReturnWithStatus(return_url, "connected", provider_key);
  if (!with_provider) return with_provider;
  return oauthReturnWithStatus(*with_provider, "connection_id", connection_id);
}

void Server::RegisterConnectorOAuthRoutes(qor::net::Mux& root) {
  Add(root, "GET /api/v1/oauth/{provider}/callback",
      [this](qor::net::Request& r) { return PublicOAuthCallback(r); });
}

qor::net::Response Server::CollaborationStartConnectorOAuth(qor::net::Request& req) {
  if (collaboration_ == nullptr || operations_ == nullptr) {
    return WriteProblem(req, 503, "connector-oauth-unavailable", "Connector OAuth unavailable",
                        "Connector OAuth is temporarily unavailable.");
  }
  std::string return_to;
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("returnTo", return_to);
      })) {
    return std::move(*bad);
  }
  const std::optional<domain::Principal> principal = CollaborationPrincipal(req);
  if (!principal) return WriteDomainError(req, domain::ErrUnauthenticated);
  const std::string workspace_id(req.PathValue("workspaceID"));
  auto target = collaboration_->ConnectorOAuthTarget(req.ctx, *principal, workspace_id,
                                                     req.PathValue("installationID"));
  if (!target) return CollaborationFail(req, target.error());
  auto start = operations_->StartConnectorOAuth(req.ctx, workspace_id, principal->user_id,
                                                target->id, target->provider,
                                                target->display_name,
                                                qor::text::TrimSpace(return_to));
  if (!start) return Fail(req, start.error());
  if (!start->ContinuationToken.empty() && native_oauth_binder_ != nullptr) {
    if (qor::Status bound = native_oauth_binder_->BindOAuthContinuation(
            req.ctx, *principal, start->ContinuationToken, start->ExpiresAt);
        !bound) {
      return WriteDomainError(req, domain::ErrUnauthenticated);
    }
  }
  std::string body;
  qor::json::Writer w(body);
  operations::WriteJson(w, *start);
  return NoStore(WriteJson(201, std::move(body)));
}

qor::net::Response Server::PublicOAuthCallback(qor::net::Request& req) {
  const Params values = QueryParameters(req.raw_query);
  auto query = parsePublicOAuthCallback(values);
  if (!query) {
    return WriteProblem(req, 422, "validation", "Invalid OAuth callback",
                        query.error().Message());
  }
  const std::string provider(qor::text::TrimSpace(req.PathValue("provider")));
  operations::OAuthCallback callback;
  callback.state_token = query->state;
  callback.parameters = values;
  if (!query->error.empty()) {
    auto cancelled = operations_->CancelPublicOAuthCallback(req.ctx, provider, callback);
    if (!cancelled) return Fail(req, cancelled.error());
    auto location =
        oauthReturnWithStatus(cancelled->ReturnTo, "connection_error", cancelled->ConnectionError);
    if (!location) return Fail(req, qor::Error(qor::ErrorKind::kInternal, location.error().Message()));
    return SeeOther(std::move(*location));
  }
  callback.code = query->code;
  auto completed = operations_->CompletePublicOAuthCallback(req.ctx, provider, callback);
  if (!completed) return Fail(req, completed.error());
  auto location = oauthSuccessReturn(completed->return_to, completed->connection.provider,
                                     completed->connection.id);
  if (!location) return Fail(req, qor::Error(qor::ErrorKind::kInternal, location.error().Message()));
  return SeeOther(std::move(*location));
}

}  // namespace keelhouse::httpapi
