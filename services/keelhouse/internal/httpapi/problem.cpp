/*
 * Builds the API's JSON problem responses and the small request helpers around them.
 * WriteDomainError maps an error to a fixed status, slug, title and detail through Classify.
 * WriteProblem then writes the body, including the decoded path and the request id that
 * WithRequestID stored in the context. The same file also decodes JSON bodies within a size limit,
 * parses query parameters and integers, and checks text, email addresses, slugs and PKCE values
 * against fixed patterns.
 */
#include "services/keelhouse/internal/httpapi/problem.hpp"

#include <re2/re2.h>

#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/error.hpp"
#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/mailer/mailbox.hpp"

namespace keelhouse::httpapi {
namespace {

// The single context key used both by WithRequestID and by RequestID.
const qor::CtxKey<std::string> kRequestIDKey{"request id"};

// One row of the error-to-response table. A null detail means WriteDomainError uses the error's
// own message instead.
struct Answer {
  int status;
  const char* slug;
  const char* title;
  const char* detail;  // null: the error's own text
};

constexpr Answer kAgentNotReady{503, "agent-not-ready", "Agent is not ready",
                                "This agent starts automatically. Wait until it is ready before "
                                "sending a message."};
constexpr Answer kTimeout{504, "timeout", "Request timed out",
                          "The operation did not complete before its deadline."};
constexpr Answer kUnauthenticated{401, "unauthenticated", "Authentication required",
                                  "The session or token is invalid."};
constexpr Answer kForbidden{403, "forbidden", "Forbidden",
                            "You do not have permission to perform this action."};
constexpr Answer kNotFound{404, "not-found", "Resource not found",
                           "The requested resource does not exist."};
constexpr Answer kQuota{409, "quota-exceeded", "Plan limit reached",
                        "The current plan limit for this resource has been reached."};
constexpr Answer kLastOwner{409, "last-owner", "Workspace must retain an owner", nullptr};
constexpr Answer kConflict{409, "conflict", "Resource conflict",
                           "The request conflicts with the current resource state."};
constexpr Answer kExpired{410, "expired", "Resource expired",
                          "The one-time credential has expired."};
constexpr Answer kInvalidInput{400, "invalid-request", "Invalid request",
                               "A value in the request is malformed."};
constexpr Answer kInternal{500, "internal", "Internal server error",
                           "The request could not be completed."};

bool IsMalformedInput(const qor::Error& err) { return qor::pg::IsMalformedValue(err); }

// A request whose context has already run out counts as timed out, whatever the error says. So a
// not-found error returned after the deadline still becomes 504.
bool IsDeadline(const qor::net::Request& req, const qor::Error& err) {
  if (err.Is(qor::ErrDeadlineExceeded) || err.Is(qor::ErrorKind::kDeadlineExceeded)) return true;
  auto remaining = req.ctx.Remaining();
  return remaining && *remaining <= qor::Nanos::zero();
}

// The order of checks decides overlaps: agent-not-ready wins over a deadline, and a deadline wins
// over every domain error below it. Anything unrecognised falls through to 500 "internal".
const Answer& Classify(const qor::net::Request& req, const qor::Error& err) {
  if (err.Is(domain::ErrAgentNotReady)) return kAgentNotReady;
  if (IsDeadline(req, err)) return kTimeout;
  if (err.Is(domain::ErrUnauthenticated) || err.Is(domain::ErrInvalidToken)) {
    return kUnauthenticated;
  }
  if (err.Is(domain::ErrForbidden)) return kForbidden;
  if (err.Is(domain::ErrNotFound)) return kNotFound;
  if (err.Is(domain::ErrQuotaExceeded)) return kQuota;
  if (err.Is(domain::ErrLastOwner)) return kLastOwner;
  if (err.Is(domain::ErrConflict)) return kConflict;
  if (err.Is(domain::ErrExpired)) return kExpired;
  // Outside text the database could not read as its column's type: the caller's fault,
  // whichever check upstream let it through.
  if (IsMalformedInput(err)) return kInvalidInput;
  return kInternal;
}

}  // namespace

// Returns the percent-decoded path, for example "/a%2Fb" becomes "/a/b". If the path has invalid
// escapes it is returned unchanged, so callers always get a string.
std::string DecodedPath(std::string_view path) {
  auto view = boost::urls::make_pct_string_view(path);
  if (!view) return std::string(path);
  std::string out;
  out.reserve(view->decoded_size());
  for (char c : **view) out.push_back(c);
  return out;
}

std::string RequestID(const qor::Ctx& ctx) {
  const std::string* id = ctx.Value(kRequestIDKey);
  return id == nullptr ? std::string() : *id;
}

qor::Ctx WithRequestID(const qor::Ctx& ctx, std::string id) {
  return ctx.WithValue(kRequestIDKey, std::move(id));
}

// Writes a problem+json body marked not to be cached: type (kProblemTypeBase plus the slug), title
// and status, always followed by a newline.
qor::net::Response WriteProblem(const qor::net::Request& req, int status, std::string_view slug,
                                std::string_view title, std::string_view detail) {
  qor::net::Response res;
  res.status = status;
  res.headers.Set("Content-Type", "application/problem+json");
  res.headers.Set("Cache-Control", "no-store");
  const std::string instance = DecodedPath(req.path);
  const std::string request_id = RequestID(req.ctx);
  qor::json::Writer w(res.body);
  w.BeginObject();
  w.Key("type").String(std::string(kProblemTypeBase) + std::string(slug));
  w.Key("title").String(title);
  w.Key("status").Int(status);
  // Detail, instance and requestId are each omitted when empty, so an empty request id leaves no
  // "requestId" key in the body.
  if (!detail.empty()) w.Key("detail").String(detail);
  if (!instance.empty()) w.Key("instance").String(instance);
  if (!request_id.empty()) w.Key("requestId").String(request_id);
  w.EndObject();
  res.body.push_back('\n');
  return res;
}

qor::net::Response WriteDomainError(const qor::net::Request& req, const qor::Error& err) {
  const Answer& a = Classify(req, err);
  // Only rows with a null detail (last-owner) echo the error's message. Every other row uses its
  // fixed text.
  if (a.detail == nullptr) return WriteProblem(req, a.status, a.slug, a.title, err.Message());
  return WriteProblem(req, a.status, a.slug, a.title, a.detail);
}

// True for the listed domain errors and for malformed database input. Agent-not-ready and deadline
// errors are not in the list.
bool IsExpectedDomainError(const qor::Error& err) {
  for (const qor::Sentinel* s :
       {&domain::ErrUnauthenticated, &domain::ErrForbidden, &domain::ErrNotFound,
        &domain::ErrConflict, &domain::ErrQuotaExceeded, &domain::ErrLastOwner, &domain::ErrExpired,
        &domain::ErrInvalidToken}) {
    if (err.Is(*s)) return true;
  }
  return IsMalformedInput(err);
}

qor::net::Response WriteJson(int status, std::string json_text) {
  qor::net::Response res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.headers.Set("Cache-Control", "no-store");
  res.body = std::move(json_text);
  res.body.push_back('\n');
  return res;
}

qor::net::Response WriteNoContent() {
  qor::net::Response res;
  res.status = 204;
  return res;
}

std::optional<qor::net::Response> DecodeJsonWithLimit(
    const qor::net::Request& req, std::size_t limit,
    const std::function<void(qor::json::ObjectReader&)>& read) {
  // A missing Content-Type is accepted. When present, it is compared in lower case by prefix, so
  // "application/json; charset=utf-8" passes.
  if (auto type = req.headers.Get("Content-Type")) {
    if (!qor::text::ToLowerAscii(*type).starts_with("application/json")) {
      return WriteProblem(req, 415, "content-type", "Unsupported content type",
                          "Use application/json.");
    }
  }
  // The limit is checked only after the content type, so a wrong content type still gets 415 even
  // when the limit is invalid.
  if (limit < 1 || limit > kMaxBodyLimit) {
    return WriteProblem(req, 500, "invalid-body-limit", "Invalid request limit",
                        "The server request limit is invalid.");
  }
  // Oversized bodies get the same "not valid JSON" detail as malformed ones.
  if (req.body_too_large || req.body.size() > limit) {
    auto res = WriteProblem(req, 400, "invalid-json", "Invalid JSON",
                            "The request body is not valid JSON.");
    res.close = true;  // the rest of the body was never read
    return res;
  }
  qor::json::DecodeOptions options;
  // A body of plain "null" is decoded as an empty object, so read sees no fields.
  options.top_level_null = qor::json::TopLevelNull::kEmptyRecord;
  qor::Status st =
      qor::json::DecodeObject(req.body, options, [&](qor::json::ObjectReader& o) { read(o); });
  if (!st) {
    // Extra content after the first JSON value gets its own detail, to tell it apart from a syntax
    // error.
    if (st.error().Is(qor::json::ErrTrailingData)) {
      return WriteProblem(req, 400, "invalid-json", "Invalid JSON",
                          "The request body must contain one JSON value.");
    }
    return WriteProblem(req, 400, "invalid-json", "Invalid JSON",
                        "The request body is not valid JSON.");
  }
  return std::nullopt;
}

std::optional<qor::net::Response> DecodeJson(
    const qor::net::Request& req, const std::function<void(qor::json::ObjectReader&)>& read) {
  return DecodeJsonWithLimit(req, kDefaultBodyLimit, read);
}

bool ValidHumanText(std::string_view text, std::size_t max_chars) {
  return mailer::ValidMailText(text, max_chars);
}

bool ValidEmail(std::string_view text) {
  // The length check allows at most 254 bytes before the mailbox syntax is checked.
  return text.size() < 255 && mailer::ValidMailbox(text, mailer::MailboxForm::kBareAddress);
}

// Splits every value of the named header on commas and compares each trimmed piece without regard
// to ASCII case. For example, "keep-alive, Upgrade" contains "upgrade".
bool HeaderHasToken(const qor::net::Headers& headers, std::string_view name,
                    std::string_view token) {
  for (std::string_view value : headers.Values(name)) {
    while (true) {
      const auto comma = value.find(',');
      if (qor::text::EqualFoldAscii(qor::text::TrimSpace(value.substr(0, comma)), token)) {
        return true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string AuditUserAgent(const qor::net::Request& req) {
  // Invalid UTF-8 sequences become U+FFFD, and a missing header gives "".
  return qor::text::ToValidUtf8(req.headers.Get("User-Agent").value_or(""), "\uFFFD");
}

qor::Ctx ContextWithTimeout(const qor::net::Request& req, qor::Nanos timeout) {
  return req.ctx.WithTimeout(timeout);
}

std::optional<std::string> QueryValue(const qor::net::Request& req, std::string_view name) {
  std::vector<std::string> values = QueryValues(req, name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

// Returns every value for name in the order given. A query that fails to parse gives an empty list
// instead of an error.
std::vector<std::string> QueryValues(const qor::net::Request& req, std::string_view name) {
  std::vector<std::string> out;
  auto parsed = boost::urls::parse_query(req.raw_query);
  if (!parsed) return out;
  boost::urls::encoding_opts opt;
  // Both keys and values are decoded with "+" read as a space, so "q=a+b" gives "a b".
  opt.space_as_plus = true;
  for (auto param : *parsed) {
    if (param.key.decode(opt) != name) continue;
    // A key with no "=" yields an empty value rather than being skipped.
    out.push_back(param.has_value ? param.value.decode(opt) : std::string());
  }
  return out;
}

qor::Result<std::int64_t> OptionalInt(const qor::net::Request& req, std::string_view name,
                                      std::int64_t fallback) {
  const auto value = QueryValue(req, name);
  // A missing parameter and an empty value both give the fallback, so "?n=" counts the same as no
  // n at all.
  if (!value || value->empty()) return fallback;
  std::string_view digits(*value);
  // from_chars takes "-" but not "+".
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Fails on overflow, on trailing characters ("5x"), on a bare "+" and on "+-5". After the "+" is
  // removed, "-5" would otherwise parse, so the extra check compares it with the original value.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (digits.front() == '-' && value->front() == '+')) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     qor::StrCat("parse ", name, ": invalid integer"));
  }
  return out;
}

namespace {

// Compiled once; RE2 objects are immutable and safe to share between threads.
struct Patterns {
  // 3 to 63 characters of lowercase letters, digits and hyphens, starting and ending with a letter
  // or digit.
  RE2 slug{"^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$"};
  // 43 to 128 characters from letters, digits, ".", "_", "~" and "-".
  RE2 pkce_value{"^[A-Za-z0-9._~-]{43,128}$"};
  // Exactly 43 characters from letters, digits, "_" and "-".
  RE2 pkce_challenge{"^[A-Za-z0-9_-]{43}$"};
};

const Patterns& CompiledPatterns() {
  // Initialised on first call, which the language makes thread-safe. The object is never deleted,
  // so it stays usable during static destruction at exit.
  static const Patterns* patterns = new Patterns;
  return *patterns;
}

bool FullMatch(std::string_view s, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace

bool MatchesSlug(std::string_view s) { return FullMatch(s, CompiledPatterns().slug); }

bool MatchesPKCEValue(std::string_view s) { return FullMatch(s, CompiledPatterns().pkce_value); }

bool MatchesPKCEChallenge(std::string_view s) {
  return FullMatch(s, CompiledPatterns().pkce_challenge);
}

}  // namespace keelhouse::httpapi
