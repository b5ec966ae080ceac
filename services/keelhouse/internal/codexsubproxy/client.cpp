/*
 * Decodes and encodes the JSON shapes of the Codex sub-proxy (quota, OAuth start, account and
 * diagnostics), and builds its client on the shared subproxy client with the codex flavor. Quota
 * percentages are read leniently. Any non-null JSON value becomes a present number, parsed from
 * its compact text by ParseLenientNumber, and it stays 0 when that text does not read as a number.
 * Writing uses the same keys as decoding, but leaves out an empty plan, an empty model map and an
 * absent quota. New hands the flavor and both keys to BasicClient's Open.
 */
#include "services/keelhouse/internal/codexsubproxy/client.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "libs/text/text.hpp"
#include "services/keelhouse/internal/subproxy/exchange.hpp"

namespace keelhouse::codexsubproxy {
namespace {

// The flavor carries the name "codex" and the two sentinels, so this client's failures can match
// ErrUpstream and ErrUnauthorized.
constexpr subproxy::Flavor kFlavor{"codex", &ErrUpstream, &ErrUnauthorized, true};

void LenientField(qor::json::ObjectReader& o, std::string_view name,
                  std::optional<int64_t>& out) {
  // Each only calls back when the field is there. An absent field leaves out untouched (nullopt
  // for a fresh Quota), while an explicit null resets it.
  o.Each(name, [&](qor::json::Element e) {
    if (e.is_null()) {
      out.reset();
      return;
    }
    // Starting from 0 makes a field such as "" or "word" present with 0, because
    // ParseLenientNumber leaves value alone when the text does not parse.
    int64_t value = 0;
    ParseLenientNumber(e.CompactText(), value);
    out = value;
  });
}

}  // namespace

void ParseLenientNumber(std::string_view json_text, int64_t& value) {
  std::string_view text = qor::text::TrimSpace(json_text);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  if (text.empty() || text == "null") return;
  double parsed = 0;
  // from_chars for double takes exponents, so "1e2" gives 100.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The whole trimmed text must parse. Trailing characters, infinities and NaN leave value as it
  // was.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed)) return;
  // trunc goes toward zero: 12.9 gives 12 and -3.7 gives -3.
  const double whole = std::trunc(parsed);
  // 2^63 is exact as a double; anything from there on does not fit.
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return;
  value = static_cast<int64_t>(whole);
}

void DecodeJson(qor::json::ObjectReader& o, Quota& v) {
  o.Field("plan", v.plan);
  LenientField(o, "primary_used_percent", v.primary_used_percent);
  LenientField(o, "secondary_used_percent", v.secondary_used_percent);
}

void DecodeJson(qor::json::ObjectReader& o, struct OAuthStart& v) {
  o.Field("authorize_url", v.authorize_url);
  o.Field("state", v.state);
  o.Field("redirect_uri", v.redirect_uri);
}

void DecodeJson(qor::json::ObjectReader& o, Account& v) {
  o.Field("id", v.id);
  o.Field("name", v.name);
  o.Field("priority", v.priority);
  o.Field("plan", v.plan);
  o.Field("managed", v.managed);
  o.Field("limited", v.limited);
  o.Field("has_refresh_token", v.has_refresh_token);
  o.Field("expires_at_ms", v.expires_at_ms);
  o.Field("limited_models_for_s", v.limited_models_for_s);
  o.Field("quota", v.quota);
}

void DecodeJson(qor::json::ObjectReader& o, struct Diagnostics& v) {
  o.Field("status", v.status);
  o.Field("transport", v.transport);
  o.Field("codex_cli_version", v.codex_cli_version);
  o.Field("accounts", v.accounts);
}

void WriteJson(qor::json::Writer& w, const Quota& v) {
  w.BeginObject();
  if (!v.plan.empty()) w.Key("plan").String(v.plan);
  // Only nullopt is left out; a present 0 is still written.
  if (v.primary_used_percent) w.Key("primary_used_percent").Int(*v.primary_used_percent);
  if (v.secondary_used_percent) w.Key("secondary_used_percent").Int(*v.secondary_used_percent);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const Account& v) {
  w.BeginObject();
  w.Key("id").String(v.id);
  w.Key("name").String(v.name);
  w.Key("priority").Int(v.priority);
  if (!v.plan.empty()) w.Key("plan").String(v.plan);
  w.Key("managed").Bool(v.managed);
  w.Key("limited").Bool(v.limited);
  w.Key("has_refresh_token").Bool(v.has_refresh_token);
  w.Key("expires_at_ms").Int(v.expires_at_ms);
  if (!v.limited_models_for_s.empty()) {
    // Keys are model names and values are seconds, for example {"o3":60}.
    w.Key("limited_models_for_s")
        .SortedObject(v.limited_models_for_s,
                      [](qor::json::Writer& ww, int64_t seconds) { ww.Int(seconds); });
  }
  if (v.quota) {
    w.Key("quota");
    WriteJson(w, *v.quota);
  }
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const struct Diagnostics& v) {
  w.BeginObject();
  w.Key("status").String(v.status);
  w.Key("transport").String(v.transport);
  w.Key("codex_cli_version").String(v.codex_cli_version);
  // accounts is always written, and comes out as [] when there are none.
  w.Key("accounts").BeginArray();
  for (const Account& a : v.accounts) WriteJson(w, a);
  w.EndArray();
  w.EndObject();
}

qor::Result<std::unique_ptr<Client>> New(std::string_view origin, std::string api_key,
                                         std::string admin_api_key) {
  // The flavor's name appears in the origin errors, such as "codex sub-proxy origin must be
  // http(s)".
  return Client::Open<Client>(kFlavor, origin, std::move(api_key), std::move(admin_api_key));
}

}  // namespace keelhouse::codexsubproxy
