/*
 * Holds administrator identity ids, normalised once when the set is built. Contains and Require
 * normalise each caller's id the same way, so matching ignores surrounding white space and letter
 * case.
 */
#include "services/keelhouse/internal/admin/platform_admins.hpp"

#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::admin {
namespace {

std::string Normalise(std::string_view id) { return qor::text::ToLower(qor::text::TrimSpace(id)); }

}  // namespace

PlatformAdmins::PlatformAdmins(const std::vector<std::string>& identity_ids) {
  for (const std::string& id : identity_ids) {
    std::string normalised = Normalise(id);
    if (!normalised.empty()) ids_.insert(std::move(normalised));
  }
}

bool PlatformAdmins::Contains(std::string_view identity_id) const {
  std::string normalised = Normalise(identity_id);
  // An id that trims to nothing is refused at once. The set never holds an empty entry, so this
  // check only skips the lookup.
  return !normalised.empty() && ids_.contains(normalised);
}

qor::Status PlatformAdmins::Require(const domain::Principal* principal) const {
  if (principal == nullptr) return qor::Fail(domain::ErrUnauthenticated);
  if (!Contains(principal->identity_id)) return qor::Fail(domain::ErrForbidden);
  return qor::Ok();
}

}  // namespace keelhouse::admin
