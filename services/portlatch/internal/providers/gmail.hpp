#pragma once
// Gmail through the generic HTTP adapter: the manifest's ten rows, their input schemas and
// the argument check the request planner runs before a Gmail request is made, with the rules
// for a raw RFC 2822 message and for the watch topic.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "services/portlatch/internal/providers/body.hpp"
#include "services/portlatch/internal/providers/manifest.hpp"

namespace portlatch::providers {

// The Gmail manifest on the Google APIs origin. A fresh value on every call.
Manifest gmailManifest();

// Input schemas, compact JSON with keys in ascending byte order.
std::string gmailHistorySchema();
std::string gmailMessagesListSchema();
std::string gmailMessageGetSchema();
std::string gmailThreadGetSchema();
std::string gmailAttachmentGetSchema();
std::string gmailWatchSchema();
std::string gmailDraftCreateSchema();
std::string gmailDraftSendSchema();
std::string gmailMessageSendSchema();

// The message of messages.send and of a draft: the base64url message and an optional thread.
struct gmailMessageBody {
  std::string Raw;       // "raw"
  std::string ThreadID;  // "threadId"

  // An optional thread id of the opaque form, and a raw text that decodes to 1 byte to 8 MiB
  // of an Internet message with a non-empty To, Cc or Bcc field.
  bool valid() const;
};
void DecodeJson(qor::json::ObjectReader& o, gmailMessageBody& body);

// The bytes of a raw message: 1 to 12 MiB of text without control characters, base64url
// without padding or, failing that, with it. ErrInvalidArguments otherwise.
qor::Result<std::string> decodeGmailRaw(std::string_view text);

// Whether body is a watch request whose topic is a full Pub/Sub topic equal, byte for byte,
// to the connection configuration's "gmail_topic_name".
bool validGmailWatch(std::string_view body, std::string_view connectionConfig);

// The Gmail rule of one call: success, ErrInvalidArguments, or ErrUnsupported for a typed
// operation it does not know (before any argument is looked at). The raw row always passes.
qor::Status validateGmailArguments(const ArgumentMap& arguments, std::string_view connectionConfig,
                                   const OperationManifest& operation);

}  // namespace portlatch::providers
