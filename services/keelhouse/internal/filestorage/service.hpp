#pragma once
// File storage: upload intents around a presigned PUT, verified against the stored object
// before anything is recorded as a file.
//
// Blocking: every operation may wait on the repository (the database) and the object store;
// worker threads only. Thread-safe: the service is immutable after NewService and keeps no
// lock. The repository, signer and inspector are not owned and must outlive the service.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/filestorage/types.hpp"

namespace keelhouse::filestorage {

inline constexpr std::string_view kLocalBucket = "qor-local-files";

// An opaque id: 24 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
using IDGenerator = std::function<qor::Result<std::string>()>;

// 24 bytes of the secure random source as unpadded base64url (32 characters).
qor::Result<std::string> RandomOpaqueID();

struct Config {
  std::string bucket;
  std::vector<std::string> allowed_content_types;
  std::int64_t maximum_size_bytes = 0;
  qor::Nanos intent_ttl{0};
  const qor::Clock* clock = nullptr;  // null: the system clock
  IDGenerator generate_id;            // empty: RandomOpaqueID
};

// The lower-case hexadecimal SHA-256 of the normalized request's compact JSON (the
// idempotency key is not part of it).
std::string UploadFingerprint(const CreateUploadInput& normalized);

class Service;

// Errors (plain, kind invalid argument), tested in this order: "file storage dependencies
// are incomplete", "file storage configuration is invalid", "allowed file content type is
// invalid", "at least one file content type must be allowed". The inspector is also used as
// the reader when it implements ObjectReader.
qor::Result<std::unique_ptr<Service>> NewService(Config config, Repository* repository,
                                                 UploadSigner* signer,
                                                 ObjectInspector* inspector);

class Service {
 public:

  // A pending intent and its presigned PUT; the same request with the same key answers the
  // same intent, URL and expiry while it is pending and unexpired. Errors: ErrInvalidRequest,
  // ErrConflict, ErrExpired, the repository's and the signer's errors unchanged, and
  // "generate upload intent identifier" / "generate object identifier".
  qor::Result<PresignedUpload> CreateUpload(const qor::Ctx& ctx, const CreateUploadInput& input);

  // Verifies the stored object and marks the intent verified; again answers the same record.
  // Errors: ErrInvalidRequest, ErrNotFound, ErrScopeMismatch, ErrConflict, ErrExpired,
  // ErrObjectMismatch, and the object store's errors unchanged.
  qor::Result<VerifiedObject> FinalizeUpload(const qor::Ctx& ctx, const Scope& scope,
                                             std::string_view intent_id);

  // Gives up a pending intent and deletes its object (a failed delete is cleanupPending).
  qor::Result<AbortResult> AbortUpload(const qor::Ctx& ctx, const Scope& scope,
                                       std::string_view intent_id);

  // The file's bytes, proven to have the recorded length and SHA-256 (ErrObjectMismatch
  // otherwise). Uses only storage key, name, content type, size and checksum of `file`.
  qor::Result<std::string> ReadFile(const qor::Ctx& ctx, const VerifiedObject& file);

 private:
  friend qor::Result<std::unique_ptr<Service>> NewService(Config, Repository*, UploadSigner*,
                                                          ObjectInspector*);
  Service() = default;
  qor::Result<CreateUploadInput> ValidateCreate(const CreateUploadInput& in) const;
  bool Allowed(std::string_view normalized) const;
  bool ValidStoredIntent(const UploadIntent& intent, std::string_view expected_id) const;
  bool VerifyObject(const UploadIntent& intent, const ObjectMetadata& meta) const;
  // The stored intent of a valid scope and id, in that scope and well formed.
  qor::Result<UploadIntent> LoadIntent(const qor::Ctx& ctx, const Scope& scope,
                                       std::string_view intent_id) const;
  qor::Time Now() const;

  Repository* repository_ = nullptr;
  UploadSigner* signer_ = nullptr;
  ObjectInspector* inspector_ = nullptr;
  ObjectReader* reader_ = nullptr;
  std::string bucket_;
  std::set<std::string, std::less<>> allowed_;  // normalized forms
  std::int64_t maximum_size_bytes_ = 0;
  qor::Nanos intent_ttl_{0};
  const qor::Clock* clock_ = nullptr;
  IDGenerator generate_id_;
};

}  // namespace keelhouse::filestorage
