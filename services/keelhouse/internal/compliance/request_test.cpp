/*
 * Table tests for Request::Validate and DecodeJson. Each validity case builds a request from one
 * of two valid bases and applies a single change through the with helper. It then checks whether
 * Validate succeeds, and that any failure is ErrInvalidRequest. The decode cases feed raw JSON
 * through qor::json::DecodeObject with DecodeJson. They check whether decoding succeeds and
 * whether OrderIDs ends up set.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "services/keelhouse/internal/compliance/types.hpp"

namespace keelhouse::compliance {
namespace {

// A valid data request: a customer id, a data-request id and two distinct order ids under the
// data-request topic.
Request DataRequest() {
  Request r;
  r.EventID = "evt-1";
  r.BodySHA256 = std::string(64, 'a');
  r.Topic = std::string(kTopicCustomersDataRequest);
  r.ShopDomain = "cool-store.myshopify.com";
  r.ShopID = "1001";
  r.CustomerID = "12";
  r.OrderIDs = std::vector<std::string>{"7", "8"};
  r.DataRequestID = "55";
  return r;
}

// Built from DataRequest by dropping the customer and data-request ids and setting a present but
// empty order list, the one shape a shop redaction accepts.
Request ShopRedact() {
  Request r = DataRequest();
  r.Topic = std::string(kTopicShopRedact);
  r.CustomerID.clear();
  r.DataRequestID.clear();
  r.OrderIDs = std::vector<std::string>{};
  return r;
}

TEST(ComplianceRequestValidate, Rules) {
  struct Case {
    const char* name;
    std::function<Request()> make;
    bool valid;
  };
  // Combines a base builder and one mutation into a new builder, so each case starts from its own
  // fresh request.
  const auto with = [](Request (*base)(), std::function<void(Request&)> change) {
    return [base, change] {
      Request r = base();
      change(r);
      return r;
    };
  };
  const Case kCases[] = {
      {"data request", DataRequest, true},
      {"shop redact with empty orders", ShopRedact, true},
      {"customer redact by e-mail only", with(DataRequest, [](Request& r) {
         r.Topic = std::string(kTopicCustomersRedact);
         r.DataRequestID.clear();
         r.CustomerID.clear();
         // Once the id is cleared, the address alone names the customer.
         r.CustomerEmail = "a.b@example.com";
       }), true},
      {"customer redact by e-mail hash", with(DataRequest, [](Request& r) {
         r.Topic = std::string(kTopicCustomersRedact);
         r.DataRequestID.clear();
         r.CustomerID.clear();
         // Only the hash's length of 32 is checked, not its bytes.
         r.CustomerEmailHash = std::string(32, '\x01');
       }), true},
      {"event id of 128", with(DataRequest, [](Request& r) { r.EventID = std::string(128, 'e'); }),
       true},
      {"event id of 129", with(DataRequest, [](Request& r) { r.EventID = std::string(129, 'e'); }),
       false},
      {"event id starting with a dash", with(DataRequest, [](Request& r) { r.EventID = "-e"; }),
       false},
      {"event id with a slash", with(DataRequest, [](Request& r) { r.EventID = "a/b"; }), false},
      {"event id with colon and dot", with(DataRequest, [](Request& r) { r.EventID = "a:b.c_d"; }),
       true},
      {"upper-case digest",
       with(DataRequest, [](Request& r) { r.BodySHA256 = std::string(64, 'A'); }), false},
      {"short digest", with(DataRequest, [](Request& r) { r.BodySHA256 = std::string(63, 'a'); }),
       false},
      {"unknown topic", with(DataRequest, [](Request& r) { r.Topic = "orders/create"; }), false},
      {"foreign shop", with(DataRequest, [](Request& r) { r.ShopDomain = "shop.example.com"; }),
       false},
      {"upper-case shop",
       with(DataRequest, [](Request& r) { r.ShopDomain = "Cool.myshopify.com"; }), false},
      {"shop label ending with a dash",
       with(DataRequest, [](Request& r) { r.ShopDomain = "cool-.myshopify.com"; }), false},
      {"shop id with a leading zero", with(DataRequest, [](Request& r) { r.ShopID = "01"; }),
       false},
      {"shop id of 33 digits",
       with(DataRequest, [](Request& r) { r.ShopID = std::string(33, '9'); }), false},
      {"absent order list", with(DataRequest, [](Request& r) { r.OrderIDs.reset(); }), false},
      {"10001 orders", with(DataRequest, [](Request& r) {
         r.OrderIDs = std::vector<std::string>();
         // Ids 1 to 10001 are distinct valid decimals, so only the count, one over the 10000 cap,
         // makes this fail.
         for (int i = 1; i <= 10001; ++i) r.OrderIDs->push_back(std::to_string(i));
       }), false},
      {"repeated order", with(DataRequest, [](Request& r) { r.OrderIDs = {{"7", "7"}}; }), false},
      {"order id not decimal", with(DataRequest, [](Request& r) { r.OrderIDs = {{"7a"}}; }),
       false},
      {"customer id not decimal", with(DataRequest, [](Request& r) { r.CustomerID = "x1"; }),
       false},
      {"e-mail with an upper-case letter",
       with(DataRequest, [](Request& r) { r.CustomerEmail = "A@example.com"; }), false},
      {"e-mail with two at signs",
       with(DataRequest, [](Request& r) { r.CustomerEmail = "a@b@example.com"; }), false},
      {"e-mail of 320 bytes", with(DataRequest, [](Request& r) {
         // 308 'a's plus the 12 characters of "@example.com" give exactly 320 bytes, the largest
         // length accepted.
         r.CustomerEmail = qor::StrCat(std::string(308, 'a'), "@example.com");
       }), true},
      {"e-mail of 321 bytes", with(DataRequest, [](Request& r) {
         // 309 plus 12 gives 321 bytes, one over kMaxEmailBytes.
         r.CustomerEmail = qor::StrCat(std::string(309, 'a'), "@example.com");
       }), false},
      {"e-mail with a tab",
       with(DataRequest, [](Request& r) { r.CustomerEmail = "a\t@example.com"; }), false},
      {"e-mail and hash", with(DataRequest, [](Request& r) {
         r.CustomerEmail = "a@example.com";
         // A valid address and a well-formed hash each pass alone, but together they are refused.
         r.CustomerEmailHash = std::string(32, '\x01');
       }), false},
      {"hash of 31 bytes",
       with(DataRequest, [](Request& r) { r.CustomerEmailHash = std::string(31, '\x01'); }),
       false},
      {"data request without id", with(DataRequest, [](Request& r) { r.DataRequestID.clear(); }),
       false},
      {"data request without customer", with(DataRequest, [](Request& r) { r.CustomerID.clear(); }),
       false},
      {"customer redact with data request id",
       with(DataRequest, [](Request& r) { r.Topic = std::string(kTopicCustomersRedact); }), false},
      {"shop redact with order ids",
       with(ShopRedact, [](Request& r) { r.OrderIDs = {{"7"}}; }), false},
      {"shop redact with customer", with(ShopRedact, [](Request& r) { r.CustomerID = "12"; }),
       false},
      {"shop redact with e-mail",
       with(ShopRedact, [](Request& r) { r.CustomerEmail = "a@example.com"; }), false},
      {"shop redact with data request id",
       with(ShopRedact, [](Request& r) { r.DataRequestID = "5"; }), false},
      {"shop redact without order list", with(ShopRedact, [](Request& r) { r.OrderIDs.reset(); }),
       false},
  };
  for (const Case& c : kCases) {
    // Tags any failed expectation in this iteration with the case name.
    SCOPED_TRACE(c.name);
    const Status st = c.make().Validate();
    // Status::has_value is true when there is no error, so this compares success with the expected
    // validity.
    EXPECT_EQ(st.has_value(), c.valid);
    if (!st) {
      // Validate's only failure is ErrInvalidRequest, whichever rule was broken.
      EXPECT_TRUE(st.error().Is(ErrInvalidRequest));
    }
  }
}

TEST(ComplianceRequestJson, OrderListPresenceAndUndeclaredKeys) {
  // The values are well-formed JSON but would fail Validate ("00" is no digest, "s" no shop
  // domain). This test checks decoding only.
  const std::string base =
      R"("event_id":"e","body_sha256":"00","topic":"shop/redact","shop_domain":"s","shop_id":"1")";
  struct Case {
    const char* name;
    std::string body;
    bool decodes;
    bool has_orders;
  };
  // "undeclared key" must fail because "phone" is not among the keys DecodeJson declares. "null
  // list" decodes but leaves OrderIDs unset, the same as a missing key.
  const Case kCases[] = {
      {"empty list", "{" + base + R"(,"order_ids":[]})", true, true},
      {"missing list", "{" + base + "}", true, false},
      {"null list", "{" + base + R"(,"order_ids":null})", true, false},
      {"undeclared key", "{" + base + R"(,"order_ids":[],"phone":"1"})", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r;
    const Status st = qor::json::DecodeObject(c.body, {}, [&](qor::json::ObjectReader& o) {
      DecodeJson(o, r);
    });
    EXPECT_EQ(st.has_value(), c.decodes);
    if (st) {
      // Checked only after a successful decode, since a failed one may leave r partly filled.
      EXPECT_EQ(r.OrderIDs.has_value(), c.has_orders);
    }
  }
}

}  // namespace
}  // namespace keelhouse::compliance
