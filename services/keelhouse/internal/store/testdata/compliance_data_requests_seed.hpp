#pragma once
// Ledger rows of customer data requests written straight into the tables, as the processing
// of a receipt leaves them: one request and one pending target per commerce connection.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "libs/pg/pool.hpp"

namespace keelhouse::store::testdata {

inline constexpr const char* kDataRequestShop = "data-store.myshopify.com";

// A connected commerce connection of the shop (a workspace holds one per shop: give another
// its own); its UUID.
inline std::string SeedShopConnection(qor::pg::Pool& pool, const qor::Ctx& ctx,
                                      const std::string& workspace, const std::string& user,
                                      const std::string& name,
                                      const std::string& shop = kDataRequestShop) {
  auto row = pool.QueryRow(
      ctx,
      "INSERT INTO connections (workspace_id, category, provider, display_name, "
      "external_account_id, status, created_by) VALUES ($1::uuid, 'commerce', 'shopify', $2, $3, "
      "'connected', $4::uuid) RETURNING id::text",
      {workspace, name, shop, user});
  EXPECT_TRUE(row) << (row ? "" : row.error().Message());
  return row ? std::string(row->Text(0)) : "";
}

struct SeededDataRequest {
  std::string event_id;
  std::string data_request_id;
  std::string customer_id;  // empty: none
  std::string email;        // stored only as its SHA-256; empty: none
  std::vector<std::string> order_ids;
  qor::Time received_at{};
};

// The pending request and its pending targets in the workspace, one per connection in order;
// the target ids.
inline std::vector<std::string> SeedDataRequest(qor::pg::Pool& pool, const qor::Ctx& ctx,
                                                const std::string& workspace,
                                                const SeededDataRequest& r,
                                                const std::vector<std::string>& connections) {
  auto made = pool.Exec(
      ctx,
      "INSERT INTO shopify_compliance_requests (event_id, body_hash, topic, shop_domain, shop_id, "
      "customer_id, customer_email_hash, order_ids, data_request_id, status, target_count, "
      "received_at, deadline_at) VALUES ($1, digest($1, 'sha256'), 'customers/data_request', $2, "
      "'77', NULLIF($3, ''), CASE WHEN $4 = '' THEN NULL ELSE digest($4, 'sha256') END, $5, $6, "
      "'pending', $7, $8::timestamptz, $8::timestamptz + interval '720 hours')",
      {r.event_id, kDataRequestShop, r.customer_id, r.email, r.order_ids, r.data_request_id,
       static_cast<int64_t>(connections.size()), r.received_at});
  EXPECT_TRUE(made) << (made ? "" : made.error().Message());
  std::vector<std::string> ids;
  for (const std::string& connection : connections) {
    auto row = pool.QueryRow(
        ctx,
        "INSERT INTO shopify_compliance_targets (event_id, workspace_id, connection_id, status) "
        "VALUES ($1, $2::uuid, $3::uuid, 'pending') RETURNING id::text",
        {r.event_id, workspace, connection});
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    ids.push_back(row ? std::string(row->Text(0)) : "");
  }
  return ids;
}

}  // namespace keelhouse::store::testdata
