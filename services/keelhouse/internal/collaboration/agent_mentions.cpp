/*
 * Turns the mentions in a message body into agent runs and turns a finished mention run's answer
 * back into a message. A body's references are found once, then read three ways: agent ids to
 * summon, text with references blanked for "@name" matching, and a prompt listing each referenced
 * resource with its exact id. EnqueueAgentMentionRuns loads the workspace's agents, resolves the
 * named ones and gives each a status, calling SummonAgent for those that may run. SummonAgent
 * reuses or creates one session per agent and thread, then inserts the run, its queue row and its
 * event. PublishAgentMentionResult posts the answer into the thread and runs the hook on it again,
 * one chain level deeper.
 */
#include "services/keelhouse/internal/collaboration/agent_mentions.hpp"

#include <re2/re2.h>

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::StrCat;

// Caps how many references of one body are looked at; references past the 256th are ignored both
// for summoning and for the prompt's list.
constexpr size_t kMaxReferences = 256;
constexpr size_t kMaxSessionTitleBytes = 120;

// Pairs a reference kind with the label shown for it in the prompt's resource list.
struct KindName {
  std::string_view kind;
  std::string_view label;
};
constexpr std::array<KindName, 12> kMentionKindNames = {{
    {"user", "Person"},
    {"agent", "AI agent"},
    {"channel", "Channel"},
    {"thread", "Thread"},
    {"project", "Project"},
    {"task", "Task"},
    {"document", "Document"},
    {"session", "AI session"},
    {"run", "Run"},
    {"workflow", "Workflow"},
    {"schedule", "Scheduled task"},
    {"memory", "Memory"},
}};

// Linear lookup over the twelve known kinds; an unknown kind gives an empty label, which
// MentionPrompt takes as the sign to leave the reference out of its list.
std::string_view KindLabel(std::string_view kind) {
  for (const KindName& k : kMentionKindNames) {
    if (k.kind == kind) return k.label;
  }
  return {};
}

// The id of a reference, percent-decoded as a path segment ("+" stays) and trimmed; empty
// when it does not decode.
std::string DecodedID(std::string_view raw) {
  // Decoding fails on a malformed escape such as "%zz", and the id is then dropped; "a%20b" gives
  // "a b", and " x " is trimmed to "x".
  auto pct = boost::urls::make_pct_string_view(boost::urls::string_view(raw.data(), raw.size()));
  if (!pct) return {};
  return std::string(qor::text::TrimSpace(pct->decode()));
}

// The body with every reference replaced by what replace gives for it.
template <typename F>
std::string ReplaceReferences(std::string_view body, const std::vector<MentionReference>& refs,
                              F&& replace) {
  // Needs refs in ascending, non-overlapping offset order, as each step copies the text between
  // the end of the previous token and the start of the next. For example, body "hi [A](x) there"
  // with one ref at offset 3 whose token is 6 bytes long gives "hi " + replacement + " there".
  std::string out;
  size_t at = 0;
  for (const MentionReference& r : refs) {
    out.append(body.substr(at, r.offset - at));
    out += replace(r);
    at = r.offset + r.token.size();
  }
  out.append(body.substr(at));
  return out;
}

// Ordered by id, so the resolved agents, and so which ones the fanout limit lets through, come in
// a fixed order.
constexpr std::string_view kLoadAgents =
    "SELECT id, name FROM agents WHERE workspace_id = $1::uuid AND deleted_at IS NULL "
    "ORDER BY id";

// A repeated (message, agent) pair is ignored, so running the hook twice on one message does not
// add a second row. A run id left empty is stored as NULL.
constexpr std::string_view kInsertMention =
    "INSERT INTO message_agent_mentions (workspace_id, message_id, agent_id, run_id, status) "
    "VALUES ($1::uuid, $2, $3, NULLIF($4, ''), $5) ON CONFLICT DO NOTHING";

