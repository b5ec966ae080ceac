// The "custom_screens" tool of the workspace MCP server: dashboards of the workspace or of a
// project. Validation, permissions and versions are the collaboration model's.
#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/collaboration/custom_screens.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/workspace_mcp.hpp"

namespace keelhouse::httpapi {

qor::Result<std::string> Server::WorkspaceMCPCustomScreens(const qor::net::Request& req,
                                                           const ActorContextClaims& actor,
                                                           const WorkspaceMCPArguments& args) {
  const qor::Ctx& ctx = req.ctx;
  const std::string& ws = actor.workspace_id;
  const std::string_view op = args.operation;
  const domain::Principal principal = WorkspaceMCPPrincipal(actor);
  collaboration::Service& collab = *collaboration_;

  if (op == "list") {
    auto list = collab.ListCustomScreens(ctx, principal, ws);
    if (!list) return qor::Fail(list.error());
    std::string out;
    qor::json::Writer w(out);
    w.BeginArray();
    for (const collaboration::CustomScreen& screen : *list) collaboration::WriteJson(w, screen);
    w.EndArray();
    return out;
  }
  if (op == "get") {
    auto screen = collab.GetCustomScreen(ctx, principal, ws, args.id);
    if (!screen) return qor::Fail(screen.error());
    return collaboration::EncodeRecord(*screen);
  }
  if (op == "create") {
    collaboration::CreateCustomScreenInput input;
    if (qor::Status st = WorkspaceMCPInput(
            args, [&](qor::json::ObjectReader& o) { collaboration::DecodeJson(o, input); });
        !st) {
      return qor::Fail(st.error());
    }
    auto screen = collab.CreateCustomScreen(ctx, principal, ws, input);
    if (!screen) return qor::Fail(screen.error());
    return collaboration::EncodeRecord(*screen);
  }
  if (op == "update") {
    collaboration::UpdateCustomScreenInput input;
    if (qor::Status st = WorkspaceMCPInput(
            args, [&](qor::json::ObjectReader& o) { collaboration::DecodeJson(o, input); });
        !st) {
      return qor::Fail(st.error());
    }
    auto screen = collab.UpdateCustomScreen(ctx, principal, ws, args.id, input);
    if (!screen) return qor::Fail(screen.error());
    return collaboration::EncodeRecord(*screen);
  }
  if (op == "data_set") {
    std::string key;
    qor::json::Raw value;
    std::int64_t version = 0;
    if (qor::Status st = WorkspaceMCPInput(args,
                                           [&](qor::json::ObjectReader& o) {
                                             o.Field("key", key);
                                             o.Field("value", value);
                                             o.Field("version", version);
                                           });
        !st) {
      return qor::Fail(st.error());
    }
    auto screen = collab.SetCustomScreenData(ctx, principal, ws, args.id, key, value.text, version);
    if (!screen) return qor::Fail(screen.error());
    return collaboration::EncodeRecord(*screen);
  }
  if (op == "delete") {
    if (qor::Status st = collab.DeleteCustomScreen(ctx, principal, ws, args.id, args.version);
        !st) {
      return qor::Fail(st.error());
    }
    std::string out;
    qor::json::Writer w(out);
    w.BeginObject().Key("deleted").Bool(true).Key("id").String(args.id).EndObject();
    return out;
  }
  return qor::Fail(domain::ErrNotFound, qor::StrCat("no operation ", op));
}

}  // namespace keelhouse::httpapi
