#pragma once
// JSON-RPC records and the canonical forms from which invocation identities are derived,
// the usage outcome of one provider call, and the JSON-RPC error answer agents receive.

#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "libs/net/http.hpp"
#include "services/portlatch/internal/domain/contract.hpp"

namespace portlatch::gateway {

// A request as read; other members are ignored. Raw members hold compact JSON text, empty
// when absent ("null" when null); a numeric id keeps its literal text.
struct rpcRequest {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string params;
};
void DecodeJson(qor::json::ObjectReader& o, rpcRequest& v);

struct rpcError {
  std::int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON; omitted when empty
};

struct rpcResponse {
  std::string id;      // raw; omitted when empty or null
  std::string result;  // raw; omitted when empty
  bool has_error = false;
  rpcError error;
};
// {"jsonrpc":"2.0","id"?,"result"?,"error"?}
std::string EncodeRPCResponse(const rpcResponse& v);

// A string id of 1 to 256 bytes of 33..126 gives its JSON text; an integer id of 1 to 64
// characters its literal text; anything else ErrInvalidArguments.
qor::Result<std::string> canonicalRPCRequestID(std::string_view id);
// "present:" and the one MCP-Session-Id value (1 to 256 bytes of 33..126), else
// ErrInvalidArguments.
qor::Result<std::string> canonicalMCPSessionID(const qor::net::Headers& headers);
// One JSON object re-encoded compactly, members sorted by name at every depth (a repeated
// name keeps its last value), numbers as written; else ErrInvalidArguments.
qor::Result<std::string> canonicalJSONObject(std::string_view raw);

// The usage outcome of one call: classified by the first ProviderError the error carries,
// else "provider_error" for an error and "succeeded" without one; attempts at least 1.
// result may be null (the adapter returned none).
domain::UsageOutcome buildOutcome(const domain::Result* result,
                                  const domain::Invocation& invocation, const qor::Error* err,
                                  qor::Time started, qor::Time finished);

// The JSON-RPC error answer (HTTP 200) for err: a fixed code and message by the first
// sentinel it carries, with {"reason_code"} data when a reason code is given. id is raw
// JSON, empty when the request had none.
qor::net::Response rpcDomainErrorReason(std::string_view id, const qor::Error& err,
                                        std::string_view reasonCode);

}  // namespace portlatch::gateway
