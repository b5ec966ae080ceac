/*
 * Turns an invocation of a manifest operation into an HTTP request plan. It decodes the JSON
 * argument object, checks required and provider-specific rules, and resolves the HTTPS origin from
 * the manifest or the connection. Method, path, query and body then come either from a raw-call
 * policy or from the operation's path template, query map and body builder. Helpers here validate
 * strict strings, path values, query names, Shopify hosts and Pipeboard JSON-RPC envelopes, and
 * return invalid-arguments or unsupported errors. Preview runs the same buildPlan and exposes only
 * the method, the escaped path with its query, and the description.
 */
#include "services/portlatch/internal/providers/plan.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "libs/json/members.hpp"
#include "libs/json/value.hpp"
#include "libs/text/text.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/portlatch/internal/domain/anchored.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/analytics.hpp"
#include "services/portlatch/internal/providers/clickup.hpp"
#include "services/portlatch/internal/providers/drive_upload.hpp"
#include "services/portlatch/internal/providers/gmail.hpp"
#include "services/portlatch/internal/providers/platform.hpp"

namespace portlatch::providers {
namespace {

using domain::ErrInvalidArguments;
using domain::ErrUnsupported;
using qor::json::Value;

std::unexpected<qor::Error> Invalid() { return qor::Fail(ErrInvalidArguments); }
std::unexpected<qor::Error> Unsupported() { return qor::Fail(ErrUnsupported); }

// path_value allows 1 to 512 bytes of letters, digits and ._~:@+-, so it can never contain '/'.
// theme_mutation_field matches a whole word such as "themeDelete": "theme" followed by a capital
// letter.
struct PlanPatterns {
  RE2 path_template{std::string(kPathTemplatePattern)};
  RE2 path_value{"^[A-Za-z0-9._~:@+\\-]{1,512}$"};
  RE2 theme_mutation_field{"\\btheme[A-Z][A-Za-z0-9_]*\\b"};

  PlanPatterns() { domain::RequireCompiled({&path_template, &path_value, &theme_mutation_field}); }
};

const PlanPatterns& PlanP() {
  // A function-local static is built on first use, and the language guarantees one initialisation
  // even under concurrent first calls, so each pattern compiles once.
  static const PlanPatterns patterns;
  return patterns;
}

// Every JSON parse in this file goes through the same lastWinsDecoding options, so all checks see
// the same value.
qor::Result<Value> ParseJSON(std::string_view raw) { return qor::json::Parse(raw, lastWinsDecoding()); }

// A scalar's string: strings stay, numbers keep their text, booleans spell themselves.
std::optional<std::string> Scalar(const Value& v) {
  switch (v.kind()) {
    // Numbers keep their source text, so "1.50" stays "1.50"; null, arrays and objects give
    // nullopt.
    case qor::json::Kind::kString: return v.string_value();
    case qor::json::Kind::kNumber: return v.number_text();
    case qor::json::Kind::kBool: return std::string(v.bool_value() ? "true" : "false");
    default: return std::nullopt;
  }
}

// One query item: one-item arrays unwrap to their item, at any depth, without recursion.
std::optional<std::string> QueryItem(const Value* v) {
  // [[["x"]]] gives "x", while a nested array with two items, such as [["a","b"]], gives nullopt.
  while (v->is_array()) {
    if (v->elements().size() != 1) return std::nullopt;
    v = &v->elements().front();
  }
  return Scalar(*v);
}

// A member of an object config, or the error of a config that is no JSON object.
qor::Result<Value> ConfigObject(std::string_view config) {
  auto v = ParseJSON(config);
  // Empty text, invalid JSON or a non-object such as an array all give invalid arguments.
  if (!v || !v->is_object()) return Invalid();
  return std::move(*v);
}


bool RawQueryName(std::string_view name) {
  // Only 1 to 128 ASCII letters, digits and _ . $ [ ] are allowed, so "filter[status]" passes
  // while "a-b" and "a b" fail.
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '$' || c == '[' || c == ']';
  });
}

