/*
 * Sends one workspace invitation e-mail per call through an HTTP e-mail API. The factories check
 * and normalise the key, sender, application URL and endpoint once into a Settings object, which
 * SendWorkspaceInvitation afterwards only reads. Each send validates the invitation and builds the
 * onboarding link from the stored origin and path. It renders an escaped HTML body and a
 * plain-text body into one JSON object and posts it with a bearer key and an idempotency key
 * derived from the invitation id.
 */
#include "services/keelhouse/internal/mailer/resend.hpp"

#include <chrono>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/config/url.hpp"
#include "services/keelhouse/internal/egress/http_client.hpp"
#include "services/keelhouse/internal/mailer/mailbox.hpp"

namespace keelhouse::mailer {

using namespace std::chrono_literals;
using qor::StrCat;

// Filled and checked by NewResendWithClient before the sender exists; the sender owns the client
// through it.
struct Resend::Settings {
  std::string api_key;
  std::string from;
  std::string app_origin;  // scheme://host of the application URL
  std::string app_path;    // its encoded path, trailing "/" removed
  std::string endpoint;
  std::unique_ptr<qor::net::Client> client;
};

namespace {

constexpr std::string_view kResendKeyPrefix = "re_";
constexpr std::string_view kTokenPrefix = "qor_inv_";
constexpr std::size_t kMaxNameChars = 120;
constexpr std::int64_t kMaxResponseBytes = 65536;

std::unexpected<qor::Error> Invalid(std::string_view text) {
  return qor::Fail(qor::ErrorKind::kInvalidArgument, std::string(text));
}
std::unexpected<qor::Error> Undelivered(std::string text) {
  return qor::Fail(qor::ErrorKind::kUnavailable, std::move(text));
}

// & < > ' " as character references.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}


// RFC 1123 in UTC: "Tue, 10 Nov 2026 23:00:00 UTC".
std::string FormatExpiry(qor::Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring to days keeps the remainder t - day within one day even before the epoch, so hms
  // never gets a negative span.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::weekday wd(day);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - day));
  // two() pads to two digits: 7 becomes 07, and 23 stays 23.
  auto two = [](long v) { return StrCat(v < 10 ? "0" : "", v); };
  const long year = static_cast<int>(ymd.year());
  // The year is padded to four digits on the next line, so a year of 987 prints as 0987.
  std::string year_text = StrCat(year);
  while (year_text.size() < 4) year_text.insert(0, "0");
  // c_encoding() counts Sunday as 0, matching kDays, while months run from 1 to 12, hence the
  // minus one.
  return StrCat(kDays[wd.c_encoding()], ", ", two(static_cast<unsigned>(ymd.day())), " ",
                kMonths[static_cast<unsigned>(ymd.month()) - 1], " ", year_text, " ",
                two(hms.hours().count()), ":", two(hms.minutes().count()), ":",
                two(hms.seconds().count()), " UTC");
}

// An inviter name of blanks only is not empty, so it then fails the trimmed-text check. The expiry
// must not be the default time value.
bool ValidInvitation(const WorkspaceInvitation& inv) {
  return !inv.id.empty() && ValidMailbox(inv.recipient, MailboxForm::kBareAddress) &&
         ValidMailText(inv.workspace_name, kMaxNameChars) &&
         (inv.inviter_name.empty() || ValidMailText(inv.inviter_name, kMaxNameChars)) &&
         inv.token.starts_with(kTokenPrefix) && inv.expires_at != qor::Time{};
}

// Every supplied value, the link included, is escaped before it is placed in element text or the
// href attribute.
std::string HtmlBody(std::string_view workspace, std::string_view inviter, std::string_view link,
                     std::string_view expiry) {
  return StrCat(
      "<div style=\"font-family:Inter,Arial,sans-serif;color:#171a2b;line-height:1.6\">",
      "<h1 style=\"font-size:24px\">You\u2019re invited to ", EscapeHTML(workspace), "</h1>", "<p>",
      EscapeHTML(inviter), " invited you to collaborate in QOR.</p>", "<p><a href=\"",
      EscapeHTML(link),
      "\" style=\"display:inline-block;padding:12px 18px;border-radius:10px;"
      "background:#7185f4;color:#ffffff;text-decoration:none;font-weight:700\">"
      "Join workspace</a></p>",
      "<p style=\"font-size:12px;color:#687087\">This single-use invitation is bound to your "
      "email and expires at ",
      EscapeHTML(expiry), ".</p></div>");
}

}  // namespace

Resend::Resend(std::unique_ptr<Settings> settings) : settings_(std::move(settings)) {}
Resend::~Resend() = default;

qor::Status Resend::SendWorkspaceInvitation(const qor::Ctx& ctx, const WorkspaceInvitation& inv) {
  if (!ValidInvitation(inv)) return Invalid("invalid workspace invitation email");

  // The stored path has no trailing slash, so joining adds exactly one: an app path of /app/ was
  // kept as /app and yields /app/onboarding. Query escaping keeps '+', '/' and blanks in the token
  // from changing the query, so a+b/c d becomes a%2Bb%2Fc+d.
  const std::string link = StrCat(settings_->app_origin, settings_->app_path,
                                  "/onboarding?invitation=", qor::text::QueryEscape(inv.token));
  const std::string expiry = FormatExpiry(inv.expires_at);
  // After validation a name is either empty or still has text after trimming, so the default
  // wording is used exactly when no name was given.
  std::string inviter(qor::text::TrimSpace(inv.inviter_name));
  if (inviter.empty()) inviter = "A QOR workspace administrator";

  std::string body;
  // The subject and text carry the workspace name unescaped; only the HTML body escapes it.
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("from").String(settings_->from);
  w.Key("to").BeginArray().String(inv.recipient).EndArray();
  w.Key("subject").String(StrCat("Join ", inv.workspace_name, " on QOR"));
  w.Key("html").String(HtmlBody(inv.workspace_name, inviter, link, expiry));
  w.Key("text").String(StrCat(inviter, " invited you to join ", inv.workspace_name,
                              " on QOR. Open ", link, " before ", expiry,
                              ". This invitation is single-use and bound to your email."));
  w.EndObject();
  if (!w.status()) return qor::Fail(qor::ErrorKind::kInternal, "could not encode invitation email");

  qor::net::ClientRequest req;
  req.method = "POST";
  req.url = settings_->endpoint;
  req.headers = {
      {"Authorization", StrCat("Bearer ", settings_->api_key)},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Idempotency-Key", StrCat("workspace-invitation/", inv.id)},
  };
  req.body = std::move(body);
  // Nothing of the answer is used: read at most 64 KiB of it and drop the connection.
  req.response_limit = qor::net::ResponseLimit{kMaxResponseBytes, qor::net::SizeRule::kCut};

  // An invalid-argument error from the client means the request could not be built, so it becomes
  // an internal error. Every other failure, deadline and cancellation included, becomes the same
  // fixed delivery message.
  auto resp = settings_->client->Do(ctx, req);
  if (!resp) {
    if (resp.error().Is(qor::ErrorKind::kInvalidArgument)) {
      return qor::Fail(qor::ErrorKind::kInternal, "could not create invitation email request");
    }
    return Undelivered("invitation email delivery failed");
  }
  if (resp->status() < 200 || resp->status() > 299) {
    return Undelivered(StrCat("invitation email provider returned status ", resp->status()));
  }
  return qor::Ok();
}

qor::Result<std::unique_ptr<Resend>> NewResendWithClient(std::string_view api_key,
                                                         std::string_view from,
                                                         std::string_view app_url,
                                                         std::string_view endpoint,
                                                         std::unique_ptr<qor::net::Client> client) {
  auto settings = std::make_unique<Resend::Settings>();
  settings->api_key = std::string(qor::text::TrimSpace(api_key));
  settings->from = std::string(qor::text::TrimSpace(from));
  // The length counts the trimmed key: with the prefix, a 15-character key is refused and an
  // 18-character key passes.
  if (!settings->api_key.starts_with(kResendKeyPrefix) || settings->api_key.size() < 16) {
    return Invalid("invalid Resend API key");
  }
  if (!ValidMailbox(settings->from, MailboxForm::kWithDisplayName)) {
    return Invalid("invalid invitation sender");
  }
  auto app = config::ParseURL(app_url);
  // The '?' and '#' check scans the raw input, so either character anywhere in it refuses the URL.
  if (!app || app->scheme != "https" || app->hostname.empty() || app->has_userinfo ||
      app_url.find_first_of("?#") != std::string_view::npos) {
    return Invalid("invitation app URL must be an HTTPS origin");
  }
  settings->app_origin = StrCat(app->scheme, "://", app->host);
  // Every trailing slash is removed next, so a path of // becomes empty and the send appends its
  // route after the origin with one slash.
  settings->app_path = app->encoded_path;
  while (settings->app_path.ends_with('/')) settings->app_path.pop_back();
  auto ep = config::ParseURL(endpoint);
  if (!ep || (ep->scheme != "https" && ep->scheme != "http") || ep->hostname.empty()) {
    return Invalid("invalid Resend endpoint");
  }
  // The endpoint is stored as given, neither trimmed nor rebuilt from the parsed parts.
  settings->endpoint = std::string(endpoint);
  // This check runs last, so a missing client is reported only when all other arguments passed.
  if (!client) return Invalid("Resend HTTP client is required");
  settings->client = std::move(client);
  return std::make_unique<Resend>(std::move(settings));
}

qor::Result<std::unique_ptr<Resend>> NewResend(std::string_view api_key, std::string_view from,
                                               std::string_view app_url, std::string_view proxy_url,
                                               std::string_view endpoint) {
  // The client is built first, so a bad proxy URL is reported before any other argument is
  // checked.
  auto client = egress::NewHTTPClient(proxy_url, 12s, egress::ProxyRule::kOptional);
  if (!client) return qor::Fail(client.error());
  return NewResendWithClient(api_key, from, app_url, endpoint, std::move(*client));
}

}  // namespace keelhouse::mailer
