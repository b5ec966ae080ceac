#pragma once
// Reading provider answers: the request identifier, the decoded body and the failures that
// providers report inside successful answers. Shared with the Drive upload path.

#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "services/portlatch/internal/domain/credential.hpp"
#include "services/portlatch/internal/providers/manifest.hpp"
#include "services/portlatch/internal/providers/plan.hpp"

namespace portlatch::providers {

// The wait after attempt `attempt` failed; a whole number of seconds in retryAfter replaces it.
qor::Nanos retryDelay(const RetrySpec& retry, std::int64_t attempt, std::string_view retryAfter);
std::string providerRequestID(const qor::net::HeaderFields& headers);
// Numbers keep their source text. A body that is not JSON (or nested beyond the decoder's
// depth limit) becomes {"data","encoding":"base64","media_type"}; an empty body gives nothing.
std::optional<qor::json::Value> decodeProviderBody(std::string_view data,
                                                   std::string_view contentType);

// Redacts the credential's secret in every string and member name of a decoded answer.
// Decoding reads escapes ("\/", "\u0073") that the redaction of the raw bytes cannot see,
// and the text written from the value spells them plainly.
void redactDecodedAnswer(qor::json::Value& value, const domain::Credential& credential);

bool shopifyGraphQLPermissionDenied(std::string_view provider, const requestPlan& plan,
                                    std::string_view data);
bool providerApplicationError(std::string_view provider, const requestPlan& plan,
                              std::string_view data);
bool nonEmptyErrorCollection(const qor::json::Value* value);
// Searched with an explicit stack, so any nesting the decoder accepts is safe.
bool hasShopifyUserErrors(const qor::json::Value& value);

}  // namespace portlatch::providers
