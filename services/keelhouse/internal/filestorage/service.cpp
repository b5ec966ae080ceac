/*
 * Runs a presigned-upload flow. CreateUpload validates and normalizes a request, stores a pending
 * intent through the repository under the scope, actor and idempotency key, and asks the signer
 * for a PUT. FinalizeUpload reloads the intent, checks the object's HEAD metadata against it and
 * marks it verified. AbortUpload marks it aborted and deletes the object. ReadFile reads a
 * verified object back and rechecks its size and digest. Every record returned by the repository
 * or signer is rechecked before use. Configuration and dependencies are checked once, in
 * NewService.
 */
#include "services/keelhouse/internal/filestorage/service.hpp"

#include <chrono>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/filestorage/rules.hpp"

namespace keelhouse::filestorage {
namespace {

using qor::Fail;
using std::chrono::microseconds;

// Upper bound for the configured intent_ttl. ValidStoredIntent also refuses stored intents whose
// lifetime exceeds the configured TTL.
constexpr qor::Nanos kMaximumIntentTTL = std::chrono::minutes(15);

// Floors to whole microseconds, so times written to the repository compare equal to the times read
// back.
qor::Time CutToMicros(qor::Time t) { return std::chrono::floor<microseconds>(t); }

// Compares every request field that UploadFingerprint hashes, with the idempotency key
// deliberately left out. A replay under the same key with any other field changed therefore counts
// as a different request.
bool SameUploadRequest(const UploadIntent& stored, const CreateUploadInput& in) {
  return stored.purpose == in.purpose && stored.scope == in.scope &&
         stored.actor_id == in.actor_id && stored.file_name == in.file_name &&
         stored.content_type == in.content_type && stored.size_bytes == in.size_bytes &&
         stored.checksum_sha256 == in.checksum_sha256;
}

// Configuration and dependency errors use kInvalidArgument, kept apart from the request-level
// ErrInvalidRequest.
qor::Error Plain(std::string_view text) {
  return qor::Error(qor::ErrorKind::kInvalidArgument, std::string(text));
}

}  // namespace

// 24 random bytes become 32 unpadded base64url characters, which satisfies ValidOpaqueID. A
// failure of the random source is passed on unchanged.
qor::Result<std::string> RandomOpaqueID() {
  auto bytes = qor::crypto::RandomBytes(24);
  if (!bytes) return Fail(bytes.error());
  return qor::crypto::Base64UrlRaw(*bytes);
}

// Hashes compact JSON written in a fixed key order, with purpose only when non-empty. CreateUpload
// passes validated input, so the trimmed name, normalized type and lower-case checksum are what
// get hashed.
std::string UploadFingerprint(const CreateUploadInput& in) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  if (!in.purpose.empty()) w.Key("purpose").String(in.purpose);
  w.Key("scope");
  WriteJson(w, in.scope);
  w.Key("actorId").String(in.actor_id);
  w.Key("fileName").String(in.file_name);
  w.Key("contentType").String(in.content_type);
  w.Key("sizeBytes").Int(in.size_bytes);
  w.Key("checksumSha256").String(in.checksum_sha256);
  w.EndObject();
  return qor::crypto::Sha256Hex(out);
}

qor::Result<std::unique_ptr<Service>> NewService(Config config, Repository* repository,
                                                 UploadSigner* signer,
                                                 ObjectInspector* inspector) {
  if (repository == nullptr || signer == nullptr || inspector == nullptr) {
    return Fail(Plain("file storage dependencies are incomplete"));
  }
  // The bucket must pass ValidBucket, the maximum size must be positive, and the TTL must lie in
  // (0, 15 minutes].
  if (!ValidBucket(config.bucket) || config.maximum_size_bytes <= 0 ||
      config.intent_ttl <= qor::Nanos::zero() || config.intent_ttl > kMaximumIntentTTL) {
    return Fail(Plain("file storage configuration is invalid"));
  }
  std::unique_ptr<Service> s(new Service());
  // Allowed types are stored normalized, so Allowed can compare normalized forms directly. One
  // invalid entry fails the whole construction.
  for (const auto& type : config.allowed_content_types) {
    auto normalized = NormalizeContentType(type);
    if (!normalized) return Fail(Plain("allowed file content type is invalid"));
    s->allowed_.insert(std::move(*normalized));
  }
  if (s->allowed_.empty()) return Fail(Plain("at least one file content type must be allowed"));
  s->repository_ = repository;
  s->signer_ = signer;
  s->inspector_ = inspector;
  // reader_ stays null when the inspector does not also implement ObjectReader. ReadFile then
  // fails with an internal error, while the other operations still work.
  s->reader_ = dynamic_cast<ObjectReader*>(inspector);
  s->bucket_ = std::move(config.bucket);
  s->maximum_size_bytes_ = config.maximum_size_bytes;
  s->intent_ttl_ = config.intent_ttl;
  s->clock_ = config.clock != nullptr ? config.clock : &qor::DefaultClock();
  s->generate_id_ = config.generate_id ? std::move(config.generate_id) : IDGenerator(RandomOpaqueID);
  return s;
}

