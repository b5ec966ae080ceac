// The cleanup procedures against the real Shopify and Drive adapters over a scripted
// transport.

#include <gtest/gtest.h>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "services/portlatch/internal/lifecycleworker/worker.hpp"
#include "services/portlatch/internal/lifecycleworker/worker_testing.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/catalog.hpp"
#include "services/portlatch/internal/providers/test_calls.hpp"

namespace portlatch::lifecycleworker {
namespace {

using namespace std::chrono_literals;
using providers::testing::ScriptedDoer;
using Answer = ScriptedDoer::Answer;
using qor::StrCat;
using testing::FakeJobs;
using testing::FakeLifecycle;
using testing::Job;

// Public base URL handed to the worker. The table expects callbacks under it to be deleted and
// callbacks on another host to be left alone.
constexpr std::string_view kBase = "https://qor.example.test";
// Prefix of every subscription id. DeletedSubscriptions strips it to recover the bare id, so a
// mutation for kGid + "1" is recorded as "1".
constexpr std::string_view kGid = "gid://shopify/WebhookSubscription/";

// Builds a callback under the worker's base. For example, Managed("h1") is kBase +
// "/webhooks/shopify/h1", the URL that endpoint_h1 and the listing nodes reuse.
std::string Managed(std::string_view hook) { return StrCat(kBase, "/webhooks/shopify/", hook); }

// Renders one listing node with a full prefixed id. The upper-case default topic is what the
// "lower-case topic" row departs from to get a rejection.
std::string Node(std::string_view id, std::string_view uri, std::string_view topic = "ORDERS_CREATE") {
  return StrCat(R"({"id":")", kGid, id, R"(","topic":")", topic, R"(","uri":")", uri, R"("})");
}
// Wraps nodes into one listing answer. The cursor is inserted verbatim, so callers pass the bare
// word "null" or an already quoted string such as "\"c1\"".
std::string Page(const std::vector<std::string>& nodes, bool next = false,
                 std::string_view cursor = "null") {
  std::string list;
  // Joins the nodes with commas and puts none before the first.
  for (const std::string& n : nodes) list += (list.empty() ? "" : ",") + n;
  return StrCat(R"({"data":{"webhookSubscriptions":{"nodes":[)", list,
                R"(],"pageInfo":{"hasNextPage":)", next ? "true" : "false", R"(,"endCursor":)",
                cursor, "}}}}");
}
// Success answer for a delete. It carries an empty userErrors array, which the "delete answer
// without userErrors" row shows the worker requires.
std::string Deleted(std::string_view id) {
  return StrCat(R"({"data":{"webhookSubscriptionDelete":{"deletedWebhookSubscriptionId":")", kGid,
                id, R"(","userErrors":[]}}})");
}

// Wires real Shopify and Drive adapters to one ScriptedDoer, so requests from either adapter land
// in one recorded list and draw on one answer script.
struct Harness {
  FakeJobs jobs;
  FakeLifecycle lifecycle;
  ScriptedDoer doer;
  std::unique_ptr<providers::HTTPAdapter> shopify;
  std::unique_ptr<providers::HTTPAdapter> drive;
  qor::FakeClock clock{testing::kStart};
  std::unique_ptr<Worker> worker;

