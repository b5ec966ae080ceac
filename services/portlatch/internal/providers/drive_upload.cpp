/*
 * Validates Drive upload arguments, builds the first request body and sends it, with retries only
 * where a duplicate can be detected. buildDriveUploadRequest turns the arguments into a
 * driveUploadRequest: decoded content, media type, optional compact metadata with its id, and a
 * transport chosen by Transport. initialBody makes the first body from that request: the raw
 * media, the metadata JSON, or a multipart/related document. invokeDriveUpload hands resumable
 * uploads to invokeDriveResumableUpload and runs the others through invokeDriveBoundedUpload. That
 * path and probeCreatedDriveFile send every request through doDriveRequest, which counts attempts
 * and bytes into one shared driveTransferStats that each success or ProviderError reports.
 */
#include "services/portlatch/internal/providers/drive_upload.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/detect.hpp"
#include "services/portlatch/internal/providers/io.hpp"
#include "services/portlatch/internal/providers/mime.hpp"

namespace portlatch::providers {
namespace {

using domain::ErrInvalidArguments;
using qor::json::Value;

// Caps on the media type and upload mode strings, applied by strictJSONString before they are
// parsed.
constexpr std::size_t kMaxMediaTypeBytes = 128;
constexpr std::size_t kMaxUploadModeBytes = 16;
// HexEncode writes two characters per byte, so the multipart boundary is always 60 hex characters.
constexpr std::size_t kBoundaryBytes = 30;
constexpr std::string_view kAccept = "application/json";
constexpr std::string_view kUserAgent = "QOR-Connector/1.0";

// Every argument problem yields the same ErrInvalidArguments failure, with no detail about which
// argument was wrong.
std::unexpected<qor::Error> DriveUploadInvalid() { return qor::Fail(ErrInvalidArguments); }

bool Successful(int status) { return status >= 200 && status <= 299; }

// content_base64 decoded into the upload's one buffer. A JSON string without escapes is its
// own text (the arguments are valid JSON, and the decoder refuses anything outside the
// alphabet), so the largest argument is not copied before decoding.
qor::Result<std::string> DecodeContent(std::string_view raw, std::int64_t maximum) {
  // Holds a copy only when the JSON string had to be unescaped; otherwise text points straight
  // into raw.
  std::string unescaped;
  std::string_view text;
  // Fast path: a raw argument such as "aGk=" in quotes with no backslash gives text aGk= without
  // parsing or copying.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' &&
      raw.find('\\') == std::string_view::npos) {
    text = std::string_view(raw).substr(1, raw.size() - 2);
  } else {
    // Escaped strings are parsed as JSON; a value that is not a string, such as a number or an
    // object, is refused.
    auto v = qor::json::Parse(raw, lastWinsDecoding());
    if (!v || !v->is_string()) return DriveUploadInvalid();
    unescaped = v->string_value();
    text = unescaped;
  }
  // Bounded by what the text could decode to, before anything is allocated for it. The
  // padding is left out of that bound, or content of exactly the maximum would be refused
  // whenever its length is no multiple of three.
  const std::size_t padding =
      text.ends_with("==") ? 2 : static_cast<std::size_t>(text.ends_with('='));
  // Worked example: text aGk= has size 4, so 4/4*3 = 3, minus 1 padding gives 2, the length of the
  // two decoded bytes; a maximum of 2 accepts it. Line breaks not yet removed only raise this
  // bound, never lower it.
  if (static_cast<std::int64_t>(text.size() / 4 * 3) - static_cast<std::int64_t>(padding) >
      maximum) {
    return DriveUploadInvalid();
  }
  // Raw CR and LF cannot appear inside a valid JSON string, so line breaks can only arrive as
  // escapes, and only the unescaped copy needs cleaning.
  if (!unescaped.empty()) {
    std::erase_if(unescaped, [](char c) { return c == '\r' || c == '\n'; });
    text = unescaped;
  }
  auto content = qor::crypto::Base64Decode(text, qor::crypto::Base64Form::kStd);
  // The bound above is only an estimate, so the decoded size is checked again against the maximum.
  if (!content || static_cast<std::int64_t>(content->size()) > maximum) return DriveUploadInvalid();
  return std::move(*content);
}

// A parameterless media type already in its parsed form (lower case, no blanks).
qor::Result<std::string> MediaTypeArgument(std::string_view raw) {
  // strictJSONString enforces the 128-byte cap and returns its own error, which is passed through
  // as is.
  auto text = strictJSONString(raw, kMaxMediaTypeBytes);
  if (!text) return qor::Fail(text.error());
  auto parsed = ParseMediaType(*text);
  // The parsed type must equal the input exactly: "Text/Plain" parses to "text/plain" and is
  // refused, and "text/plain; charset=utf-8" is refused because it has parameters.
  if (!parsed || !parsed->Params.empty() || parsed->Type != *text) return DriveUploadInvalid();
  return std::move(*text);
}

// Compact metadata JSON sent as the metadata part or resumable body, plus the optional file id a
// create may choose.
struct Metadata {
  std::string text;  // compact
  std::string id;
};

// The raw value must be a JSON object. It is trimmed and compacted, then parsed again so that its
// "id" can be read; when there is no id, out.id stays empty.
qor::Result<Metadata> MetadataArgument(std::string_view raw) {
  if (!isJSONObject(raw)) return DriveUploadInvalid();
  auto compact = compactJSON(qor::text::TrimSpace(raw));
  if (!compact) return qor::Fail(compact.error());
  auto object = qor::json::Parse(*compact, lastWinsDecoding());
  if (!object || !object->is_object()) return DriveUploadInvalid();
  Metadata out;
  if (const Value* id = object->Find("id"); id != nullptr) {
    // The path value rule also bounds the length and keeps out CR, LF and NUL.
    if (!id->is_string() || !safePathValue(id->string_value())) return DriveUploadInvalid();
    out.id = id->string_value();
  }
  out.text = std::move(*compact);
  return out;
}

// Worked examples: 10 bytes with metadata under "auto" gives multipart, and a large upload under
// "auto" gives resumable. "simple" refuses large content and metadata, "multipart" refuses large
// content, and "resumable" refuses empty content. Mode names must match exactly, case included.
qor::Result<std::string> Transport(std::string_view requested, bool large, bool hasMetadata,
                                   bool empty) {
  if (requested == "auto") {
    if (large) return std::string(kDriveResumable);
    return std::string(hasMetadata ? kDriveMultipart : kDriveMedia);
  }
  if (requested == "simple") {
    if (large || hasMetadata) return DriveUploadInvalid();
    return std::string(kDriveMedia);
  }
  if (requested == "multipart") {
    if (large) return DriveUploadInvalid();
    return std::string(kDriveMultipart);
  }
  if (requested == "resumable") {
    if (empty) return DriveUploadInvalid();
    return std::string(kDriveResumable);
  }
  return DriveUploadInvalid();
}

// A request needs a method token and an absolute URL.
bool BuildableRequest(std::string_view method, std::string_view target) {
  // The method must be a non-empty run of HTTP token characters, so a space or CR in it makes the
  // request unbuildable.
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
      })) {
    return false;
  }
  // parse_uri accepts only an absolute URI with a scheme, so a bare path is refused.
  return static_cast<bool>(boost::urls::parse_uri(target));
}

}  // namespace

