// The Service methods over file records: the access decision, then one repository call
// (GetFile decides again on the record's project once it is read).
#include <string>

#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/files.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"

namespace keelhouse::collaboration {
// Checks content access for the workspace and project before listing. The trailing flag is false
// here and in GetFile, and true in CreateFile.
Result<std::vector<File>> Service::ListFiles(const Ctx& ctx, const domain::Principal& principal,
                                             std::string_view workspace_id,
                                             std::string_view project_id) {
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, project_id, false); !s) {
    return qor::Fail(s.error());
  }
  return collaboration::ListFiles(*repository_, ctx, workspace_id, project_id);
}

Result<File> Service::GetFile(const Ctx& ctx, const domain::Principal& principal,
                              std::string_view workspace_id, std::string_view file_id) {
  // The file's project is unknown until the record is read, so the first check passes an empty
  // project id.
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, "", false); !s) {
    return qor::Fail(s.error());
  }
  auto file = LoadFile(*repository_, ctx, workspace_id, file_id);
  if (!file) return qor::Fail(file.error());
  // A file tied to a project is checked again against that project; a file without a project needs
  // only the workspace check.
  if (!file->project_id.empty()) {
    if (auto s = AuthorizeContent(ctx, principal, workspace_id, file->project_id, false); !s) {
      return qor::Fail(s.error());
    }
  }
  return file;
}

Result<File> Service::CreateFile(const Ctx& ctx, const domain::Principal& principal,
                                 std::string_view workspace_id, const CreateFileInput& input) {
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, input.project_id, true); !s) {
    return qor::Fail(s.error());
  }
  // The repository call receives the principal's user id as the uploader.
  return collaboration::CreateFile(*repository_, ctx, workspace_id, principal.user_id, input);
}

}  // namespace keelhouse::collaboration
