/*
 * Helpers for the JSON-RPC tool endpoint. They decode a request while keeping id and params as
 * compact JSON text, encode responses, reduce request ids, session ids and argument objects to
 * canonical strings, build a usage outcome, and map domain errors to JSON-RPC error answers.
 * Canonical forms make inputs that differ only in member order or repeated members give identical
 * text. Any invalid input fails with domain::ErrInvalidArguments.
 */
#include "services/portlatch/internal/gateway/rpc.hpp"

#include <algorithm>
#include <map>

#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/gateway/respond.hpp"

namespace portlatch::gateway {
namespace {

using qor::json::Writer;

std::unexpected<qor::Error> InvalidArguments() {
  return qor::Fail(qor::Error(domain::ErrInvalidArguments));
}

// Accepts only bytes 33 to 126, which excludes space, control bytes and non-ASCII. An empty string
// passes, so callers reject empty input themselves.
bool VisibleASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126;
  });
}

// Object members are written sorted by name through the map, arrays keep their order, and scalars
// are written as decoded. For example, {"b":1,"a":{"d":2,"c":3}} becomes
// {"a":{"c":3,"d":2},"b":1}.
void WriteCanonical(Writer& w, const qor::json::Value& v) {
  switch (v.kind()) {
    case qor::json::Kind::kObject: {
      std::map<std::string_view, const qor::json::Value*> members;
      for (const auto& m : v.members()) members[m.name] = &m.value;
      w.BeginObject();
      for (const auto& [name, value] : members) {
        w.Key(name);
        WriteCanonical(w, *value);
      }
      w.EndObject();
      return;
    }
    case qor::json::Kind::kArray:
      w.BeginArray();
      for (const auto& e : v.elements()) WriteCanonical(w, e);
      w.EndArray();
      return;
    default:
      w.Value(v);
  }
}

}  // namespace

void DecodeJson(qor::json::ObjectReader& o, rpcRequest& v) {
  o.Field("jsonrpc", v.jsonrpc);
  // id and params are kept as compact text, so any JSON type passes through. An absent member
  // leaves the field as it was.
  o.Each("id", [&](qor::json::Element e) { v.id = e.CompactText(); });
  o.Field("method", v.method);
  o.Each("params", [&](qor::json::Element e) { v.params = e.CompactText(); });
}

