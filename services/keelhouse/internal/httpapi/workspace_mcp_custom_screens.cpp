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

// Dispatches on args.operation by exact string match. Every branch calls the collaboration service
// with the principal built from the actor-context claims and with actor.workspace_id, so the
// workspace comes from the claims and never from the tool arguments. Validation, permission checks
// and version checks happen in the service; this function only decodes arguments and encodes
// results.
qor::Result<std::string> Server::WorkspaceMCPCustomScreens(const qor::net::Request& req,
                                                           const ActorContextClaims& actor,
                                                           const WorkspaceMCPArguments& args) {
  const qor::Ctx& ctx = req.ctx;
  const std::string& ws = actor.workspace_id;
  const std::string_view op = args.operation;
  const domain::Principal principal = WorkspaceMCPPrincipal(actor);
  collaboration::Service& collab = *collaboration_;

  // The reads take only args.id or nothing. The screen id always comes from the top-level "id"
  // argument, never from "input".
  if (op == "list") return WorkspaceMCPEncodedList(collab.ListCustomScreens(ctx, principal, ws));
  if (op == "get") return WorkspaceMCPEncoded(collab.GetCustomScreen(ctx, principal, ws, args.id));
  // Create decodes "input" as CreateCustomScreenInput. The CustomScreens test shows a missing
  // input, or an input carrying a "version", coming back as a conflict.
  if (op == "create") {
    return WorkspaceMCPWithInput<collaboration::CreateCustomScreenInput>(
        args, [&](collaboration::CreateCustomScreenInput& input) {
          return WorkspaceMCPEncoded(collab.CreateCustomScreen(ctx, principal, ws, input));
        });
  }
  if (op == "update") {
    // Update takes the screen from args.id and the expected version from inside "input". If a
    // screen at version 1 is updated with version 1 it moves to 2, and repeating the same call
    // then conflicts.
    return WorkspaceMCPWithInput<collaboration::UpdateCustomScreenInput>(
        args, [&](collaboration::UpdateCustomScreenInput& input) {
          return WorkspaceMCPEncoded(
              collab.UpdateCustomScreen(ctx, principal, ws, args.id, input));
        });
  }
  // data_set has no input struct of its own, so its three fields are read by hand. If "version" is
  // absent it stays 0.
  if (op == "data_set") {
    std::string key;
    // A Raw value keeps the "value" JSON text exactly as written. value.text is passed to the
    // service unparsed, and the service refuses keys such as "apiToken" or "session", nested
    // "password" fields and values over 1 MiB.
    qor::json::Raw value;
    std::int64_t version = 0;
    if (qor::Status st = WorkspaceMCPInput(args,
                                           [&](qor::json::ObjectReader& o) {
                                             o.Field("key", key);
                                             o.Field("value", value);
                                             o.Field("version", version);
                                           });
        !st) {
      // A malformed input is returned with its own error, before the service is called.
      return qor::Fail(st.error());
    }
    return WorkspaceMCPEncoded(
        collab.SetCustomScreenData(ctx, principal, ws, args.id, key, value.text, version));
  }
  // Delete reads the expected version from the top-level args.version, not from "input". In the
  // test, a screen at version 3 is deleted with {"id":…,"version":3}, while the same call without
  // "version" conflicts.
  if (op == "delete") {
    if (qor::Status st = collab.DeleteCustomScreen(ctx, principal, ws, args.id, args.version);
        !st) {
      return qor::Fail(st.error());
    }
    std::string out;
    qor::json::Writer w(out);
    // The acknowledgement is written by hand with "deleted" before "id", for example
    // {"deleted":true,"id":"…"}.
    w.BeginObject().Key("deleted").Bool(true).Key("id").String(args.id).EndObject();
    return out;
  }
  // Any other operation, including an empty one, is reported as not found with the operation
  // named.
  return qor::Fail(domain::ErrNotFound, qor::StrCat("no operation ", op));
}

}  // namespace keelhouse::httpapi
