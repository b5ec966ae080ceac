/*
 * Implements the sub-proxy exchange. New trims the origin, checks it, and builds one HTTP client
 * with fixed timeouts and a reply cut at kMaxReplyBytes. Do joins the origin and path, picks a
 * bearer key from the path prefix, and sends the request. It then maps transport failures and
 * statuses to the flavor's sentinels and passes a non-empty 2xx body to the caller's reader. The
 * remaining functions encode and decode ModelInfo and build the OAuth completion body.
 */
#include "services/keelhouse/internal/subproxy/exchange.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <chrono>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/client.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/config/url.hpp"

namespace keelhouse::subproxy {
namespace {

using namespace std::chrono_literals;

qor::net::ClientOptions HttpOptions() {
  qor::net::ClientOptions o;
  o.connect_timeout = 30s;
  o.tls_handshake_timeout = 10s;
  o.timeout = 20s;
  // Under the kCut rule, a reply longer than kMaxReplyBytes (1 << 20, so 1,048,576 bytes) is cut
  // at that size rather than read in full.
  o.response_limit = {static_cast<int64_t>(kMaxReplyBytes), qor::net::SizeRule::kCut};
  return o;
}

// Produces messages such as "claude sub-proxy origin must be http(s)", with the flavor's name
// first and no colon before the rule.
qor::Error Origin(const Flavor& f, std::string_view rule) {
  return qor::Error(qor::ErrorKind::kInvalidArgument, qor::StrCat(f.name, " sub-proxy origin ", rule));
}

// An error that matches both sentinels and reads "<upstream>: <unauthorized>: status N".
// Join prints its members one per line; the empty first member adds no line of its own.
qor::Error Refused(const Flavor& f, int status) {
  // Both f.upstream and f.unauthorized are dereferenced here, so a Flavor passed to Exchange must
  // set both sentinels.
  return qor::Join({qor::Error(*f.upstream, ""),
                    qor::Error(*f.unauthorized, qor::StrCat(f.upstream->message, ": ",
                                                            f.unauthorized->message, ": status ",
                                                            status))});
}

void WriteStrings(qor::json::Writer& w, std::string_view key,
                  const std::optional<std::vector<std::string>>& list) {
  // A nullopt list and a present but empty list are both left out, so an empty list read by
  // DecodeJson comes back absent after WriteJson.
  if (!list || list->empty()) return;
  w.Key(key).BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

}  // namespace

// A missing "id" leaves v.id as it was, which is empty for a fresh record; ReadModels later drops
// such entries.
void DecodeJson(qor::json::ObjectReader& o, ModelInfo& v) {
  o.Field("id", v.id);
  o.Field("capabilities", v.capabilities);
  o.Field("input_modalities", v.input_modalities);
}

void WriteJson(qor::json::Writer& w, const ModelInfo& v) {
  w.BeginObject().Key("id").String(v.id);
  WriteStrings(w, "capabilities", v.capabilities);
  WriteStrings(w, "input_modalities", v.input_modalities);
  w.EndObject();
}

std::string OAuthCompleteBody(std::string_view state, std::string_view code) {
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("state").String(state).Key("code").String(code).EndObject();
  return body;
}

std::string EscapePathSegment(std::string_view text) {
  // pchars keeps unreserved characters, sub-delimiters, ":" and "@" as they are and
  // percent-encodes the rest, including "/". So "a:b" stays "a:b", while "a/b" becomes "a%2Fb".
  return boost::urls::encode(text, boost::urls::pchars);
}

Exchange::Exchange(const Flavor& flavor, std::string origin, std::string api_key,
                   std::string admin_key, std::unique_ptr<qor::net::Client> http)
    : flavor_(flavor),
      origin_(std::move(origin)),
      api_key_(std::move(api_key)),
      admin_key_(std::move(admin_key)),
      http_(std::move(http)) {}

Exchange::~Exchange() = default;

qor::Result<std::unique_ptr<Exchange>> Exchange::New(const Flavor& flavor, std::string_view origin,
                                                     std::string api_key, std::string admin_key) {
  // Every trailing slash is stripped, not just one, so a value ending in "//" loses both slashes
  // before parsing.
  std::string_view text = qor::text::TrimSpace(origin);
  while (text.ends_with('/')) text.remove_suffix(1);
  auto url = config::ParseURL(text);
  if (!url) {
    std::string parse = "parse ";
    qor::text::AppendQuoted(parse, text);
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     qor::StrCat(flavor.name, " sub-proxy origin: ", parse, ": invalid URL"));
  }
  if (url->scheme != "http" && url->scheme != "https") return qor::Fail(Origin(flavor, "must be http(s)"));
  // "?" and "#" are searched for in the raw text, so either character anywhere in the value
  // rejects it, whatever the parser made of it.
  if (url->host.empty() || url->has_userinfo || text.find('?') != std::string_view::npos ||
      text.find('#') != std::string_view::npos) {
    return qor::Fail(Origin(flavor, "must be a bare http(s) origin"));
  }
  if (!url->encoded_path.empty() && url->encoded_path != "/") {
    return qor::Fail(Origin(flavor, "must not carry a path"));
  }
  auto http = qor::net::Client::Create(HttpOptions());
  if (!http) return qor::Fail(http.error());
  // The stored origin is the trimmed text with no trailing "/", so a path starting with "/" gives
  // Do exactly one slash at the join.
  return std::unique_ptr<Exchange>(new Exchange(flavor, std::string(text), std::move(api_key),
                                                std::move(admin_key), std::move(*http)));
}

qor::Status Exchange::Do(const qor::Ctx& ctx, std::string_view method, std::string_view path,
                         const std::optional<std::string>& body_json,
                         const std::function<void(qor::json::ObjectReader&)>* read) const {
  qor::net::ClientRequest req;
  req.method = std::string(method);
  // The path is appended verbatim; callers must escape any variable segment themselves, for
  // example with EscapePathSegment.
  req.url = qor::StrCat(origin_, path);
  if (body_json) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *body_json;
  }
  req.headers.push_back({"Accept", "application/json"});
  std::string_view key = api_key_;
  // This is a plain prefix test, so "/administrator" also counts as an admin path. Example: with
  // an empty admin key and admin_key_falls_back set, the api key is sent; with the flag unset, the
  // key is empty and no Authorization header is added.
  if (path.starts_with("/admin")) {
    key = admin_key_.empty() && flavor_.admin_key_falls_back ? api_key_ : admin_key_;
  }
  if (!key.empty()) req.headers.push_back({"Authorization", qor::StrCat("Bearer ", key)});

