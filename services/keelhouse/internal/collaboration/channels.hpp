#pragma once
// Channels: the records, their inputs, and the repository functions over the channels
// table. Channels are switched off in this system (Service::DisableChannels): the facade
// refuses every channel action, but the records and the repository still work, so that
// the model behaves the same with the switch unset. Every function blocks on the
// database; errors are domain errors through Classify.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/direct_messages.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/revocations.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Row;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;

struct Channel {
  std::string id;  // "chn_" + 32 hex digits
  std::string workspace_id;
  std::string project_id;       // empty for a workspace-level channel
  std::string conversation_id;  // the channel's own conversation
  std::string name;
  std::string topic;
  std::string kind;        // "text" or "voice"
  std::string visibility;  // "public" or "private"
  bool archived = false;
  int64_t version = 0;
  qor::Time created_at{};
  qor::Time updated_at{};
};
// {"id", "workspaceId", "projectId"?, "conversationId", "name", "topic", "kind",
// "visibility", "archived", "version", "createdAt", "updatedAt"}.
void WriteJson(qor::json::Writer& w, const Channel& c);
void DecodeJson(qor::json::ObjectReader& o, Channel& c);

struct ChannelMember {
  std::string channel_id;
  std::string user_id;
  std::string email;  // left out when empty
  std::string name;   // left out when empty
  qor::Time created_at{};
};
void WriteJson(qor::json::Writer& w, const ChannelMember& m);

struct CreateChannelInput {
  std::string project_id;  // "projectId", left out when empty
  std::string name;
  std::string topic;
  std::string kind;
  std::string visibility;
};
void WriteJson(qor::json::Writer& w, const CreateChannelInput& in);
void DecodeJson(qor::json::ObjectReader& o, CreateChannelInput& in);

struct UpdateChannelInput {
  std::string name;
  std::string topic;
  std::string visibility;
  bool archived = false;
  int64_t version = 0;
};
void WriteJson(qor::json::Writer& w, const UpdateChannelInput& in);
void DecodeJson(qor::json::ObjectReader& o, UpdateChannelInput& in);

// Reads id, workspace_id, project_id ('' for none), name, topic, kind, visibility,
// archived, version, created_at, updated_at; conversation_id stays empty.
Result<Channel> ScanChannel(const qor::pg::Row& row);

// The channel, archived or not, with its conversation id; either missing:
// domain::ErrNotFound.
Result<Channel> LoadChannel(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                            std::string_view channel_id);

// The unarchived channels of the workspace the user may see, by creation time and id,
// each with its conversation id (read one after another, after the channel rows).
Result<std::vector<Channel>> ListChannels(Postgres& db, const Ctx& ctx,
                                          std::string_view workspace_id,
                                          std::string_view user_id);

// The channel's conversation (member ids not loaded); none: domain::ErrNotFound.
Result<Conversation> ChannelConversation(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id,
                                         std::string_view channel_id);

// Idempotent under "channel.create": the channel (project id trimmed, none when blank),
// its conversation of kind "channel" titled with its name, the creator listed when the
// channel is private, and channel.created; status 201. A name used in the same project
// or an unknown project: domain::ErrConflict. The input is used as given.
Result<Created<Channel>> CreateChannel(Postgres& db, const Ctx& ctx,
                                       std::string_view workspace_id,
                                       std::string_view actor_user_id,
                                       const CreateChannelInput& input, const Mutation& mutation);

// Sets name and topic at the given version (visibility and archived only when they
// differ), retitles the conversation and appends channel.updated. Absent channel, stale
// version or no conversation: domain::ErrNotFound.
Result<Channel> UpdateChannel(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view channel_id, std::string_view actor_user_id,
                              const UpdateChannelInput& input);

// Archives an active channel and appends channel.archived {"id", "conversationId",
// "archived": true}. Absent or already archived: domain::ErrNotFound.
Status DeleteChannel(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                     std::string_view channel_id, std::string_view actor_user_id);

// Everyone who may read the active channel (of an active project, if any), with the first
// of their channel, project and workspace join times; by that time, then user id. One
// pool query; an archived or absent channel gives an empty list.
Result<std::vector<ChannelMember>> ListChannelMembers(Postgres& db, const Ctx& ctx,
                                                      std::string_view workspace_id,
                                                      std::string_view channel_id);

// Lists (add) or unlists the user in a private channel and appends channel.member.updated
// {"userId", "conversationId", "member"}; a revocation is written only when the listing
// changed (otherwise an empty one is returned). Owners and admins: an add changes nothing
// and appends nothing, a removal is domain::ErrConflict. Errors: the user outside the
// workspace or the channel absent or archived, domain::ErrNotFound; a channel that is not
// private, domain::ErrConflict; an add of a user who cannot read the channel's project,
// domain::ErrForbidden.
Result<RealtimeRevocation> SetChannelMember(Postgres& db, const Ctx& ctx,
                                            std::string_view workspace_id,
                                            std::string_view channel_id,
                                            std::string_view user_id,
                                            std::string_view actor_user_id, bool add);

}  // namespace keelhouse::collaboration
