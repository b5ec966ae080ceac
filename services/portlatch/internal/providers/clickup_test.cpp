/*
 * Tests for the ClickUp provider, covering the manifest from clickupManifest, the operation and
 * argument tables behind it, and the argument rules as the HTTP adapter's request planner applies
 * them. The manifest tests count the rows, pair each risk with its method, retry and idempotency
 * settings, and compare input schema text, including across two separate builds. The planning
 * tests build an adapter over a scripted doer, plan each case with buildPlan, and compare refusal
 * or the planned path, query and body. A final check on the doer confirms that planning alone
 * never sends a request. The last test calls clickupIDValue directly on raw JSON text.
 */
#include "services/portlatch/internal/providers/clickup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/plan.hpp"
#include "services/portlatch/internal/providers/test_calls.hpp"

namespace portlatch::providers {
namespace {

using testing::FindOperation;

TEST(ClickUpManifest, OperationsRisksAndMethods) {
  const Manifest m = clickupManifest();
  // 87 typed rows plus files.clickup.raw at the end, so the loop below uses i + 1 < size to stop
  // before the raw row.
  ASSERT_EQ(m.Operations.size(), 88u);
  EXPECT_EQ(m.Operations.back().Name, "files.clickup.raw");
  ASSERT_TRUE(m.Operations.back().Raw);
  EXPECT_EQ(m.Operations.back().Raw->Methods,
            (std::vector<std::string>{"GET", "POST", "PUT", "DELETE"}));
  std::map<std::string, int> risks, methods;
  for (std::size_t i = 0; i + 1 < m.Operations.size(); ++i) {
    const OperationManifest& op = m.Operations[i];
    SCOPED_TRACE(op.Name);
    // Manifest order must match the operation table index by index, because later code looks rows
    // up by position.
    EXPECT_EQ(op.Name, clickupOperations()[i].name);
    ++risks[op.Risk.value];
    ++methods[op.Method];
    // This check runs both ways: every GET row is read risk, and no POST, PUT or DELETE row is.
    EXPECT_EQ(op.Risk == domain::kRiskRead, op.Method == "GET");
    if (op.Method == "GET") {
      // GET rows reuse the adapter's read retry attempt count, are not marked as retryable writes,
      // and send no idempotency header.
      EXPECT_EQ(op.Retry.MaxAttempts, readRetry.MaxAttempts);
      EXPECT_FALSE(op.Retry.RetryableWrite);
      EXPECT_TRUE(op.IdempotencyHeader.empty());
    } else {
      // Every non-GET row carries the idempotency header. PUT rows are retryable writes with three
      // attempts and always send a JSON body, while POST and DELETE rows are tried once.
      EXPECT_EQ(op.IdempotencyHeader, "Idempotency-Key");
      if (op.Method == "PUT") {
        EXPECT_TRUE(op.Retry.RetryableWrite);
        EXPECT_EQ(op.Retry.MaxAttempts, 3);
        EXPECT_EQ(op.Body, kBodyJSON);
      } else {
        EXPECT_EQ(op.Retry.MaxAttempts, 1);
      }
    }
    if (op.Method == "DELETE") {
      // No DELETE row sends a body, so no DELETE row can list body as required.
      EXPECT_EQ(op.Body, kBodyNone);
    }
    // The body is required exactly when the row sends one.
    const bool needsBody =
        std::find(op.Required.begin(), op.Required.end(), "body") != op.Required.end();
    // Ties the required list to the body kind: a row that sends JSON must require body, and a row
    // without a body must not.
    EXPECT_EQ(needsBody, op.Body == kBodyJSON);
  }
  // Both tallies sum to the 87 typed rows (38+38+10+1 and 38+24+11+14), and the 38 read rows match
  // the 38 GET rows, as the pairing check above requires.
  EXPECT_EQ(risks, (std::map<std::string, int>{
                       {"read", 38}, {"write", 38}, {"destructive", 10}, {"publish", 1}}));
  EXPECT_EQ(methods,
            (std::map<std::string, int>{{"GET", 38}, {"POST", 24}, {"PUT", 11}, {"DELETE", 14}}));
}

// Every variable and query argument of every row has an argument kind, and none is both.
TEST(ClickUpManifest, RowsNameOnlyTableArguments) {
  // Checks that the argument table and the rows' path variables and query names agree in both
  // directions.
  const clickupArgumentTable& table = clickupArguments();
  std::set<std::string> used;
  for (const clickupOperation& row : clickupOperations()) {
    SCOPED_TRACE(row.name);
    // Path variables are taken from the {name} markers in the row's path, in order of appearance.
    const std::vector<std::string> parameters = clickupPathParameters(row.path);
    for (const std::string& p : parameters) {
      EXPECT_TRUE(table.contains(p)) << p;
      used.insert(p);
    }
    for (std::string_view q : row.query) {
      EXPECT_TRUE(table.contains(q)) << q;
      // A query argument must not share a name with a path variable of the same row, or one value
      // would be placed twice.
      EXPECT_EQ(std::find(parameters.begin(), parameters.end(), q), parameters.end()) << q;
      used.insert(std::string(q));
    }
  }
  // And the table holds nothing that no row uses.
  EXPECT_EQ(used.size(), table.size());
}

TEST(ClickUpManifest, Schemas) {
  const Manifest m = clickupManifest();
  // user.get has no variables, query or body, so its schema holds only connection_id and provider
  // and has no required key. Keys appear in ascending byte order.
  EXPECT_EQ(FindOperation(m, "files.clickup.user.get").InputSchema,
            R"({"additionalProperties":false,"properties":{"connection_id":{"maxLength":128,)"
            R"("type":"string"},"provider":{"const":"clickup","type":"string"}},"type":"object"})");
  const OperationManifest& fromTemplate =
      FindOperation(m, "files.clickup.tasks.create_from_template");
  // Required lists the path variables in path order, then body last.
  EXPECT_EQ(fromTemplate.Required, (std::vector<std::string>{"list_id", "template_id", "body"}));
  EXPECT_NE(fromTemplate.InputSchema.find(R"("required":["list_id","template_id","body"])"),
            std::string::npos)
      << fromTemplate.InputSchema;
  // The task_id pattern allows one alphanumeric character followed by up to 127 more, 128 in all,
  // which the 128 and 129 character planning cases test at the boundary.
  const std::string& get = FindOperation(m, "files.clickup.tasks.get").InputSchema;
  EXPECT_NE(
      get.find(R"("task_id":{"description":"Task id, or a custom task id together with )"
               R"(custom_task_ids=true and team_id","pattern":"^[A-Za-z0-9][A-Za-z0-9._~:@+-])"
               R"({0,127}$","type":["string","integer"]})"),
      std::string::npos)
      << get;
  const std::string& list = FindOperation(m, "files.clickup.tasks.list").InputSchema;
  // The timestamp bounds written here are the same ones the latest timestamp and timestamp beyond
  // planning cases test.
  EXPECT_NE(list.find(R"x("due_date_gt":{"description":"Due after (ms since the Unix epoch)",)x"
                      R"x("maximum":4102444800000,"minimum":0,"type":"integer"})x"),
            std::string::npos)
      << list;
  // A second build must give byte-equal schemas for every row, so schema text cannot depend on
  // build order or state left over from an earlier call.
  const Manifest again = clickupManifest();
  for (std::size_t i = 0; i < m.Operations.size(); ++i) {
    EXPECT_EQ(m.Operations[i].InputSchema, again.Operations[i].InputSchema) << m.Operations[i].Name;
  }
}

