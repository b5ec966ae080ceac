/*
 * Reads the message page query from a request and, in MessageQuery, turns any parse failure into
 * one 400 problem response that a route can return as it is. ParseMessageQuery refuses repeated
 * parameters first, then decodes the cursor, then the limit.
 */
#include "services/keelhouse/internal/httpapi/message_query.hpp"

#include "services/keelhouse/internal/httpapi/problem.hpp"

namespace keelhouse::httpapi {

const qor::Sentinel ErrInvalidMessageQuery{qor::ErrorKind::kInvalidArgument,
                                           "invalid_message_query"};

qor::Result<MessagePageQuery> ParseMessageQuery(const qor::net::Request& req) {
  const std::vector<std::string> after = QueryValues(req, "after");
  // Two values could be read differently by two readers; refused even when equal.
  if (after.size() > 1 || QueryValues(req, "limit").size() > 1) {
    return qor::Fail(ErrInvalidMessageQuery);
  }
  MessagePageQuery out;
  // An absent "after" is decoded as the empty string, so an absent and an empty "after" give the
  // same cursor.
  auto cursor = collaboration::DecodeMessageCursor(after.empty() ? "" : after.front());
  if (!cursor) return qor::Fail(cursor.error());
  out.cursor = std::move(*cursor);
  auto limit = OptionalInt(req, "limit", kDefaultMessageLimit);
  // The range check runs before the narrowing cast, so the cast to int never truncates; limit=0
  // and limit=201 both fail here.
  if (!limit || *limit < 1 || *limit > kMaxMessageLimit) return qor::Fail(ErrInvalidMessageQuery);
  out.limit = static_cast<int>(*limit);
  return out;
}

std::expected<MessagePageQuery, qor::net::Response> MessageQuery(const qor::net::Request& req) {
  auto query = ParseMessageQuery(req);
  if (!query) {
    return std::unexpected(WriteProblem(req, 400, "invalid-message-query",
                                        "Invalid message query",
                                        "The message cursor or limit is malformed."));
  }
  return std::move(*query);
}

}  // namespace keelhouse::httpapi
