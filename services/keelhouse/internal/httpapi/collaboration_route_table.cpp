// The workspace route table of the collaboration API: one row per route, registered in
// order. A family of routes adds its rows here and its handlers in its own file.
#include "libs/base/strcat.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

void Server::RegisterCollaborationRoutes(qor::net::Mux& p) {
  using Handler = qor::net::Response (Server::*)(qor::net::Request&);
  enum class Audit { kNone, kBefore };  // kBefore: behind AuditMutationAttempt
  enum class When { kAlways, kFileStorage, kTidewire };
  struct Route {
    std::string_view method;
    std::string_view path;  // after "/api/v1/workspaces/{workspaceID}"
    Handler handler;
    Audit audit;
    When when;
    std::size_t body_limit;  // 0: the route reads no body
  };
  constexpr Audit kNone = Audit::kNone;
  constexpr Audit kBefore = Audit::kBefore;
  constexpr When kAlways = When::kAlways;
  constexpr When kFiles = When::kFileStorage;
  constexpr When kTidewire = When::kTidewire;
  constexpr std::size_t kJson = kDefaultBodyLimit;
  constexpr std::size_t kScreen = kScreenBodyLimit;

  static constexpr Route kRoutes[] = {
      {"GET", "/custom-screens", &Server::CustomScreens, kNone, kAlways, 0},
      {"POST", "/custom-screens", &Server::CustomScreens, kBefore, kAlways, kScreen},
      {"GET", "/custom-screens/{screenID}", &Server::CustomScreen, kNone, kAlways, 0},
      {"PUT", "/custom-screens/{screenID}", &Server::CustomScreen, kBefore, kAlways, kScreen},
      {"DELETE", "/custom-screens/{screenID}", &Server::CustomScreen, kBefore, kAlways, 0},
      {"PUT", "/custom-screens/{screenID}/data/{dataKey}", &Server::CustomScreenData, kBefore,
       kAlways, kScreen},
      // Comments on work items and documents.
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
      {"GET", "/files/{fileId}/content", &Server::DownloadFile, kNone, kFiles, 0},
      {"POST", "/file-uploads", &Server::CreateFileUpload, kBefore, kFiles, kJson},
      {"POST", "/file-uploads/{intentID}/finalize", &Server::FinalizeFileUpload, kBefore, kFiles,
       kJson},
      {"DELETE", "/file-uploads/{intentID}", &Server::AbortFileUpload, kBefore, kFiles, 0},
      // Agents, their sessions, runs, workflows and schedules; the connector catalog and
      // installations.
      // Connector OAuth start and credentials (with connector operations).
      // Connector grants.
      {"GET", "/realtime/events", &Server::CollaborationEvents, kNone, kAlways, 0},
      {"POST", "/realtime/tickets", &Server::CollaborationRealtimeTicket, kNone, kTidewire, kJson},
      {"POST", "/presence/heartbeat", &Server::CollaborationPresenceHeartbeat, kNone, kTidewire,
       kJson},
      {"POST", "/typing", &Server::CollaborationTyping, kNone, kTidewire, kJson},
      {"POST", "/voice/tokens", &Server::CollaborationVoiceToken, kNone, kTidewire, kJson},
      {"POST", "/documents/{documentID}/tokens", &Server::CollaborationDocumentToken, kNone,
       kTidewire, kJson},
  };

  for (const Route& route : kRoutes) {
    if ((route.when == kFiles && file_storage_ == nullptr) ||
        (route.when == kTidewire && tidewire_ == nullptr)) {
      continue;
    }
    qor::net::Handler handler = [this, method = route.handler](qor::net::Request& r) {
      return (this->*method)(r);
    };
    if (route.audit == kBefore) handler = AuditMutationAttempt(std::move(handler));
    const std::string pattern =
        qor::StrCat(route.method, " /api/v1/workspaces/{workspaceID}", route.path);
    if (route.body_limit == 0) {
      Add(p, pattern, std::move(handler));
    } else {
      AddWithBodyLimit(p, pattern, std::move(handler), route.body_limit);
    }
  }
}

}  // namespace keelhouse::httpapi