// Callers recognise transport failures by testing errors against this sentinel with Is; context
// errors are returned instead.
const qor::Sentinel driveNetworkError{qor::ErrorKind::kUnavailable,
                                      "Google Drive transport failed"};

// In media mode the decoded content is sent as the body itself, so it never has to be copied into
// body.
std::string_view requestPlan::requestBody() const {
  if (driveUpload && driveUpload->mode == kDriveMedia) return driveUpload->content;
  return body;
}

// Arguments are taken in a fixed order: content_base64, mime_type, optional metadata, optional
// upload_mode. Each one used is added to consumed. Afterwards, any argument whose name is not in
// consumed rejects the whole request, and names the caller had already put there also pass that
// check.
qor::Result<driveUploadRequest> buildDriveUploadRequest(const OperationManifest& operation,
                                                        const ArgumentMap& arguments,
                                                        ConsumedSet& consumed,
                                                        const driveUploadLimits& limits) {
  driveUploadRequest out;
  const std::string_view* content = findArgument(arguments, "content_base64");
  if (content == nullptr) return DriveUploadInvalid();
  auto decoded = DecodeContent(*content, limits.maxBytes);
  if (!decoded) return qor::Fail(decoded.error());
  out.content = std::move(*decoded);
  consumed.insert("content_base64");

  const std::string_view* mediaType = findArgument(arguments, "mime_type");
  if (mediaType == nullptr) return DriveUploadInvalid();
  auto checked = MediaTypeArgument(*mediaType);
  if (!checked) return qor::Fail(checked.error());
  out.mediaType = std::move(*checked);
  consumed.insert("mime_type");

  if (const std::string_view* raw = findArgument(arguments, "metadata"); raw != nullptr) {
    auto metadata = MetadataArgument(*raw);
    if (!metadata) return qor::Fail(metadata.error());
    out.metadata = std::move(metadata->text);
    out.metadataID = std::move(metadata->id);
    consumed.insert("metadata");
  }

  std::string requested = "auto";
  if (const std::string_view* raw = findArgument(arguments, "upload_mode"); raw != nullptr) {
    auto mode = strictJSONString(*raw, kMaxUploadModeBytes);
    if (!mode) return qor::Fail(mode.error());
    requested = std::move(*mode);
    consumed.insert("upload_mode");
  }

  // large compares the decoded size, not the base64 length: with a simpleMaxBytes of 100, 101
  // decoded bytes counts as large.
  const bool large = static_cast<std::int64_t>(out.content.size()) > limits.simpleMaxBytes;
  auto mode = Transport(requested, large, !out.metadata.empty(), out.content.empty());
  if (!mode) return qor::Fail(mode.error());
  out.mode = std::move(*mode);

  for (const auto& [name, raw] : arguments) {
    if (!consumed.contains(name)) return DriveUploadInvalid();
  }
  // A PATCH manifest marks an update; updates are never retried by invokeDriveBoundedUpload.
  out.update = operation.Method == "PATCH";
  return out;
}

