/*
 * Defines the Gmail provider: a manifest of ten operations (five GET reads, four JSON POSTs and
 * one raw row) with their input schemas, and validateGmailArguments, which checks a call's
 * arguments against per-operation rules and refuses any argument the operation does not allow. The
 * rules use RE2 patterns compiled once into a shared static object, decode POST bodies strictly
 * into small structs, and, for sent or drafted messages, decode the base64url raw text and require
 * a To, Cc or Bcc header with a value. A watch is accepted only for the topic named in the
 * connection's configuration.
 */
#include "services/portlatch/internal/providers/gmail.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <utility>

#include "libs/crypto/base64.hpp"
#include "libs/json/value.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/anchored.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/arguments.hpp"
#include "services/portlatch/internal/providers/builtin_rows.hpp"
#include "services/portlatch/internal/providers/schema_values.hpp"
#include "services/portlatch/internal/providers/schemas.hpp"

namespace portlatch::providers {
namespace {

using qor::json::Value;

// The id pattern of the input schemas; the validator itself checks ids with validOpaqueID.
constexpr std::string_view kOpaqueIDPattern = "^[A-Za-z0-9_-]{1,256}$";
// Used both in the history schema and to check start_history_id, which is required there.
constexpr std::string_view kHistoryIDPattern = "^[0-9]{1,32}$";
// 12 MiB of base64 text, also given to the manifest as its request limit.
constexpr std::size_t kMaxRawText = 12582912;      // the manifest's request limit
// 8 MiB once decoded; its base64url form, about 11,184,812 characters, stays below kMaxRawText.
constexpr std::size_t kGmailMaxMessageBytes = 8388608;  // one decoded message
// Bounds the query text and page tokens, in the schemas and in the validator alike.
constexpr std::size_t kMaxQueryText = 2048;

struct GmailPatterns {
  RE2 history_id{std::string(kHistoryIDPattern)};
  // A topic is projects/<project>/topics/<name>, with a project of 6 to 63 characters starting
  // with a lower-case letter and a name of 3 to 255 characters starting with a letter.
  RE2 topic{"^projects/[a-z][a-z0-9-]{4,61}[a-z0-9]/topics/[A-Za-z][A-Za-z0-9._~+%-]{2,254}$"};