qor::Time Service::Now() const { return clock_->Now(); }

bool Service::Allowed(std::string_view normalized) const {
  return allowed_.find(normalized) != allowed_.end();
}

// Returns a copy with the file name trimmed, the content type normalized and the checksum trimmed
// and lower-cased. For example, " Image/PNG " becomes image/png. The purpose check runs on the
// normalized type, so parameters and letter case cannot bypass the logo table.
qor::Result<CreateUploadInput> Service::ValidateCreate(const CreateUploadInput& in) const {
  if (!ValidScope(in.scope) || !ScopeIDMatches(in.actor_id)) return Fail(ErrInvalidRequest);
  if (!ValidIdempotencyKey(in.idempotency_key)) return Fail(ErrInvalidRequest);
  if (!ValidFileName(in.file_name)) return Fail(ErrInvalidRequest);
  if (in.size_bytes <= 0 || in.size_bytes > maximum_size_bytes_) return Fail(ErrInvalidRequest);
  auto content_type = NormalizeContentType(in.content_type);
  if (!content_type || !Allowed(*content_type)) return Fail(ErrInvalidRequest);
  std::string checksum = qor::text::ToLowerAscii(qor::text::TrimSpace(in.checksum_sha256));
  if (!ValidChecksum(checksum)) return Fail(ErrInvalidRequest);
  if (!in.purpose.empty() &&
      !PurposeAllows(in.purpose, in.scope.project_id, *content_type, in.size_bytes)) {
    return Fail(ErrInvalidRequest);
  }
  CreateUploadInput out = in;
  out.file_name = std::string(qor::text::TrimSpace(in.file_name));
  out.content_type = std::move(*content_type);
  out.checksum_sha256 = std::move(checksum);
  return out;
}

// Rechecks a record read from the repository. The stored content type and checksum were normalized
// at creation, so this demands the canonical type and lower-case hex rather than renormalizing.
// Both times must be set, and the lifetime must be positive and no longer than intent_ttl_: with a
// 15-minute TTL, an intent issued at 10:00:00 may expire at 10:15:00 but not a microsecond later.
bool Service::ValidStoredIntent(const UploadIntent& in, std::string_view expected_id) const {
  if (!in.purpose.empty() &&
      !PurposeAllows(in.purpose, in.scope.project_id, in.content_type, in.size_bytes)) {
    return false;
  }
  if (in.id != expected_id || !ValidIntentID(in.id)) return false;
  if (!ValidScope(in.scope) || !ScopeIDMatches(in.actor_id)) return false;
  if (!ValidStorageKey(in.object_key) || !ValidFileName(in.file_name)) return false;
  if (in.size_bytes <= 0 || in.size_bytes > maximum_size_bytes_) return false;
  if (in.issued_at == qor::Time{} || in.expires_at == qor::Time{}) return false;
  if (in.expires_at <= in.issued_at || in.expires_at - in.issued_at > intent_ttl_) return false;
  if (!CanonicalContentType(in.content_type) || !Allowed(in.content_type)) return false;
  return ValidLowerHex64(in.checksum_sha256);
}