// Media mode returns no body of its own, because requestBody supplies the content, and uses the
// media type as content type. Resumable mode sends the metadata, or "{}" when there is none, as
// JSON. Any mode other than the three known ones is refused.
qor::Result<driveFirstBody> driveUploadRequest::initialBody(const RandomFunc& random) const {
  const std::string_view metadataPart = metadata.empty() ? std::string_view("{}") : metadata;
  if (mode == kDriveMedia) return driveFirstBody{true, {}, mediaType};
  if (mode == kDriveResumable) {
    return driveFirstBody{false, std::string(metadataPart), std::string(kDriveJSONContentType)};
  }
  if (mode != kDriveMultipart) return DriveUploadInvalid();
  // An injected random source is used when one is set; a short read is refused so the boundary
  // length stays fixed.
  auto bytes = random ? random(kBoundaryBytes) : qor::crypto::RandomBytes(kBoundaryBytes);
  if (!bytes) return qor::Fail(bytes.error());
  if (bytes->size() != kBoundaryBytes) {
    return qor::Fail(qor::ErrorKind::kInternal, "short random read for a multipart boundary");
  }
  const std::string boundary = qor::crypto::HexEncode(*bytes);
  driveFirstBody out;
  // Lays out "--B\r\nContent-Type: <json type>\r\n\r\n<metadata>\r\n--B\r\nContent-Type: <media
  // type>\r\n\r\n<content>\r\n--B--\r\n"; the extra 256 bytes of reserve cover the delimiters and
  // headers.
  out.body.reserve(content.size() + metadataPart.size() + mediaType.size() + 256);
  out.body.append("--").append(boundary).append("\r\n");
  out.body.append("Content-Type: ").append(kDriveJSONContentType).append("\r\n\r\n");
  out.body.append(metadataPart);
  out.body.append("\r\n--").append(boundary).append("\r\n");
  out.body.append("Content-Type: ").append(mediaType).append("\r\n\r\n");
  out.body.append(content);
  out.body.append("\r\n--").append(boundary).append("--\r\n");
  out.contentType = qor::StrCat("multipart/related; boundary=", boundary);
  return out;
}