  // Both patterns are handed to domain::RequireCompiled as soon as the object is built.
  GmailPatterns() { domain::RequireCompiled({&history_id, &topic}); }
};

// A function-local static, so the patterns are compiled once, on first use, with initialization
// that C++ makes safe across threads.
const GmailPatterns& GmailP() {
  static const GmailPatterns patterns;
  return patterns;
}

// Every rule failure of this file is ErrInvalidArguments itself, not wrapped.
std::unexpected<qor::Error> GmailInvalid() { return qor::Fail(domain::ErrInvalidArguments); }

// --- Schemas ---

using schema::Closed;
using schema::Obj;
using schema::PatternString;
using schema::Str;
using schema::Strings;

Value OpaqueID() { return PatternString(kOpaqueIDPattern); }
Value MaxString(std::int64_t maximum) {
  return Obj({{"maxLength", Value::Int(maximum)}, {"type", Str("string")}});
}
Value EnumOf(std::initializer_list<std::string_view> values) {
  return Obj({{"enum", Strings(values)}, {"type", Str("string")}});
}
Value ArrayOf(Value items, std::int64_t maximum) {
  return Obj(
      {{"items", std::move(items)}, {"maxItems", Value::Int(maximum)}, {"type", Str("array")}});
}
Value MaxResults() {
  return Obj({{"maximum", Value::Int(500)}, {"minimum", Value::Int(1)}, {"type", Str("integer")}});
}
std::string gmailSchema(Value properties, const std::vector<std::string>& required) {
  return schema::Operation("gmail", std::move(properties), required);
}

// raw is required and threadId optional; the limit on raw matches the one decodeGmailRaw enforces.
Value MessageSchema() {
  return Closed(Obj({{"raw", MaxString(kMaxRawText)}, {"threadId", OpaqueID()}}), {"raw"});
}

Value gmailDraftBodySchema() { return Closed(Obj({{"message", MessageSchema()}}), {"message"}); }

Value MetadataHeaders() { return ArrayOf(MaxString(128), 50); }

// --- Bodies ---

struct draftCreateBody {
  gmailMessageBody Message;
};
void DecodeJson(qor::json::ObjectReader& o, draftCreateBody& b) { o.Field("message", b.Message); }

struct draftSendBody {
  std::string ID;
};
void DecodeJson(qor::json::ObjectReader& o, draftSendBody& b) { o.Field("id", b.ID); }

struct watchBody {
  std::string TopicName;
  std::vector<std::string> LabelIDs;
  std::string LabelFilterBehavior;
};
void DecodeJson(qor::json::ObjectReader& o, watchBody& b) {
  o.Field("topicName", b.TopicName);
  o.Field("labelIds", b.LabelIDs);
  o.Field("labelFilterBehavior", b.LabelFilterBehavior);
}

struct gmailConfig {
  std::string TopicName;
};
void DecodeJson(qor::json::ObjectReader& o, gmailConfig& c) {
  o.Field("gmail_topic_name", c.TopicName);
}

// Only space and tab count as blanks for header folding and trimming.
bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// Whether the header block of message holds a To, Cc or Bcc field with a value; false when
// the block is malformed.
bool HasRecipient(std::string_view message) {
  struct Field {
    std::string name;
    std::string value;
  };
  // Header lines are read up to the first empty line, each with an optional CR before its LF. A
  // line starting with a blank is folded into the previous field's value, joined by one space, and
  // both a folded line before any field and a line without a colon make the block malformed. For
  // "To:\r\n a@x\r\n\r\n", To holds "a@x" and the result is true.
  std::vector<Field> fields;
  std::size_t start = 0;
  // The <= lets the loop reach an empty last line; a text with no empty line is read as headers to
  // its end.
  while (start <= message.size()) {
    const std::size_t end = message.find('\n', start);
    std::string_view line =
        message.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (Blank(line.front())) {
      if (fields.empty()) return false;
      const std::string_view more = TrimBlanks(line);
      if (!more.empty()) {
        if (!fields.back().value.empty()) fields.back().value.push_back(' ');
        fields.back().value.append(more);
      }
    } else {
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      fields.push_back(
          {std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1)))});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Names are compared without case, and only the first To, Cc or Bcc of each name counts: for
  // "To:\nTo: a@x" the first To is empty and the second is skipped, so the result is false.
  std::set<std::string> seen;
  for (const Field& field : fields) {
    const std::string name = qor::text::ToLowerAscii(field.name);
    if (name != "to" && name != "cc" && name != "bcc") continue;
    if (!seen.insert(name).second) continue;
    if (!field.value.empty()) return true;
  }
  return false;
}

// Metadata header names: 1 to 128 bytes with no control byte (below 32, or 127).
bool HeaderName(std::string_view name) {
  return !name.empty() && name.size() <= 128 && std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 32 || c == 127;
  });
}

// A missing argument is checked as the empty string, which no history id pattern matches.
bool StringMatches(const ArgumentMap& arguments, std::string_view name, const RE2& pattern) {
  const std::string_view* raw = findArgument(arguments, name);
  return domain::FullMatch(pattern, raw == nullptr ? std::string() : jsonString(*raw));
}

bool OpaqueArgument(const ArgumentMap& arguments, std::string_view name) {
  const std::string_view* raw = findArgument(arguments, name);
  return validOpaqueID(raw == nullptr ? std::string() : jsonString(*raw));
}

// The argument's raw JSON text, or an empty view when it is absent, which the optional* checks
// receive as it is.
std::string_view GmailRaw(const ArgumentMap& arguments, std::string_view name) {
  const std::string_view* raw = findArgument(arguments, name);
  return raw == nullptr ? std::string_view() : std::string_view(*raw);
}

// An absent or empty format is accepted; otherwise it must be one of the listed values.
bool FormatIn(const ArgumentMap& arguments, std::initializer_list<std::string_view> formats) {
  const std::string format = jsonString(GmailRaw(arguments, "format"));
  return format.empty() || std::find(formats.begin(), formats.end(), format) != formats.end();
}

// Repeats the history schema's rules on the raw arguments: at most 4 history types and 1 to 500
// results.
bool HistoryList(const ArgumentMap& a) {
  return StringMatches(a, "start_history_id", GmailP().history_id) &&
         optionalOpaqueID(GmailRaw(a, "label_id")) &&
         optionalStringList(GmailRaw(a, "history_types"), 4, validHistoryType) &&
         optionalInteger(GmailRaw(a, "max_results"), 1, 500) &&
         optionalBoundedString(GmailRaw(a, "page_token"), kMaxQueryText);
}

