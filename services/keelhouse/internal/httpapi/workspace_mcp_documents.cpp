// The "documents" tool of the workspace MCP server: documents, the file list (metadata only)
// and document comments. Every decision is the collaboration model's.
#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/collaboration/comments.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/documents.hpp"
#include "services/keelhouse/internal/collaboration/files.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/workspace_mcp.hpp"

namespace keelhouse::httpapi {

// Dispatches on args.operation. The five reads are checked first, then the mutations, and last the
// comment operations shared through WorkspaceMCPIsCommentOperation. Every branch passes the
// claims' principal and workspace to the collaboration service.
qor::Result<std::string> Server::WorkspaceMCPDocuments(const qor::net::Request& req,
                                                       const ActorContextClaims& actor,
                                                       const WorkspaceMCPArguments& args) {
  const qor::Ctx& ctx = req.ctx;
  const std::string& ws = actor.workspace_id;
  const std::string_view op = args.operation;
  const domain::Principal principal = WorkspaceMCPPrincipal(actor);
  collaboration::Service& collab = *collaboration_;

  // Documents and files are both listed per args.project_id. The filtering itself is done by the
  // service.
  if (op == "list") {
    return WorkspaceMCPEncodedList(collab.ListDocuments(ctx, principal, ws, args.project_id));
  }
  if (op == "get") return WorkspaceMCPEncoded(collab.GetDocument(ctx, principal, ws, args.id));
  if (op == "files") {
    return WorkspaceMCPEncodedList(collab.ListFiles(ctx, principal, ws, args.project_id));
  }
  if (op == "file_get") return WorkspaceMCPEncoded(collab.GetFile(ctx, principal, ws, args.id));
  // "comments" lists the comments on the document args.id. It uses the document comment kind, the
  // same kind the comment mutations below pass.
  if (op == "comments") {
    return WorkspaceMCPEncoded(collab.ListResourceComments(
        ctx, principal, ws, collaboration::kCommentKindDocument, args.id));
  }

  // Mutations; the dispatch audited them before this point.
  if (op == "create") {
    // Create alone goes through the keyed wrapper. Its lambda also receives a
    // collaboration::Mutation that CreateDocument takes, and its result is encoded with
    // WorkspaceMCPEncodedCreated instead of WorkspaceMCPEncoded.
    return WorkspaceMCPWithKeyedInput<collaboration::CreateDocumentInput>(
        args, [&](collaboration::CreateDocumentInput& input, const collaboration::Mutation& key) {
          return WorkspaceMCPEncodedCreated(collab.CreateDocument(ctx, principal, ws, input, key));
        });
  }
  // Update identifies the document by the top-level args.id; the changes come from "input".
  if (op == "update") {
    return WorkspaceMCPWithInput<collaboration::UpdateDocumentInput>(
        args, [&](collaboration::UpdateDocumentInput& input) {
          return WorkspaceMCPEncoded(collab.UpdateDocument(ctx, principal, ws, args.id, input));
        });
  }
  if (op == "delete") {
    if (qor::Status st = collab.DeleteDocument(ctx, principal, ws, args.id); !st) {
      return qor::Fail(st.error());
    }
    // The acknowledgement names the removed document under "documentId".
    return WorkspaceMCPAcknowledgement({{"deleted", qor::json::Value::Bool(true)},
                                        {"documentId", qor::json::Value::String(args.id)}});
  }
  // Comment mutations are checked after the named operations, so a comment operation cannot shadow
  // create, update or delete.
  if (WorkspaceMCPIsCommentOperation(op)) {
    return WorkspaceMCPComment(ctx, principal, ws, collaboration::kCommentKindDocument, args);
  }
  // Unknown operations fail as not found, with the operation in the message.
  return qor::Fail(domain::ErrNotFound, qor::StrCat("no operation ", op));
}

}  // namespace keelhouse::httpapi
