#pragma once
// Agent direct messages: the one private conversation of a workspace member and an agent,
// bound to a private session of that agent. A person's message in it queues the agent's
// reply run in the same transaction; the run's answer comes back as an agent-written
// message; messages the agent sent from other activities reach its next reply run as
// context. The functions that take a transaction run inside the caller's and never commit
// or roll back; errors are domain errors through Classify unless stated otherwise. Every
// function blocks on the database.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"
#include "services/keelhouse/internal/collaboration/agent_runs.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/direct_messages.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/message_cursor.hpp"
#include "services/keelhouse/internal/collaboration/messages.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;

// What the runtime reported at the end of a run, as the run completion hands it on.
struct AgentRunResult {
  std::string output;  // raw JSON; empty or null when none
  std::string error;   // raw JSON; empty or null when none
  bool failed = false;
  bool interrupted = false;
};

// Where a calling agent acts: the session of its current turn (may be empty), the person it
// acts for, and the project and channel of that activity (each may be empty).
struct AgentDMSource {
  std::string workspace_id;
  std::string agent_id;
  std::string session_id;
  std::string user_id;
  std::string project_id;
  std::string channel_id;
};

// A person an agent may write to.
struct AgentDMRecipient {
  std::string user_id;
  std::string name;
};
// {"userId", "name"}.
void WriteJson(qor::json::Writer& w, const AgentDMRecipient& r);
void DecodeJson(qor::json::ObjectReader& o, AgentDMRecipient& r);

// The input of a run a message queues: {"attachments" (null when none), "prompt"}.
std::string MessageRunInput(const Message& message, std::string_view prompt);

// Inside the caller's transaction: the run's queue row.
Status InsertRunDispatch(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                         std::string_view run_id, std::string_view agent_id);

// Inside the caller's transaction: the conversation's last message time, version and update
// time after a message an agent wrote.
Status TouchConversationAfter(const Ctx& ctx, qor::pg::Tx& tx, const Message& message);

// The agent's answer in a run's output {"response": text}: the response as written when its
// trimmed form is valid multi-line text of at most 100000 code points (line feed, carriage
// return and tab pass, other control characters do not). Anything else: domain::ErrConflict.
Result<std::string> AgentAnswer(const AgentRunResult& result);

struct EnsuredAgentDM {
  Conversation conversation;  // member_ids: the person only
  int status = 0;             // 200 when it existed, 201 when made now
};

// The conversation of (workspace, agent, person), made when missing: the agent's private
// session "DM · <agent name>" with the person as its only participant, the "direct"
// conversation titled with the agent's name and the person's membership, with
// "agent.session.created" and "conversation.created" by the person. Shares the membership
// and agent rows. A person who is no member (or no UUID) and a missing or deleted agent:
// not found; a guest: forbidden.
Result<EnsuredAgentDM> EnsureAgentDM(const Ctx& ctx, qor::pg::Tx& tx,
                                     std::string_view workspace_id, std::string_view agent_id,
                                     std::string_view user_id);

// The hook of a message create: in an agent direct conversation the DM's person's message
// queues a 'manual' run {"attachments", "prompt"} in the DM session with its queue row and
// dm_message_id, sets the message's agent_run_id (and message.agent_run_id) and appends
// "agent.run.created". Any other author, an agent included, or a person without write access
// to the session: forbidden. Other conversations: nothing.
Status EnqueueAgentDMReply(const Ctx& ctx, qor::pg::Tx& tx, Message& message);

// Before a run is sent: a run in a DM session gets, once, the agent's messages sent from
// other activities since the DM's last published answer up to the run's own message as
// "dmContext" [{"id", "body"}] in its stored input, and its context cursor set; a prepared
// run returns its stored input unchanged. Only the newest context messages that keep the
// input within 1 MiB and its runtime request within the runtime's limit are kept. Runs
// outside DM sessions come back unchanged. One transaction of its own under the event lock.
// A DM run without its message: conflict; an input that is no JSON object: the decoding
// error; an input over 1 MiB without any context: conflict.
Result<AgentRunDispatch> PrepareAgentDMRun(Postgres& db, const Ctx& ctx,
                                           const AgentRunDispatch& request);

// After a successful run of a DM session was finished: the answer (AgentAnswer) as the
// agent's message in the thread of the person's message, and the DM's context cursor moved
// up to the run's. Failed or interrupted runs and runs outside DM sessions publish nothing.
// The person without write access to the session: forbidden; a second answer: conflict.
Status PublishAgentDMResult(const Ctx& ctx, qor::pg::Tx& tx, const AgentRun& run,
                            const AgentRunResult& result);

// An agent-written message in the DM: with a run id in the thread of the run's person's
// message (none in this conversation: not found), else at top level; the conversation's
// last message time and version move; "message.created" without actor.
Result<Message> InsertAgentDMMessage(const Ctx& ctx, qor::pg::Tx& tx,
                                     const Conversation& conversation, std::string_view body,
                                     std::string_view run_id, std::string_view source_session_id);

// Whether the source's agent may reach user_id from where it acts: the user a non-guest
// member (not found / forbidden), the agent able to work in the source's project, and with a
// session the user able to read it (and write to it when write) with the session's project
// and channel those of the source; without a session only a source with neither project nor
// channel. Refusals are forbidden unless stated.
Status AuthorizeDMSource(const Ctx& ctx, qor::pg::Tx& tx, const AgentDMSource& source,
                         std::string_view user_id, bool write);

// The people the source's agent may write to, by user id; an empty list is no error.
Result<std::vector<AgentDMRecipient>> AgentDMRecipients(Postgres& db, const Ctx& ctx,
                                                        const AgentDMSource& source);

// Idempotent under "agent-dm.send:<agent>:<session>" for the source's user: a top-level
// message of the agent in its DM with the recipient (made when missing), status 201. The
// caller trimmed and checked the body.
Result<Created<Message>> SendAgentDM(Postgres& db, const Ctx& ctx, const AgentDMSource& source,
                                     std::string_view recipient_id, std::string_view body,
                                     const Mutation& mutation);

// 50 top-level messages of the DM whose session the source acts in, after the cursor,
// oldest first. Another session than the DM's own: not found.
Result<MessagePage> ReadAgentDM(Postgres& db, const Ctx& ctx, const AgentDMSource& source,
                                const MessageCursor& cursor);

}  // namespace keelhouse::collaboration
