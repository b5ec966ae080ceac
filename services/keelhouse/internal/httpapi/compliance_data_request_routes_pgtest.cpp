// The data-request list, export and completion over the real handler chain, the compliance
// service and a real PostgreSQL with ledger rows written straight into the tables.
#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/compliance/service.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/keelhouse/internal/store/compliance_data_requests.hpp"
#include "services/keelhouse/internal/store/compliance_inbox.hpp"
#include "services/keelhouse/internal/store/testdata/compliance_data_requests_seed.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;
using qor::StrCat;
using store::testdata::SeedDataRequest;
using store::testdata::SeededDataRequest;
using store::testdata::SeedShopConnection;

// Wires a durable compliance service, built over a real repository and inbox, into the server. The
// workspace is owned by ann and has one seeded shop connection.
class ComplianceDataRequestRoutesTest : public ApiTest {
 protected:
  // The repository and inbox are built before the service that receives their raw pointers. The
  // clock is set before the server uses the service, and getpid makes the workspace name vary per
  // test process.
  void Configure(Server& server) override {
    repo_ = std::make_unique<store::ComplianceRepository>(*db_);
    inbox_ = std::make_unique<store::ComplianceInbox>(*db_);
    auto service = compliance::Service::NewDurableService(repo_.get(), inbox_.get());
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
    service_->WithClock(clock_);
    server.WithCompliance(*service_);
    ws_ = Workspace("ann", StrCat("privacy-", ::getpid()));
    owner_ = UserID("ann");
    shop_ = SeedShopConnection(*pool_, Ctx(), ws_, owner_, "Main shop");
  }
  // Seeds one event with data request id "4242", which replies show as dataRequestId and in the
  // export filename, and returns the ids of the targets created for the given connections.
  std::vector<std::string> Seed(const std::string& event, qor::Time received,
                                const std::vector<std::string>& connections) {
    return SeedDataRequest(*pool_, Ctx(), ws_,
                           SeededDataRequest{event, "4242", "12", "", {}, received}, connections);
  }
  std::string Base() {
    return StrCat("/api/v1/workspaces/", ws_, "/compliance/shopify/data-requests");
  }
  Reply List(std::string_view query, const std::string& who = "ann") {
    return Do("GET", StrCat(Base(), query), "", As(who));
  }
  Reply Export(const std::string& target, std::string_view query, const std::string& who = "ann") {
    return Do("GET", StrCat(Base(), "/", target, "/export", query), "", As(who));
  }
  Reply Complete(const std::string& target, std::string body, const std::string& who = "ann") {
    return Do("POST", StrCat(Base(), "/", target, "/complete"), std::move(body), As(who));
  }
  // Each item's member is JSON-encoded, so strings keep their quotes and booleans read true or
  // false. A missing member reads "<absent>", and a reply without an items array gives a single
  // "<no items>".
  static std::vector<std::string> Items(const Reply& r, std::string_view key) {
    std::vector<std::string> out;
    const qor::json::Value v = r.Json();
    const qor::json::Value* items = v.Find("items");
    if (items == nullptr || !items->is_array()) return {"<no items>"};
    for (const qor::json::Value& item : items->elements()) {
      const qor::json::Value* m = item.Find(key);
      out.push_back(m == nullptr ? "<absent>" : qor::json::Encode(*m));
    }
    return out;
  }
  // Reads the status straight from the table to show that a refused request changed nothing.
  std::string TargetStatus(const std::string& target) {
    return Text("SELECT status FROM shopify_compliance_targets WHERE id = $1::bigint", {target});
  }

  // Members are destroyed in reverse order, so service_ goes before the repository and inbox it
  // points to.
  std::unique_ptr<store::ComplianceRepository> repo_;
  std::unique_ptr<store::ComplianceInbox> inbox_;
  std::unique_ptr<compliance::Service> service_;
  std::string ws_, owner_, shop_;
};

