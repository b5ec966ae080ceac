/*
 * Builds an operation's request body from its argument map, according to the operation's body
 * mode. The modes are a JSON payload, no body, raw base64 content, a GraphQL query with variables,
 * a multipart upload, and a JSON-RPC "tools/call" envelope. Payload members are the arguments that
 * are neither in the consumed set nor in kNonPayloadArguments. They are written as an object with
 * sorted keys, and their raw JSON texts are kept as they are. Decoded content is bounded by
 * maximum. Refusals become ErrInvalidArguments, while a random-byte failure keeps its own error.
 */
#include "services/portlatch/internal/providers/body.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/providers/mime.hpp"

namespace portlatch::providers {
namespace {

using domain::ErrInvalidArguments;

// These names carry body content or file details and never become payload members.
constexpr std::array<std::string_view, 5> kNonPayloadArguments = {
    "body", "variables", "content_base64", "mime_type", "file_name"};
// The one operation whose GraphQL variables may hold only the id input, "first" and "after".
constexpr std::string_view kVariantsOperation = "commerce.shopify.products.variants.list";
constexpr std::size_t kMaxMimeTypeBytes = 128;
// 30 random bytes, hex-encoded, give a 60-character multipart boundary.
constexpr std::size_t kBodyBoundaryBytes = 30;  // 60 hexadecimal characters

std::unexpected<qor::Error> BodyInvalid() { return qor::Fail(ErrInvalidArguments); }

// The returned pointer refers into the map and stays valid only while the map is unchanged.
const ArgumentText* Find(const ArgumentMap& arguments, std::string_view name) {
  auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &it->second;
}

qor::json::DecodeOptions Lenient() {
  qor::json::DecodeOptions options;
  options.repeated_members = qor::json::RepeatedMembers::kLastWins;
  return options;
}

// The JSON string value of raw, or nullopt when raw is not one string.
std::optional<std::string> JSONString(std::string_view raw) {
  auto v = qor::json::Parse(raw, Lenient());
  if (!v || !v->is_string()) return std::nullopt;
  return v->string_value();
}

// A JSON object as name -> compact value text; a repeated name keeps its last value.
qor::Result<ArgumentMap> DecodeObjectMap(std::string_view raw) {
  auto v = qor::json::Parse(raw, Lenient());
  if (!v || !v->is_object()) return BodyInvalid();
  ArgumentMap out;
  for (const auto& m : v->members()) out.insert_or_assign(m.name, qor::json::Encode(m.value));
  return out;
}

// Names of 1 to 64 ASCII letters, digits and underscores, not starting with a digit. For example,
// "page_size" passes, while "2fa" and "file-name" fail. One bad name fails the whole map; the name
// is not skipped.
bool PayloadName(std::string_view name) {
  if (name.empty() || name.size() > 64 || (name.front() >= '0' && name.front() <= '9')) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// "content_base64" decoded; its decoded size is bounded before anything is allocated.
qor::Result<std::string> DecodedContent(const ArgumentMap& arguments, std::int64_t maximum) {
  const std::string_view* raw = Find(arguments, "content_base64");
  if (raw == nullptr) return BodyInvalid();
  std::optional<std::string> text = JSONString(*raw);
  if (!text || text->empty()) return BodyInvalid();
  // Base64 text of L characters decodes to at most L/4*3 bytes, so 1,000 characters give at most
  // 750. This check refuses oversized text before decoding. The check after decoding is exact,
  // because padding makes the real size smaller.
  if (static_cast<std::int64_t>(text->size() / 4 * 3) > maximum) return BodyInvalid();
  auto content = qor::crypto::Base64Decode(*text, qor::crypto::Base64Form::kStd);
  if (!content || static_cast<std::int64_t>(content->size()) > maximum) return BodyInvalid();
  return std::move(*content);
}

// The "mime_type" argument: a parameterless media type exactly in its parsed form.
qor::Result<std::string> MimeType(std::string_view raw) {
  std::optional<std::string> text = JSONString(raw);
  if (!text || text->size() > kMaxMimeTypeBytes) return BodyInvalid();
  auto parsed = ParseMediaType(*text);
  if (!parsed || !parsed->Params.empty() || parsed->Type != *text) return BodyInvalid();
  return std::move(*text);
}

qor::Result<TypedBody> Base64Body(const ArgumentMap& arguments, std::int64_t maximum) {
  auto content = DecodedContent(arguments, maximum);
  if (!content) return qor::Fail(content.error());
  // Used only when "mime_type" is absent. A present but invalid value is refused, not replaced
  // with this default.
  std::string content_type = "application/octet-stream";
  if (const std::string_view* mime = Find(arguments, "mime_type")) {
    auto checked = MimeType(*mime);
    if (!checked) return qor::Fail(checked.error());
    content_type = std::move(*checked);
  }
  return TypedBody{std::move(*content), std::move(content_type)};
}

// Unlike Base64Body, this requires "mime_type". "file_name" is optional and defaults to "upload".
qor::Result<TypedBody> MultipartBody(const ArgumentMap& arguments, std::int64_t maximum) {
  auto content = DecodedContent(arguments, maximum);
  if (!content) return qor::Fail(content.error());
  const std::string_view* mime = Find(arguments, "mime_type");
  if (mime == nullptr) return BodyInvalid();
  auto content_type = MimeType(*mime);
  if (!content_type) return qor::Fail(content_type.error());
  std::string file_name = "upload";
  if (const std::string_view* raw = Find(arguments, "file_name")) {
    std::optional<std::string> name = JSONString(*raw);
    if (!name || !safeMultipartFileName(*name)) return BodyInvalid();
    file_name = std::move(*name);
  }
  auto random = qor::crypto::RandomBytes(kBodyBoundaryBytes);
  if (!random) return qor::Fail(random.error());
  const std::string boundary = qor::crypto::HexEncode(*random);
  const std::string disposition =
      FormatMediaType("form-data", {{"filename", file_name}, {"name", "file"}});
  std::string body;
  // 512 bytes are reserved for the boundary lines and part headers around the content.
  body.reserve(content->size() + 512);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: ").append(disposition).append("\r\n");
  body.append("Content-Type: ").append(*content_type).append("\r\n\r\n");
  body.append(*content);
  body.append("\r\n--").append(boundary).append("--\r\n");
  // The limit is checked again after framing, so content just under maximum can still be refused
  // once the headers are added.
  if (static_cast<std::int64_t>(body.size()) > maximum) return BodyInvalid();
  // The header has to carry the same boundary the body uses, or the parts cannot be split.
  return TypedBody{std::move(body), "multipart/form-data; boundary=" + boundary};
}

// Variables come from the "variables" argument when it is a JSON object, and otherwise from the
// payload members. They are then normalised for the id search filter. When the operation names an
// idempotency variable, the key is written into it last, overwriting any member with that name.
qor::Result<TypedBody> GraphQLBody(const OperationManifest& op, const ArgumentMap& arguments,
                                   const ConsumedSet& consumed, std::string_view idempotency_key) {
  std::string variables;
  if (const std::string_view* given = Find(arguments, "variables")) {
    if (!isJSONObject(*given)) return BodyInvalid();
    variables = *given;
  } else {
    auto payload = payloadMap(arguments, consumed);
    if (!payload) return qor::Fail(payload.error());
    variables = encodeRawObject(*payload);
  }
  auto normalized = normalizeGraphQLVariables(op, variables);
  if (!normalized) return qor::Fail(normalized.error());
  variables = std::move(*normalized);
  if (!op.GraphQLIdempotencyVariable.empty()) {
    // An operation that declares an idempotency variable cannot be built without a key.
    if (idempotency_key.empty()) return BodyInvalid();
    auto members = DecodeObjectMap(variables);
    if (!members) return qor::Fail(members.error());
    members->insert_or_assign(op.GraphQLIdempotencyVariable, qor::json::Quote(idempotency_key));
    variables = encodeRawObject(*members);
  }
  std::string body;
  qor::json::Writer w(body);
  // Raw inserts the variables text without re-encoding it, so it must already be a valid object.
  w.BeginObject().Key("query").String(op.GraphQLDocument).Key("variables").Raw(variables);
  w.EndObject();
  if (!w.status()) return BodyInvalid();
  return TypedBody{std::move(body), "application/json"};
}

// A JSON-RPC 2.0 "tools/call" request. The id is the invocation id, params.arguments holds the
// payload members, and params.name is the operation's RPCAction. Keys are written in alphabetical
// order at both levels.
qor::Result<TypedBody> RPCBody(const OperationManifest& op, const ArgumentMap& arguments,
                               const ConsumedSet& consumed, std::string_view invocation_id) {
  auto payload = payloadMap(arguments, consumed);
  if (!payload) return qor::Fail(payload.error());
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("id").String(invocation_id);
  w.Key("jsonrpc").String("2.0");
  w.Key("method").String("tools/call");
  w.Key("params").BeginObject();
  w.Key("arguments").Raw(encodeRawObject(*payload));
  w.Key("name").String(op.RPCAction);
  w.EndObject();
  w.EndObject();
  if (!w.status()) return BodyInvalid();
  return TypedBody{std::move(body), "application/json"};
}

}  // namespace

qor::json::DecodeOptions lastWinsDecoding() { return Lenient(); }

const ArgumentText* findArgument(const ArgumentMap& arguments, std::string_view name) {
  return Find(arguments, name);
}

// Keys are sorted, and each value's text is inserted unchanged. That text must therefore already
// be valid JSON, as it is from DecodeObjectMap or the argument map.
std::string encodeRawObject(const ArgumentMap& members) {
  std::string out;
  qor::json::Writer w(out);
  w.SortedObject(members,
                 [](qor::json::Writer& writer, std::string_view raw) { writer.Raw(raw); });
  return out;
}

// Any JSON value is accepted, not just objects. Invalid text is refused.
qor::Result<std::string> compactJSON(std::string_view raw) {
  qor::json::Raw out;
  if (!qor::json::Decode(raw, out, Lenient())) return BodyInvalid();
  return std::move(out.text);
}

// The value is trimmed and then checked for braces and validity. So " {} " passes, while "[]" and
// "\"{}\"" fail.
bool isJSONObject(std::string_view raw) {
  const std::string_view trimmed = qor::text::TrimSpace(raw);
  return trimmed.size() >= 2 && trimmed.front() == '{' && trimmed.back() == '}' &&
         domain::ValidJSON(trimmed);
}

// Refuses path separators and control bytes, so the name cannot carry a directory part or break
// the Content-Disposition line.
bool safeMultipartFileName(std::string_view value) {
  return !value.empty() && value.size() <= 255 &&
         std::none_of(value.begin(), value.end(), [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return c == '/' || c == '\\' || b < 0x20 || b == 0x7f;
         });
}

// The consumed set holds arguments already used elsewhere in the request. Every name that is left
// must pass PayloadName.
qor::Result<ArgumentMap> payloadMap(const ArgumentMap& arguments, const ConsumedSet& consumed) {
  ArgumentMap out;
  for (const auto& [name, raw] : arguments) {
    if (consumed.contains(name) ||
        std::find(kNonPayloadArguments.begin(), kNonPayloadArguments.end(), name) !=
            kNonPayloadArguments.end()) {
      continue;
    }
    if (!PayloadName(name)) return BodyInvalid();
    out.emplace(name, raw);
  }
  return out;
}

// A "body" argument takes precedence over the payload members. When there are no members, the body
// is the empty text rather than "{}".
qor::Result<std::string> payloadJSON(const ArgumentMap& arguments, const ConsumedSet& consumed) {
  if (const std::string_view* body = Find(arguments, "body")) return compactJSON(*body);
  auto payload = payloadMap(arguments, consumed);
  if (!payload) return qor::Fail(payload.error());
  if (payload->empty()) return std::string();
  return encodeRawObject(*payload);
}

qor::Result<std::string> normalizeGraphQLVariables(const OperationManifest& operation,
                                                   std::string_view variables) {
  if (!operation.GraphQLIDSearchFilter) return std::string(variables);
  const providers::GraphQLIDSearchFilter& filter = *operation.GraphQLIDSearchFilter;
  auto members = DecodeObjectMap(variables);
  if (!members) return qor::Fail(members.error());
  if (operation.Name == kVariantsOperation) {
    for (const auto& [name, raw] : *members) {
      if (name != filter.InputVariable && name != "first" && name != "after") return BodyInvalid();
    }
    // "first" must be an integer from 1 to 250.
    if (const std::string_view* first = Find(*members, "first")) {
      auto v = qor::json::Parse(*first);
      if (!v || !v->is_number()) return BodyInvalid();
      auto n = v->AsInt64();
      if (!n || *n < 1 || *n > 250) return BodyInvalid();
    }
    // The cursor must be 1 to 2048 bytes, with no carriage return or line feed.
    if (const std::string_view* after = Find(*members, "after")) {
      std::optional<std::string> cursor = JSONString(*after);
      if (!cursor || cursor->empty() || cursor->size() > 2048 ||
          cursor->find_first_of("\r\n") != std::string::npos) {
        return BodyInvalid();
      }
    }
  }
  const std::string_view* input = Find(*members, filter.InputVariable);
  if (input == nullptr) return BodyInvalid();
  std::optional<std::string> id = JSONString(*input);
  if (!id) return BodyInvalid();
  std::string_view digits = *id;
  const std::string gid_prefix = "gid://shopify/" + filter.GIDType + "/";
  if (digits.starts_with(gid_prefix)) digits.remove_prefix(gid_prefix.size());
  // 1 to 20 digits with no leading zero, so "0", "007" and a sign are all refused.
  if (digits.empty() || digits.size() > 20 || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return BodyInvalid();
  }
  const std::string search = filter.FilterName + ":" + std::string(digits);
  members->erase(filter.InputVariable);
  members->insert_or_assign(filter.QueryVariable, qor::json::Quote(search));
  return encodeRawObject(*members);
}

// JSON is tested first. A mode matching none of the six known modes is refused.
qor::Result<TypedBody> buildTypedBody(const OperationManifest& operation,
                                      const ArgumentMap& arguments, const ConsumedSet& consumed,
                                      std::string_view invocationID,
                                      std::string_view idempotencyKey, std::int64_t maximum) {
  const BodyMode& mode = operation.Body;
  if (mode == kBodyJSON) {
    auto body = payloadJSON(arguments, consumed);
    if (!body) return qor::Fail(body.error());
    return TypedBody{std::move(*body), "application/json"};
  }
  // A default TypedBody: no body text and no content type.
  if (mode == kBodyNone) return TypedBody{};
  if (mode == kBodyBase64) return Base64Body(arguments, maximum);
  if (mode == kBodyGraphQL) return GraphQLBody(operation, arguments, consumed, idempotencyKey);
  if (mode == kBodyMultipartBase64) return MultipartBody(arguments, maximum);
  if (mode == kBodyRPC) return RPCBody(operation, arguments, consumed, invocationID);
  return BodyInvalid();
}

}  // namespace portlatch::providers
