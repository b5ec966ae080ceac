/*
 * Defines the six sentinel errors and the JSON writers for scopes, verified objects, presigned
 * uploads and abort results. Each writer emits its keys in a fixed order and omits optional
 * strings that are empty. ErrObjectMismatch shares the conflict kind with ErrConflict, so callers
 * must tell them apart with Error::Is rather than by kind.
 */
#include "services/keelhouse/internal/filestorage/types.hpp"

namespace keelhouse::filestorage {

const qor::Sentinel ErrInvalidRequest{qor::ErrorKind::kInvalidArgument,
                                      "invalid file upload request"};
const qor::Sentinel ErrScopeMismatch{qor::ErrorKind::kForbidden, "file upload scope mismatch"};
const qor::Sentinel ErrExpired{qor::ErrorKind::kExpired, "file upload intent expired"};
const qor::Sentinel ErrNotFound{qor::ErrorKind::kNotFound, "file upload intent not found"};
const qor::Sentinel ErrConflict{qor::ErrorKind::kConflict, "file upload conflict"};
const qor::Sentinel ErrObjectMismatch{qor::ErrorKind::kConflict, "object mismatch"};

void WriteJson(qor::json::Writer& w, const Scope& v) {
  w.BeginObject().Key("workspaceId").String(v.workspace_id);
  // An empty project id means the workspace itself, so the key is left out.
  if (!v.project_id.empty()) w.Key("projectId").String(v.project_id);
  w.EndObject();
}

// storage_key is never written, keeping the internal location out of the JSON.
void WriteJson(qor::json::Writer& w, const VerifiedObject& v) {
  w.BeginObject();
  if (!v.purpose.empty()) w.Key("purpose").String(v.purpose);
  w.Key("intentId").String(v.intent_id);
  w.Key("workspaceId").String(v.workspace_id);
  if (!v.project_id.empty()) w.Key("projectId").String(v.project_id);
  w.Key("fileName").String(v.file_name);
  w.Key("contentType").String(v.content_type);
  w.Key("sizeBytes").Int(v.size_bytes);
  w.Key("checksumSha256").String(v.checksum_sha256);
  if (!v.etag.empty()) w.Key("etag").String(v.etag);
  w.Key("verifiedAt").Time(v.verified_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const PresignedUpload& v) {
  w.BeginObject();
  w.Key("intentId").String(v.intent_id);
  w.Key("method").String(v.method);
  w.Key("url").String(v.url);
  // Headers are written with sorted keys, so equal maps always serialize to identical text.
  w.Key("headers").SortedObject(v.headers, [](qor::json::Writer& w2, const std::string& value) {
    w2.String(value);
  });
  w.Key("expiresAt").Time(v.expires_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const AbortResult& v) {
  w.BeginObject();
  w.Key("intentId").String(v.intent_id);
  w.Key("aborted").Bool(v.aborted);
  w.Key("alreadyVerified").Bool(v.already_verified);
  w.Key("cleanupPending").Bool(v.cleanup_pending);
  w.EndObject();
}

}  // namespace keelhouse::filestorage