// Expected outcome of one planning case. When ok is false the case must be refused and the other
// fields are ignored; an empty body means the body is not compared.
struct ClickupWant {
  bool ok = false;
  std::string path;
  QueryValues query;
  std::string body;
};

// Value initialisation leaves ok false, which marks the case as a refusal.
ClickupWant Refused() { return {}; }
ClickupWant Planned(std::string path, QueryValues query = {}, std::string body = "") {
  return {true, std::move(path), std::move(query), std::move(body)};
}

// JSON array text of n copies of item, for example Items(3, "1") gives [1,1,1] and Items(0, "1")
// gives [].
std::string Items(std::size_t n, std::string_view item) {
  std::string out = "[";
  // Only the first element skips the separating comma.
  for (std::size_t i = 0; i < n; ++i) out += qor::StrCat(i == 0 ? "" : ",", item);
  return out + "]";
}

// n copies of U+00E9, two bytes each.
std::string Letters(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xc3\xa9";
  return out;
}

// Each test gets a fresh adapter over a fresh manifest, with doer_ standing in for the network so
// that requests can be counted.
class ClickUpPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // doer_ is declared before adapter_, so it is destroyed after the adapter that holds its
    // address.
    auto adapter = NewHTTPAdapterWithOptions(clickupManifest(), &doer_, {});
    ASSERT_TRUE(adapter) << adapter.error().Message();
    adapter_ = std::move(*adapter);
  }

  // Turns an operation name and JSON argument text into a call against the adapter's own manifest,
  // then plans it, which runs the argument checks without sending anything.
  qor::Result<requestPlan> Plan(std::string_view operation, std::string_view arguments) {
    return adapter_->buildPlan(testing::Call(adapter_->manifest(), operation, arguments));
  }

  testing::ScriptedDoer doer_;
  std::unique_ptr<HTTPAdapter> adapter_;
};

