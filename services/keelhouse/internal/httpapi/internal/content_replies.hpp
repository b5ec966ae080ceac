#pragma once
// The reply steps that the content route families (messages, work items, milestones,
// documents, files, comments) share: the caller, the strict body of a collaboration record,
// and the answer to one service result.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/domain/records.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi::content {

// The authentication middleware guarantees one; an empty one is refused by the service.
inline domain::Principal PrincipalOf(const qor::net::Request& req) {
  return Server::CollaborationPrincipal(req).value_or(domain::Principal{});
}

// The first "projectId" of the query as it stands; empty when absent.
inline std::string ProjectQuery(const qor::net::Request& req) {
  return QueryValue(req, "projectId").value_or("");
}

// The body into a record with a collaboration::DecodeJson overload (1 MiB); the answer to
// give when it does not decode.
template <class T>
std::optional<qor::net::Response> DecodeInput(const qor::net::Request& req, T& input) {
  return DecodeJson(req, [&](qor::json::ObjectReader& o) { DecodeJson(o, input); });
}

// `status` with the record, or the failure.
template <class T>
qor::net::Response ReplyRecord(const Server& server, const qor::net::Request& req,
                               const qor::Result<T>& result, int status = 200) {
  if (!result) return server.CollaborationFail(req, result.error());
  return WriteJson(status, collaboration::EncodeRecord(*result));
}

// The status the create returned with its record, or the failure.
template <class T>
qor::net::Response ReplyCreated(const Server& server, const qor::net::Request& req,
                                const qor::Result<collaboration::Created<T>>& result) {
  if (!result) return server.CollaborationFail(req, result.error());
  return WriteJson(result->status, collaboration::EncodeRecord(result->value));
}

// 200 with the list envelope, or the failure.
template <class T>
qor::net::Response ReplyItems(const Server& server, const qor::net::Request& req,
                              const qor::Result<std::vector<T>>& result) {
  if (!result) return server.CollaborationFail(req, result.error());
  return WriteItems(*result);
}

// A bare 204, or the failure.
inline qor::net::Response ReplyDone(const Server& server, const qor::net::Request& req,
                                    const qor::Status& status) {
  if (!status) return server.CollaborationFail(req, status.error());
  return WriteNoContent();
}

}  // namespace keelhouse::httpapi::content
