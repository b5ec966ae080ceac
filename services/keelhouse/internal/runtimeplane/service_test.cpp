/*
 * Unit-tests the order of a pass and its handling of errors. A single fake acts as both client and
 * repository, so one journal records every call in the order the service made it. Each test sets
 * rows, injected errors and hooks, runs one pass, and compares the returned error messages and the
 * journal.
 */
#include "services/keelhouse/internal/runtimeplane/service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::runtimeplane {
namespace {

using namespace std::chrono_literals;

// A fixed pass time; the fake writes "now" in the journal only when a mark or purge receives
// exactly this time.
const qor::Time kNow = qor::Time{} + 1000h;

Intent Row(std::string id, bool deleted = false) {
  Intent i;
  i.workspace_id = std::move(id);
  i.desired_state = "Running";
  i.generation = 3;
  i.phase = "starting";
  i.deleted = deleted;
  return i;
}

// Records every call in one journal so that the order of the pass shows.
class Fakes final : public Client, public Repository {
 public:
  std::vector<std::string> journal;
  // Starts as an empty listing; a test replaces it with rows or a failure.
  Result<std::vector<Intent>> rows = std::vector<Intent>{};
  std::map<std::string, Error> apply_errors;
  std::map<std::string, Error> observe_errors;
  // An id with an entry here reads as that result; any other id reads as not found, which the
  // service takes as a confirmed removal.
  std::map<std::string, Result<Observed>> get;  // default: not found
  // The phase each applied observation carries; an empty phase makes the service fall back to the
  // row's own.
  std::string phase = "ready";
  std::optional<Error> purge_error;
  // Runs after the apply is journaled and before its result returns, so a test can move the clock
  // or cancel the context in the middle of a row.
  std::function<void()> on_apply;

  Result<Observed> Apply(const Ctx&, const Intent& intent) override {
    journal.push_back("apply " + intent.workspace_id);
    if (on_apply) on_apply();
    if (auto it = apply_errors.find(intent.workspace_id); it != apply_errors.end()) {
      return qor::Fail(it->second);
    }
    Observed o;
    o.workspace_id = intent.workspace_id;
    o.phase = phase;
    return o;
  }
  Status Delete(const Ctx&, std::string_view ws) override {
    journal.push_back("delete " + std::string(ws));
    return qor::Ok();
  }
  Result<Observed> Get(const Ctx&, std::string_view ws) override {
    if (auto it = get.find(std::string(ws)); it != get.end()) return it->second;
    return qor::Fail(qor::Wrap(domain::ErrNotFound, "workspace runtime"));
  }
  Result<std::vector<Intent>> ListRuntimeIntents(const Ctx&) override { return rows; }
  Status ObserveRuntime(const Ctx&, std::string_view ws, const Observed& o) override {
    journal.push_back("observe " + std::string(ws) + " " + o.phase);
    if (auto it = observe_errors.find(std::string(ws)); it != observe_errors.end()) {
      return qor::Fail(it->second);
    }
    return qor::Ok();
  }
  Status MarkRuntimeDeleted(const Ctx&, std::string_view ws, qor::Time at) override {
    journal.push_back("mark " + std::string(ws) + (at == kNow ? " now" : " other"));
    return qor::Ok();
  }
  Result<std::vector<std::string>> PurgeExpiredWorkspaces(const Ctx&, qor::Time now,
                                                          int limit) override {
    journal.push_back("purge " + std::to_string(limit) + (now == kNow ? " now" : " other"));
    if (purge_error) return qor::Fail(*purge_error);
    return std::vector<std::string>{};
  }
};

class PassTest : public ::testing::Test {
 protected:
  Fakes f_;
  qor::FakeClock clock_{kNow};
  Service service_{f_, f_, clock_};
};

std::vector<std::string> Texts(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const Error& e : errors) out.push_back(e.Message());
  return out;
}

TEST_F(PassTest, FailedListingIsTheOnlyErrorAndNothingIsPurged) {
  f_.rows = qor::Fail(qor::ErrorKind::kInternal, "list failed");
  EXPECT_EQ(Texts(service_.ReconcileAll(qor::Ctx::Background())),
            std::vector<std::string>{"list failed"});
  // Nothing is applied, deleted, marked or purged after a failed listing.
  EXPECT_TRUE(f_.journal.empty());
}

TEST_F(PassTest, ErrorsInOrderAndThePurgeLast) {
  // a fails to apply, b fails to record, c succeeds, and d and e are deleted rows.
  f_.rows = std::vector<Intent>{Row("a"), Row("b"), Row("c"), Row("d", true), Row("e", true)};
  f_.apply_errors.emplace("a", Error(qor::ErrorKind::kInternal, "apply a"));
  // A conflict error's message reads "conflict", as the expected list shows.
  f_.observe_errors.emplace("b", Error(domain::ErrConflict));
  // "d" still exists after its removal: no mark and no error; "e" cannot be read.
  f_.get.emplace("d", Observed{});
  f_.get.emplace("e", qor::Fail(qor::ErrorKind::kUnavailable, "get e"));
  f_.purge_error = Error(qor::ErrorKind::kInternal, "purge failed");
  f_.phase = "";  // an empty phase keeps the row's own
  EXPECT_EQ(Texts(service_.ReconcileAll(qor::Ctx::Background())),
            (std::vector<std::string>{"apply a", "conflict", "get e", "purge failed"}));
  // a is not observed after its failed apply, and e's unreadable state gives no mark. The purge
  // still runs last, with limit 100 and the pass time.
  EXPECT_EQ(f_.journal, (std::vector<std::string>{"apply a", "apply b", "observe b starting",
                                                  "apply c", "observe c starting", "delete d",
                                                  "delete e", "purge 100 now"}));
}

TEST_F(PassTest, ConfirmedRemovalIsMarkedWithThePassTime) {
  // a has no Get entry, so it reads as not found and its removal counts as confirmed.
  f_.rows = std::vector<Intent>{Row("a", true), Row("b")};
  // Moving the clock during a later row changes nothing: both mark and purge still see kNow.
  f_.on_apply = [this] { clock_.Advance(1s); };  // the pass keeps the time it started with
  EXPECT_TRUE(service_.ReconcileAll(qor::Ctx::Background()).empty());
  EXPECT_EQ(f_.journal, (std::vector<std::string>{"delete a", "mark a now", "apply b",
                                                  "observe b ready", "purge 100 now"}));
}

TEST_F(PassTest, CancelledContextStopsBeforeTheNextRowAndSkipsThePurge) {
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  f_.rows = std::vector<Intent>{Row("a"), Row("b")};
  f_.on_apply = cancel;
  auto errors = service_.ReconcileAll(ctx);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].Is(qor::ErrorKind::kCanceled)) << errors[0].Message();
  // a is recorded because the context is checked only before each row; b is never applied, and the
  // purge never runs.
  EXPECT_EQ(f_.journal, (std::vector<std::string>{"apply a", "observe a ready"}));
}

}  // namespace
}  // namespace keelhouse::runtimeplane
