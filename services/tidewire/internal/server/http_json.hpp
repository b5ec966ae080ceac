#pragma once
// The request and reply bodies of tidewire's routes: one way to read a request body and one
// problem body, so every route refuses and answers alike. Stateless; thread-safe.

#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/http.hpp"
#include "services/tidewire/codec.hpp"

namespace tidewire::server {

// Request bodies are read as tidewire reads everything else (codec.hpp), except that a
// member the record does not declare is refused.
inline constexpr qor::json::DecodeOptions kRequestDecode = [] {
  qor::json::DecodeOptions o = kLenientDecode;
  o.unknown_members = qor::json::UnknownMembers::kRefuse;
  return o;
}();

// Reads the body (at most kMaxRequestBody bytes) as one JSON object through read. False
// when it was refused; `refusal` then holds the 400 "invalid_json" answer.
bool decodeJSON(const qor::net::Request& req, qor::net::Response& refusal,
                qor::json::internal::FunctionRef<void(qor::json::ObjectReader&)> read);

template <class T>
bool decodeJSON(const qor::net::Request& req, qor::net::Response& refusal, T& target) {
  return decodeJSON(req, refusal, [&](qor::json::ObjectReader& o) { DecodeJson(o, target); });
}

// A JSON reply: application/json, no-store, the body followed by a line feed.
qor::net::Response writeJSONText(int status, std::string json_text);

// The value written with WriteJson(json::Writer&, const T&).
template <class T>
qor::net::Response writeJSON(int status, const T& value) {
  std::string text;
  qor::json::Writer w(text);
  WriteJson(w, value);
  return writeJSONText(status, std::move(text));
}

// {"code", "detail", "status", "type"} in that order, "type" being kProblemTypeBase + code.
qor::net::Response writeProblem(int status, std::string_view code, std::string_view detail);

// A bus message read as a record with the lenient rules of codec.hpp; false when it does not
// decode.
template <class T>
bool decodeBusRecord(const std::vector<std::uint8_t>& payload, T& target) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  return static_cast<bool>(qor::json::DecodeObject(
      text, kLenientDecode, [&](qor::json::ObjectReader& o) { DecodeJson(o, target); }));
}

}  // namespace tidewire::server
