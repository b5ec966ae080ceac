/*
 * Table tests for the lifecycle validators and the customer-data classifier. Every case starts
 * from one valid baseline and applies a single change, so a failing case points to one rule, and
 * the boundary pairs sit exactly at and just past each limit. Sentinel failures are checked with
 * Is. The lifecycle and cleanup-job validators return plain errors, so they are checked by their
 * fixed message.
 */
#include "services/portlatch/internal/domain/lifecycle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/domain/errors.hpp"

namespace portlatch::domain {
namespace {

// A fixed non-zero time, so every check that rejects qor::Time{} passes in the baselines.
const qor::Time kAt = qor::Time(std::chrono::seconds(1'767'225'600));
// 64 lower-case hex characters, the only form LowerHex accepts for a body hash.
const std::string kSha(64, 'a');

// Out of line: GCC 12 warns falsely about inlined string concatenation.
[[gnu::noinline]] std::string Pad(std::size_t n, char c, std::string_view tail = "") {
  // Builds n copies of c followed by tail, to give inputs of an exact byte length.
  std::string s(n, c);
  s.append(tail);
  return s;
}

// Returns "1" to "n", which are distinct positive decimals, so only the count can make the list
// fail.
std::vector<std::string> OrderIDs(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(qor::StrCat(i));
  return out;
}

// The valid baseline for the compliance cases: a customers/redact that names a customer by id and
// has a present but empty order list.
ShopifyComplianceRequest CustomersRedact() {
  ShopifyComplianceRequest r;
  r.EventID = "evt-1";
  r.BodySHA256 = kSha;
  r.Topic = "customers/redact";
  r.ShopDomain = "demo-shop.myshopify.com";
  r.ShopID = "42";
  r.CustomerID = "7";
  r.OrderIDs = std::vector<std::string>{};
  return r;
}

TEST(ShopifyComplianceRequestValidate, Table) {
  using R = ShopifyComplianceRequest;
  struct Case {
    const char* name;
    std::function<void(R&)> change;
    bool valid;
  };
  // Also clears CustomerID, because shop/redact rejects any named customer and the baseline
  // carries one.
  const auto shop_redact = [](R& r) {
    r.Topic = "shop/redact";
    r.CustomerID.clear();
  };
  // The limit pairs trace the validator's bounds. "1" plus 31 zeros is 32 digits and passes, while
  // 33 digits fail. 10000 ids pass and 10001 fail. 314 bytes of 'a' plus "@b.com" make 320 bytes
  // and pass, while 315 make 321 and fail. Tab (0x09) and DEL (0x7f) both fail NoControl.
  const Case kCases[] = {
      {"customers/redact with customer id", [](R&) {}, true},
      {"shop/redact with empty list", shop_redact, true},
      {"shop/redact with absent list",
       [&](R& r) {
         shop_redact(r);
         // reset() makes the list absent, which fails even though an empty list passes.
         r.OrderIDs.reset();
       },
       false},
      {"shop/redact with an order",
       [&](R& r) {
         shop_redact(r);
         r.OrderIDs = {{"1"}};
       },
       false},
      {"shop/redact with customer id",
       [&](R& r) {
         shop_redact(r);
         r.CustomerID = "1";
       },
       false},
      {"shop/redact with e-mail",
       [&](R& r) {
         shop_redact(r);
         r.CustomerEmail = "a@b.c";
       },
       false},
      {"shop/redact with data request",
       [&](R& r) {
         shop_redact(r);
         r.DataRequestID = "1";
       },
       false},
      {"customers/redact with data request", [](R& r) { r.DataRequestID = "9"; }, false},
      {"customers/redact naming no customer", [](R& r) { r.CustomerID.clear(); }, false},
      {"customers/redact with e-mail only",
       [](R& r) {
         r.CustomerID.clear();
         r.CustomerEmail = "a@b.c";
       },
       true},
      {"data request without id", [](R& r) { r.Topic = "customers/data_request"; }, false},
      {"data request with id",
       [](R& r) {
         r.Topic = "customers/data_request";
         r.DataRequestID = "5";
       },
       true},
      {"unknown topic", [](R& r) { r.Topic = "orders/create"; }, false},
      {"shop id 0", [](R& r) { r.ShopID = "0"; }, false},
      {"customer id leading zero", [](R& r) { r.CustomerID = "0123"; }, false},
      {"customer id 32 digits", [](R& r) { r.CustomerID = "1" + Pad(31, '0'); }, true},
      {"customer id 33 digits", [](R& r) { r.CustomerID = "1" + Pad(32, '0'); }, false},
      {"10000 orders", [](R& r) { r.OrderIDs = OrderIDs(10000); }, true},
      {"10001 orders", [](R& r) { r.OrderIDs = OrderIDs(10001); }, false},
      {"repeated order",
       [](R& r) {
         // Both ids are well formed, so only the duplicate check can reject this list.
         r.OrderIDs = {{"3", "3"}};
       },
       false},
      {"e-mail 320 bytes", [](R& r) { r.CustomerEmail = Pad(314, 'a', "@b.com"); }, true},
      {"e-mail 321 bytes", [](R& r) { r.CustomerEmail = Pad(315, 'a', "@b.com"); }, false},
      {"e-mail with tab", [](R& r) { r.CustomerEmail = "a\t@b.c"; }, false},
      {"e-mail with DEL", [](R& r) { r.CustomerEmail = "a\x7f@b.c"; }, false},
      {"upper-case hex", [](R& r) { r.BodySHA256 = Pad(63, 'a', "A"); }, false},
      {"bad event id", [](R& r) { r.EventID = "evt 1"; }, false},
      {"bad shop domain", [](R& r) { r.ShopDomain = "Demo.myshopify.com"; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline for each case keeps one case's change from leaking into the next.
    R r = CustomersRedact();
    c.change(r);
    const qor::Status st = r.Validate();
    EXPECT_EQ(st.has_value(), c.valid);
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrInvalidArguments));
    }
  }
}

TEST(ValidShopifyDomain, Table) {
  struct Case {
    std::string value;
    bool want;
  };
  // Pad(63, 'a', ...) gives a 63-byte label, the longest allowed, and 64 fails. A dot inside the
  // label, a leading or trailing hyphen, upper case and a trailing dot each fail.
  const Case kCases[] = {
      {"a.myshopify.com", true},
      {"demo-shop-2.myshopify.com", true},
      {Pad(63, 'a', ".myshopify.com"), true},
      {Pad(64, 'a', ".myshopify.com"), false},
      {"Demo.myshopify.com", false},
      {"de.mo.myshopify.com", false},
      {"-demo.myshopify.com", false},
      {"demo-.myshopify.com", false},
      {".myshopify.com", false},
      {"demo.myshopify.com.", false},
      {"demo.example.com", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ValidShopifyDomain(c.value), c.want);
  }
}

TEST(ShopifyAppUninstalledValidate, Table) {
  using E = ShopifyAppUninstalled;
  struct Case {
    const char* name;
    std::function<void(E&)> change;
    bool valid;
  };
  // Each uuid case changes one nibble of the baseline id or its letter case, and each must fail.
  // The zone case fails on a two-hour offset alone.
  const Case kCases[] = {
      {"valid", [](E&) {}, true},
      {"upper-case uuid", [](E& e) { e.EventID = "0B8E5F2A-1C3D-4E5F-8A9B-0C1D2E3F4A5B"; }, false},
      {"version 9 uuid", [](E& e) { e.EventID = "0b8e5f2a-1c3d-9e5f-8a9b-0c1d2e3f4a5b"; }, false},
      {"variant c", [](E& e) { e.EventID = "0b8e5f2a-1c3d-4e5f-ca9b-0c1d2e3f4a5b"; }, false},
      {"other zone", [](E& e) { e.OccurredAtOffset = std::chrono::hours(2); }, false},
      {"time unset", [](E& e) { e.OccurredAt = qor::Time{}; }, false},
      {"bad hash", [](E& e) { e.BodySHA256 = "abc"; }, false},
      {"bad domain", [](E& e) { e.ShopDomain = "demo.example.com"; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fields in order are EventID, ShopDomain, OccurredAt, OccurredAtOffset ({} is zero
    // seconds, UTC) and BodySHA256.
    E e{"0b8e5f2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b", "demo.myshopify.com", kAt, {}, kSha};
    c.change(e);
    const qor::Status st = e.Validate();
    EXPECT_EQ(st.has_value(), c.valid);
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrInvalidArguments));
    }
  }
}

TEST(ProviderLifecycleValidate, Table) {
  using L = ProviderLifecycle;
  struct Case {
    const char* name;
    std::function<void(L&)> change;
    bool valid;
  };
  // The baseline already holds Generation 0 and metadata "{}", the smallest accepted values, so
  // the first case checks both lower bounds.
  const Case kCases[] = {
      {"generation 0 and {}", [](L&) {}, true},
      {"empty metadata", [](L& l) { l.Metadata.clear(); }, false},
      {"metadata not JSON", [](L& l) { l.Metadata = "{"; }, false},
      {"updated_at unset", [](L& l) { l.UpdatedAt = qor::Time{}; }, false},
      {"negative generation", [](L& l) { l.Generation = -1; }, false},
      {"other connection", [](L& l) { l.ConnectionID = "conn-2"; }, false},
      {"unknown status", [](L& l) { l.Status = "gone"; }, false},
      {"unknown desired state", [](L& l) { l.DesiredState = "paused"; }, false},
      {"bad error code", [](L& l) { l.LastErrorCode = "bad code"; }, false},
      {"error code", [](L& l) { l.LastErrorCode = "webhook_delete_failed"; }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A revoked, cleanup_pending lifecycle for conn-1 on shopify, matched against the same pair
    // passed to Validate.
    L l;
    l.ConnectionID = "conn-1";
    l.Provider = "shopify";
    l.DesiredState = "revoked";
    l.Status = "cleanup_pending";
    l.Metadata = "{}";
    l.UpdatedAt = kAt;
    c.change(l);
    const qor::Status st = l.Validate("conn-1", "shopify");
    EXPECT_EQ(st.has_value(), c.valid);
    if (!st) {
      // Plain errors carry no sentinel, so the fixed message is what identifies them.
      EXPECT_EQ(st.error().Message(), "invalid provider lifecycle");
    }
  }
}

TEST(ProviderCleanupJobValidate, Table) {
  using J = ProviderCleanupJob;
  struct Case {
    const char* name;
    std::function<void(J&)> change;
    bool valid;
  };
  // MaxAttempts 20 passes and 21 fails, and a 16-byte token passes while 15 bytes fail. Pad(16,
  // 't', " x") is 18 bytes and contains a space (byte 32), which is below the allowed 33.
  const Case kCases[] = {
      {"valid", [](J&) {}, true},
      {"attempt above max",
       [](J& j) {
         // Attempt must not exceed MaxAttempts, even though both are within 1 to 20.
         j.Attempt = 3;
         j.MaxAttempts = 2;
       },
       false},
      {"max attempts 20", [](J& j) { j.MaxAttempts = 20; }, true},
      {"max attempts 21", [](J& j) { j.MaxAttempts = 21; }, false},
      {"revision 0", [](J& j) { j.Revision = 0; }, false},
      {"lease token 15 bytes", [](J& j) { j.LeaseToken = std::string(15, 't'); }, false},
      {"lease token 16 bytes", [](J& j) { j.LeaseToken = std::string(16, 't'); }, true},
      {"lease token with blank", [](J& j) { j.LeaseToken = Pad(16, 't', " x"); }, false},
      {"bad capability", [](J& j) { j.Capability = "mail"; }, false},
      {"requested_at unset", [](J& j) { j.RequestedAt = qor::Time{}; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fields in order are ID, WorkspaceID, ConnectionID, Capability, Provider, Revision 1,
    // Attempt 1, MaxAttempts 5, a 32-byte token and RequestedAt.
    J j{"job-1", "ws-1", "conn-1", "commerce", "shopify", 1, 1, 5, std::string(32, 'k'), kAt};
    c.change(j);
    const qor::Status st = j.Validate();
    EXPECT_EQ(st.has_value(), c.valid);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "invalid provider cleanup job");
    }
  }
}

TEST(ValidProviderCleanupFailure, Table) {
  // Covers both accepted statuses, attempt 0, a present but zero NextAttemptAt and an unknown
  // status; an absent NextAttemptAt passes.
  EXPECT_TRUE(ValidProviderCleanupFailure({"retry_scheduled", 1, std::nullopt}));
  EXPECT_TRUE(ValidProviderCleanupFailure({"dead_letter", 3, kAt}));
  EXPECT_FALSE(ValidProviderCleanupFailure({"retry_scheduled", 0, std::nullopt}));
  EXPECT_FALSE(ValidProviderCleanupFailure({"retry_scheduled", 1, qor::Time{}}));
  EXPECT_FALSE(ValidProviderCleanupFailure({"failed", 1, std::nullopt}));
}

TEST(ShopifyOperationExposesProtectedCustomerData, Table) {
  struct Case {
    const char* name;
    const char* provider;
    const char* capability;
    bool want;
  };
  // The access_scopes pair shows the exclusion is an exact name match, and the last two cases fail
  // on provider alone and on capability alone.
  const Case kCases[] = {
      {"commerce.shopify.orders.list", "shopify", "commerce", true},
      {"commerce.shopify.customers.get", "shopify", "commerce", true},
      {"commerce.shopify.products.list", "shopify", "commerce", false},
      {"commerce.shopify.theme_files.get", "shopify", "commerce", false},
      {"commerce.shopify.app.access_scopes", "shopify", "commerce", false},
      {"commerce.shopify.app.access_scopes.more", "shopify", "commerce", true},
      {"commerce.other.orders.list", "other", "commerce", false},
      {"commerce.shopify.orders.list", "shopify", "insights", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Operation op;
    // The case name also serves as the operation name.
    op.Name = c.name;
    op.Provider = c.provider;
    op.Capability = c.capability;
    EXPECT_EQ(ShopifyOperationExposesProtectedCustomerData(op), c.want);
  }
}

}  // namespace
}  // namespace portlatch::domain
