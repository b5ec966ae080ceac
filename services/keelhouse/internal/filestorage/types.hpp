#pragma once
// Records, error values and the object-store and repository seams of file storage. Plain
// values: no storage, no locks. Instants are UTC; JSON forms are RFC 3339 with up to nine
// fraction digits.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/writer.hpp"

namespace keelhouse::filestorage {

// The six kinds callers map to answers of their own; compare with Error::Is.
extern const qor::Sentinel ErrInvalidRequest;  // "invalid file upload request"
extern const qor::Sentinel ErrScopeMismatch;   // "file upload scope mismatch"
extern const qor::Sentinel ErrExpired;         // "file upload intent expired"
extern const qor::Sentinel ErrNotFound;        // "file upload intent not found"
extern const qor::Sentinel ErrConflict;        // "file upload conflict"
extern const qor::Sentinel ErrObjectMismatch;  // "object mismatch"

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusVerified = "verified";
inline constexpr std::string_view kStatusAborted = "aborted";

inline constexpr std::string_view kPurposeWorkspaceLogo = "workspace-logo";
inline constexpr std::string_view kPurposeProjectLogo = "project-logo";
inline constexpr std::string_view kPurposeAgentLogo = "agent-logo";

// A workspace, or one of its projects when project_id is set.
struct Scope {
  std::string workspace_id;
  std::string project_id;  // empty: the workspace itself; "projectId" omitted when empty
  bool operator==(const Scope&) const = default;
};

struct CreateUploadInput {
  std::string purpose;
  Scope scope;
  std::string actor_id;
  std::string idempotency_key;
  std::string file_name;
  std::string content_type;
  std::int64_t size_bytes = 0;
  std::string checksum_sha256;  // hexadecimal
};

// An idempotency key is unique within workspace, project and actor.
struct IdempotencyScope {
  Scope scope;
  std::string actor_id;
  std::string key;
};

struct VerifiedObject {
  std::string purpose;  // omitted when empty
  std::string intent_id;
  std::string workspace_id;
  std::string project_id;   // omitted when empty
  std::string storage_key;  // never serialised
  std::string file_name;
  std::string content_type;
  std::int64_t size_bytes = 0;
  std::string checksum_sha256;
  std::string etag;  // omitted when empty
  qor::Time verified_at{};
  bool operator==(const VerifiedObject&) const = default;
};

struct UploadIntent {
  std::string purpose;
  std::string id;
  Scope scope;
  std::string actor_id;
  std::string object_key;  // the storage key
  std::string file_name;
  std::string content_type;
  std::int64_t size_bytes = 0;
  std::string checksum_sha256;
  qor::Time issued_at{};
  qor::Time expires_at{};
  std::string status;                     // kStatusPending, kStatusVerified or kStatusAborted
  std::optional<VerifiedObject> verified;  // present exactly when verified
};

struct PresignedUpload {
  std::string intent_id;
  std::string method;  // always "PUT"
  std::string url;
  std::map<std::string, std::string> headers;  // what the client must send with the PUT
  qor::Time expires_at{};
};

struct AbortResult {
  std::string intent_id;
  bool aborted = false;
  bool already_verified = false;
  bool cleanup_pending = false;
};

// What a signer presigns.
struct PutObjectRequest {
  std::string bucket;
  std::string object_key;
  std::string intent_id;
  std::string content_type;
  std::int64_t size_bytes = 0;
  std::string checksum_sha256;  // hexadecimal
  qor::Time issued_at{};
  qor::Time expires_at{};
};

// What the object store reports of a stored object.
struct ObjectMetadata {
  std::string bucket;
  std::string object_key;
  std::int64_t content_length = 0;
  std::string content_type;
  std::string checksum_sha256;  // standard base64; may be empty
  std::string metadata_sha256;  // hexadecimal digest recorded at upload
  std::string metadata_upload_intent;
  std::string etag;
  qor::Time last_modified{};
};

void WriteJson(qor::json::Writer& w, const Scope& v);
void WriteJson(qor::json::Writer& w, const VerifiedObject& v);
void WriteJson(qor::json::Writer& w, const PresignedUpload& v);
void WriteJson(qor::json::Writer& w, const AbortResult& v);

template <class T>
std::string ToJson(const T& v) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, v);
  return out;
}

// Durable upload intents. Calls block on the database: worker threads only. Implementations
// are shared by every request and must be thread-safe.
class Repository {
 public:
  virtual ~Repository() = default;
  // The stored intent and whether this call created it.
  virtual qor::Result<std::pair<UploadIntent, bool>> Create(const qor::Ctx& ctx,
                                                            const IdempotencyScope& scope,
                                                            std::string_view fingerprint,
                                                            const UploadIntent& intent) = 0;
  virtual qor::Result<UploadIntent> Get(const qor::Ctx& ctx, const Scope& scope,
                                        std::string_view intent_id) = 0;
  virtual qor::Result<UploadIntent> MarkAborted(const qor::Ctx& ctx, const Scope& scope,
                                                std::string_view intent_id) = 0;
  virtual qor::Result<UploadIntent> MarkVerified(const qor::Ctx& ctx, const Scope& scope,
                                                 std::string_view intent_id,
                                                 const VerifiedObject& verified) = 0;
};

class UploadSigner {
 public:
  virtual ~UploadSigner() = default;
  virtual qor::Result<PresignedUpload> PresignPut(const qor::Ctx& ctx,
                                                  const PutObjectRequest& req) = 0;
};

class ObjectInspector {
 public:
  virtual ~ObjectInspector() = default;
  virtual qor::Status DeleteObject(const qor::Ctx& ctx, std::string_view bucket,
                                   std::string_view key) = 0;
  virtual qor::Result<ObjectMetadata> HeadObject(const qor::Ctx& ctx, std::string_view bucket,
                                                 std::string_view key) = 0;
};

// A readable byte stream; closed when destroyed.
class ObjectStream {
 public:
  virtual ~ObjectStream() = default;
  // Up to max bytes appended to out; 0 at the end. Errors are the reader's.
  virtual qor::Result<std::size_t> Read(std::string& out, std::size_t max) = 0;
};

class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  virtual qor::Result<std::unique_ptr<ObjectStream>> GetObject(const qor::Ctx& ctx,
                                                               std::string_view bucket,
                                                               std::string_view key) = 0;
};

}  // namespace keelhouse::filestorage