bool RawPathAllowed(std::string_view path, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
    // Prefix "/" allows only the root. A prefix ending in '/' allows everything below it, so
    // "/admin/" allows "/admin/x" but not "/admin". Any other prefix must match exactly.
    if (prefix == "/") return path == "/";
    if (prefix.ends_with('/')) return path.starts_with(prefix);
    return path == prefix;
  });
}

// RFC 3339 text whose zone offset is zero.
qor::Result<qor::Time> UTCDateTime(const ArgumentMap& arguments, std::string_view name) {
  const std::string_view* raw = findArgument(arguments, name);
  if (raw == nullptr) return Invalid();
  auto text = strictJSONString(*raw, 128);
  if (!text) return qor::Fail(text.error());
  auto t = qor::timefmt::ParseRFC3339(*text);
  if (!t) return Invalid();
  const std::string_view s = *text;
  // The zone offset is checked on the text itself, so a value that parses but ends in "+02:00" is
  // still rejected.
  if (!(s.ends_with('Z') || s.ends_with("+00:00") || s.ends_with("-00:00"))) return Invalid();
  return *t;
}

qor::Result<std::string> OneOf(const ArgumentMap& arguments, std::string_view name,
                               std::size_t maximum,
                               std::initializer_list<std::string_view> allowed) {
  const std::string_view* raw = findArgument(arguments, name);
  if (raw == nullptr) return Invalid();
  auto text = strictJSONString(*raw, maximum);
  if (!text) return qor::Fail(text.error());
  // An empty allowed list accepts any string that passed the strict checks; this is how releaseId
  // takes free text up to 1024 bytes.
  if (allowed.size() != 0 && std::find(allowed.begin(), allowed.end(), *text) == allowed.end()) {
    return Invalid();
  }
  return std::move(*text);
}

// A JSON array of at most maximum items; null passes when nullable.
bool ArrayArgument(const ArgumentMap& arguments, std::string_view name, std::size_t minimum,
                   std::size_t maximum, bool nullable) {
  const std::string_view* raw = findArgument(arguments, name);
  // A missing argument fails even when nullable is true; only an explicit JSON null passes.
  if (raw == nullptr) return false;
  auto v = ParseJSON(*raw);
  if (!v) return false;
  if (v->is_null()) return nullable;
  return v->is_array() && v->elements().size() >= minimum && v->elements().size() <= maximum;
}

qor::Status PostRules(const ArgumentMap& arguments, bool draftOnly) {
  // Checks run in a fixed order, and the first failure's error is returned: type, date, shortLink,
  // tags, then posts only when the type is not draft.
  auto type = OneOf(arguments, "type", 32, {"now", "schedule", "draft"});
  if (!type) return qor::Fail(type.error());
  if (draftOnly && *type != "draft") return Invalid();
  if (auto date = UTCDateTime(arguments, "date"); !date) return qor::Fail(date.error());
  const std::string_view* shortLink = findArgument(arguments, "shortLink");
  if (shortLink == nullptr) return Invalid();
  auto link = ParseJSON(*shortLink);
  // shortLink must be present and be exactly a boolean or null.
  if (!link || !(link->is_bool() || link->is_null())) return Invalid();
  if (!ArrayArgument(arguments, "tags", 0, 100, true)) return Invalid();
  if (*type == "draft") return qor::Ok();
  if (!ArrayArgument(arguments, "posts", 1, 100, false)) return Invalid();
  return qor::Ok();
}