TEST_F(ComplianceDataRequestRoutesTest, ListFiltersAndLimits) {
  const qor::Time now = clock_.Now();
  // In the replies, 721 hours after receipt counts as overdue and 1 hour does not; done is older
  // still, but once completed it is not overdue.
  const std::string late = Seed("ev-late", now - 721h, {shop_})[0];
  const std::string fresh = Seed("ev-fresh", now - 1h, {shop_})[0];
  const std::string done = Seed("ev-done", now - 800h, {shop_})[0];
  // RETURNING 'x' gives Text a row to read.
  Text(
      "UPDATE shopify_compliance_targets SET status = 'completed', completed_at = now(), "
      "completed_by_user_id = $2::uuid WHERE id = $1::bigint RETURNING 'x'",
      {done, owner_});

  Reply pending = List("");
  ASSERT_EQ(pending.status, 200) << pending.body;
  // The default lists only pending targets, oldest received first.
  EXPECT_EQ(Items(pending, "targetId"),
            (std::vector<std::string>{StrCat("\"", late, "\""), StrCat("\"", fresh, "\"")}));
  EXPECT_EQ(Items(pending, "overdue"), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(Items(pending, "dataRequestId"), (std::vector<std::string>{"\"4242\"", "\"4242\""}));
  EXPECT_EQ(Items(pending, "completedAt"), (std::vector<std::string>{"<absent>", "<absent>"}));

  // " all ", with URL-encoded spaces, is still accepted. Items are ordered oldest first: done at
  // 800h, late at 721h, fresh at 1h.
  Reply all = List("?status=%20all%20");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Items(all, "status"),
            (std::vector<std::string>{"\"completed\"", "\"pending\"", "\"pending\""}));
  EXPECT_EQ(Items(all, "overdue"), (std::vector<std::string>{"false", "true", "false"}));
  Reply none = List("?status=retained_legal");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"items\":[]}\n");

  struct Case {
    const char* query;
    const char* title;
  };
  // abc and 1.5 fail the handler's integer parse. 0, 201 and the clamped 99999999999 reach the
  // service and are refused there, along with the unknown status.
  const Case kCases[] = {
      {"?limit=abc", "Invalid privacy request limit"},
      {"?limit=1.5", "Invalid privacy request limit"},
      {"?limit=0", "Invalid privacy request filter"},
      {"?limit=201", "Invalid privacy request filter"},
      {"?limit=99999999999", "Invalid privacy request filter"},
      {"?status=failed", "Invalid privacy request filter"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    Reply r = List(c.query);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.Slug(), "validation");
    EXPECT_EQ(r.Str("title"), c.title);
  }
  EXPECT_EQ(List("?limit=1").status, 200);
  EXPECT_EQ(Items(List("?limit=1"), "targetId").size(), 1u);
}

TEST_F(ComplianceDataRequestRoutesTest, ExportPagesWithTheirAudit) {
  const std::string target = Seed("ev-export", clock_.Now() - 1h, {shop_})[0];
  // Adds three customer resources whose metadata holds an accessToken that no export page may
  // contain.
  for (std::string_view external : {"12", "a", "b"}) {
    Text(
        "INSERT INTO connection_resources (connection_id, external_id, resource_type, metadata) "
        "VALUES ($1::uuid, $2, 'customer', "
        "'{\"id\":\"gid://shopify/Customer/12\",\"accessToken\":\"shpat\"}') RETURNING 'x'",
        {shop_, std::string(external)});
  }
  std::string cursor;
  int pages = 0;
  // With limit=1 there are three resources. The third request returns no nextCursor and breaks
  // with pages at 2, and the bound of 4 stops a cursor that never ends.
  for (; pages < 4; ++pages) {
    Reply r = Export(target, cursor.empty() ? "?limit=1" : StrCat("?limit=1&cursor=", cursor));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Disposition"),
              "attachment; filename=\"shopify-data-request-4242.json\"");
    EXPECT_EQ(r.body.find("shpat"), std::string::npos) << r.body;
    const qor::json::Value v = r.Json();
    ASSERT_NE(v.Find("resources"), nullptr);
    EXPECT_EQ(v.Find("resources")->elements().size(), 1u);
    EXPECT_EQ(qor::json::Encode(*v.Find("target")->Find("targetId")), StrCat("\"", target, "\""));
    const qor::json::Value* next = v.Find("nextCursor");
    if (next == nullptr) break;
    cursor = next->string_value();
  }
  EXPECT_EQ(pages, 2);  // the third page is the last
  // Each of the three pages left its own record, each with resourceCount 1.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE workspace_id = $1::uuid AND "
                  "action = 'compliance.shopify.data_request_exported' AND "
                  "resource_type = 'shopify_compliance_target' AND resource_id = $2 AND "
                  "actor_user_id = $3::uuid AND metadata ->> 'eventId' = 'ev-export' AND "
                  "metadata ->> 'connectionId' = $4 AND metadata ->> 'resourceCount' = '1'",
                  {ws_, target, owner_, shop_}),
            3);
  // In id order, only the last page reports hasMore false.
  EXPECT_EQ(Text("SELECT string_agg(metadata ->> 'hasMore', ',' ORDER BY id) FROM audit_events "
                 "WHERE action = 'compliance.shopify.data_request_exported'"),
            "true,true,false");

  struct Case {
    const char* query;
    int status;
    const char* title;
  };
  // Only the non-integer x fails in the handler; the other limits and both malformed cursors are
  // refused by the service.
  const Case kCases[] = {
      {"?limit=0", 422, "Invalid privacy export request"},
      {"?limit=101", 422, "Invalid privacy export request"},
      {"?limit=x", 422, "Invalid privacy export limit"},
      {"?cursor=2C7D4D7F-9E60-4F5F-8B4A-7B3C2E8D0F12", 422, "Invalid privacy export request"},
      {"?cursor=zz", 422, "Invalid privacy export request"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    Reply r = Export(target, c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Str("title"), c.title);
  }
  // "0123" is refused as an invalid target (422), while the well-formed but unknown "987654" is
  // 404.
  EXPECT_EQ(Export("0123", "").status, 422);
  Reply missing = Export("987654", "");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.Slug(), "not-found");

  // Without its record no page leaves.
  RefuseWrites("audit_events", "INSERT");
  // With audit inserts refused, the page fails with 503 audit-unavailable and carries neither
  // resources nor Content-Disposition.
  Reply refused = Export(target, "");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.Slug(), "audit-unavailable");
  EXPECT_EQ(refused.body.find("resources"), std::string::npos);
  EXPECT_EQ(refused.Header("Content-Disposition"), "");
}