// Accepts only a JSON object with no non-null "error" member and no non-empty "errors" collection.
// Callers turn a refusal into provider_operation_error, even after a 2xx status.
std::optional<Value> decodeDriveObject(std::string_view data) {
  auto v = qor::json::Parse(data, lastWinsDecoding());
  if (!v || !v->is_object()) return std::nullopt;
  if (const Value* error = v->Find("error"); error != nullptr && !error->is_null()) {
    return std::nullopt;
  }
  if (nonEmptyErrorCollection(v->Find("errors"))) return std::nullopt;
  return std::move(*v);
}

// With no request id from this answer, falls back to the last one stats recorded.
qor::Error driveProviderFailure(std::string kind, std::int64_t status,
                                std::string_view providerID, const driveTransferStats& stats) {
  return domain::MakeProviderError(domain::ProviderError{
      std::move(kind), status, std::string(providerID.empty() ? stats.providerID : providerID),
      stats.attempts, stats.requestBytes, stats.responseBytes});
}

// A missing answer gives provider_error with status 0, and 429 gives rate_limited. 401 and 403 are
// joined with ErrProviderPermission so callers can match either error.
qor::Error driveHTTPFailure(const driveHTTPResponse* answer, const driveTransferStats& stats) {
  if (answer == nullptr) return driveProviderFailure("provider_error", 0, {}, stats);
  qor::Error failure =
      driveProviderFailure(answer->status == 429 ? "rate_limited" : "provider_error",
                           answer->status, answer->providerID, stats);
  if (answer->status == 401 || answer->status == 403) {
    return qor::Join({domain::ErrProviderPermission, std::move(failure)});
  }
  return failure;
}

bool retryableStatus(const RetrySpec& retry, int status) {
  return std::find(retry.Statuses.begin(), retry.Statuses.end(), status) != retry.Statuses.end();
}

// The decoded data is cleared of the credential before it is encoded, and HTML characters are kept
// rather than escaped. upload_transport is empty when the plan has no upload.
domain::Result driveUploadResult(Value data, const driveHTTPResponse& answer,
                                 const driveTransferStats& stats, const requestPlan& plan,
                                 bool idempotencyApplied, const domain::Credential& credential) {
  domain::Result out;
  redactDecodedAnswer(data, credential);
  out.Data = qor::json::Encode(data, {.html = qor::json::HtmlEscaping::kKeep});
  out.ProviderID = answer.providerID.empty() ? stats.providerID : answer.providerID;
  out.ProviderStatus = answer.status;
  out.Attempts = stats.attempts;
  out.RequestBytes = stats.requestBytes;
  out.ResponseBytes = stats.responseBytes;
  out.Metadata = {{"provider", "google_drive"},
                  {"api_version", "v3"},
                  {"operation", plan.operation.Name},
                  {"upload_transport", plan.driveUpload ? plan.driveUpload->mode : std::string()},
                  {"idempotency_applied", idempotencyApplied ? "true" : "false"}};
  return out;
}

qor::Result<domain::Result> completedDriveUpload(const requestPlan& plan,
                                                 const driveHTTPResponse& answer,
                                                 const driveTransferStats& stats,
                                                 const domain::Credential& credential) {
  std::optional<Value> object = decodeDriveObject(answer.data);
  if (!object) {
    return qor::Fail(
        driveProviderFailure("provider_operation_error", answer.status, answer.providerID, stats));
  }
  // Always reports idempotency_applied as true.
  return driveUploadResult(std::move(*object), answer, stats, plan, true, credential);
}

