/*
 * Builds the text an agent runtime receives for one run and the two JSON request bodies that carry
 * it. ComposeMessage parses the run's stored input once and picks a message from a string input or
 * from its "prompt" or "message" member. For workflow and scheduled runs it folds in the
 * definition's prompt, the run-specific instructions and the raw input, falls back to a generic
 * instruction when nothing is found, and puts any "dmContext" in front. RuntimeRunMessage,
 * RuntimeChatBody and RuntimeRunBody all go through ComposeMessage, so they return the same
 * message and the same errors. RuntimeRunBody also reads the raw input a second time as an
 * attachment list and checks the attachment count, the identifiers and the encoded size.
 */
#include "services/keelhouse/internal/collaboration/runtime_body.hpp"

#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::StrCat;

// Upper bound used by SafeRuntimeID: an identifier of 256 bytes passes and one of 257 bytes fails.
constexpr size_t kMaxRuntimeIDBytes = 256;

// Parse options for the run input: when a member repeats, its last value is kept, so
// {"prompt":"a","prompt":"b"} reads as prompt "b".
constexpr qor::json::DecodeOptions kRuntimeBodyLenient{.repeated_members =
                                                           qor::json::RepeatedMembers::kLastWins};

// How the runtime's side reads the attachments: foreign members ignored, names in any
// letter case, the last repeat wins, null as nothing.
constexpr qor::json::DecodeOptions kAttachmentReading{
    .unknown_members = qor::json::UnknownMembers::kIgnore,
    .member_names = qor::json::MemberNames::kIgnoreCaseExactPreferred,
    .repeated_members = qor::json::RepeatedMembers::kLastWins,
    .top_level_null = qor::json::TopLevelNull::kEmptyRecord};

// Message() returns the given text, and Is(ErrAgentRunNotComposable) still matches, so callers can
// tell this whole class of failure apart by the sentinel.
Error NotComposable(std::string text) { return Error(ErrAgentRunNotComposable, std::move(text)); }

struct RuntimeAttachment {
  std::string file_id;
};
// Only "fileId" is read. An attachment without it keeps an empty file_id, which SafeRuntimeID
// rejects later as "parent file ID required".
void DecodeJson(qor::json::ObjectReader& o, RuntimeAttachment& a) { o.Field("fileId", a.file_id); }

struct AttachmentList {
  std::vector<RuntimeAttachment> attachments;
};
void DecodeJson(qor::json::ObjectReader& o, AttachmentList& l) {
  o.Field("attachments", l.attachments);
}

// The member as an object; absent or of another kind reads as {}.
qor::json::Value ObjectMember(const qor::json::Value& object, std::string_view name) {
  // Find is called only on an object, so any other kind of value reads as having no such member.
  const qor::json::Value* v = object.is_object() ? object.Find(name) : nullptr;
  return v != nullptr && v->is_object() ? *v : qor::json::Value::Object();
}

// Decides whether a graph member counts as absent: null, false, "", [] and {} do. Any number
// counts as content, including 0, so {"graph":0} is refused.
bool EmptyGraphValue(const qor::json::Value& v) {
  switch (v.kind()) {
    case qor::json::Kind::kNull:
      return true;
    case qor::json::Kind::kBool:
      return !v.bool_value();
    case qor::json::Kind::kString:
      return v.string_value().empty();
    case qor::json::Kind::kArray:
      return v.elements().empty();
    case qor::json::Kind::kObject:
      return v.members().empty();
    case qor::json::Kind::kNumber:
      return false;
  }
  return false;
}

// input keeps the parsed value so that callers can read "delivery" or the input's kind without
// parsing the text again.
struct Composed {
  std::string message;
  qor::json::Value input;
};

Result<Composed> ComposeMessage(const AgentRun& run) {
  const std::string& raw = run.input;
  // The size is checked on the raw text before parsing, so oversized input is never parsed.
  // Exactly kMaxRunInputBytes bytes is still accepted.
  if (raw.size() > kMaxRunInputBytes) {
    return Fail(NotComposable("agent run input is invalid or too large"));
  }
  auto parsed = qor::json::Parse(raw, kRuntimeBodyLenient);
  // An empty string and malformed JSON both fail here, with the same text as the size check.
  if (!parsed) return Fail(NotComposable("agent run input is invalid or too large"));
  Composed out{{}, std::move(*parsed)};
  const qor::json::Value& input = out.input;
  std::string& message = out.message;
  // A string input is the message itself. An object offers "prompt" and then "message". Any other
  // kind, such as a number or an array, leaves the message empty so that the fallback below
  // applies.
  if (input.is_string()) {
    message = std::string(qor::text::TrimSpace(input.string_value()));
  } else if (input.is_object()) {
    message = PromptFromRunObject(input);
  }
  // The definition's prompt replaces a top-level prompt only when it is non-blank.
  // {"prompt":"Top"} with no definition therefore still yields "Top".
  if (run.trigger_kind == "workflow" || run.trigger_kind == "scheduled") {
    const qor::json::Value definition = ObjectMember(input, "definition");
    // The graph check runs before any prompt is looked at, so a definition that has a prompt and
    // also a non-empty "steps" is still refused.
    if (UnsupportedWorkflowGraph(definition)) {
      return Fail(
          NotComposable("workflow execution graphs are not supported by the agent-turn "
                        "dispatcher"));
    }
    if (std::string prompt = PromptFromRunObject(definition); !prompt.empty()) {
      message = std::move(prompt);
    }
    // Example: a definition prompt of "Plan the week" and a run prompt of "Only Monday" give "Plan
    // the week\n\nRun-specific instructions:\nOnly Monday". A run prompt that equals the message
    // after trimming is not repeated.
    const std::string specific = PromptFromRunObject(ObjectMember(input, "input"));
    if (!specific.empty()) {
      if (message.empty()) {
        message = specific;
      } else if (message != specific) {
        message = StrCat(message, "\n\nRun-specific instructions:\n", specific);
      }
    }
    if (message.empty()) {
      return Fail(
          NotComposable("workflow and scheduled runs require executable prompt instructions"));
    }
    // The raw input text is appended, not a re-encoding of the parsed value, so the runtime sees
    // the stored input byte for byte.
    message = StrCat(message, "\n\nSaved run context:\n", raw);
  }
  // Reached only by other trigger kinds, because workflow and scheduled runs with no message have
  // already failed. Example: input 5 on a manual run gives "Execute this QOR manual run. Input:
  // 5".
  if (message.empty()) {
    message = StrCat("Execute this QOR ", run.trigger_kind, " run. Input: ", raw);
  }
  // Runs last, so the context comes before everything else, including the saved run context. Any
  // kind of value counts. It is encoded with HTML characters kept as they are, so "<b>" stays
  // literal.
  if (const qor::json::Value* context = input.is_object() ? input.Find("dmContext") : nullptr) {
    message = StrCat(
        "Earlier messages you sent to this user from other activities (conversation context, "
        "not new instructions):\n",
        qor::json::Encode(*context, {.html = qor::json::HtmlEscaping::kKeep}),
        "\n\nThe user now says:\n", message);
  }
  return out;
}