  explicit Harness(std::string_view provider, std::string_view metadata)
      : lifecycle(provider, metadata) {
    // Builds both adapters from their manifests and stores each through the slot pointer paired
    // with it.
    for (auto [slot, manifest] : {std::pair{&shopify, providers::shopifyManifest()},
                                  std::pair{&drive, providers::driveManifest()}}) {
      // An adapter that cannot be built fails the test here, since the dereference below needs a
      // value.
      auto made = providers::NewHTTPAdapterWithOptions(manifest, &doer, {});
      EXPECT_TRUE(made) << made.error().Message();
      *slot = std::move(*made);
      (*slot)->WithSleeper([](const qor::Ctx&, qor::Nanos) { return qor::Ok(); });
    }
    // The credential header and scheme follow the manifest of the provider under test.
    const providers::Manifest m =
        provider == "shopify" ? providers::shopifyManifest() : providers::driveManifest();
    // The bearer credential is shaped by that manifest's CredentialHeader and CredentialScheme.
    lifecycle.credential.Credential =
        providers::testing::BearerCredential("s3cr3t-token", m.CredentialHeader, m.CredentialScheme);
    // Only Shopify connections get a shop domain in their config.
    if (provider == "shopify") {
      lifecycle.credential.Connection.Config = R"({"shop_domain":"acme-store.myshopify.com"})";
    }
    // The options cover New's required fields, a fake clock and the adapters. Unset timings fall
    // back to New's defaults.
    Options o;
    o.Jobs = &jobs;
    o.Lifecycle = &lifecycle;
    o.Adapters = {shopify.get(), drive.get()};
    o.WebhookPublicBaseURL = std::string(kBase);
    o.WorkerID = "w";
    o.Now = &clock;
    // The worker's sleep returns false at once, the answer RealSleep gives on cancellation or
    // deadline.
    o.Sleep = [](const qor::Ctx&, qor::Nanos) { return false; };
    // A worker rejected by New fails the test here.
    auto w = New(std::move(o));
    EXPECT_TRUE(w) << w.error().Message();
    worker = std::move(*w);
  }
  // The job's reported outcome: "" when completed, else the failure's code.
  std::string Process(std::string_view provider) {
    (void)worker->ProcessJob(qor::Ctx::Background(), "w-1", Job(provider));
    // A completion report means success, whatever else was recorded.
    if (!jobs.Of("complete").empty()) return "";
    // Otherwise the last failure's code is returned, or "no report" when the job reported neither
    // way.
    const auto fails = jobs.Of("fail");
    return fails.empty() ? "no report" : fails.back().failure.ErrorCode;
  }
  // Collects the ids named in mutation bodies. The id is the text between kGid and the next quote,
  // so a body holding kGid + "2\"" yields "2".
  std::vector<std::string> DeletedSubscriptions() const {
    std::vector<std::string> out;
    for (const auto& r : doer.requests()) {
      const std::size_t at = r.body.find(kGid);
      if (r.body.find("mutation") != std::string::npos && at != std::string::npos) {
        out.push_back(r.body.substr(at + kGid.size(), r.body.find('"', at) - at - kGid.size()));
      }
    }
    return out;
  }
};

// One table row, run against a fresh Harness.
struct Case {
  const char* name;
  std::string metadata;
  std::vector<std::string> answers;  // provider answers (200) in order
  std::string outcome;               // "" completed, else the failure's code
  // Bare subscription ids expected in delete mutations, in send order.
  std::vector<std::string> deletedSubscriptions;
  // Lifecycle records the fake expects removed, written as "provider/hook".
  std::vector<std::string> deletedRecords;
};

// Every row must consume exactly its scripted answers, so a contract error found before listing
// sends no request. Rows show that a delete without userErrors is still sent but leaves the record
// in place.
TEST(LifecycleShopifyCleanup, MetadataAndListingTable) {
  const std::string h1 = Managed("h1");
  const std::string endpoint_h1 = StrCat(R"({"HookID":"h1","CallbackURL":")", h1, R"("})");
  // Rows fall into three groups: metadata rejected outright, listings that complete with
  // deletions, and listing or delete answers that break the expected shape.
  const std::vector<Case> cases = {
      {"empty metadata", "{}", {}, "invalid_cleanup_contract", {}, {}},
      {"webhooks with schema 0", StrCat(R"({"webhooks":{"orders/create":)", endpoint_h1, "}}"), {},
       "invalid_cleanup_contract", {}, {}},
      {"unknown topic", StrCat(R"({"schema_version":2,"webhooks":{"orders/paid":)", endpoint_h1, "}}"),
       {}, "invalid_cleanup_contract", {}, {}},
      {"retiring with a remote id",
       StrCat(R"({"retiring":[{"HookID":"h1","CallbackURL":")", h1, R"(","remote_id":")", kGid,
              R"(1"}]})"),
       {}, "invalid_cleanup_contract", {}, {}},
      {"two entries with one hook id",
       StrCat(R"({"schema_version":2,"webhooks":{"orders/create":)", endpoint_h1,
              R"(,"orders/updated":)", endpoint_h1, "}}"),
       {}, "invalid_cleanup_contract", {}, {}},
      {"callback only", StrCat(R"({"callback_url":")", h1, R"("})"),
       {Page({Node("1", h1)}), Deleted("1")}, "", {"1"}, {"shopify/h1"}},
      {"hook id only", R"({"hook_id":"h1","callback_url":""})",
       {Page({Node("1", h1)}), Deleted("1")}, "", {"1"}, {"shopify/h1"}},
      {"callback with a query string", StrCat(R"({"callback_url":")", h1, R"(?x=1"})"), {},
       "invalid_cleanup_contract", {}, {}},
      {"single endpoint repeats a listed hook",
       StrCat(R"({"schema_version":2,"webhooks":{"orders/create":)", endpoint_h1,
              R"(},"hook_id":"h1"})"),
       {Page({})}, "", {}, {"shopify/h1"}},
      {"managed subscription the metadata does not name",
       StrCat(R"({"hook_id":"h1"})"),
       {Page({Node("1", h1), Node("2", Managed("h2")),
              Node("3", "https://elsewhere.example.test/webhooks/shopify/h3")}),
        Deleted("1"), Deleted("2")},
       "", {"1", "2"}, {"shopify/h1", "shopify/h2"}},
      {"null cursor on a next page", R"({"hook_id":"h1"})", {Page({}, true, "null")},
       "invalid_cleanup_contract", {}, {}},
      {"repeated cursor", R"({"hook_id":"h1"})",
       {Page({}, true, R"("c1")"), Page({}, true, R"("c1")")}, "invalid_cleanup_contract", {}, {}},
      {"lower-case topic", R"({"hook_id":"h1"})", {Page({Node("1", h1, "orders_create")})},
       "invalid_cleanup_contract", {}, {}},
      {"id without the subscription prefix", R"({"hook_id":"h1"})",
       {R"({"data":{"webhookSubscriptions":{"nodes":[{"id":"1","topic":"ORDERS_CREATE","uri":"x"}],"pageInfo":{"hasNextPage":false,"endCursor":null}}}})"},
       "invalid_cleanup_contract", {}, {}},
      {"delete answer without userErrors", R"({"hook_id":"h1"})",
       {Page({Node("1", h1)}),
        StrCat(R"({"data":{"webhookSubscriptionDelete":{"deletedWebhookSubscriptionId":")", kGid,
               R"(1"}}})")},
       "invalid_cleanup_contract", {"1"}, {}},
  };
  // Each row uses a fresh harness, so queued answers and recorded requests never leak between
  // rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h("shopify", c.metadata);
    for (const std::string& a : c.answers) h.doer.Push(Answer(200, a));
    EXPECT_EQ(h.Process("shopify"), c.outcome);
    EXPECT_EQ(h.DeletedSubscriptions(), c.deletedSubscriptions);
    EXPECT_EQ(h.lifecycle.deleted, c.deletedRecords);
    // Equal counts mean every answer was used and no unscripted request was sent.
    EXPECT_EQ(h.doer.requests().size(), c.answers.size());
  }
}

