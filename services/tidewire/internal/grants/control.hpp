#pragma once
// Cutting live connections on servers tidewire does not run: a participant of a media room,
// and every documents-server connection opened with one document grant. Neither client
// retries; callers do.

#include <memory>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/client.hpp"
#include "services/tidewire/signer.hpp"

namespace tidewire::grants {

// Removes one participant from one room of the media server.
class MediaControl {
 public:
  virtual ~MediaControl() = default;
  virtual qor::Status RemoveParticipant(const qor::Ctx& ctx, std::string_view room,
                                        std::string_view identity) const = 0;
};

// Drops every documents-server connection of one document grant.
class DocumentControl {
 public:
  virtual ~DocumentControl() = default;
  virtual qor::Status DisconnectGrant(const qor::Ctx& ctx, std::string_view grant_id) const = 0;
};

// Read-only after construction; serves every task at once. Blocks for one exchange.
class HTTPLiveKitControl final : public MediaControl {
 public:
  // "LiveKit room or identity is invalid" (nothing sent); the signer's or transport's error
  // as is; success for 2xx and 404 (nothing left to remove); "LiveKit remove participant
  // returned <status>" otherwise, redirects included. At most 64 KiB of a reply is read.
  qor::Status RemoveParticipant(const qor::Ctx& ctx, std::string_view room,
                                std::string_view identity) const override;

 private:
  friend qor::Result<std::unique_ptr<HTTPLiveKitControl>> NewHTTPLiveKitControl(
      std::string_view, std::string_view, std::string_view, std::unique_ptr<qor::net::Client>,
      const qor::Clock&);
  HTTPLiveKitControl(std::string origin, std::string api_key, tokenSigner signer,
                     std::unique_ptr<qor::net::Client> client)
      : origin_(std::move(origin)),
        api_key_(std::move(api_key)),
        signer_(std::move(signer)),
        client_(std::move(client)) {}

  std::string origin_;  // scheme://host[:port] of the control URL
  std::string api_key_;
  tokenSigner signer_;
  std::unique_ptr<qor::net::Client> client_;
};

// The internal-URL error with the label "LiveKit control"; "signing key must contain at
// least 32 bytes"; "LiveKit API key is invalid". Without a client, the internal default.
qor::Result<std::unique_ptr<HTTPLiveKitControl>> NewHTTPLiveKitControl(
    std::string_view control_url, std::string_view api_key, std::string_view api_secret,
    std::unique_ptr<qor::net::Client> client = nullptr,
    const qor::Clock& clock = qor::DefaultClock());

// Read-only after construction; serves every task at once. Blocks for one exchange.
class HTTPDocumentControl final : public DocumentControl {
 public:
  // "document grant id is invalid" (nothing sent); the transport's error as is; success for
  // 2xx only; "Hocuspocus disconnect returned <status>" otherwise, 404 and redirects
  // included. At most 64 KiB of a reply is read.
  qor::Status DisconnectGrant(const qor::Ctx& ctx, std::string_view grant_id) const override;

 private:
  friend qor::Result<std::unique_ptr<HTTPDocumentControl>> NewHTTPDocumentControl(
      std::string_view, std::string_view, std::unique_ptr<qor::net::Client>);
  HTTPDocumentControl(std::string origin, std::string token,
                      std::unique_ptr<qor::net::Client> client)
      : origin_(std::move(origin)), token_(std::move(token)), client_(std::move(client)) {}

  std::string origin_;
  std::string token_;  // as configured, untrimmed
  std::unique_ptr<qor::net::Client> client_;
};

// The internal-URL error with the label "Hocuspocus control"; "Hocuspocus control token is
// required" for a blank token. Without a client, the internal default.
qor::Result<std::unique_ptr<HTTPDocumentControl>> NewHTTPDocumentControl(
    std::string_view control_url, std::string_view control_token,
    std::unique_ptr<qor::net::Client> client = nullptr);

}  // namespace tidewire::grants
