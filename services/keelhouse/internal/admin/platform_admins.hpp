#pragma once
// The set of platform administrators: the identity ids that keelhouse's configuration names.
// Platform administration is independent of workspace roles. Immutable after construction,
// so safe for concurrent reads.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::admin {

class PlatformAdmins {
 public:
  // Each entry is trimmed of white space and lower-cased; empty entries are skipped.
  explicit PlatformAdmins(const std::vector<std::string>& identity_ids);

  // True when the identity id, trimmed and lower-cased, is in the set.
  bool Contains(std::string_view identity_id) const;

  // Ok for an administrator; domain::ErrUnauthenticated without a principal;
  // domain::ErrForbidden for anyone else, whatever their workspace roles.
  qor::Status Require(const domain::Principal* principal) const;

 private:
  std::set<std::string, std::less<>> ids_;
};

}  // namespace keelhouse::admin