// mention_key is unique per workspace, so a second mention in the same thread reuses the session.
// Each reuse bumps version, which is how SummonAgent tells a new session (version 1) from an old
// one.
const std::string kUpsertMentionSession = StrCat(
    "INSERT INTO agent_sessions AS s (workspace_id, agent_id, project_id, channel_id, "
    "thread_root_message_id, title, visibility, mention_key, created_by) VALUES ($1::uuid, $2, "
    "NULLIF($3, ''), $4, $5, $6, 'channel', $7, $8::uuid) "
    "ON CONFLICT (workspace_id, mention_key) DO UPDATE SET updated_at = now(), "
    "version = s.version + 1 RETURNING ",
    kSessionColumns);

// Makes the actor a writer of the session. An existing participant row is kept as it is, so an
// actor already listed without write access stays without it.
constexpr std::string_view kInsertWriter =
    "INSERT INTO agent_session_participants (workspace_id, session_id, user_id, can_write) "
    "VALUES ($1::uuid, $2, $3::uuid, true) ON CONFLICT DO NOTHING";

// origin_agent_id is NULL for a person's message; chain_depth and mention_message_id let the
// answer find its way back and count the chain.
const std::string kInsertMentionRun = StrCat(
    "INSERT INTO agent_runs (workspace_id, agent_id, session_id, trigger_kind, input, "
    "created_by, origin_agent_id, chain_depth, mention_message_id) VALUES ($1::uuid, $2, $3, "
    "'mention', $4::jsonb, $5::uuid, NULLIF($6, ''), $7, $8) RETURNING ",
    kAgentRunColumns);

// An empty channel comes back as '' rather than NULL, which later makes the answer's own hook
// record nothing. The thread root falls back to the message's own id, so an answer to a top-level
// message is threaded under that message.
constexpr std::string_view kMentionMessage =
    "SELECT m.conversation_id, COALESCE(c.channel_id, ''), COALESCE(c.project_id, ''), "
    "COALESCE(m.thread_root_message_id, m.id) FROM messages m "
    "JOIN conversations c ON c.workspace_id = m.workspace_id AND c.id = m.conversation_id "
    "WHERE m.workspace_id = $1::uuid AND m.id = $2 AND m.deleted_at IS NULL";

const std::string kInsertAnswer = StrCat(
    "INSERT INTO messages AS m (workspace_id, conversation_id, author_agent_id, body, "
    "agent_run_id, source_session_id, thread_root_message_id) VALUES ($1::uuid, $2, $3, $4, $5, "
    "NULLIF($6, ''), $7) RETURNING ",
    kMessageColumns);

// Reduces an Exec row count to a status. A count of 0, as an ON CONFLICT DO NOTHING skip gives,
// still counts as success.
Status AgentMentionsExecuted(const Result<int64_t>& n, std::string_view what) {
  if (!n) return Fail(Classify(n.error()), what);
  return qor::Ok();
}