  auto resp = http_->Do(ctx, req);
  // A transport failure carries only the upstream sentinel, with the text "<upstream message>:
  // <transport message>".
  if (!resp) {
    return qor::Fail(
        qor::Error(*flavor_.upstream, qor::StrCat(flavor_.upstream->message, ": ", resp.error().Message())));
  }
  const int status = resp->status();
  // 401 and 403 are checked before the general range test so that they also match the unauthorized
  // sentinel.
  if (status == 401 || status == 403) return qor::Fail(Refused(flavor_, status));
  if (status < 200 || status > 299) {
    return qor::Fail(qor::Error(*flavor_.upstream,
                                qor::StrCat(flavor_.upstream->message, ": status ", status)));
  }
  // With no reader or an empty 2xx body, nothing is decoded, so Read returns its record at the
  // zero value.
  if (read == nullptr || resp->body.empty()) return qor::Ok();
  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  // A top-level JSON null is decoded as an empty record, so a body of "null" behaves like an empty
  // body.
  options.top_level_null = qor::json::TopLevelNull::kEmptyRecord;
  if (qor::Status st = qor::json::DecodeObject(resp->body, options, *read); !st) {
    // A decoding failure keeps its own error and gains the "<name> sub-proxy response" prefix, but
    // not the upstream sentinel.
    return qor::Fail(st.error(), qor::StrCat(flavor_.name, " sub-proxy response"));
  }
  return qor::Ok();
}

}  // namespace keelhouse::subproxy