std::string EncodeRPCResponse(const rpcResponse& v) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  // The id is omitted when empty or the literal null.
  if (!v.id.empty() && v.id != "null") w.Key("id").Raw(v.id);
  if (!v.result.empty()) w.Key("result").Raw(v.result);
  if (v.has_error) {
    w.Key("error").BeginObject();
    w.Key("code").Int(v.error.code);
    w.Key("message").String(v.error.message);
    if (!v.error.data.empty()) w.Key("data").Raw(v.error.data);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

// A string id must be 1 to 256 visible ASCII characters and is requoted. A number id must be an
// integer of at most 64 characters with no leading zero. For example, 42 and -7 pass, while 007,
// 1.5 and 1e3 fail. Booleans, null, objects and arrays fail.
qor::Result<std::string> canonicalRPCRequestID(std::string_view id) {
  auto value = qor::json::Parse(id);
  if (!value) return InvalidArguments();
  if (value->is_string()) {
    const std::string& s = value->string_value();
    if (s.empty() || s.size() > 256 || !VisibleASCII(s)) return InvalidArguments();
    return qor::json::Quote(s);
  }
  if (!value->is_number()) return InvalidArguments();
  const std::string& text = value->number_text();
  std::string_view digits = text;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (text.size() > 64 || digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (digits.size() > 1 && digits[0] == '0')) {
    return InvalidArguments();
  }
  return text;
}

qor::Result<std::string> canonicalMCPSessionID(const qor::net::Headers& headers) {
  // Exactly one header value is required, so a missing or repeated header fails.
  const auto values = headers.Values("MCP-Session-Id");
  if (values.size() != 1) return InvalidArguments();
  const std::string_view v = values.front();
  if (v.empty() || v.size() > 256 || !VisibleASCII(v)) return InvalidArguments();
  return std::string("present:").append(v);
}

qor::Result<std::string> canonicalJSONObject(std::string_view raw) {
  qor::json::DecodeOptions options;
  options.repeated_members = qor::json::RepeatedMembers::kLastWins;
  // Repeated members keep the last one, so {"a":1,"a":2} canonicalizes to {"a":2}. A top level
  // that is not an object fails.
  auto value = qor::json::Parse(raw, options);
  if (!value || !value->is_object()) return InvalidArguments();
  std::string out;
  Writer w(out);
  WriteCanonical(w, *value);
  if (!w.status()) return InvalidArguments();
  return out;
}

// A ProviderError takes precedence. Its network_error, response_error and response_too_large kinds
// count as transport_error, and any other kind as provider_error. Any other error is
// provider_error, and no error is succeeded; in both of those cases the counters come from result
// when it is given.
domain::UsageOutcome buildOutcome(const domain::Result* result,
                                  const domain::Invocation& invocation, const qor::Error* err,
                                  qor::Time started, qor::Time finished) {
  domain::UsageOutcome o;
  const domain::ProviderError* pe = err ? domain::AsProviderError(*err) : nullptr;
  std::int64_t attempts = 0;
  if (pe != nullptr) {
    o.Outcome = (pe->Kind == "network_error" || pe->Kind == "response_error" ||
                 pe->Kind == "response_too_large")
                    ? "transport_error"
                    : "provider_error";
    o.ProviderStatus = pe->StatusCode;
    o.ProviderRequestID = pe->ProviderID;
    attempts = pe->Attempts;
    o.RequestBytes = pe->RequestBytes;
    o.ResponseBytes = pe->ResponseBytes;
  } else {
    o.Outcome = err ? "provider_error" : "succeeded";
    if (result != nullptr) {
      o.ProviderStatus = result->ProviderStatus;
      o.ProviderRequestID = result->ProviderID;
      attempts = result->Attempts;
      o.RequestBytes = result->RequestBytes;
      o.ResponseBytes = result->ResponseBytes;
    }
  }
  // AttemptCount is at least 1, even when no attempts were recorded.
  o.AttemptCount = std::max<std::int64_t>(attempts, 1);
  // OutcomeID is derived only from the invocation ID: SHA-256 of the ID, a NUL and "outcome",
  // first 12 bytes, hex-encoded, prefixed "out_". So the same invocation always gets the same
  // OutcomeID.
  std::string seed = invocation.ID;
  seed.push_back('\0');
  seed += "outcome";
  o.OutcomeID = "out_" + qor::crypto::HexEncode(qor::crypto::Sha256(seed).substr(0, 12));
  o.InvocationID = invocation.ID;
  o.IdempotencyKey = invocation.Idempotency;
  o.Operation = invocation.Operation.Name;
  o.StartedAt = started;
  o.FinishedAt = finished;
  return o;
}

// The first matching row in table order sets the code and message; no match leaves -32000. The
// answer is always HTTP 200 carrying a JSON-RPC error.
qor::net::Response rpcDomainErrorReason(std::string_view id, const qor::Error& err,
                                        std::string_view reasonCode) {
  struct Row {
    const qor::Sentinel* sentinel;
    std::int64_t code;
    const char* message;
  };
  static const Row kRows[] = {
      {&domain::ErrNotFound, -32004, "Connection not found"},
      {&domain::ErrInvalidArguments, -32602, "Invalid connector arguments"},
      {&domain::ErrUnsupported, -32601, "Unsupported provider operation"},
      {&domain::ErrDenied, -32003, "Connector action denied by workspace policy"},
      {&domain::ErrConflict, -32009, "Connector action is no longer executable"},
      {&domain::ErrProviderPermission, -32013, "Provider permission denied"},
  };
  rpcResponse response;
  response.id = std::string(id);
  response.has_error = true;
  response.error = {-32000, "Connector operation failed", ""};
  for (const Row& row : kRows) {
    if (err.Is(*row.sentinel)) {
      response.error.code = row.code;
      response.error.message = row.message;
      break;
    }
  }
  std::string reason(reasonCode);
  if (const domain::ProviderError* pe = domain::AsProviderError(err);
      pe != nullptr && pe->Kind == "smtp_delivery_unknown") {
    reason = "smtp_delivery_unknown";
    response.error.message = "Delivery may have succeeded; verify before sending again";
  }
  if (reason == "smtp_request_already_admitted") {
    response.error.message = "Request already admitted; verify before sending again";
  }
  // error.data is written only when a reason exists, as {"reason_code":reason}.
  if (!reason.empty()) {
    Writer w(response.error.data);
    w.BeginObject().Key("reason_code").String(reason).EndObject();
  }
  return jsonResponse(200, EncodeRPCResponse(response));
}

}  // namespace portlatch::gateway