bool MessagesList(const ArgumentMap& a) {
  return optionalBoundedString(GmailRaw(a, "query"), kMaxQueryText) &&
         optionalStringList(GmailRaw(a, "label_ids"), 50, validOpaqueID) &&
         optionalBoolean(GmailRaw(a, "include_spam_trash")) &&
         optionalInteger(GmailRaw(a, "max_results"), 1, 500) &&
         optionalBoundedString(GmailRaw(a, "page_token"), kMaxQueryText);
}

// Decodes the "body" argument strictly; a missing body is decoded from an empty view.
template <class T>
bool DecodeBody(const ArgumentMap& a, T& body) {
  return static_cast<bool>(strictJSON(GmailRaw(a, "body"), body));
}

}  // namespace

void DecodeJson(qor::json::ObjectReader& o, gmailMessageBody& body) {
  o.Field("raw", body.Raw);
  o.Field("threadId", body.ThreadID);
}

// The text must be non-empty, at most 12 MiB and free of control bytes, so a line break is refused
// here where Drive content allows it. The unpadded URL alphabet is tried first, then the padded
// one, and the text is refused only when both fail.
qor::Result<std::string> decodeGmailRaw(std::string_view text) {
  if (text.empty() || text.size() > kMaxRawText ||
      std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; })) {
    return GmailInvalid();
  }
  if (auto bytes = qor::crypto::Base64Decode(text, qor::crypto::Base64Form::kRawUrl)) return bytes;
  auto bytes = qor::crypto::Base64Decode(text, qor::crypto::Base64Form::kUrl);
  if (!bytes) return GmailInvalid();
  return bytes;
}

// threadId may be absent but, when given, must be an opaque id; the decoded message must hold 1
// byte to 8 MiB and name a recipient.
bool gmailMessageBody::valid() const {
  if (!ThreadID.empty() && !validOpaqueID(ThreadID)) return false;
  auto message = decodeGmailRaw(Raw);
  if (!message || message->empty() || message->size() > kGmailMaxMessageBytes) return false;
  return HasRecipient(*message);
}

// The body must decode strictly, match the topic pattern and carry at most 50 label ids, each of
// them opaque, and a filter behavior that is empty, "include" or "exclude".
bool validGmailWatch(std::string_view body, std::string_view connectionConfig) {
  watchBody watch;
  if (!strictJSON(body, watch)) return false;
  if (!domain::FullMatch(GmailP().topic, watch.TopicName) || watch.LabelIDs.size() > 50)
    return false;
  const std::string& behavior = watch.LabelFilterBehavior;
  if (!behavior.empty() && behavior != "include" && behavior != "exclude") return false;
  if (!std::all_of(watch.LabelIDs.begin(), watch.LabelIDs.end(),
                   [](const std::string& id) { return validOpaqueID(id); })) {
    return false;
  }
  gmailConfig config;
  qor::json::DecodeOptions options;
  // Members of the connection configuration other than gmail_topic_name are ignored rather than
  // refused; an empty configuration refuses the watch.
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  if (connectionConfig.empty() || !qor::json::Decode(connectionConfig, config, options)) {
    return false;
  }
  // An empty configured topic refuses every watch, even one that would match it.
  return !config.TopicName.empty() && config.TopicName == watch.TopicName;
}

std::string gmailHistorySchema() {
  return gmailSchema(
      Obj({{"start_history_id", PatternString(kHistoryIDPattern)},
           {"label_id", OpaqueID()},
           {"history_types",
            ArrayOf(EnumOf({"messageAdded", "messageDeleted", "labelAdded", "labelRemoved"}), 4)},
           {"max_results", MaxResults()},
           {"page_token", MaxString(kMaxQueryText)}}),
      {"start_history_id"});
}

std::string gmailMessagesListSchema() {
  return gmailSchema(Obj({{"query", MaxString(kMaxQueryText)},
                          {"label_ids", ArrayOf(OpaqueID(), 50)},
                          {"include_spam_trash", Obj({{"type", Str("boolean")}})},
                          {"max_results", MaxResults()},
                          {"page_token", MaxString(kMaxQueryText)}}),
                     {});
}

std::string gmailMessageGetSchema() {
  return gmailSchema(Obj({{"message_id", OpaqueID()},
                          {"format", EnumOf({"minimal", "full", "raw", "metadata"})},
                          {"metadata_headers", MetadataHeaders()}}),
                     {"message_id"});
}

