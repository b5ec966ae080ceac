/*
 * Maps the receipt's JSON keys onto Request fields and writes a Result as one JSON object.
 * DecodeJson only declares fields, so every format and topic rule is left to Request::Validate.
 * CustomerEmailHash and DeadLetterCode have no key here.
 */
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/compliance/types.hpp"

namespace keelhouse::compliance {

void DecodeJson(qor::json::ObjectReader& o, Request& request) {
  o.Field("event_id", request.EventID);
  o.Field("body_sha256", request.BodySHA256);
  o.Field("topic", request.Topic);
  o.Field("shop_domain", request.ShopDomain);
  o.Field("shop_id", request.ShopID);
  o.Field("customer_id", request.CustomerID);
  o.Field("customer_email", request.CustomerEmail);
  // Per the decode test, a missing or null "order_ids" leaves the optional unset, while [] sets it
  // to an empty list.
  o.Field("order_ids", request.OrderIDs);
  o.Field("data_request_id", request.DataRequestID);
}

void WriteJson(qor::json::Writer& w, const Result& result) {
  w.BeginObject();
  w.Key("event_id").String(result.EventID);
  w.Key("status").String(result.Status);
  w.Key("deadline_at").Time(result.DeadlineAt);
  w.Key("duplicate").Bool(result.Duplicate);
  w.Key("target_count").Int(result.TargetCount);
  // The key name differs from the field name RedactedResource.
  w.Key("redacted_resource_count").Int(result.RedactedResource);
  w.EndObject();
}

}  // namespace keelhouse::compliance