// The single send path for uploads and probes; each call adds one attempt and the body size to
// stats.
qor::Result<driveHTTPResponse> HTTPAdapter::doDriveRequest(
    const qor::Ctx& ctx, const domain::Invocation& invocation, std::string_view method,
    std::string_view target, std::string_view body, std::string_view contentType,
    const qor::net::HeaderFields* extra, driveTransferStats& stats) const {
  if (!BuildableRequest(method, target)) return DriveUploadInvalid();
  qor::net::ClientRequest request;
  request.method = method;
  request.url = target;
  request.borrowed_body = body;
  // One byte over the bound is enough to know it was exceeded.
  request.response_limit =
      qor::net::ResponseLimit{manifest_.MaxResponseBytes + 1, qor::net::SizeRule::kCut};
  request.headers = {{"Accept", std::string(kAccept)}, {"User-Agent", std::string(kUserAgent)}};
  if (!contentType.empty()) request.headers.push_back({"Content-Type", std::string(contentType)});
  if (extra != nullptr) {
    request.headers.insert(request.headers.end(), extra->begin(), extra->end());
  }
  // The attempt and the bytes are counted before the credential is applied, so a credential
  // failure still shows up in the stats.
  stats.attempts += 1;
  stats.requestBytes += static_cast<std::int64_t>(body.size());
  if (!invocation.Credential.Apply(&request.headers, manifest_.CredentialHeader,
                                   manifest_.CredentialScheme, now_())) {
    return qor::Fail(driveProviderFailure("credential_error", 0, {}, stats));
  }
  auto response = doer_->Do(ctx, request);
  // A cancelled or expired context takes priority over the generic transport error, so callers
  // don't retry after it.
  if (!response) {
    if (auto err = ctx.Err()) return qor::Fail(*err);
    return qor::Fail(driveNetworkError);
  }
  // The body is read through a bounded reader and then released, so only the bounded copy stays in
  // memory.
  StringReader reader(response->body);
  BoundedRead read = readBounded(reader, manifest_.MaxResponseBytes);
  response->body = std::string();
  driveHTTPResponse answer;
  answer.status = response->status();
  answer.providerID = providerRequestID(response->head.headers);
  answer.header = std::move(response->head.headers);
  stats.responseBytes += static_cast<std::int64_t>(read.data.size());
  if (!answer.providerID.empty()) stats.providerID = answer.providerID;
  // A read error is reported before an oversized body, and both keep the status and request id in
  // the failure.
  if (read.error) {
    return qor::Fail(
        driveProviderFailure("response_error", answer.status, answer.providerID, stats));
  }
  if (read.exceeded) {
    return qor::Fail(
        driveProviderFailure("response_too_large", answer.status, answer.providerID, stats));
  }
  // The stored body is cleared of the credential before any caller can decode or log it.
  answer.data = invocation.Credential.Redact(read.data);
  return answer;
}

qor::Result<domain::Result> HTTPAdapter::invokeDriveUpload(const qor::Ctx& ctx,
                                                           const domain::Invocation& invocation,
                                                           const requestPlan& plan) const {
  if (plan.driveUpload->mode == kDriveResumable) {
    return invokeDriveResumableUpload(ctx, invocation, plan);
  }
  return invokeDriveBoundedUpload(ctx, invocation, plan);
}