std::string gmailThreadGetSchema() {
  return gmailSchema(Obj({{"thread_id", OpaqueID()},
                          {"format", EnumOf({"minimal", "full", "metadata"})},
                          {"metadata_headers", MetadataHeaders()}}),
                     {"thread_id"});
}

std::string gmailAttachmentGetSchema() {
  return gmailSchema(Obj({{"message_id", OpaqueID()}, {"attachment_id", OpaqueID()}}),
                     {"message_id", "attachment_id"});
}

std::string gmailWatchSchema() {
  return gmailSchema(
      Obj({{"body", Closed(Obj({{"topicName", MaxString(512)},
                                {"labelIds", ArrayOf(OpaqueID(), 50)},
                                {"labelFilterBehavior", EnumOf({"include", "exclude"})}}),
                           {"topicName"})}}),
      {"body"});
}

std::string gmailDraftCreateSchema() {
  return gmailSchema(Obj({{"body", gmailDraftBodySchema()}}), {"body"});
}

std::string gmailDraftSendSchema() {
  return gmailSchema(Obj({{"body", Closed(Obj({{"id", OpaqueID()}}), {"id"})}}), {"body"});
}

std::string gmailMessageSendSchema() {
  return gmailSchema(Obj({{"body", MessageSchema()}}), {"body"});
}

// Every operation runs on the fixed Google APIs origin with a Bearer token in Authorization, and
// the request limit is kMaxRawText; answers may be up to 37,748,736 bytes (36 MiB).
Manifest gmailManifest() {
  Manifest m = builtin::Header("gmail", domain::kCapabilityOutreach, "v1", kOriginFixed,
                               domain::kGoogleAPIsOrigin, "Authorization", "Bearer",
                               static_cast<std::int64_t>(kMaxRawText));
  m.MaxResponseBytes = 37748736;
  // Shared by every operation except attachments.get and the raw row.
  const SyncSpec messages = builtin::Sync("watch_history", "historyId", true, "messages");
  // Reads are GETs without a body that use readRetry; the sync spec is attached only when sync is
  // true.
  const auto read = [&](std::string_view name, std::string_view description, std::string_view path,
                        QueryMap query, std::vector<std::string> required, std::string schema,
                        bool sync) {
    OperationManifest op;
    op.Name = name;
    op.Description = description;
    op.Risk = domain::kRiskRead;
    op.Method = "GET";
    op.Path = path;
    op.Query = std::move(query);
    op.Required = std::move(required);
    op.Body = kBodyNone;
    op.InputSchema = std::move(schema);
    op.Retry = readRetry;
    if (sync) op.Sync = messages;
    return op;
  };
  // Posts require a JSON body, use noRetry, so a failed send is not sent again, and all carry the
  // sync spec.
  const auto post = [&](std::string_view name, std::string_view description, std::string_view risk,
                        std::string_view path, std::string schema) {
    OperationManifest op;
    op.Name = name;
    op.Description = description;
    op.Risk = risk;
    op.Method = "POST";
    op.Path = path;
    op.Required = {"body"};
    op.Body = kBodyJSON;
    op.InputSchema = std::move(schema);
    op.Retry = noRetry;
    op.Sync = messages;
    return op;
  };
  // Maps the argument names of messages.get and threads.get to Gmail's query names.
  const QueryMap format = {{"format", "format"}, {"metadata_headers", "metadataHeaders"}};
  m.Operations = {
      read("outreach.gmail.history.list", "Read Gmail history after a durable history ID",
           "/gmail/v1/users/me/history",
           {{"start_history_id", "startHistoryId"},
            {"label_id", "labelId"},
            {"history_types", "historyTypes"},
            {"max_results", "maxResults"},
            {"page_token", "pageToken"}},
           {"start_history_id"}, gmailHistorySchema(), true),
      read("outreach.gmail.messages.list", "List Gmail messages using a bounded provider query",
           "/gmail/v1/users/me/messages",
           {{"query", "q"},
            {"label_ids", "labelIds"},
            {"include_spam_trash", "includeSpamTrash"},
            {"max_results", "maxResults"},
            {"page_token", "pageToken"}},
           {}, gmailMessagesListSchema(), true),
      read("outreach.gmail.messages.get", "Read one Gmail message just in time",
           "/gmail/v1/users/me/messages/{message_id}", format, {"message_id"},
           gmailMessageGetSchema(), true),
      read("outreach.gmail.threads.get", "Read one Gmail conversation just in time",
           "/gmail/v1/users/me/threads/{thread_id}", format, {"thread_id"}, gmailThreadGetSchema(),
           true),
      read("outreach.gmail.attachments.get", "Read one Gmail attachment just in time",
           "/gmail/v1/users/me/messages/{message_id}/attachments/{attachment_id}", {},
           {"message_id", "attachment_id"}, gmailAttachmentGetSchema(), false),
      post("outreach.gmail.watch", "Renew the Gmail Pub/Sub watch for the configured project topic",
           domain::kRiskWrite, "/gmail/v1/users/me/watch", gmailWatchSchema()),
      post("outreach.gmail.drafts.create", "Create an unpublished Gmail draft", domain::kRiskDraft,
           "/gmail/v1/users/me/drafts", gmailDraftCreateSchema()),
      post("outreach.gmail.drafts.send", "Send a previously created Gmail draft",
           domain::kRiskPublish, "/gmail/v1/users/me/drafts/send", gmailDraftSendSchema()),
      post("outreach.gmail.messages.send", "Send a bounded RFC 2822 Gmail message",
           domain::kRiskPublish, "/gmail/v1/users/me/messages/send", gmailMessageSendSchema()),
      builtin::RawRow(
          "outreach.gmail.raw", "Read Gmail history or messages on the fixed Google API origin",
          RawPolicy{{"GET"}, {"/gmail/v1/users/me/history", "/gmail/v1/users/me/messages"}},
          readRetry, ""),
  };
  return m;
}

