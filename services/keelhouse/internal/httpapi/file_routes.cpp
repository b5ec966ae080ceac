// File routes: upload intents with their presigned PUT, finalization into a collaboration
// file record (logos with their own permission and image checks), abort, and a download
// that re-verifies the stored bytes before sending any of them.
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/avatar_image.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/filestorage/service.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {
namespace {

// Largest logo width or height in pixels accepted at finalization; the smallest accepted is 1.
constexpr int kMaxLogoSide = 4096;

// True only for the three logo purposes. An empty purpose means a plain file, and callers handle
// it separately.
bool IsLogoPurpose(std::string_view p) {
  return p == filestorage::kPurposeWorkspaceLogo || p == filestorage::kPurposeProjectLogo ||
         p == filestorage::kPurposeAgentLogo;
}

qor::net::Response InvalidUpload(const qor::net::Request& req) {
  return WriteProblem(req, 400, "invalid-file-upload", "Invalid file upload",
                      "The file upload request is invalid.");
}

// Used both for a missing intent and for one in another scope, so the reply does not reveal that
// an intent of another scope exists.
qor::net::Response UploadNotFound(const qor::net::Request& req) {
  return WriteProblem(req, 404, "file-upload-not-found", "File upload not found",
                      "The file upload intent was not found in this scope.");
}

// Token characters are visible ASCII from 0x21 to 0x7e, minus the listed separators. Space and
// every byte of 0x80 or above are excluded.
bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
                                     std::string_view::npos;
}

}  // namespace