// The pattern of "@<name>" as a word of its own; nullopt when it does not compile.
std::unique_ptr<RE2> AgentNamePattern(std::string_view name) {
  // Characters that may stand right before the "@" or right after the name. This is why "@Runner,"
  // matches, while "@Runners" and "me@Runner" do not.
  constexpr std::string_view kEdge = R"([\s\p{Zs}.,!?;:()\[\]{}])";
  // The name is quoted, so characters such as "." or "+" in an agent name match only themselves.
  const std::string quoted = RE2::QuoteMeta(re2::StringPiece(name.data(), name.size()));
  auto re = std::make_unique<RE2>(StrCat("(?i)(?:^|", kEdge, ")@", quoted, "(?:$|", kEdge, ")"),
                                  RE2::Quiet);
  // Compiled with Quiet, so a pattern that fails returns nullptr instead of logging, and the
  // caller then treats the agent as not named.
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

// Forbidden and not-found errors are the two kinds the hook turns into "out_of_scope" rather than
// failing the whole message.
bool IsMentionScopeRefusal(const Error& e) {
  return e.Is(domain::ErrForbidden) || e.Is(domain::ErrNotFound);
}

std::vector<std::string> ReferencedAgentIDs(std::string_view body) {
  std::vector<MentionReference> refs = FindMentionReferences(body);
  // The cap applies before filtering by kind, so an agent reference that comes after 256 other
  // references is not summoned.
  if (refs.size() > kMaxReferences) refs.resize(kMaxReferences);
  std::vector<std::string> out;
  for (const MentionReference& r : refs) {
    if (r.kind != "agent") continue;
    std::string id = DecodedID(r.id);
    // Linear search keeps the first occurrence and the body's order; this suits bodies limited to
    // 256 references.
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<MentionableAgent> ResolveMentionedAgents(std::string_view body,
                                                     const std::vector<MentionableAgent>& agents) {
  const std::vector<std::string> referenced = ReferencedAgentIDs(body);
  // Each reference becomes one space, so a reference's label text cannot also match as "@name".
  // The space still counts as an edge for a neighbouring mention.
  const std::string text = ReplaceReferences(body, FindMentionReferences(body),
                                             [](const MentionReference&) { return " "; });
  const re2::StringPiece piece(text.data(), text.size());
  std::vector<MentionableAgent> out;
  for (const MentionableAgent& agent : agents) {
    // An agent referenced by id counts even when its name is blank; the name pattern is built only
    // when needed.
    bool named = std::find(referenced.begin(), referenced.end(), agent.id) != referenced.end();
    const std::string_view name = qor::text::TrimSpace(agent.name);
    if (!named && !name.empty()) {
      auto re = AgentNamePattern(name);
      named = re != nullptr && RE2::PartialMatch(piece, *re);
    }
    if (named) out.push_back(agent);
  }
  return out;
}

std::string MentionReferenceLabel(std::string_view token) {
  // For example, "[Ann](x)" has open 0 and close 4, which gives "Ann".
  const size_t open = token.find('[');
  const size_t close = token.find("](");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return {};
  }
  return std::string(token.substr(open + 1, close - open - 1));
}

std::string MentionPrompt(std::string_view body) {
  const std::vector<MentionReference> refs = FindMentionReferences(body);
  // mentionPlainText: each reference as the name a reader would see.
  const std::string plain(qor::text::TrimSpace(
      ReplaceReferences(body, refs, [](const MentionReference& r) {
        return StrCat(r.kind == "channel" ? "#" : "@", MentionReferenceLabel(r.token));
      })));
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> listed;
  // Stops at the same 256-reference cap as ReferencedAgentIDs.
  for (size_t i = 0; i < refs.size() && i < kMaxReferences; ++i) {
    const MentionReference& r = refs[i];
    const std::string_view label = KindLabel(r.kind);
    if (label.empty()) continue;
    std::string id = DecodedID(r.id);
    if (id.empty()) continue;
    std::pair<std::string, std::string> key(r.kind, id);
    // Deduplicated by (kind, id), so the same document referenced twice gets one line, while a
    // user and an agent with equal ids each get one.
    if (std::find(listed.begin(), listed.end(), key) != listed.end()) continue;
    lines.push_back(
        StrCat("- ", label, " · ", MentionReferenceLabel(r.token), " — ", r.kind, " id ", id));
    listed.push_back(std::move(key));
  }
  // With no listable references, the prompt is only the plain text, with no heading.
  if (lines.empty()) return plain;
  std::string out = StrCat(plain,
                           "\n\nReferenced QOR resources. The identifiers are exact: read or act "
                           "on them with the workspace tools available to you.\n");
  // Lines are joined by single newlines, with no trailing newline after the last.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

Status EnqueueAgentMentionRuns(const Ctx& ctx, qor::pg::Tx& tx, Message& message,
                               std::string_view channel_id, std::string_view project_id,
                               std::string_view actor_user_id, int64_t parent_depth) {
  const std::string actor(qor::text::TrimSpace(actor_user_id));
  // A channel-less conversation or a blank actor ends the hook before any query, so nothing is
  // recorded.
  if (channel_id.empty() || actor.empty()) return qor::Ok();
  const std::string& ws = message.workspace_id;
  auto rows = tx.Query(ctx, kLoadAgents, {ws});
  if (!rows) return Fail(Classify(rows.error()), "load mentionable agents");
  std::vector<MentionableAgent> agents;
  agents.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    agents.push_back({std::string(row.Text(0)), std::string(row.Text(1))});
  }
  const std::vector<MentionableAgent> named = ResolveMentionedAgents(message.body, agents);
  if (named.empty()) return qor::Ok();

  const std::string thread_root =
      message.thread_root_message_id.empty() ? message.id : message.thread_root_message_id;
  const std::string author_agent(qor::text::TrimSpace(message.author_agent_id));
  const bool from_agent = !author_agent.empty();
  // A person's message starts a chain at depth 0; an agent's answer is one deeper than the run
  // that wrote it. With kMaxChainDepth 4, a parent at depth 3 still queues (4), while a parent at
  // depth 4 gives 5, which is refused.
  const int64_t depth = from_agent ? parent_depth + 1 : 0;
  const int limit = from_agent ? kAgentMentionFanout : kPersonMentionFanout;
  // Counts only queued runs, so self, out-of-scope and refused agents do not use up the fanout
  // limit.
  int queued = 0;
  for (const MentionableAgent& agent : named) {
    AgentMention mention{agent.id, "", ""};
    // The checks run in a fixed order: self first, then depth, then fanout. An agent naming itself
    // is therefore reported as "self" even in a chain that is too deep.
    if (agent.id == author_agent) {
      mention.status = "self";
    } else if (depth > kMaxChainDepth) {
      mention.status = "depth_exceeded";
    } else if (queued >= limit) {
      mention.status = "fanout_exceeded";
    } else {
      auto run = SummonAgent(ctx, tx, message, agent, channel_id, project_id, thread_root, actor,
                             depth);
      if (run) {
        mention.status = "queued";
        mention.run_id = std::move(*run);
        ++queued;
      } else if (IsMentionScopeRefusal(run.error())) {
        mention.status = "out_of_scope";
      } else {
        // Any error other than a scope refusal ends the hook and leaves the rest of the named
        // agents without status rows.
        return Fail(run.error());
      }
    }
    if (Status s = AgentMentionsExecuted(
            tx.Exec(ctx, kInsertMention,
                    {ws, message.id, agent.id, mention.run_id, mention.status}),
            "record agent mention");
        !s) {
      return s;
    }
    // Added only after its row is stored, so the message's in-memory list matches what the
    // transaction wrote.
    message.agent_mentions.push_back(std::move(mention));
  }
  return qor::Ok();
}

Result<std::string> SummonAgent(const Ctx& ctx, qor::pg::Tx& tx, const Message& message,
                                const MentionableAgent& agent, std::string_view channel_id,
                                std::string_view project_id, std::string_view thread_root,
                                std::string_view actor_user_id, int64_t depth) {
  const std::string& ws = message.workspace_id;
  const std::string project(qor::text::TrimSpace(project_id));
  // Refuses when the agent may not reach the project; the hook records that refusal as
  // "out_of_scope".
  if (Status s = EnsureAgentScopeGrant(ctx, tx, ws, agent.id, project); !s) {
    return Fail(s.error());
  }
  // One session per (workspace, agent, channel, thread root): every reply in a thread reaches the
  // same session, while another top-level message gets its own.
  const std::string key = StrCat(ws, "/", agent.id, "/", channel_id, "/", thread_root);
  // Cut on a character boundary: a cut inside a character would not be valid text.
  const std::string title(qor::text::CutBytes(
      StrCat("@", qor::text::TrimSpace(agent.name)), kMaxSessionTitleBytes));
  auto rows = tx.Query(ctx, kUpsertMentionSession,
                       {ws, agent.id, project, channel_id, thread_root, title, key, actor_user_id});
  if (!rows) return Fail(Classify(rows.error()), "mention session");
  if (rows->empty()) return Fail(domain::ErrConflict, "mention session");
  auto session = ScanSession(rows->front());
  if (!session) return Fail(session.error());
  if (Status s =
          AgentMentionsExecuted(tx.Exec(ctx, kInsertWriter, {ws, session->id, actor_user_id}),
                                "mention session participant");
      !s) {
    return Fail(s.error());
  }
  // Version 1 means the upsert just inserted the row. The created event is then appended once,
  // with the actor as the only participant, however many later mentions reuse the session.
  if (session->version == 1) {
    session->participant_ids = {std::string(actor_user_id)};
    EventInput event = SessionEvent(kAgentSessionCreated, *session, actor_user_id,
                                    EncodeRecord(*session));
    if (auto e = AppendEvent(ctx, tx, ws, event); !e) return Fail(e.error());
  }
  auto access = SessionAccessInTx(ctx, tx, ws, agent.id, session->id, actor_user_id, false);
  if (!access) return Fail(access.error());
  // Catches a reused session where the actor's participant row was kept without write access. The
  // error is forbidden, so the hook records "out_of_scope".
  if (!access->can_write) return Fail(domain::ErrForbidden, "mention session not writable");

  auto run_row = tx.QueryRow(ctx, kInsertMentionRun,
                             {ws, agent.id, session->id, MessageRunInput(message, MentionPrompt(message.body)), actor_user_id,
                              std::string(qor::text::TrimSpace(message.author_agent_id)), depth,
                              message.id});
  if (!run_row) return Fail(Classify(run_row.error()), "insert mention run");
  auto run = ScanRun(*run_row);
  if (!run) return Fail(run.error());
  // The queue row is written in the same transaction, so a run and its dispatch entry commit or
  // roll back together.
  if (Status s = InsertRunDispatch(ctx, tx, ws, run->id, agent.id); !s) return Fail(s.error());
  EventInput event = RunEvent(kAgentRunCreated, *run, actor_user_id);
  // Tags the event with the summoning message's conversation, which RunEvent does not set.
  event.conversation_id = message.conversation_id;
  if (auto e = AppendEvent(ctx, tx, ws, event); !e) return Fail(e.error());
  return run->id;
}

Status PublishAgentMentionResult(const Ctx& ctx, qor::pg::Tx& tx, const AgentRun& run,
                                 const AgentRunResult& result) {
  // Failed, interrupted and non-mention runs, and mention runs without a summoning message,
  // succeed without writing anything.
  if (result.failed || result.interrupted || run.trigger_kind != "mention" ||
      run.mention_message_id.empty()) {
    return qor::Ok();
  }
  const std::string& ws = run.workspace_id;
  auto rows = tx.Query(ctx, kMentionMessage, {ws, run.mention_message_id});
  if (!rows) return Fail(Classify(rows.error()), "summoning message");
  // A summoning message that was deleted or is missing drops the answer quietly, without an error.
  if (rows->empty()) return qor::Ok();
  const qor::pg::Row& row = rows->front();
  const std::string conversation_id(row.Text(0));
  const std::string channel_id(row.Text(1));
  const std::string project_id(row.Text(2));
  const std::string thread_root(row.Text(3));

  auto answer = AgentAnswer(result);
  if (!answer) return Fail(answer.error());
  auto inserted = tx.QueryRow(ctx, kInsertAnswer,
                              {ws, conversation_id, run.agent_id,
                               std::string(qor::text::TrimSpace(*answer)), run.id,
                               std::string(qor::text::TrimSpace(run.session_id)), thread_root});
  if (!inserted) return Fail(Classify(inserted.error()), "insert mention answer");
  auto message = ScanMessage(*inserted);
  if (!message) return Fail(message.error());
  if (Status s = TouchConversationAfter(ctx, tx, *message); !s) return s;
  // The answer has an author agent, so its own mentions are depth-checked as parent chain_depth +
  // 1 and limited to the agent fanout, on behalf of the same accountable person.
  if (Status s = EnqueueAgentMentionRuns(ctx, tx, *message, channel_id, project_id,
                                         run.actor_user_id, run.chain_depth);
      !s) {
    return s;
  }
  // The conversation's own scope, as for every other message of it.
  const EventScope scope = ConversationEventScope(ws, project_id, channel_id);
  EventInput event = ConversationEvent(kMessageCreated, scope, project_id, channel_id,
                                       conversation_id, message->id, message->version, "",
                                       EncodeRecord(*message));
  if (auto e = AppendEvent(ctx, tx, ws, event); !e) return Fail(e.error());
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
