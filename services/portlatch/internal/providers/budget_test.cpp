/*
 * Tests WithProviderCallBudget with three fakes. FakeAdapter counts Invoke calls,
 * PreviewingAdapter adds the ActionPreviewer side, and FakeBudget records every reservation and
 * then answers allowed, refused or failed as its flags say. The construction cases pin which
 * combinations of provider, capability, budget and adapter are accepted. The invoke cases check
 * that each call reserves once with workspace, connection, provider, source and operation, and
 * that a refusal or a budget failure keeps the inner adapter from being called. A last test checks
 * that previews and operation listings reserve nothing.
 */
#include "services/portlatch/internal/providers/budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/portlatch/internal/domain/errors.hpp"

namespace portlatch::providers {
namespace {

// Invoke is const, so the count lives in the mutable calls field. This fake has no preview side,
// which the "no previews" case relies on.
class FakeAdapter : public domain::Adapter {
 public:
  FakeAdapter(std::string provider, std::string capability)
      : provider_(std::move(provider)), capability_(std::move(capability)) {}
  domain::Capability Capability() const override { return capability_; }
  qor::Result<domain::Result> Invoke(const qor::Ctx&, const domain::Invocation&) const override {
    ++calls;
    domain::Result r;
    r.Attempts = 1;
    return r;
  }
  std::vector<domain::Operation> Operations() const override { return {domain::Operation{}}; }
  std::string Provider() const override { return provider_; }
  mutable int calls = 0;

 private:
  std::string provider_;
  std::string capability_;
};

// Reuses the fake's constructor and adds previews, the shape WithProviderCallBudget accepts.
class PreviewingAdapter final : public FakeAdapter, public domain::ActionPreviewer {
 public:
  using FakeAdapter::FakeAdapter;
  qor::Result<domain::ActionPreview> Preview(const domain::Invocation&) const override {
    return domain::ActionPreview{"POST", "/mcp", "preview"};
  }
};

// Records each reservation before answering, so tests can check what was asked even when the
// budget refuses or fails. When both flags are set, fail takes precedence over allowed.
class FakeBudget final : public domain::ProviderCallBudget {
 public:
  qor::Result<domain::ProviderCallAllowance> ReserveProviderCall(
      const qor::Ctx&, std::string_view workspaceID, std::string_view connectionID,
      const domain::ProviderCallReservation& reservation) override {
    seen.push_back({std::string(workspaceID), std::string(connectionID), reservation});
    if (fail) return qor::Fail(qor::ErrorKind::kUnavailable, "keelhouse unavailable");
    domain::ProviderCallAllowance a;
    a.Allowed = allowed;
    return a;
  }
  struct Seen {
    std::string workspace;
    std::string connection;
    domain::ProviderCallReservation reservation;
  };
  std::vector<Seen> seen;
  bool allowed = true;
  bool fail = false;
};

TEST(WithProviderCallBudget, Construction) {
  FakeBudget budget;
  const std::string invalid = "Pipeboard call budget configuration is invalid";
  struct Case {
    const char* name;
    std::shared_ptr<domain::Adapter> inner;
    domain::ProviderCallBudget* budget;
    std::string want;  // empty: built
  };
  // A previewing adapter with provider "pipeboard", capability "ads" and a non-null budget builds.
  // The adapter without previews gets its own message, and every other case shares the
  // invalid-configuration message.
  const Case kCases[] = {
      {"pipeboard ads", std::make_shared<PreviewingAdapter>("pipeboard", "ads"), &budget, ""},
      {"not ads", std::make_shared<PreviewingAdapter>("pipeboard", "social"), &budget, invalid},
      {"not pipeboard", std::make_shared<PreviewingAdapter>("shopify", "ads"), &budget, invalid},
      {"no budget", std::make_shared<PreviewingAdapter>("pipeboard", "ads"), nullptr, invalid},
      {"no adapter", nullptr, &budget, invalid},
      {"no previews", std::make_shared<FakeAdapter>("pipeboard", "ads"), &budget,
       "Pipeboard adapter does not support previews"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto wrapped = WithProviderCallBudget(c.inner, c.budget);
    if (c.want.empty()) {
      EXPECT_TRUE(wrapped);
    } else {
      ASSERT_FALSE(wrapped);
      EXPECT_EQ(wrapped.error().Message(), c.want);
    }
  }
}

TEST(WithProviderCallBudget, Invoke) {
  struct Case {
    const char* name;
    std::string actor;
    bool allowed;
    bool fail;
    std::string source;
  };
  // The source follows the actor: "connector-sync" reserves as "sync" and "agent-1" reserves as
  // "interactive".
  const Case kCases[] = {
      {"agent", "agent-1", true, false, "interactive"},
      {"sync", "connector-sync", true, false, "sync"},
      {"refused", "agent-1", false, false, "interactive"},
      {"budget error", "agent-1", true, true, "interactive"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<PreviewingAdapter>("pipeboard", "ads");
    FakeBudget budget;
    budget.allowed = c.allowed;
    budget.fail = c.fail;
    auto wrapped = WithProviderCallBudget(inner, &budget);
    ASSERT_TRUE(wrapped);
    domain::Invocation inv;
    inv.Principal.ActorID = c.actor;
    inv.Connection.ID = "conn-1";
    inv.Connection.WorkspaceID = "ws-1";
    inv.Operation.Name = "ads.pipeboard.campaigns.list";
    auto result = (*wrapped)->Invoke(qor::Ctx::Background(), inv);
    // One reservation happens in every case, including refusals and budget failures, so this check
    // comes before the outcome branches.
    ASSERT_EQ(budget.seen.size(), 1u);
    EXPECT_EQ(budget.seen[0].workspace, "ws-1");
    EXPECT_EQ(budget.seen[0].connection, "conn-1");
    EXPECT_EQ(budget.seen[0].reservation.Provider, "pipeboard");
    EXPECT_EQ(budget.seen[0].reservation.Source, c.source);
    EXPECT_EQ(budget.seen[0].reservation.Operation, "ads.pipeboard.campaigns.list");
    if (c.allowed && !c.fail) {
      ASSERT_TRUE(result);
      EXPECT_EQ(inner->calls, 1);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(inner->calls, 0);
    const domain::ProviderError* pe = domain::AsProviderError(result.error());
    // A budget failure passes through as the budget's own error, not as a provider error.
    if (c.fail) {
      EXPECT_EQ(pe, nullptr);
      EXPECT_EQ(result.error().Message(), "keelhouse unavailable");
      continue;
    }
    // A refusal becomes a quota provider error with status 429 and zero attempts and request
    // bytes, because nothing was sent.
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Kind, "provider_quota_exceeded");
    EXPECT_EQ(pe->StatusCode, 429);
    EXPECT_EQ(pe->Attempts, 0);
    EXPECT_EQ(pe->RequestBytes, 0);
  }
}

TEST(WithProviderCallBudget, PreviewAndOperationsReserveNothing) {
  FakeBudget budget;
  auto wrapped = WithProviderCallBudget(std::make_shared<PreviewingAdapter>("pipeboard", "ads"),
                                        &budget);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ((*wrapped)->Operations().size(), 1u);
  // The wrapper must still expose ActionPreviewer so that callers can cast to it.
  auto* previewer = dynamic_cast<domain::ActionPreviewer*>(wrapped->get());
  ASSERT_NE(previewer, nullptr);
  auto preview = previewer->Preview(domain::Invocation{});
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Summary, "preview");
  EXPECT_TRUE(budget.seen.empty());
}

}  // namespace
}  // namespace portlatch::providers