// "attachment; filename=..." by the media-type rules: a token bare, printable ASCII quoted,
// anything else in the extended utf-8 form.
std::string ContentDisposition(std::string_view name) {
  // Maps each half-byte to an uppercase hex digit for percent-encoding.
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An empty name is never a token, so it takes the quoted branch and gives filename="".
  bool token = !name.empty();
  bool ascii = true;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) token = false;
    // Tab is allowed inside quotes. Any other control byte, DEL or a non-ASCII byte forces the
    // encoded form.
    if ((c < 0x20 && c != '\t') || c > 0x7e) ascii = false;
  }
  std::string out = "attachment; ";
  if (token) return out + "filename=" + std::string(name);
  if (ascii) {
    out += "filename=\"";
    for (char c : name) {
      // A name with a space such as my file.txt becomes filename="my file.txt", and each double
      // quote or backslash inside gets a backslash in front.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }
  // Bytes outside the token set, and *, ' and %, are percent-encoded here. For example, the UTF-8
  // bytes C3 A9 become %C3%A9.
  out += "filename*=utf-8''";
  for (unsigned char c : name) {
    if (IsTokenChar(c) && c != '*' && c != '\'' && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Maps file-storage errors to problem replies: invalid request 400, missing or other-scope intent
// 404, expired 410, conflict or object mismatch 409. Any other error is logged and answered 502.
qor::net::Response Server::FileStorageFail(const qor::net::Request& req,
                                           const qor::Error& err) const {
  if (err.Is(filestorage::ErrInvalidRequest)) return InvalidUpload(req);
  if (err.Is(filestorage::ErrNotFound) || err.Is(filestorage::ErrScopeMismatch)) {
    return UploadNotFound(req);
  }
  if (err.Is(filestorage::ErrExpired)) {
    return WriteProblem(req, 410, "file-upload-expired", "File upload expired",
                        "The upload window has expired. Start a new upload.");
  }
  if (err.Is(filestorage::ErrConflict) || err.Is(filestorage::ErrObjectMismatch)) {
    return WriteProblem(req, 409, "file-upload-conflict", "File upload conflict",
                        "The uploaded object does not match the authorized file intent.");
  }
  logger_.Error("file storage operation failed", {{"error", err}});
  return WriteProblem(req, 502, "file-storage-unavailable", "File storage unavailable",
                      "The object store could not complete the request.");
}

// A workspace-level file needs workspace.content.write and a project file needs project.write.
// nullopt covers both a missing principal and a refused action, and callers turn it into 403.
std::optional<domain::Principal> Server::AuthorizeFileWrite(const qor::net::Request& req,
                                                            std::string_view project_id) const {
  auto principal = CollaborationPrincipal(req);
  if (!principal) return std::nullopt;
  collaboration::ResourceScope scope;
  scope.workspace_id = std::string(req.PathValue("workspaceID"));
  scope.project_id = std::string(project_id);
  const std::string_view action = project_id.empty() ? "workspace.content.write" : "project.write";
  if (!collaboration_->Authorize(req.ctx, *principal, action, scope)) return std::nullopt;
  return principal;
}

// Returns a ready refusal, or nullopt when the caller may go on. Workspace logos need the
// workspace-update permission, project logos need project.manage on a given project, and agent
// logos need agent.write with no project. Any other purpose, empty included, passes unchecked.
std::optional<qor::net::Response> Server::AuthorizeLogo(const qor::net::Request& req,
                                                        const domain::Principal& principal,
                                                        std::string_view purpose,
                                                        std::string_view project_id) const {
  if (purpose == filestorage::kPurposeWorkspaceLogo) {
    auto m = Require(req, rbac::kWorkspaceUpdate);
    if (!m) return std::move(m.error());
    return std::nullopt;
  }
  collaboration::ResourceScope scope;
  scope.workspace_id = std::string(req.PathValue("workspaceID"));
  std::string_view action;
  if (purpose == filestorage::kPurposeProjectLogo) {
    if (project_id.empty()) return InvalidUpload(req);
    scope.project_id = std::string(project_id);
    action = "project.manage";
  } else if (purpose == filestorage::kPurposeAgentLogo) {
    if (!project_id.empty()) return InvalidUpload(req);
    action = "agent.write";
  } else {
    return std::nullopt;
  }
  if (qor::Status st = collaboration_->Authorize(req.ctx, principal, action, scope); !st) {
    return CollaborationFail(req, st.error());
  }
  return std::nullopt;
}

// Checks run in this order: purpose, workspace-update for workspace logos, the general write
// right, then the logo right for project and agent logos. A logo upload therefore needs both the
// write right and its logo right.
qor::net::Response Server::CreateFileUpload(qor::net::Request& req) {
  filestorage::CreateUploadInput input;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("purpose", input.purpose);
        o.Field("projectId", input.scope.project_id);
        o.Field("fileName", input.file_name);
        o.Field("contentType", input.content_type);
        o.Field("sizeBytes", input.size_bytes);
        o.Field("checksumSha256", input.checksum_sha256);
      })) {
    return std::move(*refusal);
  }
  // An empty purpose is a plain upload, and any purpose other than the logo ones is refused.
  if (!input.purpose.empty() && !IsLogoPurpose(input.purpose)) return InvalidUpload(req);
  const std::string project_id(qor::text::TrimSpace(input.scope.project_id));
  if (input.purpose == filestorage::kPurposeWorkspaceLogo) {
    auto m = Require(req, rbac::kWorkspaceUpdate);
    if (!m) return std::move(m.error());
  }
  auto principal = AuthorizeFileWrite(req, project_id);
  if (!principal) return WriteDomainError(req, domain::ErrForbidden);
  if (input.purpose == filestorage::kPurposeProjectLogo ||
      input.purpose == filestorage::kPurposeAgentLogo) {
    if (auto refusal = AuthorizeLogo(req, *principal, input.purpose, project_id)) {
      return std::move(*refusal);
    }
  }
  // The workspace always comes from the path, and the trimmed project id replaces the raw one from
  // the body.
  input.scope.workspace_id = std::string(req.PathValue("workspaceID"));
  input.scope.project_id = project_id;
  input.actor_id = principal->user_id;
  // The header is trimmed, and a missing header becomes an empty key.
  input.idempotency_key =
      std::string(qor::text::TrimSpace(req.headers.Get("Idempotency-Key").value_or("")));
  auto upload = file_storage_->CreateUpload(req.ctx, input);
  if (!upload) return FileStorageFail(req, upload.error());
  return WriteJson(201, filestorage::ToJson(*upload));
}

// Repeats the upload's permission checks and has file storage verify the stored object. It then
// requires the intent's purpose to match the request, checks the image header of logos, and
// records the file in collaboration.
qor::net::Response Server::FinalizeFileUpload(qor::net::Request& req) {
  std::string purpose, raw_project;
  qor::json::Raw metadata;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("purpose", purpose);
        o.Field("projectId", raw_project);
        o.Field("metadata", metadata);
      })) {
    return std::move(*refusal);
  }
  if (!purpose.empty() && !IsLogoPurpose(purpose)) return InvalidUpload(req);
  const std::string project_id(qor::text::TrimSpace(raw_project));
  if (purpose == filestorage::kPurposeWorkspaceLogo) {
    auto m = Require(req, rbac::kWorkspaceUpdate);
    if (!m) return std::move(m.error());
  }
  auto principal = AuthorizeFileWrite(req, project_id);
  if (!principal) return WriteDomainError(req, domain::ErrForbidden);
  if (purpose == filestorage::kPurposeProjectLogo || purpose == filestorage::kPurposeAgentLogo) {
    if (auto refusal = AuthorizeLogo(req, *principal, purpose, project_id)) {
      return std::move(*refusal);
    }
  }
  const std::string workspace_id(req.PathValue("workspaceID"));
  // Only plain uploads have their metadata inspected. Members other than workItemId are ignored,
  // and a workItemId must name a work item the caller can read in the same project, else 404.
  if (purpose.empty() && !metadata.empty()) {
    std::string work_item_id;
    qor::json::DecodeOptions options;
    options.unknown_members = qor::json::UnknownMembers::kIgnore;
    auto decoded = qor::json::DecodeObject(metadata.text, options, [&](qor::json::ObjectReader& o) {
      o.Field("workItemId", work_item_id);
    });
    if (!decoded) return InvalidUpload(req);
    if (!work_item_id.empty()) {
      auto item = collaboration_->GetWorkItem(req.ctx, *principal, workspace_id, work_item_id);
      if (!item) return CollaborationFail(req, item.error());
      if (item->project_id != project_id) return UploadNotFound(req);
    }
  }
  filestorage::Scope scope{workspace_id, project_id};
  auto verified = file_storage_->FinalizeUpload(req.ctx, scope, req.PathValue("intentID"));
  if (!verified) return FileStorageFail(req, verified.error());
  // The purpose sent now must equal the intent's, and a mismatch is answered as if the intent were
  // missing.
  if (verified->purpose != purpose) return UploadNotFound(req);
  // For logos, the caller's metadata is replaced below by an object holding only the purpose.
  std::string stored_metadata = metadata.empty() ? std::string() : metadata.text;
  if (IsLogoPurpose(purpose)) {
    auto bytes = file_storage_->ReadFile(req.ctx, *verified);
    if (!bytes) return FileStorageFail(req, bytes.error());
    // The stored bytes decide: the declared type must be image/ followed by the name of the
    // detected format. Each side must be 1 to 4096 pixels, so a 5000-pixel-wide image gets 400.
    auto header = collaboration::ReadImageHeader(*bytes);
    if (!header ||
        verified->content_type !=
            "image/" + std::string(collaboration::ImageFormatName(header->format)) ||
        header->width < 1 || header->width > kMaxLogoSide || header->height < 1 ||
        header->height > kMaxLogoSide) {
      return InvalidUpload(req);
    }
    // The logo rights are checked again after the bytes were read, just before the record is
    // created.
    if (auto refusal = AuthorizeLogo(req, *principal, purpose, project_id)) {
      return std::move(*refusal);
    }
    std::string m;
    qor::json::Writer w(m);
    w.BeginObject().Key("purpose").String(purpose).EndObject();
    stored_metadata = std::move(m);
  }
  collaboration::CreateFileInput input;
  // Scope, name, type, size and checksum come from the verified object, not from the request.
  input.project_id = verified->project_id;
  input.storage_key = verified->storage_key;
  input.file_name = verified->file_name;
  input.mime_type = verified->content_type;
  input.size_bytes = verified->size_bytes;
  input.checksum = verified->checksum_sha256;
  input.metadata = std::move(stored_metadata);
  auto file = collaboration_->CreateFile(req.ctx, *principal, workspace_id, input);
  if (!file) return CollaborationFail(req, file.error());
  return WriteJson(201, collaboration::EncodeRecord(*file));
}