qor::Result<PresignedUpload> Service::CreateUpload(const qor::Ctx& ctx,
                                                   const CreateUploadInput& input) {
  auto in = ValidateCreate(input);
  if (!in) return Fail(in.error());
  // Each id from the generator must pass ValidOpaqueID. The object key takes its first two
  // characters as a shard segment, for example "objects/ab/ab…", which is the shape
  // ValidStorageKey requires.
  auto intent_id = generate_id_();
  if (!intent_id || !ValidOpaqueID(*intent_id)) {
    return Fail(qor::Error(qor::ErrorKind::kInternal, "generate upload intent identifier"));
  }
  auto object_id = generate_id_();
  if (!object_id || !ValidOpaqueID(*object_id)) {
    return Fail(qor::Error(qor::ErrorKind::kInternal, "generate object identifier"));
  }
  qor::Time issued_at = CutToMicros(Now());
  // Floored again because the TTL may carry sub-microsecond parts. Flooring keeps expires_at at or
  // before issued_at + TTL, so ValidStoredIntent's span check still holds.
  qor::Time expires_at = CutToMicros(issued_at + intent_ttl_);

  UploadIntent candidate;
  candidate.purpose = in->purpose;
  candidate.id = "upl_" + *intent_id;
  candidate.scope = in->scope;
  candidate.actor_id = in->actor_id;
  candidate.object_key = "objects/" + object_id->substr(0, 2) + "/" + *object_id;
  candidate.file_name = in->file_name;
  candidate.content_type = in->content_type;
  candidate.size_bytes = in->size_bytes;
  candidate.checksum_sha256 = in->checksum_sha256;
  candidate.issued_at = issued_at;
  candidate.expires_at = expires_at;
  candidate.status = std::string(kStatusPending);

  IdempotencyScope key{in->scope, in->actor_id, in->idempotency_key};
  // The repository returns either the candidate just stored (fresh) or the intent already stored
  // under the same scope, actor and idempotency key, along with the request fingerprint.
  auto created = repository_->Create(ctx, key, UploadFingerprint(*in), candidate);
  if (!created) return Fail(created.error());
  const auto& [stored, fresh] = *created;
  // A replay whose intent has already been finalized or aborted cannot be signed again.
  if (stored.status != kStatusPending) return Fail(ErrConflict);
  if (!(Now() < stored.expires_at)) return Fail(ErrExpired);
  if (!ValidStoredIntent(stored, stored.id)) return Fail(ErrConflict);
  // A fresh insert must come back with exactly the generated ids and times. Otherwise the returned
  // record is not the one just written.
  if (fresh && (stored.id != candidate.id || stored.object_key != candidate.object_key ||
                stored.issued_at != candidate.issued_at ||
                stored.expires_at != candidate.expires_at)) {
    return Fail(ErrConflict);
  }
  // A replay must describe the same request as the stored intent. A reused key with, for example,
  // a different size is a conflict.
  if (!SameUploadRequest(stored, *in)) return Fail(ErrConflict);

  PutObjectRequest put;
  put.bucket = bucket_;
  put.object_key = stored.object_key;
  put.intent_id = stored.id;
  put.content_type = stored.content_type;
  put.size_bytes = stored.size_bytes;
  put.checksum_sha256 = stored.checksum_sha256;
  put.issued_at = stored.issued_at;
  put.expires_at = stored.expires_at;
  auto signed_put = signer_->PresignPut(ctx, put);
  if (!signed_put) return Fail(signed_put.error());
  // The signer's answer must match the intent's id and expiry, use PUT and carry a URL. Anything
  // else is treated as an internal fault.
  if (signed_put->intent_id != stored.id || signed_put->method != "PUT" ||
      signed_put->url.empty() || signed_put->expires_at != stored.expires_at) {
    return Fail(qor::Error(qor::ErrorKind::kInternal, "upload signer returned an invalid contract"));
  }
  return *signed_put;  // a copy, header map included
}

// Inputs are checked before the lookup. A record from another scope yields ErrScopeMismatch, while
// a malformed record yields ErrConflict.
qor::Result<UploadIntent> Service::LoadIntent(const qor::Ctx& ctx, const Scope& scope,
                                              std::string_view intent_id) const {
  if (!ValidScope(scope) || !ValidIntentID(intent_id)) return Fail(ErrInvalidRequest);
  auto intent = repository_->Get(ctx, scope, intent_id);
  if (!intent) return Fail(intent.error());
  if (!(intent->scope == scope)) return Fail(ErrScopeMismatch);
  if (!ValidStoredIntent(*intent, intent_id)) return Fail(ErrConflict);
  return intent;
}

// Matches HEAD metadata against the intent: bucket, key, length, normalized type, the checksum and
// intent id stored as object metadata, and a non-empty cleaned ETag. A store-reported checksum is
// optional. When present, it must equal the standard base64 of the raw 32 digest bytes (44
// characters), not the hex text.
bool Service::VerifyObject(const UploadIntent& intent, const ObjectMetadata& meta) const {
  auto content_type = NormalizeContentType(meta.content_type);
  if (!content_type) return false;
  if (meta.bucket != bucket_ || meta.object_key != intent.object_key) return false;
  if (meta.content_length != intent.size_bytes) return false;
  if (*content_type != intent.content_type) return false;
  if (qor::text::ToLowerAscii(qor::text::TrimSpace(meta.metadata_sha256)) !=
      intent.checksum_sha256) {
    return false;
  }
  if (meta.metadata_upload_intent != intent.id) return false;
  if (CleanETag(meta.etag).empty()) return false;
  if (meta.checksum_sha256.empty()) return true;
  auto digest = qor::crypto::HexDecode(intent.checksum_sha256);
  return digest && meta.checksum_sha256 == qor::crypto::Base64Std(*digest);
}

