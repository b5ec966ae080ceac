// The ads manifest: MCP tool calls on the Pipeboard endpoint of the connection's ads network.

#include <optional>
#include <string>
#include <string_view>

#include "services/portlatch/internal/providers/builtin_rows.hpp"
#include "services/portlatch/internal/providers/catalog.hpp"

namespace portlatch::providers {
namespace {

// One typed row; an empty tool name means the network has no tool for the operation, and a
// call on a connection of that network is refused.
OperationManifest AdsRow(std::string_view name, std::string_view risk, std::string_view metaTool,
                         std::string_view googleTool, std::string_view resource,
                         std::string_view description) {
  // Every row is a JSON-RPC POST to the root of the origin. The tool name is chosen per connection
  // later: buildPlan finds the connection's network key ("meta_ads" or "google_ads") and looks it
  // up in RPCActions.
  OperationManifest op;
  op.Name = name;
  op.Description = description;
  op.Risk = risk;
  op.Method = "POST";
  op.Path = "/";
  op.Body = kBodyRPC;
  // An empty tool is simply not registered, and the missing key is what makes buildPlan return
  // unsupported for that network.
  if (!metaTool.empty()) op.RPCActions.emplace("meta_ads", metaTool);
  if (!googleTool.empty()) op.RPCActions.emplace("google_ads", googleTool);
  op.InputSchema = typedSchema(std::nullopt);
  op.IdempotencyHeader = builtin::kIdempotencyHeader;
  // A repeated ads call may spend twice: never retried, reads included.
  op.Retry = noRetry;
  // resource is the only argument that differs per row: "ads" for entity operations and "reports"
  // for report operations.
  op.Sync = builtin::Sync("incremental_poll", "next_cursor", false, resource);
  return op;
}

}  // namespace

Manifest pipeboardManifest() {
  // kOriginPipeboardConnection makes HTTPAdapter::origin read the endpoint from the connection's
  // "ads_provider" config and not from a fixed origin. 8 << 20 is 8,388,608.
  Manifest m = builtin::Header("pipeboard", domain::kCapabilityAds, "mcp-v1",
                               kOriginPipeboardConnection, "", "Authorization", "Bearer", 8 << 20);
  // Reads are read risk, pausing is write risk, and anything that creates, enables or changes
  // campaigns, bids or budgets is spend risk.
  constexpr std::string_view read = domain::kRiskRead;
  constexpr std::string_view write = domain::kRiskWrite;
  constexpr std::string_view spend = domain::kRiskSpend;
  // Several rows share one tool and differ only in name and risk; for example, the Meta
  // update_campaign tool serves campaigns.update, enable, pause and budgets.update. The keywords
  // and GAQL rows have no Meta tool, and meta.bulk_insights has no Google tool.
  m.Operations = {
      AdsRow("ads.pipeboard.accounts.list", read, "get_ad_accounts", "list_google_ads_customers",
             "ads", "List connected Meta or Google Ads accounts"),
      AdsRow("ads.pipeboard.campaigns.list", read, "get_campaigns", "get_google_ads_campaigns",
             "ads", "List campaigns with status and performance"),
      AdsRow("ads.pipeboard.campaigns.get", read, "get_campaign_details",
             "get_google_ads_campaigns", "ads", "Read campaign details"),
      AdsRow("ads.pipeboard.campaigns.create", spend, "create_campaign",
             "create_google_ads_campaign", "ads", "Create a paused campaign"),
      AdsRow("ads.pipeboard.campaigns.update", spend, "update_campaign",
             "update_google_ads_campaign", "ads", "Update campaign settings"),
      AdsRow("ads.pipeboard.campaigns.enable", spend, "update_campaign",
             "enable_google_ads_campaign", "ads", "Enable a paused campaign"),
      AdsRow("ads.pipeboard.campaigns.pause", write, "update_campaign", "pause_google_ads_campaign",
             "ads", "Pause a campaign"),
      AdsRow("ads.pipeboard.ad_groups.list", read, "get_adsets", "get_google_ads_ad_groups", "ads",
             "List ad sets or ad groups"),
      AdsRow("ads.pipeboard.ad_groups.create", spend, "create_adset", "create_google_ads_ad_group",
             "ads", "Create an ad set or ad group"),
      AdsRow("ads.pipeboard.ad_groups.update", spend, "update_adset", "update_google_ads_ad_group",
             "ads", "Update an ad set or ad group"),
      AdsRow("ads.pipeboard.ads.list", read, "get_ads", "get_google_ads_ads", "ads", "List ads"),
      AdsRow("ads.pipeboard.ads.create", spend, "create_ad",
             "create_google_ads_responsive_search_ad", "ads", "Create an ad"),
      AdsRow("ads.pipeboard.ads.update", spend, "update_ad", "pause_google_ads_ad", "ads",
             "Update or pause an ad"),
      AdsRow("ads.pipeboard.creatives.list", read, "get_ad_creatives", "get_google_ads_ads", "ads",
             "List ad creatives"),
      AdsRow("ads.pipeboard.creatives.create", spend, "create_ad_creative",
             "create_google_ads_responsive_search_ad", "ads", "Create an ad creative"),
      AdsRow("ads.pipeboard.budgets.update", spend, "update_campaign", "update_google_ads_campaign",
             "ads", "Change campaign or ad-group budget"),
      AdsRow("ads.pipeboard.bids.update", spend, "update_adset", "update_google_ads_keyword_bid",
             "ads", "Change ad-set or keyword bidding"),
      AdsRow("ads.pipeboard.keywords.list", read, "", "get_google_ads_keywords", "ads",
             "List Google Ads keywords"),
      AdsRow("ads.pipeboard.keywords.update", spend, "", "add_google_ads_keywords", "ads",
             "Add or update Google Ads keywords"),
      AdsRow("ads.pipeboard.reports.run", read, "get_insights", "get_google_ads_campaign_metrics",
             "reports", "Run an ads performance report"),
      AdsRow("ads.pipeboard.google.gaql", read, "", "execute_google_ads_gaql_query", "reports",
             "Execute a Google Ads GAQL report"),
      AdsRow("ads.pipeboard.meta.bulk_insights", read, "bulk_get_insights", "", "reports",
             "Read insights across Meta ad accounts"),
      builtin::RawRow("ads.pipeboard.raw",
                      "Call Pipeboard tools/list or tools/call on the configured ads MCP endpoint",
                      RawPolicy{{"POST"}, {"/"}}, noRetry, builtin::kIdempotencyHeader),
  };
  return m;
}

}  // namespace portlatch::providers
