#pragma once
// The answers every keelhouse API handler gives: problem bodies, the one mapping from domain
// errors to HTTP statuses, JSON success bodies, the strict JSON body reader, and the small
// text and header checks the routes share. Stateless; safe on any number of request threads.
// A function returning a Response builds the whole answer; the handler returns it as is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/http.hpp"

namespace keelhouse::httpapi {

// Problem types are this base followed by the slug.
inline constexpr std::string_view kProblemTypeBase = "https://qor.app/problems/";
inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;
inline constexpr std::size_t kMaxBodyLimit = 32 << 20;
// Custom screens carry their definition and data in the body.
inline constexpr std::size_t kScreenBodyLimit = 2 << 20;

// The percent-decoded form of a request path (the text unchanged when it does not decode).
std::string DecodedPath(std::string_view path);

// The request id that the request-context middleware stored in ctx; empty when none.
std::string RequestID(const qor::Ctx& ctx);
// ctx carrying id as the request id (used by the request-context middleware).
qor::Ctx WithRequestID(const qor::Ctx& ctx, std::string id);

// application/problem+json, Cache-Control no-store, body {type, title, status, detail,
// instance, requestId} with empty members left out, and a newline. instance is the decoded
// request path.
qor::net::Response WriteProblem(const qor::net::Request& req, int status, std::string_view slug,
                                std::string_view title, std::string_view detail);

// The domain error table: agent-not-ready 503, deadline 504 (also when req's own context has
// passed its deadline), unauthenticated/invalid token 401, forbidden 403, not found 404, quota
// 409, last owner 409 (detail = the error's whole text), conflict 409, expired 410, a value
// the database could not read as its column's type or as UTF-8 text (SQLSTATE 22P02, 22021)
// 400 "invalid-request", else 500.
qor::net::Response WriteDomainError(const qor::net::Request& req, const qor::Error& err);

// True for the errors WriteDomainError answers without anything going wrong on our side
// (malformed input included).
bool IsExpectedDomainError(const qor::Error& err);

// application/json, Cache-Control no-store, the JSON text and a newline.
qor::net::Response WriteJson(int status, std::string json_text);

// 200 with the list envelope {"items": [...]}, each item written by the WriteJson overload
// of its record (found by argument-dependent lookup); [] when empty.
template <class T>
qor::net::Response WriteItems(const std::vector<T>& items) {
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("items").BeginArray();
  for (const T& item : items) WriteJson(w, item);
  w.EndArray().EndObject();
  return WriteJson(200, std::move(body));
}

// 204 with no body and none of the JSON headers.
qor::net::Response WriteNoContent();

// Reads the request body as one JSON object into a record: `read` declares and decodes its
// members (undeclared members, repeated members, wrong types and trailing data are refused;
// a body of null reads as an empty record). Returns nullopt when the body was read, otherwise
// the answer to give: 415 "content-type" for a Content-Type other than application/json
// (absent is accepted), 500 "invalid-body-limit" for a limit outside 1..32 MiB, 400
// "invalid-json" for a bad, empty or over-limit body (closing the connection when the body
// was cut) or for data after the value.
std::optional<qor::net::Response> DecodeJsonWithLimit(
    const qor::net::Request& req, std::size_t limit,
    const std::function<void(qor::json::ObjectReader&)>& read);
std::optional<qor::net::Response> DecodeJson(
    const qor::net::Request& req, const std::function<void(qor::json::ObjectReader&)>& read);
// The same into a record that has a DecodeJson(ObjectReader&, T&) of its own (found by
// argument-dependent lookup).
template <class T>
std::optional<qor::net::Response> DecodeJsonBody(const qor::net::Request& req, std::size_t limit,
                                                 T& out) {
  return DecodeJsonWithLimit(req, limit, [&](qor::json::ObjectReader& o) { DecodeJson(o, out); });
}

// Trimmed: not empty, at most max_chars code points (an invalid byte counts as one), no C0,
// DEL or C1 control character.
bool ValidHumanText(std::string_view text, std::size_t max_chars);
// Exactly one bare RFC 5322 address (no display name, brackets or blanks), under 255 bytes.
bool ValidEmail(std::string_view text);
// Whether any comma-separated element of any value of the header, trimmed, equals token
// ignoring ASCII case.
bool HeaderHasToken(const qor::net::Headers& headers, std::string_view name,
                    std::string_view token);

// The first User-Agent value (empty when absent) as an audit row records it: each run of
// bytes that are not UTF-8 becomes U+FFFD, which a text column can hold.
std::string AuditUserAgent(const qor::net::Request& req);

// req's context with a timeout.
qor::Ctx ContextWithTimeout(const qor::net::Request& req, qor::Nanos timeout);

// The first value of a query parameter, percent- and "+"-decoded; nullopt when absent.
std::optional<std::string> QueryValue(const qor::net::Request& req, std::string_view name);
// Every value of a query parameter in request order, decoded as QueryValue decodes them.
std::vector<std::string> QueryValues(const qor::net::Request& req, std::string_view name);
// The first value of the query parameter as a signed decimal 64-bit integer; `fallback` when
// absent or empty; invalid argument for anything else.
qor::Result<std::int64_t> OptionalInt(const qor::net::Request& req, std::string_view name,
                                      std::int64_t fallback);

// "^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$": workspace slugs.
bool MatchesSlug(std::string_view s);
// "^[A-Za-z0-9._~-]{43,128}$": PKCE verifiers.
bool MatchesPKCEValue(std::string_view s);
// "^[A-Za-z0-9_-]{43}$": PKCE S256 challenges.
bool MatchesPKCEChallenge(std::string_view s);

}  // namespace keelhouse::httpapi