qor::Result<VerifiedObject> Service::FinalizeUpload(const qor::Ctx& ctx, const Scope& scope,
                                                    std::string_view intent_id) {
  auto intent = LoadIntent(ctx, scope, intent_id);
  if (!intent) return Fail(intent.error());
  // Finalize is repeatable: an already verified intent returns its stored record, provided that
  // record still matches the intent.
  if (intent->status == kStatusVerified && intent->verified) {
    if (VerifiedMatchesIntent(*intent->verified, *intent)) return *intent->verified;
    return Fail(ErrConflict);
  }
  if (intent->status != kStatusPending) return Fail(ErrConflict);

  if (!(Now() < intent->expires_at)) return Fail(ErrExpired);
  auto meta = inspector_->HeadObject(ctx, bucket_, intent->object_key);
  if (!meta) return Fail(meta.error());
  if (!VerifyObject(*intent, *meta)) return Fail(ErrObjectMismatch);
  qor::Time now = Now();
  // Expiry is checked again after the HEAD call, because time passes during it and an object
  // verified after expiry must not be accepted.
  if (!(now < intent->expires_at)) return Fail(ErrExpired);

  VerifiedObject verified;
  verified.purpose = intent->purpose;
  verified.intent_id = intent->id;
  verified.workspace_id = intent->scope.workspace_id;
  verified.project_id = intent->scope.project_id;
  verified.storage_key = intent->object_key;
  verified.file_name = intent->file_name;
  verified.content_type = intent->content_type;
  verified.size_bytes = intent->size_bytes;
  verified.checksum_sha256 = intent->checksum_sha256;
  verified.etag = CleanETag(meta->etag);
  // Stored with microseconds; cut here so the record read back equals the one written.
  verified.verified_at = CutToMicros(now);
  // The repository result is rechecked for status, scope and agreement with the loaded intent
  // before it is returned.
  auto marked = repository_->MarkVerified(ctx, scope, intent_id, verified);
  if (!marked) return Fail(marked.error());
  if (marked->status != kStatusVerified || !marked->verified || !(marked->scope == scope) ||
      !VerifiedMatchesIntent(*marked->verified, *intent)) {
    return Fail(ErrConflict);
  }
  return *marked->verified;
}

// LoadIntent only validates here; MarkAborted's returned status decides the outcome. Verified
// intents report already_verified instead of failing, aborted ones trigger the object delete, and
// any other status is a conflict.
qor::Result<AbortResult> Service::AbortUpload(const qor::Ctx& ctx, const Scope& scope,
                                              std::string_view intent_id) {
  auto intent = LoadIntent(ctx, scope, intent_id);
  if (!intent) return Fail(intent.error());
  auto marked = repository_->MarkAborted(ctx, scope, intent_id);
  if (!marked) return Fail(marked.error());
  AbortResult out;
  out.intent_id = std::string(intent_id);
  if (marked->status == kStatusVerified) {
    out.already_verified = true;
    return out;
  }
  if (marked->status == kStatusAborted && ValidStorageKey(marked->object_key)) {
    out.aborted = true;
    // The intent is aborted either way; a failed delete is only reported as pending cleanup.
    out.cleanup_pending = !inspector_->DeleteObject(ctx, bucket_, marked->object_key);
    return out;
  }
  return Fail(ErrConflict);
}

// Revalidates the caller's record, then reads at most size + 1 bytes and compares the length and
// SHA-256. For a 5-byte record the limit is 6, so a 7-byte object stops at 6 bytes and fails the
// length check.
qor::Result<std::string> Service::ReadFile(const qor::Ctx& ctx, const VerifiedObject& file) {
  if (!ValidStorageKey(file.storage_key) || !ValidFileName(file.file_name) ||
      file.size_bytes <= 0 || file.size_bytes > maximum_size_bytes_ ||
      !ValidChecksum(file.checksum_sha256)) {
    return Fail(ErrInvalidRequest);
  }
  auto content_type = NormalizeContentType(file.content_type);
  if (!content_type || !Allowed(*content_type)) return Fail(ErrInvalidRequest);
  if (reader_ == nullptr) {
    return Fail(qor::Error(qor::ErrorKind::kInternal, "file storage reader is unavailable"));
  }
  auto stream = reader_->GetObject(ctx, bucket_, file.storage_key);
  if (!stream) return Fail(stream.error());
  // One byte past the recorded size shows an oversized object without reading all of it.
  const auto limit = static_cast<std::size_t>(file.size_bytes) + 1;
  std::string bytes;
  // Each Read is given the bytes still missing. A zero count ends the loop as end of stream, and a
  // short object is caught by the length check.
  while (bytes.size() < limit) {
    auto n = (*stream)->Read(bytes, limit - bytes.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  if (bytes.size() != static_cast<std::size_t>(file.size_bytes) ||
      qor::crypto::Sha256Hex(bytes) != qor::text::ToLowerAscii(file.checksum_sha256)) {
    return Fail(ErrObjectMismatch);
  }
  return bytes;
}

}  // namespace keelhouse::filestorage
