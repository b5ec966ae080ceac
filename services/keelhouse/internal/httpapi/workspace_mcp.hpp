#pragma once
// The workspace MCP server's shared pieces: the argument record of every tool call, the
// tool table (names, descriptions, schema fields, operations in enum order and which of
// them are reads) that drives tools/list, the dispatch and the audit decision, and the
// helpers every tool uses: input decoding, idempotency keys, failure texts and result
// encoding. Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"

namespace keelhouse::httpapi {

// "an agent cannot change its own scope or grants"
extern const qor::Sentinel ErrWorkspaceMCPSelfEscalation;
// "workspace mcp response already written": the mutation audit answered the request.
extern const qor::Sentinel ErrWorkspaceMCPResponded;

inline constexpr std::size_t kWorkspaceMCPBodyLimit = 8 << 20;
inline constexpr std::size_t kWorkspaceMCPResultLimit = 6 << 20;
inline constexpr std::size_t kWorkspaceMCPMaxIdempotencyKey = 128;

// The "arguments" of a tools/call; every key optional.
struct WorkspaceMCPArguments {
  std::string operation;
  std::string id;
  std::string sub_id;
  std::string project_id;
  std::string channel_id;
  std::string conversation_id;
  std::string user_id;
  std::string cursor;
  std::string emoji;
  std::string role;
  std::int64_t limit = 0;
  std::int64_t version = 0;
  std::string idempotency_key;
  qor::json::Raw input;  // empty when absent
};
void DecodeJson(qor::json::ObjectReader& o, WorkspaceMCPArguments& a);

enum class WorkspaceMCPToolID {
  kWorkspace,
  kProjects,
  kChannels,
  kMessages,
  kTasks,
  kDocuments,
  kAgents,
  kConnectors,
  kCustomScreens,
};

// A schema field or an operation; channel-only ones are left out while channels are off.
struct WorkspaceMCPItem {
  std::string_view name;
  bool read = false;  // operations only
  bool channel_only = false;
};

struct WorkspaceMCPTool {
  WorkspaceMCPToolID id;
  std::string_view name;
  std::string_view description;
  std::string_view channel_free_description;  // empty: the description stands
  bool channel_only = false;                  // the tool is hidden while channels are off
  std::vector<WorkspaceMCPItem> fields;
  std::vector<WorkspaceMCPItem> operations;  // in enum order

  // Whether `operation` is one of the tool's reads (answered without audit).
  bool IsRead(std::string_view operation) const;
};

// The nine tools in list order.
const std::vector<WorkspaceMCPTool>& WorkspaceMCPToolTable();
// The tool of that exact name, or null.
const WorkspaceMCPTool* FindWorkspaceMCPTool(std::string_view name);

// The input schema of a tool: {"type", "required", "properties", "additionalProperties"}.
std::string WorkspaceMCPSchema(const WorkspaceMCPTool& tool, bool channels_enabled);
// The tools/list result {"tools": [...]}, built fresh.
std::string WorkspaceMCPAvailableTools(bool channels_enabled);

// Decodes "input" strictly through read. Absent or empty: domain::ErrConflict; null reads
// as an empty record; any decoding failure: domain::ErrConflict.
qor::Status WorkspaceMCPInput(const WorkspaceMCPArguments& args,
                              const std::function<void(qor::json::ObjectReader&)>& read);
// The trimmed idempotency key; over 128 bytes or holding NUL, CR or LF: domain::ErrConflict.
qor::Result<collaboration::Mutation> WorkspaceMCPMutation(const WorkspaceMCPArguments& args);

// A tool's result from a service call: the record's JSON text, or the call's error.
template <class T>
qor::Result<std::string> WorkspaceMCPEncoded(const qor::Result<T>& record) {
  if (!record) return std::unexpected(record.error());
  return collaboration::EncodeRecord(*record);
}
// A list as a JSON array, each element by its record's WriteJson.
template <class T>
qor::Result<std::string> WorkspaceMCPEncodedList(const qor::Result<std::vector<T>>& list) {
  if (!list) return std::unexpected(list.error());
  std::string out;
  qor::json::Writer w(out);
  w.BeginArray();
  for (const T& item : *list) WriteJson(w, item);
  w.EndArray();
  return out;
}
// An idempotent creation: the created record alone.
template <class T>
qor::Result<std::string> WorkspaceMCPEncodedCreated(
    const qor::Result<collaboration::Created<T>>& created) {
  if (!created) return std::unexpected(created.error());
  return collaboration::EncodeRecord(created->value);
}
// Decodes "input" strictly into the record of type Input (its DecodeJson), then calls
// call(Input&) -> Result<std::string>.
template <class Input, class Call>
qor::Result<std::string> WorkspaceMCPWithInput(const WorkspaceMCPArguments& args, Call&& call) {
  Input input;
  if (qor::Status st = WorkspaceMCPInput(
          args, [&](qor::json::ObjectReader& o) { DecodeJson(o, input); });
      !st) {
    return std::unexpected(st.error());
  }
  return call(input);
}
// As WorkspaceMCPWithInput for an idempotent operation: the key is checked after the input
// (a bad input is reported before a bad key), then
// call(Input&, const collaboration::Mutation&) -> Result<std::string>.
template <class Input, class Call>
qor::Result<std::string> WorkspaceMCPWithKeyedInput(const WorkspaceMCPArguments& args,
                                                    Call&& call) {
  return WorkspaceMCPWithInput<Input>(args, [&](Input& input) -> qor::Result<std::string> {
    auto mutation = WorkspaceMCPMutation(args);
    if (!mutation) return std::unexpected(mutation.error());
    return call(input, *mutation);
  });
}

// An acknowledgement object that a tool builds itself, its keys in ascending order.
std::string WorkspaceMCPAcknowledgement(const std::map<std::string, qor::json::Value>& fields);
// "comment_add", "comment_edit" or "comment_delete", the operations "tasks" and
// "documents" share.
bool WorkspaceMCPIsCommentOperation(std::string_view operation);

// The isError text for a failed call of tool/operation.
std::string WorkspaceMCPFailure(std::string_view tool, std::string_view operation,
                                const qor::Error& err);

// The tools/call result: {"content": [{"type": "text", "text": ...}]}, with "isError" for an
// error text. A JSON text over 6 MiB becomes the too-large error text.
std::string WorkspaceMCPErrorResult(std::string_view text);
std::string WorkspaceMCPTextResult(std::string_view json_text);

}  // namespace keelhouse::httpapi