// Raw operations pass without checks here. The operation's rules run before the check for unknown
// arguments, so either failure gives the same error; connection_id and provider are allowed on
// every operation.
qor::Status validateGmailArguments(const ArgumentMap& arguments, std::string_view connectionConfig,
                                   const OperationManifest& operation) {
  if (operation.Raw) return qor::Ok();
  std::set<std::string_view> allowed = {"connection_id", "provider"};
  const std::string& name = operation.Name;
  bool ok = false;
  if (name == "outreach.gmail.history.list") {
    allowed.insert({"start_history_id", "label_id", "history_types", "max_results", "page_token"});
    ok = HistoryList(arguments);
  } else if (name == "outreach.gmail.messages.list") {
    allowed.insert({"query", "label_ids", "include_spam_trash", "max_results", "page_token"});
    ok = MessagesList(arguments);
  } else if (name == "outreach.gmail.messages.get" || name == "outreach.gmail.threads.get") {
    const bool message = name == "outreach.gmail.messages.get";
    const std::string_view id = message ? "message_id" : "thread_id";
    allowed.insert({id, "format", "metadata_headers"});
    ok = OpaqueArgument(arguments, id) &&
         (message ? FormatIn(arguments, {"minimal", "full", "raw", "metadata"})
                  : FormatIn(arguments, {"minimal", "full", "metadata"})) &&
         optionalStringList(GmailRaw(arguments, "metadata_headers"), 50, HeaderName);
  } else if (name == "outreach.gmail.attachments.get") {
    allowed.insert({"message_id", "attachment_id"});
    ok = OpaqueArgument(arguments, "message_id") && OpaqueArgument(arguments, "attachment_id");
  } else if (name == "outreach.gmail.watch") {
    allowed.insert("body");
    ok = validGmailWatch(GmailRaw(arguments, "body"), connectionConfig);
  } else if (name == "outreach.gmail.drafts.create") {
    allowed.insert("body");
    draftCreateBody body;
    ok = DecodeBody(arguments, body) && body.Message.valid();
  } else if (name == "outreach.gmail.drafts.send") {
    allowed.insert("body");
    draftSendBody body;
    ok = DecodeBody(arguments, body) && validOpaqueID(body.ID);
  } else if (name == "outreach.gmail.messages.send") {
    allowed.insert("body");
    gmailMessageBody body;
    ok = DecodeBody(arguments, body) && body.valid();
  } else {
    // An operation name this function does not know is ErrUnsupported, not an argument error.
    return qor::Fail(domain::ErrUnsupported);
  }
  if (!ok) return GmailInvalid();
  for (const auto& [argument, raw] : arguments) {
    if (!allowed.contains(argument)) return GmailInvalid();
  }
  // An absent provider reads as empty and is accepted; a given one must be "gmail".
  const std::string provider = jsonString(GmailRaw(arguments, "provider"));
  if (!provider.empty() && provider != "gmail") return GmailInvalid();
  return qor::Ok();
}

}  // namespace portlatch::providers