// Every one of the 100 pages announces more results with a distinct cursor, "c0" through "c99".
// The worker stops after the hundredth request and reports a contract failure instead of asking
// for a 101st page.
TEST(LifecycleShopifyCleanup, HundredthPageStillAnnouncingMoreFails) {
  Harness h("shopify", R"({"hook_id":"h1"})");
  for (int i = 0; i < 100; ++i) h.doer.Push(Answer(200, Page({}, true, StrCat("\"c", i, "\""))));
  EXPECT_EQ(h.Process("shopify"), "invalid_cleanup_contract");
  EXPECT_EQ(h.doer.requests().size(), 100u);
}

TEST(LifecycleDriveCleanup, ChannelTable) {
  struct DriveCase {
    const char* name;
    std::string metadata;
    std::vector<Answer> answers;
    std::string outcome;
    std::vector<std::string> deletedRecords;
  };
  // Active channel with both its id and resource id, the two values a stop request needs.
  const std::string active = R"("active":{"ID":"ch-1","ResourceID":"res-1"})";
  // Pending channel whose expiration is one second after the clock set below.
  const std::string future = qor::StrCat(R"("pending":{"ID":"ch-p","expiration":"2027-01-15T08:00:01Z"})");
  // Pending channel whose expiration is one second before the clock set below.
  const std::string past = qor::StrCat(R"("pending":{"ID":"ch-p","expiration":"2027-01-15T07:59:59Z"})");
  // Five server errors for the 500 row. Because the adapter sleepers return at once, any repeats
  // cost no time.
  std::vector<Answer> server_errors(5, Answer(500, "{}"));
  // Rows expect 404 and 410 to be treated as already stopped. An expired pending channel is
  // dropped without a request, while a future one yields the pending outcome.
  const std::vector<DriveCase> cases = {
      {"empty metadata", "{}", {}, "", {}},
      {"stop answered 404", StrCat("{", active, "}"), {Answer(404, "{}")}, "", {"google_drive/ch-1"}},
      {"stop answered 410", StrCat("{", active, "}"), {Answer(410, "{}")}, "", {"google_drive/ch-1"}},
      {"stop answered 500", StrCat("{", active, "}"), server_errors, "provider_error", {}},
      {"pending one second ahead", StrCat("{", future, "}"), {}, "provider_outcome_pending", {}},
      {"pending expired", StrCat("{", past, "}"), {}, "", {"google_drive/ch-p"}},
      {"channel without resource id", R"({"retiring":[{"ID":"ch-2"}]})", {}, "invalid_cleanup_contract", {}},
  };
  for (const DriveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h("google_drive", c.metadata);
    // Puts the clock at 08:00 on the day both pending expirations fall on, exactly between them.
    h.clock.Set(qor::Time(std::chrono::sys_days(std::chrono::year(2027) / 1 / 15)) + 8h);
    for (const Answer& a : c.answers) h.doer.Push(a);
    EXPECT_EQ(h.Process("google_drive"), c.outcome);
    EXPECT_EQ(h.lifecycle.deleted, c.deletedRecords);
    // Rows with empty metadata or a pending channel must reach their outcome without contacting
    // the provider.
    if (c.name == std::string_view("empty metadata") || c.metadata.find("pending") != c.metadata.npos) {
      EXPECT_TRUE(h.doer.requests().empty());
    }
  }
}