// The project id is read from the query string and must pass the same write rule as uploads before
// file storage sees the scope.
qor::net::Response Server::AbortFileUpload(qor::net::Request& req) {
  const std::string project_id(qor::text::TrimSpace(QueryValue(req, "projectId").value_or("")));
  if (!AuthorizeFileWrite(req, project_id)) return WriteDomainError(req, domain::ErrForbidden);
  filestorage::Scope scope{std::string(req.PathValue("workspaceID")), project_id};
  auto result = file_storage_->AbortUpload(req.ctx, scope, req.PathValue("intentID"));
  if (!result) return FileStorageFail(req, result.error());
  return WriteJson(200, filestorage::ToJson(*result));
}

// Passes the recorded size and checksum to ReadFile. Headers and bytes are sent only after a
// second lookup still finds the file.
qor::net::Response Server::DownloadFile(qor::net::Request& req) {
  auto principal = CollaborationPrincipal(req);
  if (!principal) return WriteDomainError(req, domain::ErrForbidden);
  auto file = collaboration_->GetFile(req.ctx, *principal, req.PathValue("workspaceID"),
                                      req.PathValue("fileId"));
  if (!file) return CollaborationFail(req, file.error());
  filestorage::VerifiedObject object;
  object.storage_key = file->storage_key;
  object.file_name = file->file_name;
  object.content_type = file->mime_type;
  object.size_bytes = file->size_bytes;
  object.checksum_sha256 = file->checksum;
  auto bytes = file_storage_->ReadFile(req.ctx, object);
  if (!bytes) {
    // A missing object gets a plain 404. Any other read or verification failure gets 502, and no
    // bytes are sent.
    if (bytes.error().Is(filestorage::ErrNotFound)) {
      return WriteDomainError(req, domain::ErrNotFound);
    }
    return WriteProblem(req, 502, "file-content-unavailable", "File content unavailable",
                        "The stored file could not be read or verified.");
  }
  // Read again so that a file deleted or hidden during the read is not served.
  auto again = collaboration_->GetFile(req.ctx, *principal, file->workspace_id, file->id);
  if (!again) return CollaborationFail(req, again.error());
  qor::net::Response res;
  res.status = 200;
  res.headers.Set("Content-Type", file->mime_type);
  res.headers.Set("Content-Disposition", ContentDisposition(file->file_name));
  // The length is taken from the bytes actually read.
  res.headers.Set("Content-Length", std::to_string(bytes->size()));
  // no-store keeps the reply out of caches, and nosniff stops browsers from guessing a content
  // type other than the recorded one.
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = std::move(*bytes);
  return res;
}

}  // namespace keelhouse::httpapi