qor::Result<domain::Result> HTTPAdapter::invokeDriveBoundedUpload(
    const qor::Ctx& ctx, const domain::Invocation& invocation, const requestPlan& plan) const {
  const driveUploadRequest& upload = *plan.driveUpload;
  // Only a create under a file id of the agent's choosing can be told apart from a duplicate.
  const bool safeCreateRetry =
      !upload.update && !upload.metadataID.empty() && !invocation.Idempotency.empty();
  // Without a safe create retry there is exactly one attempt.
  const std::int64_t maxAttempts = safeCreateRetry ? idempotentWriteRetry.MaxAttempts : 1;
  driveTransferStats stats;
  // Trace: a create gets 503, and the probe GET gets 404 and finds nothing. After a sleep the
  // second try succeeds, and Attempts is 3 because the probe counted too.
  for (std::int64_t attempt = 1;; ++attempt) {
    auto answer = doDriveRequest(ctx, invocation, plan.method, plan.target, plan.requestBody(),
                                 plan.contentType, nullptr, stats);
    std::string retryAfter;
    bool probe = false;
    if (!answer) {
      // Credential, size, context and argument errors end the loop at once; only transport
      // failures can be retried.
      if (!answer.error().Is(driveNetworkError)) return qor::Fail(answer.error());
      probe = safeCreateRetry;
    } else if (Successful(answer->status)) {
      std::optional<Value> object = decodeDriveObject(answer->data);
      if (!object) {
        return qor::Fail(driveProviderFailure("provider_operation_error", answer->status,
                                              answer->providerID, stats));
      }
      return driveUploadResult(std::move(*object), *answer, stats, plan, safeCreateRetry,
                               invocation.Credential);
    } else {
      // A 409 triggers a probe even when it is not a retryable status, so an earlier attempt that
      // created the id still ends in success.
      probe = safeCreateRetry &&
              (answer->status == 409 || retryableStatus(idempotentWriteRetry, answer->status));
      retryAfter = qor::net::FindHeader(answer->header, "Retry-After").value_or("");
    }
    if (probe) {
      auto found = probeCreatedDriveFile(ctx, invocation, plan, stats);
      if (!found) return qor::Fail(found.error());
      // The probe found the file, so its answer is returned as the upload's result.
      if (*found) return std::move(**found);
    }
    // A transport failure with attempts left falls through to the sleep with no Retry-After value.
    if (!answer) {
      if (attempt >= maxAttempts) {
        return qor::Fail(driveProviderFailure("network_error", 0, {}, stats));
      }
    } else if (attempt >= maxAttempts || !retryableStatus(idempotentWriteRetry, answer->status)) {
      return qor::Fail(driveHTTPFailure(&*answer, stats));
    }
    // A failed sleep, for example after the context is cancelled, ends the upload with that error.
    if (qor::Status st = sleep_(ctx, retryDelay(idempotentWriteRetry, attempt, retryAfter)); !st) {
      return qor::Fail(st.error());
    }
  }
}

// Empty means the file was not found and the loop may go on. That covers an empty id, a transport
// failure and a 404. Any other non-2xx status is a failure, and a 2xx status must return the same
// id, otherwise it is a provider_operation_error.
qor::Result<std::optional<domain::Result>> HTTPAdapter::probeCreatedDriveFile(
    const qor::Ctx& ctx, const domain::Invocation& invocation, const requestPlan& plan,
    driveTransferStats& stats) const {
  const std::string& id = plan.driveUpload->metadataID;
  if (id.empty()) return std::optional<domain::Result>();
  auto base = origin(invocation.Connection);
  if (!base) return qor::Fail(base.error());
  const std::string target =
      qor::StrCat(base->String(), "/drive/v3/files/", escapePath(id), "?fields=id");
  auto answer = doDriveRequest(ctx, invocation, "GET", target, {}, {}, nullptr, stats);
  if (!answer) {
    if (answer.error().Is(driveNetworkError)) return std::optional<domain::Result>();
    return qor::Fail(answer.error());
  }
  if (answer->status == 404) return std::optional<domain::Result>();
  if (!Successful(answer->status)) return qor::Fail(driveHTTPFailure(&*answer, stats));
  std::optional<Value> object = decodeDriveObject(answer->data);
  const Value* found = object ? object->Find("id") : nullptr;
  if (found == nullptr || !found->is_string() || found->string_value() != id) {
    return qor::Fail(driveProviderFailure("provider_operation_error", answer->status,
                                          answer->providerID, stats));
  }
  // The result is built from the GET answer, so Data holds that answer's object rather than the
  // upload response.
  return std::optional<domain::Result>(
      driveUploadResult(std::move(*object), *answer, stats, plan, true, invocation.Credential));
}

}  // namespace portlatch::providers