TEST_F(ClickUpPlanTest, PlannedRequest) {
  // custom_task_ids and team_id are carried into the query string, and the numeric team_id appears
  // as its decimal text.
  auto plan = Plan("files.clickup.tasks.get",
                   R"({"task_id":"abc-123","custom_task_ids":true,"team_id":9000})");
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->method, "GET");
  EXPECT_EQ(plan->target,
            "https://api.clickup.com/api/v2/task/abc-123?custom_task_ids=true&team_id=9000");
  EXPECT_EQ(plan->body, "");
  auto create =
      Plan("files.clickup.tasks.create",
           R"({"list_id":"901", "body": {"name" : "Ship it"}, "expected_external_id":"u1"})");
  ASSERT_TRUE(create) << create.error().Message();
  EXPECT_EQ(create->method, "POST");
  EXPECT_EQ(create->target, "https://api.clickup.com/api/v2/list/901/task");
  // The body is sent as compact JSON: the spaces in the input are gone.
  EXPECT_EQ(create->body, R"({"name":"Ship it"})");
  EXPECT_EQ(create->contentType, "application/json");
}

TEST_F(ClickUpPlanTest, Arguments) {
  // 128 bytes is the largest accepted status length. The Letters cases below show the limit counts
  // characters, so 128 two-byte letters, 256 bytes, still pass.
  const std::string status128(128, 's');
  struct Case {
    const char* name;
    const char* operation;
    std::string arguments;
    ClickupWant want;
  };
  // The identifier cases show that string "0" passes while number 0 is refused, and that 20 digits
  // pass while 21 are refused. For custom_fields, the compact array text [" plus 8188 x plus "] is
  // 2+8188+2 = 8192 bytes and is accepted, while 8189 x gives 8193 and is refused. A body nested
  // 9997 arrays deep is accepted and passed through unchanged. task_templates.list without page is
  // planned with page 0.
  const Case kCases[] = {
      // Identifiers.
      {"string id", "files.clickup.tasks.get", R"({"task_id":"abc-123"})",
       Planned("/api/v2/task/abc-123")},
      {"string zero", "files.clickup.tasks.get", R"({"task_id":"0"})", Planned("/api/v2/task/0")},
      {"numeric id", "files.clickup.tasks.get", R"({"task_id":12345678901234567890})",
       Planned("/api/v2/task/12345678901234567890")},
      {"number zero", "files.clickup.tasks.get", R"({"task_id":0})", Refused()},
      {"negative", "files.clickup.tasks.get", R"({"task_id":-1})", Refused()},
      {"fraction", "files.clickup.tasks.get", R"({"task_id":1.5})", Refused()},
      {"exponent", "files.clickup.tasks.get", R"({"task_id":1e3})", Refused()},
      {"21 digits", "files.clickup.tasks.get", R"({"task_id":123456789012345678901})", Refused()},
      {"128 characters", "files.clickup.tasks.get",
       qor::StrCat(R"({"task_id":")", std::string(128, 'a'), R"("})"),
       Planned(qor::StrCat("/api/v2/task/", std::string(128, 'a')))},
      {"129 characters", "files.clickup.tasks.get",
       qor::StrCat(R"({"task_id":")", std::string(129, 'a'), R"("})"), Refused()},
      {"space", "files.clickup.tasks.get", R"({"task_id":"a b"})", Refused()},
      {"slash", "files.clickup.tasks.get", R"({"task_id":"a/b"})", Refused()},
      {"tag name with a space", "files.clickup.tags.add",
       R"({"task_id":"t1","tag_name":"needs review"})", Refused()},
      {"boolean id", "files.clickup.tasks.get", R"({"task_id":true})", Refused()},
      // Names.
      {"table argument the row does not name", "files.clickup.tasks.list",
       R"({"list_id":"l1","limit":10})", Refused()},
      {"body on a row without one", "files.clickup.tags.add",
       R"({"task_id":"t1","tag_name":"urgent","body":{}})", Refused()},
      {"unknown name", "files.clickup.tasks.get", R"({"task_id":"t1","verbose":true})", Refused()},
      {"provider", "files.clickup.tasks.get", R"({"task_id":"t1","provider":"clickup"})",
       Planned("/api/v2/task/t1")},
      {"provider in capitals", "files.clickup.tasks.get",
       R"({"task_id":"t1","provider":"ClickUp"})", Refused()},
      {"connection id", "files.clickup.tasks.get", R"({"task_id":"t1","connection_id":"conn-1"})",
       Planned("/api/v2/task/t1")},
      {"connection id with a leading hyphen", "files.clickup.tasks.get",
       R"({"task_id":"t1","connection_id":"-conn"})", Refused()},
      {"external id", "files.clickup.tasks.get",
       R"({"task_id":"t1","expected_external_id":"user-9"})", Planned("/api/v2/task/t1")},
      {"empty external id", "files.clickup.tasks.get",
       R"({"task_id":"t1","expected_external_id":""})", Refused()},
      // Text lists.
      {"50 statuses", "files.clickup.tasks.list",
       qor::StrCat(R"({"list_id":"l1","statuses":)", Items(50, R"("open")"), "}"),
       Planned("/api/v2/list/l1/task", {{"statuses[]", std::vector<std::string>(50, "open")}})},
      {"51 statuses", "files.clickup.tasks.list",
       qor::StrCat(R"({"list_id":"l1","statuses":)", Items(51, R"("open")"), "}"), Refused()},
      {"status of 128 characters", "files.clickup.tasks.list",
       qor::StrCat(R"({"list_id":"l1","statuses":[")", status128, R"("]})"),
       Planned("/api/v2/list/l1/task", {{"statuses[]", {status128}}})},
      // Characters, not bytes: 128 two-byte letters fit, 129 do not.
      {"status of 128 letters", "files.clickup.tasks.list",
       qor::StrCat(R"({"list_id":"l1","statuses":[")", Letters(128), R"("]})"),
       Planned("/api/v2/list/l1/task", {{"statuses[]", {Letters(128)}}})},
      {"status of 129 letters", "files.clickup.tasks.list",
       qor::StrCat(R"({"list_id":"l1","statuses":[")", Letters(129), R"("]})"), Refused()},
      {"status with a tab", "files.clickup.tasks.list",
       R"({"list_id":"l1","statuses":["in\tprogress"]})", Refused()},
      {"no statuses", "files.clickup.tasks.list", R"({"list_id":"l1","statuses":[]})",
       Planned("/api/v2/list/l1/task")},
      {"two statuses", "files.clickup.tasks.list",
       R"({"list_id":"l1","statuses":["open","in review"]})",
       Planned("/api/v2/list/l1/task", {{"statuses[]", {"open", "in review"}}})},
      // Id and integer lists.
      {"assignees", "files.clickup.tasks.list", R"({"list_id":"l1","assignees":[183,"u-2"]})",
       Planned("/api/v2/list/l1/task", {{"assignees[]", {"183", "u-2"}}})},
      {"assignee zero", "files.clickup.tasks.list", R"({"list_id":"l1","assignees":[0]})",
       Refused()},
      {"custom items", "files.clickup.tasks.list", R"({"list_id":"l1","custom_items":[0,1]})",
       Planned("/api/v2/list/l1/task", {{"custom_items[]", {"0", "1"}}})},
      {"custom item too large", "files.clickup.tasks.list",
       R"({"list_id":"l1","custom_items":[1000000001]})", Refused()},
      {"custom item fraction", "files.clickup.tasks.list",
       R"({"list_id":"l1","custom_items":[1.5]})", Refused()},
      {"custom item string", "files.clickup.tasks.list", R"({"list_id":"l1","custom_items":["1"]})",
       Refused()},
      // Integers and timestamps.
      {"last page", "files.clickup.tasks.list", R"({"list_id":"l1","page":100000})",
       Planned("/api/v2/list/l1/task", {{"page", {"100000"}}})},
      {"page beyond", "files.clickup.tasks.list", R"({"list_id":"l1","page":100001})", Refused()},
      {"limit 0", "files.clickup.docs.list", R"({"workspace_id":"9","limit":0})", Refused()},
      {"limit 1000", "files.clickup.docs.list", R"({"workspace_id":"9","limit":1000})",
       Planned("/api/v3/workspaces/9/docs", {{"limit", {"1000"}}})},
      {"all page depths", "files.clickup.doc_pages.list",
       R"({"workspace_id":"9","doc_id":"d1","max_page_depth":-1})",
       Planned("/api/v3/workspaces/9/docs/d1/pages", {{"max_page_depth", {"-1"}}})},
      {"page depth -2", "files.clickup.doc_pages.list",
       R"({"workspace_id":"9","doc_id":"d1","max_page_depth":-2})", Refused()},
      {"latest timestamp", "files.clickup.tasks.list",
       R"({"list_id":"l1","due_date_gt":4102444800000})",
       Planned("/api/v2/list/l1/task", {{"due_date_gt", {"4102444800000"}}})},
      {"timestamp beyond", "files.clickup.tasks.list",
       R"({"list_id":"l1","due_date_gt":4102444800001})", Refused()},
      {"negative timestamp", "files.clickup.tasks.list", R"({"list_id":"l1","due_date_gt":-1})",
       Refused()},
      {"quoted integer", "files.clickup.tasks.list", R"({"list_id":"l1","page":"2"})", Refused()},
      {"null integer", "files.clickup.tasks.list", R"({"list_id":"l1","page":null})", Refused()},
      {"null boolean", "files.clickup.tasks.list", R"({"list_id":"l1","archived":null})",
       Refused()},
      // Enumerations.
      {"order by due date", "files.clickup.tasks.list", R"({"list_id":"l1","order_by":"due_date"})",
       Planned("/api/v2/list/l1/task", {{"order_by", {"due_date"}}})},
      {"order in capitals", "files.clickup.tasks.list", R"({"list_id":"l1","order_by":"DUE_DATE"})",
       Refused()},
      {"parent type in lower case", "files.clickup.docs.list",
       R"({"workspace_id":"9","parent_type":"space"})", Refused()},
      {"content format", "files.clickup.doc_pages.get",
       R"({"workspace_id":"9","doc_id":"d1","page_id":"p1","content_format":"text/html"})",
       Planned("/api/v3/workspaces/9/docs/d1/pages/p1", {{"content_format", {"text/html"}}})},
      // Custom field filters.
      {"filter array", "files.clickup.tasks.list",
       R"({"list_id":"l1","custom_fields":[ {"field_id":"f1", "operator":"=", "value":"v1"} ]})",
       Planned("/api/v2/list/l1/task",
               {{"custom_fields", {R"([{"field_id":"f1","operator":"=","value":"v1"}])"}}})},
      {"filter string", "files.clickup.tasks.list",
       R"({"list_id":"l1","custom_fields":"[{\"field_id\":\"f1\"}]"})",
       Planned("/api/v2/list/l1/task", {{"custom_fields", {R"([{"field_id":"f1"}])"}}})},
      {"filter string that is no JSON", "files.clickup.tasks.list",
       R"({"list_id":"l1","custom_fields":"field = 1"})", Refused()},
      {"filter number", "files.clickup.tasks.list", R"({"list_id":"l1","custom_fields":5})",
       Refused()},
      {"filter of 8192 bytes", "files.clickup.tasks.list",
       qor::StrCat(R"({"list_id":"l1","custom_fields":[")", std::string(8188, 'x'), R"("]})"),
       Planned("/api/v2/list/l1/task",
               {{"custom_fields", {qor::StrCat(R"([")", std::string(8188, 'x'), R"("])")}}})},
      {"filter of 8193 bytes", "files.clickup.tasks.list",
       qor::StrCat(R"({"list_id":"l1","custom_fields":[")", std::string(8189, 'x'), R"("]})"),
       Refused()},
      // Row rules.
      {"dependency, one side", "files.clickup.dependencies.remove",
       R"({"task_id":"t1","depends_on":"t2"})",
       Planned("/api/v2/task/t1/dependency", {{"depends_on", {"t2"}}})},
      {"dependency, both sides", "files.clickup.dependencies.remove",
       R"({"task_id":"t1","depends_on":"t2","dependency_of":"t3"})", Refused()},
      {"dependency, neither side", "files.clickup.dependencies.remove", R"({"task_id":"t1"})",
       Refused()},
      {"templates from page 0", "files.clickup.task_templates.list", R"({"team_id":"9"})",
       Planned("/api/v2/team/9/taskTemplate", {{"page", {"0"}}})},
      {"templates page 3", "files.clickup.task_templates.list", R"({"team_id":"9","page":3})",
       Planned("/api/v2/team/9/taskTemplate", {{"page", {"3"}}})},
      // Bodies.
      {"missing body", "files.clickup.comments.create", R"({"task_id":"t1"})", Refused()},
      {"null body", "files.clickup.comments.create", R"({"task_id":"t1","body":null})", Refused()},
      {"array body", "files.clickup.comments.create", R"({"task_id":"t1","body":[]})", Refused()},
      {"string body", "files.clickup.comments.create", R"({"task_id":"t1","body":"hi"})",
       Refused()},
      {"deep body", "files.clickup.comments.create",
       qor::StrCat(R"({"task_id":"t1","body":{"a":)", std::string(9997, '['),
                   std::string(9997, ']'), "}}"),
       Planned("/api/v2/task/t1/comment", {},
               qor::StrCat(R"({"a":)", std::string(9997, '['), std::string(9997, ']'), "}"))},
      // Pass-through calls.
      {"raw read", "files.clickup.raw", R"({"method":"GET","path":"/api/v2/task/t1"})",
       Planned("/api/v2/task/t1")},
      {"raw token path", "files.clickup.raw", R"({"method":"POST","path":"/api/v2/oauth/token"})",
       Refused()},
      {"raw v3 oauth", "files.clickup.raw", R"({"method":"GET","path":"/api/v3/oauth/anything"})",
       Refused()},
      {"raw oauth with a tab", "files.clickup.raw",
       R"({"method":"GET","path":"/api/v2/oauth/\ttoken"})", Refused()},
      {"raw PATCH", "files.clickup.raw", R"({"method":"PATCH","path":"/api/v2/task/t1"})",
       Refused()},
  };
  // Each case is planned through the adapter, then checked for refusal or for the expected path,
  // query and body.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto plan = Plan(c.operation, c.arguments);
    // On a wrong outcome the message shows the unexpected target or the error text.
    ASSERT_EQ(static_cast<bool>(plan), c.want.ok) << (plan ? plan->target : plan.error().Message());
    if (!plan) {
      // A refusal counts only when it is ErrInvalidArguments; any other planning error fails the
      // case.
      EXPECT_TRUE(plan.error().Is(domain::ErrInvalidArguments)) << plan.error().Message();
      continue;
    }
    EXPECT_EQ(plan->path, c.want.path);
    EXPECT_EQ(plan->query, c.want.query);
    // The body is compared only for cases that name one, since most expected values leave it
    // empty.
    if (!c.want.body.empty()) {
      EXPECT_EQ(plan->body, c.want.body);
    }
  }
  // Planning alone must never reach the doer, so no case, accepted or refused, may have sent a
  // request.
  EXPECT_TRUE(doer_.requests().empty());
}

TEST(ClickUpIDValue, WhiteSpaceAndEscapes) {
  // clickupIDValue reads raw JSON text, so whitespace around a number or string is accepted.
  EXPECT_TRUE(clickupIDValue(" 42 "));
  EXPECT_TRUE(clickupIDValue(R"( "a:b@c+d~e" )"));
  // Empty or blank text holds no JSON value and is refused.
  EXPECT_FALSE(clickupIDValue(""));
  EXPECT_FALSE(clickupIDValue("   "));
  // The escaped newline puts a character outside the identifier form, so the value is refused.
  EXPECT_FALSE(clickupIDValue(R"("ab\n")"));
  // The identifier form requires an alphanumeric first character, so a leading dot is refused.
  EXPECT_FALSE(clickupIDValue(R"(".ab")"));
  // JSON null is neither a string nor a number and is refused.
  EXPECT_FALSE(clickupIDValue("null"));
}

}  // namespace
}  // namespace portlatch::providers