qor::Status ProviderRules(const std::string& provider, const OperationManifest& operation,
                          ArgumentMap& arguments, const domain::Connection& connection) {
  // Providers not listed here pass with no extra rules.
  if (provider == "postiz") return validatePostizArguments(operation, arguments);
  if (provider == "vantro" || provider == "ledgerwhale") {
    return validatePlatformArguments(arguments, connection.Config, operation);
  }
  if (provider == "gmail") return validateGmailArguments(arguments, connection.Config, operation);
  if (provider == "google_analytics") return validateGoogleAnalyticsArguments(arguments, operation);
  if (provider == "clickup") return validateClickUpArguments(operation, arguments);
  return qor::Ok();
}

bool ThemeWritesEnabled(std::string_view config) {
  if (config.empty()) return false;
  auto v = ParseJSON(config);
  if (!v || !v->is_object()) return false;
  const Value* member = v->Find("theme_writes_enabled");
  // Only a literal JSON true enables theme writes; a string "true", a missing member or
  // unparseable config all give false.
  return member != nullptr && member->is_bool() && member->bool_value();
}

// Bytes the encoder writes as themselves: printable ASCII but for " \ < > &.
constexpr std::array<bool, 256> kPlainBytes = [] {
  // 256 entries, one per byte value; bytes from 0x80 up stay false, so non-ASCII strings always
  // take the parse-and-encode path.
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7E; ++c) t[c] = true;
  for (unsigned char c : std::string_view("\"\\<>&")) t[c] = false;
  return t;
}();

// A quoted string that needs no escape, not even an HTML one. Content arguments run to
// many megabytes, so the scan has no branch per byte.
bool PlainJSONString(std::string_view span) {
  // Because '\' is excluded, a passing span has no escapes and its raw bytes equal the decoded
  // string. A lone '"' fails the size check.
  if (span.size() < 2 || span.front() != '"' || span.back() != '"') return false;
  const auto* p = reinterpret_cast<const unsigned char*>(span.data()) + 1;
  const auto* end = p + span.size() - 2;
  while (p != end) {
    // Bytes are ANDed across chunks of up to 4096 with no early exit inside a chunk; the result is
    // checked once per chunk.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - p), 4096);
    bool plain = true;
    for (std::size_t i = 0; i < n; ++i) plain &= kPlainBytes[p[i]];
    if (!plain) return false;
    p += n;
  }
  return true;
}

}  // namespace

qor::Result<ArgumentMap> decodeArguments(std::string_view raw, std::int64_t maximum) {
  // Whitespace-only input gives an empty map before the size check. Otherwise the raw byte count
  // must not exceed maximum.
  if (qor::text::TrimSpace(raw).empty()) return ArgumentMap{};
  if (static_cast<std::int64_t>(raw.size()) > maximum) return Invalid();
  auto members = qor::json::ObjectMembers(raw, lastWinsDecoding());
  if (!members) return Invalid();
  ArgumentMap out;
  for (qor::json::MemberSpan& m : *members) {
    // A string the encoder would write back byte for byte is kept as a view of raw.
    if (PlainJSONString(m.value)) {
      // A view into raw keeps that member valid only while raw lives. insert_or_assign lets a
      // later repeated name replace an earlier one.
      out.insert_or_assign(std::move(m.name), ArgumentText::View(m.value));
      continue;
    }
    auto v = ParseJSON(m.value);
    if (!v) return Invalid();
    // Any other value is stored in the encoder's own form, so later checks compare normalised JSON
    // text.
    out.insert_or_assign(std::move(m.name), qor::json::Encode(*v));
  }
  return out;
}

qor::Result<std::string> strictJSONString(std::string_view raw, std::size_t maximum) {
  if (raw.empty()) return Invalid();
  auto v = ParseJSON(raw);
  if (!v || !v->is_string()) return Invalid();
  const std::string& s = v->string_value();
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at "\r\n". The size
  // limit counts bytes of the decoded string.
  if (s.empty() || s.size() > maximum || s.find_first_of(std::string_view("\r\n\0", 3)) !=
                                             std::string::npos) {
    return Invalid();
  }
  return s;
}

