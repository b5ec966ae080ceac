/*
 * Reads and writes the JSON bodies of tidewire's HTTP routes. decodeJSON turns oversized or
 * malformed bodies into a 400 problem, writeProblem builds that error body, and both it and
 * writeJSON pass their text through writeJSONText.
 */
#include "services/tidewire/internal/server/http_json.hpp"

#include "services/tidewire/internal/server/server.hpp"

namespace tidewire::server {

bool decodeJSON(const qor::net::Request& req, qor::net::Response& refusal,
                qor::json::internal::FunctionRef<void(qor::json::ObjectReader&)> read) {
  // An oversized body gets the same answer as a malformed one, whether the transport flagged it or
  // the stored body exceeds the limit.
  if (req.body_too_large || req.body.size() > kMaxRequestBody) {
    refusal = writeProblem(400, "invalid_json", "The request body is invalid.");
    return false;
  }
  qor::Status s = qor::json::DecodeObject(req.body, kRequestDecode, read);
  if (s) return true;
  // The decoder reports the earliest fault, so trailing data means the first value was good.
  refusal = s.error().Is(qor::json::ErrTrailingData)
                ? writeProblem(400, "invalid_json", "The request must contain one JSON object.")
                : writeProblem(400, "invalid_json", "The request body is invalid.");
  return false;
}

qor::net::Response writeJSONText(int status, std::string json_text) {
  qor::net::Response res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.headers.Set("Cache-Control", "no-store");
  res.body = std::move(json_text);
  // Every reply body ends in one line feed.
  res.body.push_back('\n');
  return res;
}

qor::net::Response writeProblem(int status, std::string_view code, std::string_view detail) {
  std::string text;
  qor::json::Writer w(text);
  w.BeginObject();
  w.Key("code").String(code);
  w.Key("detail").String(detail);
  w.Key("status").Int(status);
  // For the code "revoked", type is kProblemTypeBase followed by "revoked".
  w.Key("type").String(std::string(kProblemTypeBase) + std::string(code));
  w.EndObject();
  return writeJSONText(status, std::move(text));
}

}  // namespace tidewire::server
