// HTTPAuthorizer against keelhouse's own authorization route, served by keelhouse's API test
// fixture on PostgreSQL.
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/internal/authz/authz.hpp"

namespace tidewire::authz {
namespace {

using keelhouse::httpapi::apitest::kTidewireToken;

// Authorizer builds an HTTPAuthorizer for the fixture's listener with the given token, returning
// null after a failed EXPECT, since gtest's fatal assertions need a void function.
class KeelhouseRouteTest : public keelhouse::httpapi::apitest::CollabTest {
 protected:
  std::unique_ptr<HTTPAuthorizer> Authorizer(const std::string& token) {
    auto a = NewHTTPAuthorizer("http://" + listener_->address() + "/internal/v1/authorize", token);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? std::move(*a) : nullptr;
  }
};

// The scope names only the workspace, no channel; the granted generation must equal the one the
// fixture reports for the member in that workspace, and the decision time must be set.
TEST_F(KeelhouseRouteTest, MemberAllowedOthersDenied) {
  const std::string ws = Workspace("ann", "acme");
  const Principal member{.user_id = UserID("ann"), .identity_id = ""};
  const Principal stranger{.user_id = UserID("zed"), .identity_id = ""};
  const Scope scope{.workspace_id = ws};

  auto allowed =
      Authorizer(kTidewireToken)->Authorize(Ctx(), member, "realtime.subscribe", scope);
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_TRUE(allowed->allowed);
  EXPECT_TRUE(allowed->generation.starts_with("gen_")) << allowed->generation;
  EXPECT_EQ(allowed->generation, Generation(ws, member.user_id));
  EXPECT_NE(allowed->authorized_at, qor::Time{});

  struct Case {
    const char* name;
    std::string token;
    Principal principal;
  };
  // A non-member and a wrong 40-character service token are both refused, whether the route
  // answers with a refusing status or a decision that does not allow; the authorizer reports
  // either as ErrDenied.
  const Case refusals[] = {
      {"not a member", kTidewireToken, stranger},
      {"wrong service token", std::string(40, 'w'), member},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto got = Authorizer(c.token)->Authorize(Ctx(), c.principal, "realtime.subscribe", scope);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrDenied)) << got.error().Message();
  }
}

}  // namespace
}  // namespace tidewire::authz