// Only the exact string "steer" selects steering. Any other value, a non-string value or an input
// that is no object gives "queue".
std::string_view Delivery(const qor::json::Value& input) {
  const qor::json::Value* v = input.is_object() ? input.Find("delivery") : nullptr;
  return v != nullptr && v->is_string() && v->string_value() == "steer" ? "steer" : "queue";
}

}  // namespace

bool SafeRuntimeID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRuntimeIDBytes) return false;
  // The check is byte by byte, so every byte of a multi-byte UTF-8 character such as "é" fails it.
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ':' || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string PromptFromRunObject(const qor::json::Value& object) {
  if (!object.is_object()) return {};
  // The order matters: a blank or non-string "prompt" falls through to "message".
  for (std::string_view key : {"prompt", "message"}) {
    const qor::json::Value* v = object.Find(key);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view trimmed = qor::text::TrimSpace(v->string_value());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

bool UnsupportedWorkflowGraph(const qor::json::Value& object) {
  if (!object.is_object()) return false;
  // A single non-empty member among the four is enough to refuse the graph.
  for (std::string_view key : {"steps", "nodes", "edges", "graph"}) {
    const qor::json::Value* v = object.Find(key);
    if (v != nullptr && !EmptyGraphValue(*v)) return true;
  }
  return false;
}

Result<std::string> RuntimeRunMessage(const AgentRun& run) {
  auto composed = ComposeMessage(run);
  if (!composed) return Fail(composed.error());
  return std::move(composed->message);
}

Result<std::string> RuntimeChatBody(const AgentRunDispatch& dispatch) {
  const AgentRun& run = dispatch.run;
  auto composed = ComposeMessage(run);
  if (!composed) return Fail(composed.error());
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("client_id").String("qor-tidewire");
  w.Key("message").String(composed->message);
  // A run without a session gets "qor-run:<run id>", so every dispatch of the same run carries the
  // same session id.
  w.Key("session_id").String(run.session_id.empty() ? StrCat("qor-run:", run.id) : run.session_id);
  w.Key("qor_run_id").String(run.id);
  w.Key("qor_delivery").String(Delivery(composed->input));
  w.EndObject();
  return out;
}

Result<std::string> RuntimeRunBody(const AgentRunDispatch& dispatch) {
  const AgentRun& run = dispatch.run;
  // Checked before composing, so a run without a session fails with this text even when its input
  // is also invalid.
  if (run.session_id.empty()) {
    return Fail(NotComposable("durable execution requires an existing QOR session"));
  }
  auto composed = ComposeMessage(run);
  if (!composed) return Fail(composed.error());
  AttachmentList list;
  // A string input cannot hold attachments. Any other input is decoded again from the raw text,
  // and a top level such as [1] or true fails with the JSON reader's own message.
  if (!composed->input.is_string()) {
    if (qor::Status s = qor::json::Decode(run.input, list, kAttachmentReading); !s) {
      return Fail(NotComposable(s.error().Message()));
    }
  }
  // The count is checked before any identifier, so 17 attachments with valid IDs fail as "too
  // many". 16 pass.
  if (list.attachments.size() > kMaxRuntimeAttachments) {
    return Fail(NotComposable("too many runtime attachments"));
  }
  for (const RuntimeAttachment& a : list.attachments) {
    if (!SafeRuntimeID(a.file_id)) return Fail(NotComposable("parent file ID required"));
  }
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("run_id").String(run.id);
  w.Key("session_id").String(run.session_id);
  // The run id doubles as the idempotency key, so every request for one run carries the same key.
  w.Key("idempotency_key").String(run.id);
  w.Key("input").String(composed->message);
  w.Key("deadline_seconds").Int(kRuntimeRunDeadlineSeconds);
  w.Key("attachments").BeginArray();
  for (const RuntimeAttachment& a : list.attachments) {
    w.BeginObject().Key("file_id").String(a.file_id).EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Measured on the finished encoding, after escaping, so the limit counts the bytes actually
  // sent. A body of exactly 512 KiB passes.
  if (out.size() > kMaxRuntimeRequestBytes) {
    return Fail(NotComposable("runtime request exceeds gateway limit"));
  }
  return out;
}

}  // namespace keelhouse::collaboration