TEST_F(ComplianceDataRequestRoutesTest, CompletionConfirmsDelivery) {
  const std::string second_shop =
      SeedShopConnection(*pool_, Ctx(), ws_, owner_, "Second", "second-store.myshopify.com");
  // One event over two connections yields two targets.
  const std::vector<std::string> targets = Seed("ev-complete", clock_.Now(), {shop_, second_shop});
  AddMember(ws_, "ada", "admin");

  struct Refusal {
    const char* name;
    const char* body;
    int status;
    const char* slug;
  };
  // An extra member or trailing data fails decoding with 400 before delivered is checked. A
  // missing delivered is treated like false. Each refusal leaves the target pending.
  const Refusal kRefusals[] = {
      {"extra member", R"({"delivered":true,"note":"x"})", 400, "invalid-json"},
      {"trailing data", R"({"delivered":true} {})", 400, "invalid-json"},
      {"not delivered", R"({"delivered":false})", 422, "delivery-confirmation-required"},
      {"missing", "{}", 422, "delivery-confirmation-required"},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    Reply reply = Complete(targets[0], r.body);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_EQ(reply.Slug(), r.slug);
    EXPECT_EQ(TargetStatus(targets[0]), "pending");
  }
  // "01" is refused as invalid (422), while the well-formed but unknown "31337" is 404.
  Reply bad_id = Complete("01", R"({"delivered":true})");
  EXPECT_EQ(bad_id.status, 422);
  EXPECT_EQ(bad_id.Str("title"), "Invalid privacy completion request");
  EXPECT_EQ(Complete("31337", R"({"delivered":true})").status, 404);

  Reply first = Complete(targets[0], R"({"delivered":true})");
  ASSERT_EQ(first.status, 200) << first.body;
  const qor::json::Value v = first.Json();
  EXPECT_EQ(qor::json::Encode(*v.Find("duplicate")), "false");
  EXPECT_EQ(v.Find("target")->Find("status")->string_value(), "completed");
  EXPECT_EQ(v.Find("target")->Find("completedBy")->string_value(), owner_);
  // With one of its two targets done, the request itself stays pending.
  EXPECT_EQ(Text("SELECT status FROM shopify_compliance_requests WHERE event_id = 'ev-complete'"),
            "pending");

  // ada completing it again is a 200 duplicate, and completedBy still names the owner.
  Reply again = Complete(targets[0], R"({"delivered":true})", "ada");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(qor::json::Encode(*again.Json().Find("duplicate")), "true");
  EXPECT_EQ(again.Json().Find("target")->Find("completedBy")->string_value(), owner_);

  Reply second = Complete(targets[1], R"({"delivered":true})", "ada");
  ASSERT_EQ(second.status, 200) << second.body;
  // The request turns completed once its last target is.
  EXPECT_EQ(Text("SELECT status FROM shopify_compliance_requests WHERE event_id = 'ev-complete'"),
            "completed");
  // Every attempt left its mutation record first.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'api.mutation_requested' "
                  "AND resource_id = $1",
                  {"POST /api/v1/workspaces/{workspaceID}/compliance/shopify/data-requests/"
                   "{targetID}/complete"}),
            9);
}

TEST_F(ComplianceDataRequestRoutesTest, OnlyOwnersAndAdmins) {
  const std::string target = Seed("ev-roles", clock_.Now(), {shop_})[0];
  // viewer, member and operator get 403 on all three routes, and the target stays pending.
  for (const char* role : {"viewer", "member", "operator"}) {
    SCOPED_TRACE(role);
    const std::string who = StrCat("user-", role);
    AddMember(ws_, who, role);
    EXPECT_EQ(List("", who).status, 403);
    EXPECT_EQ(Export(target, "", who).status, 403);
    Reply r = Complete(target, R"({"delivered":true})", who);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.Slug(), "forbidden");
  }
  // A user who exists but is not a member gets 403, while a request with no credentials gets 401.
  UserID("stranger");
  EXPECT_EQ(List("", "stranger").status, 403);
  EXPECT_EQ(Do("GET", Base()).status, 401);
  EXPECT_EQ(TargetStatus(target), "pending");
}

}  // namespace
}  // namespace keelhouse::httpapi
