/*
 * Checks Allowed against a literal copy of the permission table, and AllActions against per-role
 * totals, so a change to either table fails with the role and action named in the trace. Role
 * names and actions are compared exactly: letter case and spaces count.
 */
#include "services/keelhouse/internal/rbac/rbac.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keelhouse::rbac {
namespace {

using domain::Role;

// The table as the product defines it, one row per action: owner admin operator member
// viewer guest.
struct Row {
  Action action;
  // One character per role, in kRoles order, so grants[2] is the operator's column.
  const char* grants;  // 'x' allowed, '.' refused
};
const Row kTable[] = {
    {"workspace.read", "xxxxxx"},
    {"workspace.update", "xx...."},
    {"workspace.delete", "x....."},
    {"members.read", "xxxxxx"},
    {"members.invite", "xx...."},
    {"members.manage", "xx...."},
    {"connections.read", "xxxxxx"},
    {"connections.write", "xx...."},
    {"audit.read", "xx...."},
    {"compliance.read", "xx...."},
    {"compliance.write", "xx...."},
    {"models.read", "xxxxxx"},
    {"models.write", "xx...."},
    {"agent.read", "xxxxxx"},
    {"agent.write", "xxxx.."},
    {"agent_settings.read", "xxxxxx"},
    {"agent_settings.write", "xx...."},
    {"outreach.read", "xxxx.."},
    {"outreach.write", "xxxx.."},
    {"outreach.manage", "xx...."},
    {"accounting.read", "xxxxxx"},
    {"accounting.write", "xxxx.."},
    {"business_overview.read", "xxxxxx"},
    {"media.read", "xxxxxx"},
    {"media.write", "xxxx.."},
    {"media.manage", "xx...."},
};
const char* const kRoles[] = {"owner", "admin", "operator", "member", "viewer", "guest"};

TEST(Allowed, WholeTable) {
  for (const Row& row : kTable) {
    // i indexes both kRoles and each six-character grants string, keeping role and column aligned.
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(std::string(kRoles[i]) + " " + std::string(row.action));
      EXPECT_EQ(Allowed(Role(kRoles[i]), row.action), row.grants[i] == 'x');
    }
  }
}

TEST(Allowed, CountsPerRole) {
  struct Case {
    const char* role;
    int count;
  };
  // The totals follow from the table. Owner holds all 26 rows and admin all but workspace.delete.
  // Viewer and guest hold only the nine rows marked for every role. "Owner", " owner", "" and
  // "root" are outside the table and get none.
  const Case kCases[] = {{"owner", 26}, {"admin", 25}, {"operator", 14}, {"member", 14},
                         {"viewer", 9}, {"guest", 9},  {"Owner", 0},     {" owner", 0},
                         {"", 0},       {"root", 0}};
  // The number of actions is fixed first, so that the per-role counts below are counts over the
  // same 26 rows.
  ASSERT_EQ(AllActions().size(), 26u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.role);
    int n = 0;
    for (Action a : AllActions()) n += Allowed(Role(c.role), a) ? 1 : 0;
    EXPECT_EQ(n, c.count);
  }
}

TEST(Allowed, UnknownActionAndCase) {
  // Actions are matched exactly too, so a changed letter case, an unknown name or an empty one is
  // refused even for owner.
  EXPECT_FALSE(Allowed(Role("owner"), "workspace.Read"));
  EXPECT_FALSE(Allowed(Role("owner"), "workspace.purge"));
  EXPECT_FALSE(Allowed(Role("owner"), ""));
}

}  // namespace
}  // namespace keelhouse::rbac