bool sensitiveQueryKey(std::string_view key) {
  static constexpr std::array<std::string_view, 9> kSensitive = {
      "key",          "apikey",      "api_key",       "signature",    "credential",
      "oauth_token",  "access_token", "authorization", "client_secret"};
  std::string folded;
  for (char c : key) {
    // Folding drops '$', maps '-' and '.' to '_' and lowercases, so "$Access-Token" and "API.Key"
    // match "access_token" and "api_key".
    if (c == '$') continue;
    folded.push_back(c == '-' || c == '.' ? '_' : qor::text::ToLowerAscii(c));
  }
  return std::find(kSensitive.begin(), kSensitive.end(), folded) != kSensitive.end();
}

bool safePathValue(std::string_view value) {
  return domain::FullMatch(PlanP().path_value, value) && value != "." && value != "..";
}

bool validShopifyDomain(std::string_view host) {
  const std::string_view suffix = domain::kShopifyStoreDomainSuffix;
  // The host must be lowercase, contain no port, userinfo, path or escape bytes, end with the
  // suffix, and have something before it.
  if (host.empty() || host != qor::text::ToLowerAscii(host) || host.size() > 253 ||
      host.find_first_of(":/@?#%\\\r\n") != std::string_view::npos || !host.ends_with(suffix) ||
      host.size() == suffix.size()) {
    return false;
  }
  // The suffix ends in a letter label, so the whole can never be an IP address.
  std::string_view rest = host.substr(0, host.size() - suffix.size());
  // Each '.'-separated label before the suffix must pass validShopLabel.
  while (true) {
    const std::size_t dot = rest.find('.');
    if (!validShopLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

qor::Result<std::string> pipeboardEndpoint(std::string_view configuration) {
  if (configuration.empty()) return Invalid();
  auto config = ConfigObject(configuration);
  if (!config) return qor::Fail(config.error());
  const Value* ads = config->Find("ads_provider");
  // ads_provider must be a JSON string. pipeboardOrigin returns an empty string for a name it does
  // not map, and that is turned into invalid arguments.
  if (ads == nullptr || !ads->is_string()) return Invalid();
  std::string_view origin = pipeboardOrigin(ads->string_value());
  if (origin.empty()) return Invalid();
  return std::string(origin);
}

qor::Result<std::string> expandPath(std::string_view pathTemplate, const ArgumentMap& arguments,
                                    ConsumedSet& consumed) {
  std::string out;
  re2::StringPiece input(pathTemplate.data(), pathTemplate.size());
  re2::StringPiece name;
  const char* last = pathTemplate.data();
  while (RE2::FindAndConsume(&input, PlanP().path_template, &name)) {
    // The match ends where input now starts; it began with the "{" before the name.
    const char* matchStart = name.data() - 1;
    out.append(last, matchStart);
    // last moves past each placeholder, so the literal text between placeholders is copied
    // unchanged.
    last = input.data();
    const std::string key(name.data(), name.size());
    const std::string_view* raw = findArgument(arguments, key);
    if (raw == nullptr) return Invalid();
    auto v = ParseJSON(*raw);
    if (!v) return Invalid();
    const Value* item = &*v;
    // Only one level of one-item array is unwrapped here, unlike QueryItem.
    if (item->is_array() && item->elements().size() == 1) item = &item->elements().front();
    std::optional<std::string> text = Scalar(*item);
    // Requiring path_value keeps a value from adding '/', and the "." and ".." checks stop dot
    // segments.
    if (!text || !domain::FullMatch(PlanP().path_value, *text) || *text == "." || *text == "..") {
      return Invalid();
    }
    out.append(*text);
    consumed.insert(key);
  }
  out.append(last, pathTemplate.data() + pathTemplate.size());
  // A brace left over after expansion, such as an unmatched "{", fails the whole path.
  if (out.find_first_of("{}") != std::string::npos) return Invalid();
  return out;
}

qor::Status addQueryValue(QueryValues& query, const std::string& name, std::string_view raw) {
  // The raw JSON size is checked before parsing, so oversized values are never decoded.
  if (raw.size() > kMaxQueryValueBytes) return Invalid();
  auto v = ParseJSON(raw);
  if (!v) return Invalid();
  std::vector<std::string> values;
  if (v->is_array()) {
    if (v->elements().size() > kMaxQueryValueItems) return Invalid();
    for (const Value& item : v->elements()) {
      std::optional<std::string> text = QueryItem(&item);
      if (!text) return Invalid();
      values.push_back(std::move(*text));
    }
  } else {
    std::optional<std::string> text = Scalar(*v);
    if (!text) return Invalid();
    values.push_back(std::move(*text));
  }
  // An empty array adds nothing and does not create the key; [1,"a",true] adds "1", "a" and "true"
  // in that order.
  if (values.empty()) return qor::Ok();
  auto& slot = query[name];
  for (std::string& value : values) slot.push_back(std::move(value));
  return qor::Ok();
}

std::string encodeQuery(const QueryValues& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    for (const std::string& value : values) {
      // '&' goes only between pairs; a name with several values repeats as name=v1&name=v2.
      if (!out.empty()) out.push_back('&');
      qor::text::AppendQueryEscaped(out, name);
      out.push_back('=');
      qor::text::AppendQueryEscaped(out, value);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Unreserved bytes, sub-delims, ':', '@' and '/' pass through; everything else, including '%',
    // is escaped with uppercase hex, so "a b%" becomes "a%20b%25".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

qor::Result<rawRequest> buildRaw(const ArgumentMap& arguments, const RawPolicy& policy,
                                 std::int64_t maximum) {
  rawRequest out;
  const std::string_view* query = nullptr;
  const std::string_view* body = nullptr;
  // query and body point into arguments and are handled after method and path are known. Any
  // argument name not listed here fails the call.
  for (const auto& [name, raw] : arguments) {
    if (name == "query") {
      query = &raw;
      continue;
    }
    if (name == "body") {
      body = &raw;
      continue;
    }
    if (name != "connection_id" && name != "provider" && name != "method" && name != "path") {
      return Invalid();
    }
    auto v = ParseJSON(raw);
    if (!v || !(v->is_string() || v->is_null())) return Invalid();
    // A null method or path leaves the field empty, and the policy checks below then decide
    // whether that is allowed.
    if (v->is_null()) continue;
    if (name == "method") out.method = v->string_value();
    if (name == "path") out.path = v->string_value();
  }
  // The method is compared exactly, so "post" does not match "POST".
  if (std::find(policy.Methods.begin(), policy.Methods.end(), out.method) == policy.Methods.end()) {
    return Invalid();
  }
  if (!validateProviderPath(out.path, true) || !RawPathAllowed(out.path, policy.PathPrefixes)) {
    return Invalid();
  }
  if (query != nullptr) {
    auto q = ParseJSON(*query);
    if (!q || !(q->is_object() || q->is_null())) return Invalid();
    if (q->is_object()) {
      ArgumentMap members;
      // Members go through an ArgumentMap, so a repeated name keeps only its last value. Values
      // are re-encoded so that addQueryValue parses them.
      for (const auto& m : q->members()) members.insert_or_assign(m.name, qor::json::Encode(m.value));
      for (const auto& [name, raw] : members) {
        // Names that pass the character check are still refused when sensitiveQueryKey matches,
        // for example "api_key".
        if (!RawQueryName(name) || sensitiveQueryKey(name)) return Invalid();
        if (!addQueryValue(out.query, name, raw)) return Invalid();
      }
    }
  }
  if (body != nullptr) {
    // The size limit applies to the raw body before compactJSON, which supplies the body that is
    // sent.
    if (static_cast<std::int64_t>(body->size()) > maximum) return Invalid();
    auto compact = compactJSON(*body);
    if (!compact) return Invalid();
    out.body = std::move(*compact);
  }
  return out;
}

qor::Status validatePipeboardRawRPC(std::string_view body) {
  auto v = ParseJSON(body);
  if (!v || !v->is_object()) return Invalid();
  for (const auto& m : v->members()) {
    // Only the four JSON-RPC keys may appear. id must be present but may have any JSON type.
    if (m.name != "jsonrpc" && m.name != "id" && m.name != "method" && m.name != "params") {
      return Invalid();
    }
  }
  const Value* version = v->Find("jsonrpc");
  const Value* method = v->Find("method");
  const Value* params = v->Find("params");
  if (version == nullptr || !version->is_string() || version->string_value() != "2.0" ||
      v->Find("id") == nullptr || method == nullptr || !method->is_string()) {
    return Invalid();
  }
  if (method->string_value() == "tools/list") {
    // tools/list takes either no params or an object params.
    return params == nullptr || params->is_object() ? qor::Ok() : Invalid();
  }
  if (method->string_value() != "tools/call" || params == nullptr || !params->is_object()) {
    return Invalid();
  }
  // tools/call params must contain only name and arguments: name must pass validToolName and
  // arguments must be an object.
  for (const auto& m : params->members()) {
    if (m.name != "name" && m.name != "arguments") return Invalid();
  }
  const Value* name = params->Find("name");
  const Value* args = params->Find("arguments");
  if (name == nullptr || !name->is_string() || !validToolName(name->string_value()) ||
      args == nullptr || !args->is_object()) {
    return Invalid();
  }
  return qor::Ok();
}

bool isShopifyThemeMutation(std::string_view method, std::string_view path,
                            std::string_view body) {
  // GET requests and paths not ending in "/graphql.json" are never counted as theme mutations.
  if (method == "GET" || !path.ends_with("/graphql.json")) return false;
  auto v = ParseJSON(body);
  if (!v || !v->is_object()) return false;
  const Value* query = v->Find("query");
  if (query == nullptr || !query->is_string()) return false;
  const std::string& text = query->string_value();
  // Both conditions are needed: "mutation { themeDelete(...) }" matches, but a query that only
  // reads a themeX field has no "mutation".
  return text.find("mutation") != std::string::npos &&
         RE2::PartialMatch(text, PlanP().theme_mutation_field);
}

qor::Status validatePostizArguments(const OperationManifest& operation,
                                    const ArgumentMap& arguments) {
  // Raw operations skip these rules. Typed Postiz operations refuse a "body" argument outright.
  if (operation.Raw) return qor::Ok();
  if (arguments.contains("body")) return Invalid();
  const std::string& name = operation.Name;
  if (name == "social.postiz.posts.list") {
    auto start = UTCDateTime(arguments, "start_date");
    if (!start) return qor::Fail(start.error());
    auto end = UTCDateTime(arguments, "end_date");
    if (!end) return qor::Fail(end.error());
    // An end equal to the start is accepted; only an end before the start fails.
    return *end < *start ? Invalid() : qor::Ok();
  }
  if (name == "social.postiz.posts.create") return PostRules(arguments, false);
  if (name == "social.postiz.drafts.create") return PostRules(arguments, true);
  if (name == "social.postiz.posts.status.update") {
    auto status = OneOf(arguments, "status", 16, {"draft", "schedule"});
    return status ? qor::Ok() : qor::Fail(status.error());
  }
  if (name == "social.postiz.posts.release_id.update") {
    auto id = OneOf(arguments, "releaseId", 1024, {});
    return id ? qor::Ok() : qor::Fail(id.error());
  }
  return qor::Ok();
}

qor::Result<HTTPSOrigin> HTTPAdapter::origin(const domain::Connection& connection) const {
  const std::string_view kind = manifest_.OriginKind.view();
  // There are three origin kinds: fixed from the manifest, the Pipeboard endpoint from connection
  // config, and otherwise the Shopify shop in ExternalID.
  if (kind == kOriginFixed) {
    auto fixed = fixedHTTPSOrigin(manifest_.Origin);
    if (!fixed) return Invalid();
    return std::move(*fixed);
  }
  if (kind == kOriginPipeboardConnection) {
    auto endpoint = pipeboardEndpoint(connection.Config);
    if (!endpoint) return qor::Fail(endpoint.error());
    auto fixed = fixedHTTPSOrigin(*endpoint);
    if (!fixed) return Invalid();
    return std::move(*fixed);
  }
  const std::string& shop = connection.ExternalID;
  if (!validShopifyDomain(shop)) return Invalid();
  if (!connection.Config.empty()) {
    auto config = ConfigObject(connection.Config);
    if (!config) return qor::Fail(config.error());
    // shop_domain is optional. If set, it must be a string or null, and a non-empty string must
    // equal ExternalID.
    if (const Value* domain = config->Find("shop_domain"); domain != nullptr) {
      if (!domain->is_string() && !domain->is_null()) return Invalid();
      if (domain->is_string() && !domain->string_value().empty() &&
          domain->string_value() != shop) {
        return Invalid();
      }
    }
  }
  return HTTPSOrigin{"https", shop};
}

qor::Result<requestPlan> HTTPAdapter::buildPlan(const domain::Invocation& invocation) const {
  const OperationManifest* op = operation(invocation.Operation.Name);
  const domain::Connection& connection = invocation.Connection;
  // An unknown operation or a provider or capability mismatch gives unsupported, before any
  // argument is read.
  if (op == nullptr || connection.Provider != manifest_.Provider ||
      connection.Capability != manifest_.Capability) {
    return Unsupported();
  }
  if (!connection.Validate(invocation.Principal.WorkspaceID, manifest_.Capability)) {
    return Invalid();
  }
  auto decoded = decodeArguments(invocation.Arguments, manifest_.MaxRequestBytes);
  if (!decoded) return qor::Fail(decoded.error());
  ArgumentMap& arguments = *decoded;
  for (const std::string& name : op->Required) {
    const std::string_view* raw = findArgument(arguments, name);
    // An argument whose raw text is "null" counts as missing.
    if (raw == nullptr || qor::text::TrimSpace(*raw) == "null") return Invalid();
  }
  // Provider rules run before the origin is resolved, so bad arguments are reported even when the
  // connection config is broken.
  if (qor::Status st = ProviderRules(manifest_.Provider, *op, arguments, connection); !st) {
    return qor::Fail(st.error());
  }
  auto base = origin(connection);
  if (!base) return qor::Fail(base.error());
  // An operation-level origin replaces the connection origin, but origin(connection) must still
  // succeed first.
  if (!op->Origin.empty()) {
    auto own = fixedHTTPSOrigin(op->Origin);
    if (!own) return Invalid();
    base = std::move(*own);
  }

  requestPlan plan;
  // plan.operation is a copy of the manifest row, so setting RPCAction below leaves the manifest
  // unchanged.
  plan.operation = *op;
  if (op->Raw) {
    auto raw = buildRaw(arguments, *op->Raw, manifest_.MaxRequestBytes);
    if (!raw) return qor::Fail(raw.error());
    plan.method = std::move(raw->method);
    plan.path = std::move(raw->path);
    plan.query = std::move(raw->query);
    plan.body = std::move(raw->body);
    plan.contentType = "application/json";
  } else {
    // The routing arguments start out marked as consumed, alongside those used by the path and
    // query.
    ConsumedSet consumed{"connection_id", "provider", "expected_external_id"};
    auto path = expandPath(op->Path, arguments, consumed);
    if (!path) return qor::Fail(path.error());
    plan.method = op->Method;
    plan.path = std::move(*path);
    for (const auto& [argument, parameter] : op->Query) {
      const std::string_view* raw = findArgument(arguments, argument);
      if (raw == nullptr) continue;
      if (!addQueryValue(plan.query, parameter, *raw)) return Invalid();
      consumed.insert(argument);
    }
    // A fixed query parameter replaces any value collected from arguments under the same name.
    for (const auto& [parameter, value] : op->FixedQuery) plan.query[parameter] = {value};
    if (op->Body == kBodyRPC && !op->RPCActions.empty()) {
      auto endpoint = pipeboardEndpoint(connection.Config);
      if (!endpoint) return Unsupported();
      std::string ads;
      // The endpoint is looked up in reverse to find its network key. If no origin matches, ads
      // stays empty, the find below fails and the call is unsupported.
      for (const auto& [key, value] : domain::kPipeboardOrigins) {
        if (value == *endpoint) ads = key;
      }
      auto action = op->RPCActions.find(ads);
      if (action == op->RPCActions.end()) return Unsupported();
      plan.operation.RPCAction = action->second;
    }
    if (op->Body == kBodyDriveUpload) {
      auto upload = buildDriveUploadRequest(*op, arguments, consumed, driveUpload_);
      if (!upload) return qor::Fail(upload.error());
      plan.query["uploadType"] = {upload->mode};
      // The first upload body is built with random_ before driveUpload is stored in the plan.
      auto first = upload->initialBody(random_);
      if (!first) return qor::Fail(first.error());
      plan.body = std::move(first->body);
      plan.contentType = std::move(first->contentType);
      plan.driveUpload = std::make_shared<const driveUploadRequest>(std::move(*upload));
    } else {
      auto body = buildTypedBody(plan.operation, arguments, consumed, invocation.ID,
                                 invocation.Idempotency, manifest_.MaxRequestBytes);
      if (!body) return qor::Fail(body.error());
      plan.body = std::move(body->Body);
      plan.contentType = std::move(body->ContentType);
    }
  }

  // These limits apply to both raw and typed plans. The body size is taken from requestBody(), and
  // the query is limited by its encoded length.
  const std::string query = encodeQuery(plan.query);
  if (static_cast<std::int64_t>(plan.requestBody().size()) > manifest_.MaxRequestBytes ||
      query.size() > kMaxEncodedQueryBytes || !validateProviderPath(plan.path, true)) {
    return Invalid();
  }
  // For Pipeboard raw calls, the envelope is checked on the compacted body buildRaw produced.
  if (manifest_.Provider == "pipeboard" && op->Raw) {
    if (qor::Status st = validatePipeboardRawRPC(plan.body); !st) return qor::Fail(st.error());
  }
  // A theme mutation passes only when the adapter flag and the connection's theme_writes_enabled
  // are both true.
  if (manifest_.Provider == "shopify" && isShopifyThemeMutation(plan.method, plan.path, plan.body) &&
      !(shopifyThemeWritesEnabled_ && ThemeWritesEnabled(connection.Config))) {
    return Unsupported();
  }
  // The target is the origin, the escaped path, and "?query" only when the query is not empty.
  plan.target = base->String() + escapePath(plan.path);
  if (!query.empty()) plan.target += "?" + query;
  return plan;
}

qor::Result<domain::ActionPreview> HTTPAdapter::Preview(
    const domain::Invocation& invocation) const {
  // A preview fails in exactly the cases a real plan would, because it runs the same buildPlan.
  auto plan = buildPlan(invocation);
  if (!plan) return qor::Fail(plan.error());
  domain::ActionPreview preview;
  preview.Method = plan->method;
  // The preview path is escaped and given its query the same way as the target, but without the
  // origin.
  preview.Path = escapePath(plan->path);
  if (const std::string query = encodeQuery(plan->query); !query.empty()) {
    preview.Path += "?" + query;
  }
  preview.Summary = plan->operation.Description;
  return preview;
}

}  // namespace portlatch::providers
