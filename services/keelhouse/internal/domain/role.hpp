#pragma once
// Workspace roles. A Role is text as stored or as a client sent it, so values that are not
// roles ("Owner", "") can be held and are then neither valid nor assignable. Comparison is
// exact and case-sensitive. Pure values; thread-safe.

#include <string>
#include <string_view>
#include <utility>

namespace keelhouse::domain {

inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleMember = "member";
inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleGuest = "guest";

class Role {
 public:
  Role() = default;
  explicit Role(std::string value) : value_(std::move(value)) {}
  explicit Role(std::string_view value) : value_(value) {}
  explicit Role(const char* value) : value_(value) {}

  // True exactly for owner, admin, operator, member, viewer and guest.
  bool Valid() const;
  // True exactly for owner, admin, member and guest (operator and viewer stay valid for
  // memberships that already hold them, but are never granted).
  bool Assignable() const;

  bool empty() const { return value_.empty(); }
  const std::string& text() const { return value_; }

  friend bool operator==(const Role&, const Role&) = default;
  friend bool operator==(const Role& r, std::string_view s) { return r.value_ == s; }

 private:
  std::string value_;
};

// Whether a caller may manage a connector installation: a workspace owner or admin always; a
// workspace member only as manager of a project whose id is not blank.
bool CanManageConnectorInstallation(std::string_view workspace_role, std::string_view project_role,
                                    std::string_view project_id);

}  // namespace keelhouse::domain
