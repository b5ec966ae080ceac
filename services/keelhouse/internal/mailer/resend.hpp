#pragma once
// Workspace invitation e-mails through the Resend e-mail sending API: one JSON send request
// per invitation, authenticated with a bearer API key and made idempotent per invitation.

#include <memory>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/client.hpp"

namespace keelhouse::mailer {

// One invitation to send, filled by the caller.
struct WorkspaceInvitation {
  std::string id;
  std::string recipient;  // the invitee's address as stored with the invitation
  std::string workspace_name;
  std::string inviter_name;  // the inviting member's display name; may be empty
  std::string token;         // the raw invitation token, "qor_inv_..."
  qor::Time expires_at{};    // the epoch counts as unset
};

// Sends invitation e-mails. Implementations are shared by concurrent requests.
class InvitationSender {
 public:
  virtual ~InvitationSender() = default;
  // Blocks until the provider answered or failed; the context bounds the request.
  virtual qor::Status SendWorkspaceInvitation(const qor::Ctx& ctx,
                                              const WorkspaceInvitation& invitation) = 0;
};

// The service's send-e-mail endpoint.
inline constexpr std::string_view kResendEndpoint = "https://api.resend.com/emails";

// Holds no mutable state; safe for concurrent sends, which share its client. Never logs and
// never retries.
class Resend final : public InvitationSender {
 public:
  // Errors (none of them carries the key): "invalid workspace invitation email" (nothing is
  // sent), "could not encode invitation email", "could not create invitation email request",
  // "invitation email delivery failed" (any transport failure, a passed deadline or a
  // cancelled context; the cause is not passed on), "invitation email provider returned
  // status N" for any status outside 200-299, redirects included.
  qor::Status SendWorkspaceInvitation(const qor::Ctx& ctx,
                                      const WorkspaceInvitation& invitation) override;

  struct Settings;
  explicit Resend(std::unique_ptr<Settings> settings);
  ~Resend() override;

 private:
  std::unique_ptr<Settings> settings_;
};

// Builds the sender with its own egress client: proxy_url (may be empty), a 12 s timeout,
// no proxy requirement; the client's construction error is returned unchanged. endpoint is
// the service's send endpoint; tests point it at a stand-in. Other errors as NewResendWithClient.
qor::Result<std::unique_ptr<Resend>> NewResend(std::string_view api_key, std::string_view from,
                                               std::string_view app_url, std::string_view proxy_url,
                                               std::string_view endpoint = kResendEndpoint);

// Validates and builds the sender from an explicit endpoint and client; the first failing
// check decides (invalid argument):
//   "invalid Resend API key"     the trimmed key lacks the "re_" prefix or has < 16 characters
//   "invalid invitation sender"  the trimmed sender is not a mailbox (a display name is allowed)
//   "invitation app URL must be an HTTPS origin"  app_url not https with a host, or with user
//                                information, a query or a fragment (a path is kept)
//   "invalid Resend endpoint"    endpoint not http or https with a host
//   "Resend HTTP client is required"
qor::Result<std::unique_ptr<Resend>> NewResendWithClient(std::string_view api_key,
                                                         std::string_view from,
                                                         std::string_view app_url,
                                                         std::string_view endpoint,
                                                         std::unique_ptr<qor::net::Client> client);

}  // namespace keelhouse::mailer
