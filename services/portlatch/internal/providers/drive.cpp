// The file-storage manifest: the Drive REST API version 3 on the Google API origin.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/builtin_rows.hpp"
#include "services/portlatch/internal/providers/catalog.hpp"

namespace portlatch::providers {
namespace {

using DriveStrings = std::vector<std::string>;

// Each argument maps to its Drive parameter, the same words in lower camel case; "query" is
// the one exception and maps to "q".
std::optional<QueryMap> Params(std::initializer_list<std::string_view> arguments) {
  // No arguments gives nullopt. The delete rows pass Params({}) this way and so carry no query map
  // at all, rather than an empty one.
  if (arguments.size() == 0) return std::nullopt;
  QueryMap out;
  for (std::string_view argument : arguments) {
    std::string parameter;
    // search and shared_drives.list both pass query, the one argument that bypasses the conversion
    // below.
    if (argument == "query") {
      parameter = "q";
    } else {
      // upper records that the previous character was an underscore. The underscore itself is
      // dropped and the next lowercase ASCII letter is raised. For example,
      // include_items_from_all_drives becomes includeItemsFromAllDrives, and page_size becomes
      // pageSize.
      bool upper = false;
      for (char c : argument) {
        if (c == '_') {
          upper = true;
          continue;
        }
        // A character other than a-z after an underscore, such as a digit, passes through
        // unchanged. The flag clears after any kept character, so only the first letter after each
        // underscore is raised.
        parameter.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        upper = false;
      }
    }
    // The key is the argument name as callers write it, and the value is the converted Drive
    // parameter name.
    out.emplace(argument, std::move(parameter));
  }
  return out;
}

// Lists the required argument names for a row. As with Params, an empty list becomes nullopt, so
// search, generate_ids and channels.stop require nothing.
std::optional<DriveStrings> Needs(std::initializer_list<std::string> names) {
  if (names.size() == 0) return std::nullopt;
  return DriveStrings(names);
}

OperationManifest Write(std::string_view name, std::string_view description, std::string_view risk,
                        std::string_view method, std::string_view path,
                        std::optional<QueryMap> query, std::optional<SyncSpec> sync,
                        std::optional<DriveStrings> required) {
  // The risk string becomes a domain::Risk, and the query, sync and required names pass straight
  // to writeOp.
  OperationManifest op = writeOp(name, description, domain::Risk(risk), method, path,
                                 std::move(query), std::move(sync), std::move(required));
  // Every destructive row built here, which is each DELETE row in the manifest, has its retry
  // policy replaced with noRetry. Write and publish rows keep whatever writeOp assigns.
  if (op.Risk == domain::kRiskDestructive) op.Retry = noRetry;
  return op;
}

// The content rows go through the upload code, which picks uploadType itself.
OperationManifest Upload(std::string_view name, std::string_view description,
                         std::string_view method, std::string_view path,
                         std::optional<QueryMap> query, std::optional<DriveStrings> required) {
  // PATCH marks the content update row, which selects the update variant of driveUploadSchema; any
  // other method passes false.
  const bool update = method == "PATCH";
  // Upload rows always carry write risk and the changes_feed sync on files, the same spec the
  // files() helper in driveManifest builds.
  OperationManifest op = writeOp(name, description, domain::Risk(domain::kRiskWrite), method, path,
                                 std::move(query), builtin::Sync("changes_feed",
                                                                 "newStartPageToken", true,
                                                                 "files"),
                                 std::move(required));
  // The Drive upload body mode overrides whatever writeOp chose. The idempotency header is
  // emptied, unlike the raw row, which is given builtin::kIdempotencyHeader.
  op.Body = kBodyDriveUpload;
  op.IdempotencyHeader.clear();
  // The input schema is replaced so callers supply content for the upload code instead of a plain
  // JSON body.
  op.InputSchema = driveUploadSchema(update);
  return op;
}

}  // namespace

// Assembles the google_drive manifest. The header names the files capability and v3 and pins calls
// to domain::kGoogleAPIsOrigin through kOriginFixed. The header is followed by the operation rows,
// the last of which is a raw passthrough.
Manifest driveManifest() {
  Manifest m = builtin::Header("google_drive", domain::kCapabilityFiles, "v3", kOriginFixed,
                               domain::kGoogleAPIsOrigin, "Authorization", "Bearer", 24 << 20);
  // Each call builds a fresh SyncSpec that ties the row to the changes_feed on files with
  // newStartPageToken, so every row receives its own copy.
  const auto files = [] {
    return std::optional(builtin::Sync("changes_feed", "newStartPageToken", true, "files"));
  };
  // Rows that take part in no sync pass an empty optional.
  const auto none = [] { return std::optional<SyncSpec>(); };
  // Short aliases for the risk strings that the Write rows pass.
  constexpr std::string_view write = domain::kRiskWrite;
  constexpr std::string_view publish = domain::kRiskPublish;
  constexpr std::string_view destructive = domain::kRiskDestructive;

  // Download is built before the list because it needs a field set after getOp returns.
  OperationManifest download =
      getOp("files.drive.files.download", "Download file content", "/drive/v3/files/{file_id}",
           Params({"acknowledge_abuse"}), none(), Needs({"file_id"}));
  // Fixing alt=media makes Drive answer with file bytes. DriveError also skips error detection for
  // this operation name, since such bytes may look like a JSON error.
  download.FixedQuery = {{"alt", "media"}};

  // Rows on files() sync are search, files.get, the metadata create, update, copy and delete, both
  // content uploads, and changes start_page_token, list and watch. Download, export, generate_ids,
  // channels.stop and all permission, comment, reply, revision and shared-drive rows have none.
  // Permission create and update carry publish risk, and every DELETE row is destructive.
  m.Operations = {
      getOp("files.drive.search", "Search files and folders", "/drive/v3/files",
           Params({"query", "page_size", "page_token", "spaces", "order_by", "fields", "corpora",
                   "drive_id", "include_items_from_all_drives", "supports_all_drives"}),
           files(), Needs({})),
      getOp("files.drive.files.get", "Read file metadata", "/drive/v3/files/{file_id}",
           Params({"fields", "supports_all_drives", "acknowledge_abuse"}), files(),
           Needs({"file_id"})),
      std::move(download),
      getOp("files.drive.files.export", "Export a Google Workspace document",
           "/drive/v3/files/{file_id}/export", Params({"mime_type"}), none(),
           Needs({"file_id", "mime_type"})),
      getOp("files.drive.files.generate_ids",
           "Generate provider IDs for safely retryable file creates", "/drive/v3/files/generateIds",
           Params({"count", "space", "type"}), none(), Needs({})),
      Write("files.drive.files.create", "Create file or folder metadata", write, "POST",
            "/drive/v3/files", Params({"supports_all_drives", "fields"}), files(), Needs({})),
      Upload("files.drive.files.content.create",
             "Create a file with content using bounded media, multipart, or resumable upload",
             "POST", "/upload/drive/v3/files",
             Params({"fields", "ignore_default_visibility", "include_permissions_for_view",
                     "keep_revision_forever", "ocr_language", "supports_all_drives",
                     "use_content_as_indexable_text"}),
             Needs({"content_base64", "mime_type"})),
      Write("files.drive.files.update", "Update file metadata", write, "PATCH",
            "/drive/v3/files/{file_id}",
            Params({"add_parents", "remove_parents", "supports_all_drives", "fields"}), files(),
            Needs({"file_id"})),
      Upload("files.drive.files.content.update",
             "Replace file content using bounded media, multipart, or resumable upload", "PATCH",
             "/upload/drive/v3/files/{file_id}",
             Params({"add_parents", "fields", "include_permissions_for_view",
                     "keep_revision_forever", "ocr_language", "remove_parents",
                     "supports_all_drives", "use_content_as_indexable_text"}),
             Needs({"file_id", "content_base64", "mime_type"})),
      Write("files.drive.files.copy", "Copy a file", write, "POST",
            "/drive/v3/files/{file_id}/copy", Params({"supports_all_drives", "fields"}), files(),
            Needs({"file_id"})),
      Write("files.drive.files.delete", "Permanently delete a file", destructive, "DELETE",
            "/drive/v3/files/{file_id}", Params({"supports_all_drives"}), files(),
            Needs({"file_id"})),
      getOp("files.drive.permissions.list", "List file permissions",
           "/drive/v3/files/{file_id}/permissions",
           Params({"page_size", "page_token", "supports_all_drives", "fields"}), none(),
           Needs({"file_id"})),
      getOp("files.drive.permissions.get", "Read one file permission",
           "/drive/v3/files/{file_id}/permissions/{permission_id}",
           Params({"supports_all_drives", "fields"}), none(), Needs({"file_id", "permission_id"})),
      Write("files.drive.permissions.create", "Create a file permission", publish, "POST",
            "/drive/v3/files/{file_id}/permissions",
            Params({"email_message", "send_notification_email", "supports_all_drives",
                    "transfer_ownership", "fields"}),
            none(), Needs({"file_id"})),
      Write("files.drive.permissions.update", "Update a file permission", publish, "PATCH",
            "/drive/v3/files/{file_id}/permissions/{permission_id}",
            Params({"supports_all_drives", "transfer_ownership", "fields"}), none(),
            Needs({"file_id", "permission_id"})),
      Write("files.drive.permissions.delete", "Delete a file permission", destructive, "DELETE",
            "/drive/v3/files/{file_id}/permissions/{permission_id}",
            Params({"supports_all_drives"}), none(), Needs({"file_id", "permission_id"})),
      getOp("files.drive.comments.list", "List file comments", "/drive/v3/files/{file_id}/comments",
           Params({"page_size", "page_token", "include_deleted", "start_modified_time", "fields"}),
           none(), Needs({"file_id"})),
      getOp("files.drive.comments.get", "Read one file comment",
           "/drive/v3/files/{file_id}/comments/{comment_id}",
           Params({"include_deleted", "fields"}), none(), Needs({"file_id", "comment_id"})),
      Write("files.drive.comments.create", "Create a file comment", write, "POST",
            "/drive/v3/files/{file_id}/comments", Params({"fields"}), none(), Needs({"file_id"})),
      Write("files.drive.comments.update", "Update a file comment", write, "PATCH",
            "/drive/v3/files/{file_id}/comments/{comment_id}", Params({"fields"}), none(),
            Needs({"file_id", "comment_id"})),
      Write("files.drive.comments.delete", "Delete a file comment", destructive, "DELETE",
            "/drive/v3/files/{file_id}/comments/{comment_id}", Params({}), none(),
            Needs({"file_id", "comment_id"})),
      getOp("files.drive.replies.list", "List replies to a file comment",
           "/drive/v3/files/{file_id}/comments/{comment_id}/replies",
           Params({"page_size", "page_token", "include_deleted", "fields"}), none(),
           Needs({"file_id", "comment_id"})),
      getOp("files.drive.replies.get", "Read one reply to a file comment",
           "/drive/v3/files/{file_id}/comments/{comment_id}/replies/{reply_id}",
           Params({"include_deleted", "fields"}), none(),
           Needs({"file_id", "comment_id", "reply_id"})),
      Write("files.drive.replies.create", "Create a reply to a file comment", write, "POST",
            "/drive/v3/files/{file_id}/comments/{comment_id}/replies", Params({"fields"}), none(),
            Needs({"file_id", "comment_id"})),
      Write("files.drive.replies.update", "Update a reply to a file comment", write, "PATCH",
            "/drive/v3/files/{file_id}/comments/{comment_id}/replies/{reply_id}",
            Params({"fields"}), none(), Needs({"file_id", "comment_id", "reply_id"})),
      Write("files.drive.replies.delete", "Delete a reply to a file comment", destructive,
            "DELETE", "/drive/v3/files/{file_id}/comments/{comment_id}/replies/{reply_id}",
            Params({}), none(), Needs({"file_id", "comment_id", "reply_id"})),
      getOp("files.drive.revisions.list", "List file revisions",
           "/drive/v3/files/{file_id}/revisions", Params({"page_size", "page_token", "fields"}),
           none(), Needs({"file_id"})),
      getOp("files.drive.revisions.get", "Read one revision",
           "/drive/v3/files/{file_id}/revisions/{revision_id}",
           Params({"acknowledge_abuse", "fields"}), none(), Needs({"file_id", "revision_id"})),
      Write("files.drive.revisions.update", "Update revision metadata", write, "PATCH",
            "/drive/v3/files/{file_id}/revisions/{revision_id}", Params({"fields"}), none(),
            Needs({"file_id", "revision_id"})),
      Write("files.drive.revisions.delete", "Delete a file revision", destructive, "DELETE",
            "/drive/v3/files/{file_id}/revisions/{revision_id}", Params({}), none(),
            Needs({"file_id", "revision_id"})),
      getOp("files.drive.shared_drives.list", "List shared drives", "/drive/v3/drives",
           Params({"page_size", "page_token", "query", "use_domain_admin_access"}), none(),
           Needs({})),
      getOp("files.drive.shared_drives.get", "Read one shared drive", "/drive/v3/drives/{drive_id}",
           Params({"use_domain_admin_access"}), none(), Needs({"drive_id"})),
      Write("files.drive.shared_drives.create", "Create a shared drive", write, "POST",
            "/drive/v3/drives", Params({"request_id"}), none(), Needs({"request_id"})),
      Write("files.drive.shared_drives.update", "Update a shared drive", write, "PATCH",
            "/drive/v3/drives/{drive_id}", Params({"use_domain_admin_access"}), none(),
            Needs({"drive_id"})),
      Write("files.drive.shared_drives.delete", "Delete a shared drive", destructive, "DELETE",
            "/drive/v3/drives/{drive_id}", Params({"use_domain_admin_access"}), none(),
            Needs({"drive_id"})),
      getOp("files.drive.changes.start_page_token", "Get the starting changes cursor",
           "/drive/v3/changes/startPageToken", Params({"drive_id", "supports_all_drives"}),
           files(), Needs({})),
      getOp("files.drive.changes.list", "Read incremental file changes", "/drive/v3/changes",
           Params({"page_token", "page_size", "drive_id", "include_items_from_all_drives",
                   "supports_all_drives", "fields"}),
           files(), Needs({"page_token"})),
      Write("files.drive.changes.watch", "Open a Drive changes watch channel", write, "POST",
            "/drive/v3/changes/watch", Params({"page_token", "drive_id", "supports_all_drives"}),
            files(), Needs({"page_token"})),
      Write("files.drive.channels.stop", "Stop a Drive watch channel", write, "POST",
            "/drive/v3/channels/stop", Params({}), none(), Needs({})),
      builtin::RawRow(
          "files.drive.raw",
          "Call a documented Google Drive v3 endpoint on the fixed Google API origin",
          RawPolicy{{"GET", "POST", "PATCH", "PUT", "DELETE"}, {"/drive/v3/", "/upload/drive/v3/"}},
          idempotentWriteRetry, builtin::kIdempotencyHeader),
  };
  // The returned manifest ends with the raw row. It admits only GET, POST, PATCH, PUT and DELETE
  // under /drive/v3/ or /upload/drive/v3/, with idempotentWriteRetry and the builtin idempotency
  // header.
  return m;
}

}  // namespace portlatch::providers
