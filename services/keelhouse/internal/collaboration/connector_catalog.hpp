#pragma once
// The fixed connector catalog compiled into keelhouse: thirteen entries, each fixing the
// capability and provider of the installations made from it, how they get a credential,
// the tools that read and write access carry, and a logo. The catalog and its logos are
// built once on first use and only read afterwards; every function here is safe from any
// number of threads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"

namespace qor::json {
class Writer;
}  // namespace qor::json

namespace keelhouse::collaboration {

using qor::Result;
using qor::Status;

// The sentinel tool name that stands for every tool of a custom MCP installation.
inline constexpr std::string_view kCustomMCPAllTools = "qor_custom_mcp_all_tools";
inline constexpr std::string_view kNativeKindCustomMCP = "custom_mcp";

struct ConnectorLogo {
  std::string media_type;  // image/svg+xml or image/png
  std::string data;        // standard padded base64 of the file
};

// What clients receive of one entry.
struct ConnectorCatalogItem {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string auth;  // oauth, token, credentials, custom_mcp
  std::string icon;
  std::string capability;
  std::string provider;
  std::vector<std::string> read_tools;
  std::vector<std::string> agent_tools;
  std::optional<ConnectorLogo> logo;
};

// {"id", "name", "description", "category", "auth", "icon", "capability", "provider",
// "readTools", "agentTools", "logo"?}; the tool lists always arrays, "logo"
// ({"mediaType", "data"}) left out when none.
void WriteJson(qor::json::Writer& w, const ConnectorCatalogItem& item);

// One catalog entry: the item without its logo, plus the native kind ("custom_mcp" for the
// custom MCP entry, empty otherwise).
struct ConnectorCatalogEntry {
  ConnectorCatalogItem item;
  std::string native_kind;
};

// The entry of a catalog id (exact match), or null. The pointer stays valid for the life of
// the program.
const ConnectorCatalogEntry* FindConnectorCatalogEntry(std::string_view catalog_id);

// Every entry's client item in catalog order, with fresh copies of the tool lists and the
// logo of its id. Fails only when the logos cannot be built (see InitConnectorCatalog).
Result<std::vector<ConnectorCatalogItem>> PublicConnectorCatalog();

// A copy of the logo of the catalog id, or none.
std::optional<ConnectorLogo> ConnectorLogoFor(std::string_view catalog_id);

// True for ads, files, media, social, commerce and outreach.
bool ValidConnectorCapability(std::string_view capability);

// One file of the embedded logo directory.
struct EmbeddedLogoFile {
  std::string_view name;
  std::string_view data;
};
// The embedded directory (generated at build time).
const std::vector<EmbeddedLogoFile>& EmbeddedConnectorLogos();

// The logo map of a directory: files named <catalog id>.svg or .png, other extensions
// skipped. A file of 0 or more than 65536 bytes fails with "connector logo <name> is empty or
// exceeds the size bound".
struct ConnectorLogoEntry {
  std::string catalog_id;
  ConnectorLogo logo;
};
Result<std::vector<ConnectorLogoEntry>> BuildConnectorLogos(
    const std::vector<EmbeddedLogoFile>& files);

// Builds the logos of the embedded directory once; start-up calls it and stops on its error.
Status InitConnectorCatalog();

// What explicit grants carry: custom MCP, no read tools and the sentinel as the one write
// tool; other entries, their read and agent tools. False for an id the catalog lacks.
bool ConnectorCatalogGrantTools(std::string_view catalog_id, std::vector<std::string>& read_tools,
                                std::vector<std::string>& write_tools);
// What an installation with a legacy connection offers without grants: the entry's read and
// agent tools. False for an id the catalog lacks and for the custom MCP entry.
bool ConnectorCatalogImplicitTools(std::string_view catalog_id,
                                   std::vector<std::string>& read_tools,
                                   std::vector<std::string>& write_tools);

// The grant coverage rules. "agent_explicit": the grant's agent is the calling agent (an
// all-agents grant never is).
// The list is exactly the sentinel, the class "write", the participant can write and the
// grant is the agent's own.
bool CustomMCPAllToolsGrantRowValid(const std::vector<std::string>& tool_names,
                                    std::string_view access_class, bool participant_can_write,
                                    bool agent_explicit);
// The sentinel as a tool name is never covered; a list with the sentinel covers exactly
// when the row is a valid all-tools row; otherwise the list must hold the tool.
bool ConnectorGrantAuthorizesTool(const std::vector<std::string>& tool_names,
                                  std::string_view access_class, std::string_view tool_name,
                                  bool participant_can_write, bool agent_explicit);
// As above for an audited call: without write required a sentinel row covers nothing; with
// it the class must be "write".
bool ConnectorGrantAuthorizesAuditTool(const std::vector<std::string>& tool_names,
                                       std::string_view access_class, std::string_view tool_name,
                                       bool participant_can_write, bool agent_explicit,
                                       bool require_write);

}  // namespace keelhouse::collaboration
