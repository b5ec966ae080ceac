#pragma once
// Google Drive content uploads: the upload arguments and the choice of transport, the first
// request body, and the pieces that the bounded and the resumable transfers share. The
// exchanges themselves are methods of HTTPAdapter (drive_upload.cpp, drive_resumable.cpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/body.hpp"
#include "services/portlatch/internal/providers/manifest.hpp"
#include "services/portlatch/internal/providers/plan.hpp"

namespace portlatch::providers {

// The transport of one upload; also sent as the query parameter uploadType and reported as
// upload_transport.
inline constexpr std::string_view kDriveMedia = "media";
inline constexpr std::string_view kDriveMultipart = "multipart";
inline constexpr std::string_view kDriveResumable = "resumable";

inline constexpr std::string_view kDriveJSONContentType = "application/json; charset=UTF-8";

// The first request of an upload: the content itself for "media" (sent as a view of the
// upload's one buffer), otherwise a body of its own.
struct driveFirstBody {
  bool isContent = false;
  std::string body;  // empty when isContent
  std::string contentType;
};

// One upload, read once from the call's arguments and only read afterwards.
struct driveUploadRequest {
  std::string content;     // decoded; media bodies and resumable chunks are views of it
  std::string mediaType;   // as the agent gave it
  std::string metadata;    // compact JSON object text; empty when none was given
  std::string metadataID;  // the metadata's "id"; empty when absent
  std::string mode;        // kDriveMedia, kDriveMultipart or kDriveResumable
  bool update = false;     // the content update operation (PATCH)

  // The body and content type of the first request. A multipart boundary is 30 bytes of
  // random, in lower-case hexadecimal, drawn anew on every call. ErrInvalidArguments for an
  // unknown mode; the random source's error as is.
  qor::Result<driveFirstBody> initialBody(const RandomFunc& random) const;
};

// Reads content_base64, mime_type, metadata and upload_mode (adding them to consumed),
// chooses the transport and refuses any argument that nothing consumed. Every refusal is
// ErrInvalidArguments, unwrapped.
qor::Result<driveUploadRequest> buildDriveUploadRequest(const OperationManifest& operation,
                                                        const ArgumentMap& arguments,
                                                        ConsumedSet& consumed,
                                                        const driveUploadLimits& limits);

// Counters of one tool call, shared by every request it sends.
struct driveTransferStats {
  std::int64_t attempts = 0;
  std::int64_t requestBytes = 0;
  std::int64_t responseBytes = 0;
  std::string providerID;  // the last non-empty provider request id
};

// One answer of Drive: any status.
struct driveHTTPResponse {
  int status = 0;
  qor::net::HeaderFields header;
  std::string data;  // read within the manifest's answer bound, the secret redacted
  std::string providerID;
};

// An exchange that produced no answer while the call's context was still live. Never leaves
// the upload code: it becomes network_error, a retry or "not found".
extern const qor::Sentinel driveNetworkError;

// The one JSON object of data (numbers keep their text), refused when it carries a non-null
// "error" or a non-empty "errors".
std::optional<qor::json::Value> decodeDriveObject(std::string_view data);
// rate_limited for 429, provider_error otherwise; joined with ErrProviderPermission for 401
// and 403. Without an answer: status 0 and the statistics' provider request id.
qor::Error driveHTTPFailure(const driveHTTPResponse* answer, const driveTransferStats& stats);
// A ProviderError of kind with the statistics at this moment; providerID falls back to the
// statistics' last one.
qor::Error driveProviderFailure(std::string kind, std::int64_t status,
                                std::string_view providerID, const driveTransferStats& stats);
bool retryableStatus(const RetrySpec& retry, int status);

// The result of a finished upload or of a found file: the answer's object (the credential's
// secret redacted in it), status and provider request id (else the statistics' last), the
// statistics and the upload metadata.
domain::Result driveUploadResult(qor::json::Value data, const driveHTTPResponse& answer,
                                 const driveTransferStats& stats, const requestPlan& plan,
                                 bool idempotencyApplied, const domain::Credential& credential);
// The result of the answer that completed an upload, whose body must be a clean Drive
// object (else provider_operation_error with the answer's status).
qor::Result<domain::Result> completedDriveUpload(const requestPlan& plan,
                                                 const driveHTTPResponse& answer,
                                                 const driveTransferStats& stats,
                                                 const domain::Credential& credential);

// What a session probe found out.
struct driveSessionRecovery {
  std::int64_t offset = 0;                    // the byte Drive expects next
  std::optional<driveHTTPResponse> complete;  // the answer that completed the upload
  bool expired = false;                       // Drive no longer knows the session
};

// The session URL from the opening answer's Location values: exactly one https URL on the
// upload path expectedPath, on one of the two Google API hosts, whose query is exactly
// uploadType=resumable and one upload_id. Plain errors naming the rule that failed.
qor::Result<std::string> validateDriveSessionLocation(const std::vector<std::string_view>& values,
                                                      std::string_view expectedPath);
// The next offset from a Range value ("bytes=0-N"; empty: 0), with N < total and
// N + 1 <= maximum. Plain errors.
qor::Result<std::int64_t> nextDriveUploadOffset(std::string_view header, std::int64_t total,
                                                std::int64_t maximum);
// recovered, after checking that it did not go back and that noProgress (updated in place)
// stays within three rounds without progress. Plain errors.
qor::Result<std::int64_t> recoveredDriveOffset(std::int64_t previous, std::int64_t recovered,
                                               int& noProgress);

}  // namespace portlatch::providers
