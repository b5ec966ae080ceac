#pragma once
// Google Analytics through the generic HTTP adapter: the read-only manifest of account
// summaries, standard and realtime reports and metadata, and the argument check the request
// planner runs, which also rewrites a report body into its one canonical form.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"
#include "services/portlatch/internal/providers/body.hpp"
#include "services/portlatch/internal/providers/manifest.hpp"

namespace portlatch::providers {

// Google's read-only Analytics scope, the one scope every row requires.
inline constexpr std::string_view kGoogleAnalyticsReadScope =
    "https://www.googleapis.com/auth/analytics.readonly";

// The Google Analytics manifest; its four schemas are built on every call.
Manifest googleAnalyticsManifest();

// The Google Analytics rule of one call: success, ErrInvalidArguments, or ErrUnsupported for
// an operation it does not know. A null anywhere in any argument is refused before the
// operation is looked up. A report's body is replaced by its normalised text.
qor::Status validateGoogleAnalyticsArguments(ArgumentMap& arguments,
                                             const OperationManifest& operation);

// The report body as compact JSON in the fixed field order, limit defaulted to "1000";
// ErrInvalidArguments for a body the report rules refuse.
qor::Result<std::string> normalizeAnalyticsReport(std::string_view raw, bool realtime);

// Decimal text without leading zeros (at most ten digits) within [minimum, maximum].
bool analyticsBoundedDecimal(std::string_view text, std::int64_t minimum, std::int64_t maximum);
// "today", "yesterday", "NdaysAgo" with N at most 3650, or a real YYYY-MM-DD from 2000 on.
bool analyticsDateValid(std::string_view text);

}  // namespace portlatch::providers
