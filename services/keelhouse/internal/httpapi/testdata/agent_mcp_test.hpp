/*
 * Builds the request bodies and headers that the agent MCP endpoint expects and reads its JSON-RPC
 * replies. ToolCallRequest is placed inside AgentMCPEnvelope next to the quoted actor-context
 * token, and AgentMCPHeaders supplies the service and workload credentials. ToolReply::Of reduces
 * the reply to its status, its isError flag and the first content text.
 */
#pragma once
// What the agent MCP endpoint tests share: portlatch's call envelope and headers, a
// tools/call message, and the tool result read back from the JSON-RPC reply.
#include <string>
#include <string_view>

#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"

namespace keelhouse::httpapi::apitest {

// Serializes s as a JSON string literal, with quotes and escaping done by the library writer, so
// names and tokens can be spliced into hand-built JSON.
inline std::string Quote(std::string_view s) {
  std::string out;
  qor::json::Writer(out).String(s);
  return out;
}

// portlatch's service token, JSON, and the workload token unless empty.
inline Fields AgentMCPHeaders(std::string workload) {
  Fields f = {{"Authorization", "Bearer " + kPortlatchToken},
              {"Content-Type", "application/json"}};
  if (!workload.empty()) f.push_back({"X-QOR-Workspace-Token", std::move(workload)});
  return f;
}

// Only actor is quoted; request is spliced in raw, so it must already be a JSON value, such as the
// output of ToolCallRequest.
inline std::string AgentMCPEnvelope(std::string_view actor, std::string_view request) {
  return qor::StrCat("{\"actorContext\":", Quote(actor), ",\"request\":", request, "}");
}

// arguments is inserted unquoted and must be JSON; the JSON-RPC id is fixed at 1.
inline std::string ToolCallRequest(std::string_view tool, std::string_view arguments) {
  return qor::StrCat(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":",
      Quote(tool), ",\"arguments\":", arguments, "}}");
}

struct ToolReply {
  int status = 0;
  bool is_error = false;
  bool has_result = false;
  std::string text;  // the content text
  // Returns a default Value when the text is not JSON, so callers can Find without checking.
  qor::json::Value Json() const {
    auto v = qor::json::Parse(text);
    return v ? *v : qor::json::Value();
  }

  // A reply without "result" (a JSON-RPC error or a non-JSON body) leaves has_result false and
  // text empty. is_error is set only by a boolean true, and only the first content element's text
  // is read.
  static ToolReply Of(const Reply& r) {
    ToolReply out;
    out.status = r.status;
    const qor::json::Value v = r.Json();
    const qor::json::Value* result = v.Find("result");
    if (result == nullptr) return out;
    out.has_result = true;
    const qor::json::Value* err = result->Find("isError");
    out.is_error = err != nullptr && err->is_bool() && err->bool_value();
    const qor::json::Value* content = result->Find("content");
    if (content != nullptr && content->is_array() && !content->elements().empty()) {
      const qor::json::Value* text = content->elements()[0].Find("text");
      if (text != nullptr && text->is_string()) out.text = text->string_value();
    }
    return out;
  }
};

}  // namespace keelhouse::httpapi::apitest
