// The workspace route table of the collaboration API: one row per route, registered in
// order. A family of routes adds its rows here and its handlers in its own file.
#include "libs/base/strcat.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/collaboration/comments.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

// Builds every workspace-scoped collaboration route from one static table and registers each row
// on the mux, so a route's method, path, handler, audit wrapping, optional dependency and body
// limit all sit in one row. Rows are walked in table order. A row is skipped when the server
// member it depends on is null. Otherwise its handler is built, optionally swapped for the
// comments handler and wrapped for auditing, and then the full pattern is recorded and registered.
void Server::RegisterCollaborationRoutes(qor::net::Mux& p) {
  using Handler = qor::net::Response (Server::*)(qor::net::Request&);
  // Only two audit modes exist; every state-changing row in the table uses kBefore except the ones
  // it explicitly flags, and every GET uses kNone.
  enum class Audit { kNone, kBefore };  // kBefore: behind AuditMutationAttempt
  // Each value other than kAlways names the Server member that must be non-null for the row to be
  // registered: kFileStorage needs file_storage_, kTidewire needs tidewire_, and kOperations needs
  // operations_.
  enum class When { kAlways, kFileStorage, kTidewire, kOperations };
  // One table row, an aggregate filled positionally by the brace lists below in the order method,
  // path, handler, audit, when, body_limit, comments; reordering these fields would silently shift
  // every row's values.
  struct Route {
    // The HTTP verb; it becomes the text before the single space in the mux pattern.
    std::string_view method;
    // Concatenated straight after the prefix with no separator added, so every row's path must
    // begin with a slash.
    std::string_view path;  // after "/api/v1/workspaces/{workspaceID}"
    // Called on this Server through the lambda in the loop; the table leaves it null only on rows
    // that set comments.
    Handler handler;
    Audit audit;
    When when;
    // A non-zero value is handed to AddWithBodyLimit as the cap for that route.
    std::size_t body_limit;  // 0: the route reads no body
    // The default initializer lets every non-comment row stop after body_limit and still get an
    // empty kind.
    std::string_view comments = {};  // a comment route: its kind; handler is then null
  };
  // Short local names for the enum values, limits and comment kinds, so each row fits on one or
  // two lines.
  constexpr Audit kNone = Audit::kNone;
  constexpr Audit kBefore = Audit::kBefore;
  constexpr When kAlways = When::kAlways;
  constexpr When kFiles = When::kFileStorage;
  constexpr When kTidewire = When::kTidewire;
  constexpr When kOperations = When::kOperations;
  // kJson rows carry ordinary JSON bodies at the default cap; only the custom-screen writes use
  // the separate kScreenBodyLimit cap.
  constexpr std::size_t kJson = kDefaultBodyLimit;
  constexpr std::size_t kScreen = kScreenBodyLimit;
  // These kinds are passed unchanged to ResourceComments, which serves the comment rows for work
  // items and documents respectively.
  constexpr std::string_view kOfWorkItem = collaboration::kCommentKindWorkItem;
  constexpr std::string_view kOfDocument = collaboration::kCommentKindDocument;

  // Static constexpr, so the table is built at compile time and shared by every call. The row
  // order is the order in which patterns reach the mux and workspace_routes_.
  static constexpr Route kRoutes[] = {
      {"GET", "/custom-screens", &Server::CustomScreens, kNone, kAlways, 0},
      {"POST", "/custom-screens", &Server::CustomScreens, kBefore, kAlways, kScreen},
      {"GET", "/custom-screens/{screenID}", &Server::CustomScreen, kNone, kAlways, 0},
      {"PUT", "/custom-screens/{screenID}", &Server::CustomScreen, kBefore, kAlways, kScreen},
      {"DELETE", "/custom-screens/{screenID}", &Server::CustomScreen, kBefore, kAlways, 0},
      {"PUT", "/custom-screens/{screenID}/data/{dataKey}", &Server::CustomScreenData, kBefore,
       kAlways, kScreen},
      // Comments on work items and documents.
      {"GET", "/work-items/{resourceID}/comments", nullptr, kNone, kAlways, 0, kOfWorkItem},
      {"POST", "/work-items/{resourceID}/comments", nullptr, kBefore, kAlways, kJson,
       kOfWorkItem},
      {"PATCH", "/work-items/{resourceID}/comments/{commentID}", nullptr, kBefore, kAlways, kJson,
       kOfWorkItem},
      {"DELETE", "/work-items/{resourceID}/comments/{commentID}", nullptr, kBefore, kAlways,
       kJson, kOfWorkItem},
      {"GET", "/documents/{resourceID}/comments", nullptr, kNone, kAlways, 0, kOfDocument},
      {"POST", "/documents/{resourceID}/comments", nullptr, kBefore, kAlways, kJson,
       kOfDocument},
      {"PATCH", "/documents/{resourceID}/comments/{commentID}", nullptr, kBefore, kAlways, kJson,
       kOfDocument},
      {"DELETE", "/documents/{resourceID}/comments/{commentID}", nullptr, kBefore, kAlways, kJson,
       kOfDocument},
      {"GET", "/bootstrap", &Server::CollaborationBootstrap, kNone, kAlways, 0},
      {"GET", "/projects", &Server::CollaborationProjects, kNone, kAlways, 0},
      {"POST", "/projects", &Server::CollaborationCreateProject, kBefore, kAlways, kJson},
      {"GET", "/projects/{projectID}", &Server::CollaborationProject, kNone, kAlways, 0},
      {"PATCH", "/projects/{projectID}", &Server::CollaborationUpdateProject, kBefore, kAlways,
       kJson},
      {"DELETE", "/projects/{projectID}", &Server::CollaborationDeleteProject, kBefore, kAlways,
       0},
      {"GET", "/projects/{projectID}/members", &Server::CollaborationProjectMembers, kNone,
       kAlways, 0},
      {"PUT", "/projects/{projectID}/members/{userID}", &Server::CollaborationPutProjectMember,
       kBefore, kAlways, kJson},
      {"DELETE", "/projects/{projectID}/members/{userID}",
       &Server::CollaborationDeleteProjectMember, kBefore, kAlways, 0},
      {"GET", "/channels", &Server::CollaborationChannels, kNone, kAlways, 0},
      {"POST", "/channels", &Server::CollaborationCreateChannel, kBefore, kAlways, kJson},
      {"GET", "/channels/{channelID}", &Server::CollaborationChannel, kNone, kAlways, 0},
      {"PATCH", "/channels/{channelID}", &Server::CollaborationUpdateChannel, kBefore, kAlways,
       kJson},
      {"DELETE", "/channels/{channelID}", &Server::CollaborationDeleteChannel, kBefore, kAlways,
       0},
      {"GET", "/channels/{channelID}/members", &Server::CollaborationChannelMembers, kNone,
       kAlways, 0},
      {"PUT", "/channels/{channelID}/members/{userID}", &Server::CollaborationPutChannelMember,
       kBefore, kAlways, 0},
      {"DELETE", "/channels/{channelID}/members/{userID}",
       &Server::CollaborationDeleteChannelMember, kBefore, kAlways, 0},
      // Messages, work items, milestones, documents and the file list.
      {"GET", "/channels/{channelID}/messages", &Server::CollaborationChannelMessages, kNone,
       kAlways, 0},
      {"POST", "/channels/{channelID}/messages", &Server::CollaborationCreateChannelMessage,
       kBefore, kAlways, kJson},
      {"GET", "/direct-messages", &Server::CollaborationDirectMessages, kNone, kAlways, 0},
      {"POST", "/direct-messages", &Server::CollaborationCreateDirectMessage, kBefore, kAlways,
       kJson},
      {"GET", "/direct-messages/{conversationID}/messages",
       &Server::CollaborationDirectMessagesList, kNone, kAlways, 0},
      {"POST", "/direct-messages/{conversationID}/messages",
       &Server::CollaborationCreateDirectMessageMessage, kBefore, kAlways, kJson},
      {"GET", "/messages/{messageID}", &Server::CollaborationMessage, kNone, kAlways, 0},
      {"PATCH", "/messages/{messageID}", &Server::CollaborationUpdateMessage, kBefore, kAlways,
       kJson},
      {"DELETE", "/messages/{messageID}", &Server::CollaborationDeleteMessage, kBefore, kAlways,
       0},
      {"GET", "/messages/{messageID}/replies", &Server::CollaborationReplies, kNone, kAlways, 0},
      {"POST", "/messages/{messageID}/replies", &Server::CollaborationCreateReply, kBefore,
       kAlways, kJson},
      {"PUT", "/messages/{messageID}/reactions", &Server::CollaborationPutReaction, kBefore,
       kAlways, kJson},
      {"DELETE", "/messages/{messageID}/reactions", &Server::CollaborationDeleteReaction, kBefore,
       kAlways, kJson},
      // Not audited although it changes state: the read marker.
      {"PUT", "/messages/{messageID}/read-state", &Server::CollaborationReadState, kNone, kAlways,
       0},
      {"GET", "/work-items", &Server::CollaborationWorkItems, kNone, kAlways, 0},
      {"POST", "/work-items", &Server::CollaborationCreateWorkItem, kBefore, kAlways, kJson},
      {"GET", "/work-items/{workItemID}", &Server::CollaborationWorkItem, kNone, kAlways, 0},
      {"PATCH", "/work-items/{workItemID}", &Server::CollaborationUpdateWorkItem, kBefore,
       kAlways, kJson},
      {"DELETE", "/work-items/{workItemID}", &Server::CollaborationDeleteWorkItem, kBefore,
       kAlways, 0},
      {"GET", "/milestones", &Server::CollaborationMilestones, kNone, kAlways, 0},
      {"POST", "/milestones", &Server::CollaborationCreateMilestone, kBefore, kAlways, kJson},
      {"PATCH", "/milestones/{milestoneID}", &Server::CollaborationUpdateMilestone, kBefore,
       kAlways, kJson},
      {"DELETE", "/milestones/{milestoneID}", &Server::CollaborationDeleteMilestone, kBefore,
       kAlways, kJson},
      {"GET", "/documents", &Server::CollaborationDocuments, kNone, kAlways, 0},
      {"POST", "/documents", &Server::CollaborationCreateDocument, kBefore, kAlways, kJson},
      {"GET", "/documents/{documentID}", &Server::CollaborationDocument, kNone, kAlways, 0},
      {"PATCH", "/documents/{documentID}", &Server::CollaborationUpdateDocument, kBefore,
       kAlways, kJson},
      {"DELETE", "/documents/{documentID}", &Server::CollaborationDeleteDocument, kBefore,
       kAlways, 0},
      {"GET", "/files", &Server::CollaborationFiles, kNone, kAlways, 0},
      {"GET", "/files/{fileId}/content", &Server::DownloadFile, kNone, kFiles, 0},
      {"POST", "/file-uploads", &Server::CreateFileUpload, kBefore, kFiles, kJson},
      {"POST", "/file-uploads/{intentID}/finalize", &Server::FinalizeFileUpload, kBefore, kFiles,
       kJson},
      {"DELETE", "/file-uploads/{intentID}", &Server::AbortFileUpload, kBefore, kFiles, 0},
      // Agents, their sessions and participants.
      {"GET", "/agents", &Server::CollaborationAgents, kNone, kAlways, 0},
      {"POST", "/agents", &Server::CollaborationCreateAgent, kBefore, kAlways, kJson},
      {"GET", "/agents/{agentID}", &Server::CollaborationAgent, kNone, kAlways, 0},
      {"PATCH", "/agents/{agentID}", &Server::CollaborationUpdateAgent, kBefore, kAlways, kJson},
      {"DELETE", "/agents/{agentID}", &Server::CollaborationDeleteAgent, kBefore, kAlways, 0},
      {"GET", "/agents/{agentID}/sessions", &Server::CollaborationAgentSessions, kNone, kAlways,
       0},
      {"POST", "/agents/{agentID}/sessions", &Server::CollaborationCreateAgentSession, kBefore,
       kAlways, kJson},
      {"PATCH", "/agents/{agentID}/sessions/{sessionId}", &Server::CollaborationUpdateAgentSession,
       kBefore, kAlways, kJson},
      {"DELETE", "/agents/{agentID}/sessions/{sessionId}",
       &Server::CollaborationArchiveAgentSession, kBefore, kAlways, kJson},
      {"POST", "/agents/{agentID}/sessions/{sessionId}/restore",
       &Server::CollaborationRestoreAgentSession, kBefore, kAlways, kJson},
      {"PUT", "/agents/{agentID}/sessions/{sessionId}/participants/{userID}",
       &Server::CollaborationPutAgentSessionParticipant, kBefore, kAlways, kJson},
      {"DELETE", "/agents/{agentID}/sessions/{sessionId}/participants/{userID}",
       &Server::CollaborationDeleteAgentSessionParticipant, kBefore, kAlways, kJson},
      // Agent runs, workflows and schedules. Retry and stop read no body.
      {"GET", "/agents/{agentID}/runs", &Server::CollaborationAgentRuns, kNone, kAlways, 0},
      {"POST", "/agents/{agentID}/runs", &Server::CollaborationCreateAgentRun, kBefore, kAlways,
       kJson},
      {"POST", "/agents/{agentID}/runs/{runId}/retry", &Server::CollaborationRetryAgentRun,
       kBefore, kAlways, 0},
      {"POST", "/agents/{agentID}/runs/{runId}/stop", &Server::CollaborationStopAgentRun, kBefore,
       kAlways, 0},
      {"GET", "/agents/{agentID}/workflows", &Server::CollaborationAgentWorkflows, kNone, kAlways,
       0},
      {"POST", "/agents/{agentID}/workflows", &Server::CollaborationCreateAgentWorkflow, kBefore,
       kAlways, kJson},
      {"PATCH", "/agents/{agentID}/workflows/{workflowId}",
       &Server::CollaborationUpdateAgentWorkflow, kBefore, kAlways, kJson},
      {"DELETE", "/agents/{agentID}/workflows/{workflowId}",
       &Server::CollaborationDeleteAgentWorkflow, kBefore, kAlways, kJson},
      {"POST", "/agents/{agentID}/workflows/{workflowId}/run",
       &Server::CollaborationRunAgentWorkflow, kBefore, kAlways, kJson},
      {"GET", "/agents/{agentID}/schedules", &Server::CollaborationAgentSchedules, kNone, kAlways,
       0},
      {"POST", "/agents/{agentID}/schedules", &Server::CollaborationCreateAgentSchedule, kBefore,
       kAlways, kJson},
      {"PATCH", "/agents/{agentID}/schedules/{scheduleId}",
       &Server::CollaborationUpdateAgentSchedule, kBefore, kAlways, kJson},
      {"DELETE", "/agents/{agentID}/schedules/{scheduleId}",
       &Server::CollaborationDeleteAgentSchedule, kBefore, kAlways, kJson},
      {"POST", "/agents/{agentID}/schedules/{scheduleId}/toggle",
       &Server::CollaborationToggleAgentSchedule, kBefore, kAlways, kJson},
      // The connector catalog and installations.
      {"GET", "/connector-catalog", &Server::CollaborationConnectorCatalog, kNone, kAlways, 0},
      {"GET", "/connector-installations", &Server::CollaborationConnectorInstallations, kNone,
       kAlways, 0},
      {"POST", "/connector-installations", &Server::CollaborationCreateConnectorInstallation,
       kBefore, kAlways, kJson},
      {"GET", "/connector-installations/{installationID}",
       &Server::CollaborationConnectorInstallation, kNone, kAlways, 0},
      {"DELETE", "/connector-installations/{installationID}",
       &Server::CollaborationRevokeConnectorInstallation, kBefore, kAlways, 0},
      // Connector OAuth start and credentials (with connector operations).
      {"POST", "/connector-installations/{installationID}/oauth/start",
       &Server::CollaborationStartConnectorOAuth, kBefore, kOperations, kJson},
      {"POST", "/connector-installations/{installationID}/credentials",
       &Server::CollaborationConnectConnectorCredential, kBefore, kOperations, kJson},
      // Connector grants.
      {"GET", "/connector-installations/{installationID}/grants",
       &Server::CollaborationConnectorGrants, kNone, kAlways, 0},
      {"PUT", "/connector-installations/{installationID}/grants",
       &Server::CollaborationReplaceConnectorGrants, kBefore, kAlways, kJson},
      {"GET", "/realtime/events", &Server::CollaborationEvents, kNone, kAlways, 0},
      {"POST", "/realtime/tickets", &Server::CollaborationRealtimeTicket, kNone, kTidewire, kJson},
      {"POST", "/presence/heartbeat", &Server::CollaborationPresenceHeartbeat, kNone, kTidewire,
       kJson},
      {"POST", "/typing", &Server::CollaborationTyping, kNone, kTidewire, kJson},
      {"POST", "/voice/tokens", &Server::CollaborationVoiceToken, kNone, kTidewire, kJson},
      {"POST", "/documents/{documentID}/tokens", &Server::CollaborationDocumentToken, kNone,
       kTidewire, kJson},
  };

  // Each row is handled independently; a row skipped here has no effect on the rows after it.
  for (const Route& route : kRoutes) {
    // A missing optional dependency drops the row entirely, before any handler is built or any
    // pattern is recorded. For example, with tidewire_ null, the five kTidewire rows, from
    // /realtime/tickets through /documents/{documentID}/tokens, are never registered.
    if ((route.when == kFiles && file_storage_ == nullptr) ||
        (route.when == kTidewire && tidewire_ == nullptr) ||
        (route.when == kOperations && operations_ == nullptr)) {
      // Skipping also keeps the pattern out of workspace_routes_, so that list only ever holds
      // routes that were actually added to the mux.
      continue;
    }
    // The member pointer is captured by value, and the server is captured as a raw this pointer.
    // Every registered handler therefore depends on this Server outliving the mux's use of it.
    qor::net::Handler handler = [this, method = route.handler](qor::net::Request& r) {
      // Invokes the row's member function on this server with the incoming request, and returns
      // its Response unchanged.
      return (this->*method)(r);
    };
    // Swapping in ResourceComments here replaces the default lambda whenever the row names a kind.
    // This is how the eight rows with a null member pointer get a real handler instead of one that
    // would call through null.
    if (!route.comments.empty()) handler = ResourceComments(route.comments);
    // Auditing wraps whatever handler was chosen on the line above. Because of that order, comment
    // routes marked kBefore are audited as well. If the swap came after the wrap, it would discard
    // the audit layer.
    if (route.audit == kBefore) handler = AuditMutationAttempt(std::move(handler));
    // Builds the pattern by concatenating the verb, a space, the workspace prefix and the row's
    // path. For example, the row {"GET", "/custom-screens/{screenID}", ...} becomes "GET
    // /api/v1/workspaces/{workspaceID}/custom-screens/{screenID}".
    const std::string pattern =
        qor::StrCat(route.method, " /api/v1/workspaces/{workspaceID}", route.path);
    // Records the exact pattern string handed to the mux, in registration order, so
    // workspace_routes_ matches the mux's set of workspace routes.
    workspace_routes_.push_back(pattern);
    // A zero limit selects the plain Add path. For example, GET /projects has limit 0 and goes
    // through Add, while POST /projects carries kJson and goes through AddWithBodyLimit with
    // kDefaultBodyLimit.
    if (route.body_limit == 0) {
      // The handler is moved into the registration, so it must not be used again within this loop
      // iteration.
      Add(p, pattern, std::move(handler));
    } else {
      // Passes the row's own limit, so each route can have its own cap. For example, POST
      // /custom-screens gets kScreenBodyLimit, while POST /channels gets kDefaultBodyLimit.
      AddWithBodyLimit(p, pattern, std::move(handler), route.body_limit);
    }
  }
}

}  // namespace keelhouse::httpapi
