#pragma once
// Fixed provider addresses, in one place. Each origin is a public HTTPS origin without a
// path (every manifest and override must pass the fixed-origin rule).

#include <array>
#include <string_view>
#include <utility>

namespace portlatch::domain {

// The commerce platform's store domains are "<label>" followed by this suffix.
inline constexpr std::string_view kShopifyStoreDomainSuffix = ".myshopify.com";
static_assert(kShopifyStoreDomainSuffix.size() == 14);

// The Google APIs origin that Drive and Gmail share.
inline constexpr std::string_view kGoogleAPIsOrigin = "https://www.googleapis.com";
// Its host, and the content host that may also serve a Drive resumable upload session.
inline constexpr std::string_view kGoogleAPIsHost = "www.googleapis.com";
inline constexpr std::string_view kGoogleContentAPIHost = "content.googleapis.com";
static_assert(kGoogleAPIsOrigin.substr(8) == kGoogleAPIsHost);
// The social scheduler's public API.
inline constexpr std::string_view kPostizOrigin = "https://api.postiz.com";
// The support-inbox service and the subscription-billing service of the platform reads.
inline constexpr std::string_view kVantroOrigin = "https://api.vantro.app";
inline constexpr std::string_view kLedgerWhaleOrigin = "https://api.ledgerwhale.com";

// The project-management service's public REST API (versions 2 and 3 share it).
inline constexpr std::string_view kClickUpOrigin = "https://api.clickup.com";
// Google's Analytics Data API (reports, metadata) and Admin API (account summaries).
inline constexpr std::string_view kGoogleAnalyticsDataOrigin =
    "https://analyticsdata.googleapis.com";
inline constexpr std::string_view kGoogleAnalyticsAdminOrigin =
    "https://analyticsadmin.googleapis.com";

// Pipeboard's MCP endpoint for each ads provider key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPipeboardOrigins = {{
    {"google_ads", "https://google-ads.mcp.pipeboard.co"},
    {"meta_ads", "https://meta-ads.mcp.pipeboard.co"},
    {"snap_ads", "https://snap-ads.mcp.pipeboard.co"},
    {"tiktok_ads", "https://tiktok-ads.mcp.pipeboard.co"},
}};

}  // namespace portlatch::domain
