#pragma once
// The query of the message page routes: "after" (a message cursor) and "limit". Pure;
// thread-safe.

#include <expected>

#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "services/keelhouse/internal/collaboration/message_cursor.hpp"

namespace keelhouse::httpapi {

// A limit that is no decimal integer from 1 to 200, or a repeated "after" or "limit".
extern const qor::Sentinel ErrInvalidMessageQuery;  // "invalid_message_query"

inline constexpr int kDefaultMessageLimit = 50;
inline constexpr int kMaxMessageLimit = 200;

struct MessagePageQuery {
  collaboration::MessageCursor cursor;  // the zero cursor: from the start
  int limit = kDefaultMessageLimit;
};

// Both counts are checked before either value is read. An absent or empty "after" is the
// zero cursor, any other goes through collaboration::DecodeMessageCursor (its error comes
// back); an absent or empty "limit" is 50. Errors: ErrInvalidMessageQuery or the cursor's.
qor::Result<MessagePageQuery> ParseMessageQuery(const qor::net::Request& req);

// ParseMessageQuery, with every failure answered as the one 400 "invalid-message-query"
// problem.
std::expected<MessagePageQuery, qor::net::Response> MessageQuery(const qor::net::Request& req);

}  // namespace keelhouse::httpapi