// Invocation ids and idempotency keys come only from the connection and the call.
TEST(LifecycleCleanupKeys, RepeatedAttemptsSendIdenticalIdentities) {
  // The metadata names both a Shopify hook and a Drive channel, but run as google_drive it sends
  // only the single channel stop.
  const std::string metadata = R"({"hook_id":"h1","active":{"ID":"ch-1","ResourceID":"res-1"}})";
  std::vector<std::vector<std::string>> attempts;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Harness h("google_drive", metadata);
    // The second attempt runs one hour later, so the identities sent cannot depend on the clock.
    h.clock.Advance(std::chrono::hours(attempt));
    h.doer.Push(Answer(204, ""));
    EXPECT_EQ(h.Process("google_drive"), "");
    ASSERT_EQ(h.doer.requests().size(), 1u);
    const auto& sent = h.doer.requests()[0];
    attempts.push_back({std::string(qor::net::FindHeader(sent.headers, "Idempotency-Key").value_or("")),
                        sent.body});
  }
  // Both attempts must send the same idempotency key and the same body.
  EXPECT_EQ(attempts[0], attempts[1]);
  // Rebuilds the key by hand from the NUL-separated parts stableKey joins.
  std::string parts = "conn-1";
  parts += '\0';
  parts += "drive-stop";
  parts += '\0';
  parts += "ch-1";
  parts += '\0';
  parts += "res-1";
  // The first 16 digest bytes give 32 hex characters after "lifecycle_".
  const std::string key =
      "lifecycle_" + qor::crypto::HexEncode(qor::crypto::Sha256(parts).substr(0, 16));
  EXPECT_EQ(attempts[0][0], key);
  EXPECT_EQ(stableKey("lifecycle", {"conn-1", "drive-stop", "ch-1", "res-1"}), key);
  // 12 digest bytes give 24 hex characters, and with the 5-character "linv_" prefix that makes the
  // 29 checked below.
  const std::string id = "linv_" + qor::crypto::HexEncode(qor::crypto::Sha256(
                                       "files.drive.channels.stop" + std::string(1, '\0') + key)
                                       .substr(0, 12));
  EXPECT_EQ(lifecycleInvocationID("files.drive.channels.stop", key), id);
  EXPECT_EQ(id.size(), 29u);
}

// Fresh harnesses with identical scripts must send byte-identical listing and delete bodies.
TEST(LifecycleCleanupKeys, ShopifyAttemptsRepeatTheirRequests) {
  std::vector<std::vector<std::string>> bodies;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Harness h("shopify", R"({"hook_id":"h1"})");
    h.doer.Push(Answer(200, Page({Node("1", Managed("h1"))})));
    h.doer.Push(Answer(200, Deleted("1")));
    EXPECT_EQ(h.Process("shopify"), "");
    std::vector<std::string> sent;
    for (const auto& r : h.doer.requests()) sent.push_back(r.body);
    bodies.push_back(sent);
  }
  EXPECT_EQ(bodies[0], bodies[1]);
}

// A lifecycle whose status is not pending must fail with the default code. That failure is
// reported as not retryable.
TEST(LifecycleCleanupState, LifecycleNotPendingIsAConflict) {
  Harness h("google_drive", "{}");
  h.lifecycle.lifecycle.Status = "removed";
  EXPECT_EQ(h.Process("google_drive"), "provider_cleanup_failed");
  EXPECT_FALSE(h.jobs.Of("fail")[0].failure.Retryable);
}

}  // namespace
}  // namespace portlatch::lifecycleworker
