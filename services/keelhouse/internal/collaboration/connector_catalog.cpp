/*
 * Holds the fixed connector catalog and the rules for what a connector grant lets an agent call.
 * BuildEntries makes the entries in display order once. Entries keeps that single copy, and
 * EntryMap indexes it by id with pointers into it. EmbeddedLogos builds the logo map once from the
 * embedded directory and keeps any build error, so that error also holds back
 * PublicConnectorCatalog. The grant helpers take an entry's tool lists, or the custom MCP
 * sentinel, as grant contents, and check a grant row against a tool name.
 */
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/json/writer.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// Bound on the raw file size, checked before encoding; a file of exactly 65536 bytes passes and
// becomes 87384 base64 characters (21846 groups of 4).
constexpr std::size_t kMaxLogoBytes = 65536;

using Tools = std::vector<std::string>;

// Fills a catalog entry from positional arguments. The description comes eighth in the call but
// lands in item.description. native_kind stays empty unless given, and in BuildEntries only the
// custom MCP entry gives it.
ConnectorCatalogEntry Entry(std::string id, std::string name, std::string category,
                            std::string auth, std::string icon, std::string capability,
                            std::string provider, std::string description, Tools read,
                            Tools agent, std::string native_kind = "") {
  ConnectorCatalogEntry e;
  e.item.id = std::move(id);
  e.item.name = std::move(name);
  e.item.description = std::move(description);
  e.item.category = std::move(category);
  e.item.auth = std::move(auth);
  e.item.icon = std::move(icon);
  e.item.capability = std::move(capability);
  e.item.provider = std::move(provider);
  e.item.read_tools = std::move(read);
  e.item.agent_tools = std::move(agent);
  e.native_kind = std::move(native_kind);
  return e;
}

// The push order is the order PublicConnectorCatalog returns and clients see. Some entries pass
// empty tool lists, so grants and implicit access built from them carry no tools.
std::vector<ConnectorCatalogEntry> BuildEntries() {
  std::vector<ConnectorCatalogEntry> out;
  out.push_back(Entry("google-drive", "Google Drive", "Productivity", "oauth", "hard-drive",
                      "files", "google_drive", "Search, read and manage files in Google Drive.",
                      {"files.drive.search", "files.drive.files.get", "files.drive.files.download"},
                      {"files.drive.files.content.create", "files.drive.files.content.update"}));
  out.push_back(Entry("github", "GitHub", "Developer", "oauth", "github", "files", "github",
                      "Browse repositories, issues and pull requests.", {}, {}));
  out.push_back(Entry("slack-import", "Slack import", "Communication", "oauth", "message-square",
                      "social", "slack_import",
                      "Bring selected Slack conversations into a workspace.", {}, {}));
  out.push_back(Entry("gmail", "Gmail", "Communication", "oauth", "mail", "outreach", "gmail",
                      "Read email and let authorized agents prepare drafts or send messages.",
                      {"outreach.gmail.messages.list", "outreach.gmail.messages.get",
                       "outreach.gmail.threads.get", "outreach.gmail.attachments.get"},
                      {"outreach.gmail.drafts.create", "outreach.gmail.drafts.send",
                       "outreach.gmail.messages.send"}));
  out.push_back(Entry(
      "postiz", "Postiz", "Social", "oauth", "share-2", "social", "postiz",
      "Read social channels and analytics, and prepare or schedule social posts.",
      {"social.postiz.integrations.list", "social.postiz.posts.list",
       "social.postiz.analytics.posts"},
      {"social.postiz.drafts.create", "social.postiz.posts.create", "social.postiz.media.upload"}));
  out.push_back(Entry(
      "pipeboard", "Pipeboard Ads", "Ads", "token", "bar-chart-2", "ads", "pipeboard",
      "Read Meta and Google Ads campaigns and reports, with agent access to pause campaigns.",
      {"ads.pipeboard.accounts.list", "ads.pipeboard.campaigns.list",
       "ads.pipeboard.campaigns.get", "ads.pipeboard.reports.run"},
      {"ads.pipeboard.campaigns.pause"}));
  out.push_back(Entry("shopify", "Shopify", "Commerce", "oauth", "shopping-bag", "commerce",
                      "shopify", "Read and manage products, orders and store operations.",
                      {"commerce.shopify.products.list", "commerce.shopify.orders.list"},
                      {"commerce.shopify.products.update", "commerce.shopify.orders.cancel"}));
  out.push_back(Entry("vantro", "Vantro", "Communication", "token", "message-circle", "outreach",
                      "vantro", "Read your organization's apps, conversations and support statistics.",
                      {"outreach.vantro.apps.list", "outreach.vantro.threads.list",
                       "outreach.vantro.threads.get", "outreach.vantro.stats.overview"},
                      {}));
  out.push_back(Entry("ledgerwhale", "LedgerWhale", "Commerce", "token", "credit-card",
                      "commerce", "ledgerwhale",
                      "Read project revenue and customer billing statistics and history.",
                      {"commerce.ledgerwhale.project.stats", "commerce.ledgerwhale.customers.stats",
                       "commerce.ledgerwhale.customers.history"},
                      {}));
  out.push_back(Entry(
      "google-analytics", "Google Analytics", "Data", "oauth", "trending-up", "ads",
      "google_analytics",
      "Explore GA4 properties, reports and realtime analytics with read-only Google access.",
      {"ads.google_analytics.account_summaries.list", "ads.google_analytics.reports.run",
       "ads.google_analytics.realtime.run", "ads.google_analytics.metadata.get"},
      {}));
  out.push_back(Entry(
      "clickup", "ClickUp", "Productivity", "oauth", "check-square", "files", "clickup",
      "Read and manage tasks, Lists, Folders, Spaces, comments, Docs, Goals and time tracking in "
      "your ClickUp Workspaces.",
      {"files.clickup.user.get",
       "files.clickup.workspaces.list",
       "files.clickup.spaces.list",
       "files.clickup.spaces.get",
       "files.clickup.folders.list",
       "files.clickup.folders.get",
       "files.clickup.lists.list",
       "files.clickup.lists.list_folderless",
       "files.clickup.lists.get",
       "files.clickup.shared_hierarchy.get",
       "files.clickup.custom_task_types.list",
       "files.clickup.groups.list",
       "files.clickup.tasks.list",
       "files.clickup.tasks.search",
       "files.clickup.tasks.get",
       "files.clickup.task_templates.list",
       "files.clickup.task_members.list",
       "files.clickup.list_members.list",
       "files.clickup.view_tasks.list",
       "files.clickup.views.list",
       "files.clickup.list_views.list",
       "files.clickup.comments.list",
       "files.clickup.list_comments.list",
       "files.clickup.comment_replies.list",
       "files.clickup.tags.list",
       "files.clickup.custom_fields.list",
       "files.clickup.goals.list",
       "files.clickup.goals.get",
       "files.clickup.time_entries.list",
       "files.clickup.time_entries.get",
       "files.clickup.time_entries.current",
       "files.clickup.docs.list",
       "files.clickup.docs.get",
       "files.clickup.doc_pages.list",
       "files.clickup.doc_pages.get",
       "files.clickup.chat_channels.list",
       "files.clickup.chat_messages.list",
       "files.clickup.webhooks.list"},
      {"files.clickup.tasks.create",
       "files.clickup.tasks.update",
       "files.clickup.tasks.delete",
       "files.clickup.tasks.create_from_template",
       "files.clickup.comments.create",
       "files.clickup.list_comments.create",
       "files.clickup.comment_replies.create",
       "files.clickup.comments.update",
       "files.clickup.comments.delete",
       "files.clickup.tags.create",
       "files.clickup.tags.add",
       "files.clickup.tags.remove",
       "files.clickup.custom_fields.set",
       "files.clickup.custom_fields.remove",
       "files.clickup.checklists.create",
       "files.clickup.checklists.update",
       "files.clickup.checklists.delete",
       "files.clickup.checklist_items.create",
       "files.clickup.checklist_items.update",
       "files.clickup.checklist_items.delete",
       "files.clickup.dependencies.add",
       "files.clickup.dependencies.remove",
       "files.clickup.links.add",
       "files.clickup.links.remove",
       "files.clickup.lists.create",
       "files.clickup.lists.create_folderless",
       "files.clickup.lists.update",
       "files.clickup.lists.delete",
       "files.clickup.folders.create",
       "files.clickup.folders.update",
       "files.clickup.folders.delete",
       "files.clickup.spaces.create",
       "files.clickup.spaces.update",
       "files.clickup.spaces.delete",
       "files.clickup.goals.create",
       "files.clickup.goals.update",
       "files.clickup.goals.delete",
       "files.clickup.key_results.create",
       "files.clickup.key_results.update",
       "files.clickup.key_results.delete",
       "files.clickup.time_entries.create",
       "files.clickup.time_entries.update",
       "files.clickup.time_entries.delete",
       "files.clickup.time_entries.start",
       "files.clickup.time_entries.stop",
       "files.clickup.docs.create",
       "files.clickup.doc_pages.create",
       "files.clickup.doc_pages.update",
       "files.clickup.chat_messages.create"}));
  out.push_back(Entry(
      "imap_smtp", "IMAP Email", "Communication", "credentials", "inbox", "outreach", "imap_smtp",
      "Read email on demand and send via SMTP over TLS, with explicit agent permissions.",
      {"outreach.imap.mailboxes.list", "outreach.imap.messages.list",
       "outreach.imap.messages.get"},
      {"outreach.imap.messages.send"}));
  out.push_back(Entry("custom-mcp", "Custom MCP", "Custom", "custom_mcp", "tool", "files",
                      "custom_mcp", "Connect a reviewed public HTTPS MCP endpoint.", {}, {},
                      std::string(kNativeKindCustomMCP)));
  return out;
}

// Built once, read-only afterwards.
const std::vector<ConnectorCatalogEntry>& Entries() {
  // A function-local static, so it is built on the first call in a thread-safe way. The vector is
  // never changed afterwards, which keeps the pointers EntryMap hands out valid for the life of
  // the program.
  static const std::vector<ConnectorCatalogEntry> entries = BuildEntries();
  return entries;
}

// std::less<> lets find take a string_view without building a std::string. emplace keeps the first
// entry if two ids ever collide, and the mapped pointers point into the static vector from
// Entries.
const std::map<std::string, const ConnectorCatalogEntry*, std::less<>>& EntryMap() {
  static const auto map = [] {
    std::map<std::string, const ConnectorCatalogEntry*, std::less<>> m;
    for (const ConnectorCatalogEntry& e : Entries()) m.emplace(e.item.id, &e);
    return m;
  }();
  return map;
}

// Outcome of the one logo build: on failure status holds the error and by_id stays empty.
struct Logos {
  Status status;
  std::map<std::string, ConnectorLogo, std::less<>> by_id;
};

// Runs BuildConnectorLogos on the embedded directory once and caches the result, error included. A
// failed build is never retried, so every later call sees the same error.
const Logos& EmbeddedLogos() {
  static const Logos logos = [] {
    Logos out;
    auto built = BuildConnectorLogos(EmbeddedConnectorLogos());
    if (!built) {
      out.status = Fail(built.error());
      return out;
    }
    // Assignment rather than emplace, so if two files map to the same id (say one .svg and one
    // .png), the later file in the directory wins.
    for (ConnectorLogoEntry& e : *built) out.by_id[e.catalog_id] = std::move(e.logo);
    return out;
  }();
  return logos;
}

// Exact, case-sensitive match on the extension including its dot, so ".SVG" gives empty and that
// file is skipped.
std::string_view MediaTypeOf(std::string_view extension) {
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".png") return "image/png";
  return {};
}

// Linear, exact string comparison; tool lists are short enough that no index is kept.
bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Always writes an array, even an empty one, so clients get "readTools":[] rather than a missing
// key.
void WriteTools(qor::json::Writer& w, std::string_view key, const std::vector<std::string>& tools) {
  w.Key(key).BeginArray();
  for (const std::string& t : tools) w.String(t);
  w.EndArray();
}

}  // namespace

// Key order here fixes the JSON field order. The logo object is written only when item.logo is
// set, and PublicConnectorCatalog sets it only when the id has a logo.
void WriteJson(qor::json::Writer& w, const ConnectorCatalogItem& item) {
  w.BeginObject();
  w.Key("id").String(item.id);
  w.Key("name").String(item.name);
  w.Key("description").String(item.description);
  w.Key("category").String(item.category);
  w.Key("auth").String(item.auth);
  w.Key("icon").String(item.icon);
  w.Key("capability").String(item.capability);
  w.Key("provider").String(item.provider);
  WriteTools(w, "readTools", item.read_tools);
  WriteTools(w, "agentTools", item.agent_tools);
  if (item.logo) {
    w.Key("logo").BeginObject();
    w.Key("mediaType").String(item.logo->media_type);
    w.Key("data").String(item.logo->data);
    w.EndObject();
  }
  w.EndObject();
}

// Exact match only; ids are neither trimmed nor case-folded before lookup.
const ConnectorCatalogEntry* FindConnectorCatalogEntry(std::string_view catalog_id) {
  const auto& map = EntryMap();
  auto it = map.find(catalog_id);
  return it == map.end() ? nullptr : it->second;
}

// Builds a fresh vector on every call. Each item is a copy of the stored entry, so callers may
// change the result without touching the catalog.
Result<std::vector<ConnectorCatalogItem>> PublicConnectorCatalog() {
  // Checked first so that a failed logo build fails the whole listing instead of returning items
  // that look logo-less.
  if (!EmbeddedLogos().status) return Fail(EmbeddedLogos().status.error());
  std::vector<ConnectorCatalogItem> out;
  out.reserve(Entries().size());
  for (const ConnectorCatalogEntry& e : Entries()) {
    ConnectorCatalogItem item = e.item;
    // A missing logo is not an error here; the item simply goes out without a "logo" key.
    item.logo = ConnectorLogoFor(e.item.id);
    out.push_back(std::move(item));
  }
  return out;
}

// Returns a copy of the stored logo. After a failed build by_id is empty, so this gives none
// without reporting why; InitConnectorCatalog exposes the error.
std::optional<ConnectorLogo> ConnectorLogoFor(std::string_view catalog_id) {
  const auto& logos = EmbeddedLogos().by_id;
  auto it = logos.find(catalog_id);
  if (it == logos.end()) return std::nullopt;
  return it->second;
}

// Accepts "media" too, a capability none of the built entries uses.
bool ValidConnectorCapability(std::string_view capability) {
  return capability == "ads" || capability == "files" || capability == "media" ||
         capability == "social" || capability == "commerce" || capability == "outreach";
}

// The lookup key is the file name up to the last dot, any directory part included, so
// "logos/x.svg" keys as "logos/x" and "a.b.png" as "a.b". The first file with a bad size aborts
// the whole build and returns no partial list.
Result<std::vector<ConnectorLogoEntry>> BuildConnectorLogos(
    const std::vector<EmbeddedLogoFile>& files) {
  std::vector<ConnectorLogoEntry> out;
  for (const EmbeddedLogoFile& f : files) {
    const std::size_t slash = f.name.rfind('/');
    const std::size_t dot = f.name.rfind('.');
    // Skips names with no dot, and names whose last dot sits inside a directory part (for example
    // "v1.2/README"), since such names have no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
      continue;
    }
    // The media type is checked before the size, so files with other extensions are skipped
    // whatever their size, empty ones included.
    const std::string_view media_type = MediaTypeOf(f.name.substr(dot));
    if (media_type.empty()) continue;
    // Example: a 65537-byte .png fails here, while a 65536-byte .svg passes.
    if (f.data.empty() || f.data.size() > kMaxLogoBytes) {
      return Fail(qor::ErrorKind::kInternal,
                  qor::StrCat("connector logo ", f.name, " is empty or exceeds the size bound"));
    }
    // The data is standard padded base64 of the raw bytes; for instance, a file holding "abc"
    // becomes "YWJj".
    out.push_back({std::string(f.name.substr(0, dot)),
                   {std::string(media_type), qor::crypto::Base64Std(f.data)}});
  }
  return out;
}

// Start-up calls this so a bad logo directory stops the service, rather than surfacing later as a
// failed catalog listing.
Status InitConnectorCatalog() { return EmbeddedLogos().status; }

bool ConnectorCatalogGrantTools(std::string_view catalog_id, std::vector<std::string>& read_tools,
                                std::vector<std::string>& write_tools) {
  const ConnectorCatalogEntry* e = FindConnectorCatalogEntry(catalog_id);
  if (e == nullptr) return false;
  // A custom MCP grant carries no read tools and the sentinel as its one write tool. The write
  // tool list is replaced, not appended to. On a false return neither output is touched.
  if (e->native_kind == kNativeKindCustomMCP) {
    read_tools.clear();
    write_tools = {std::string(kCustomMCPAllTools)};
    return true;
  }
  read_tools = e->item.read_tools;
  write_tools = e->item.agent_tools;
  return true;
}

bool ConnectorCatalogImplicitTools(std::string_view catalog_id,
                                   std::vector<std::string>& read_tools,
                                   std::vector<std::string>& write_tools) {
  const ConnectorCatalogEntry* e = FindConnectorCatalogEntry(catalog_id);
  // The custom MCP entry offers nothing without an explicit grant, so it returns false like an
  // unknown id and leaves both outputs unchanged.
  if (e == nullptr || e->native_kind == kNativeKindCustomMCP) return false;
  read_tools = e->item.read_tools;
  write_tools = e->item.agent_tools;
  return true;
}

// All four conditions must hold. A list holding the sentinel plus any other name fails the size
// check, so a sentinel row must stand alone.
bool CustomMCPAllToolsGrantRowValid(const std::vector<std::string>& tool_names,
                                    std::string_view access_class, bool participant_can_write,
                                    bool agent_explicit) {
  return tool_names.size() == 1 && tool_names.front() == kCustomMCPAllTools &&
         access_class == "write" && participant_can_write && agent_explicit;
}

bool ConnectorGrantAuthorizesTool(const std::vector<std::string>& tool_names,
                                  std::string_view access_class, std::string_view tool_name,
                                  bool participant_can_write, bool agent_explicit) {
  // Refused first, so a caller cannot name the sentinel itself as a tool and match it through
  // plain list membership.
  if (tool_name == kCustomMCPAllTools) return false;
  // Without the sentinel only membership counts; access_class, participant_can_write and
  // agent_explicit play no part on this path.
  if (!Contains(tool_names, kCustomMCPAllTools)) return Contains(tool_names, tool_name);
  // A list that holds the sentinel ignores tool_name: a valid all-tools row covers any tool, and
  // an invalid one covers none, even a name it also lists.
  return CustomMCPAllToolsGrantRowValid(tool_names, access_class, participant_can_write,
                                        agent_explicit);
}

bool ConnectorGrantAuthorizesAuditTool(const std::vector<std::string>& tool_names,
                                       std::string_view access_class, std::string_view tool_name,
                                       bool participant_can_write, bool agent_explicit,
                                       bool require_write) {
  // An audited call that does not require write gets nothing from a sentinel row, even a valid
  // one.
  if (!require_write && Contains(tool_names, kCustomMCPAllTools)) return false;
  // Example: a read-class grant listing the exact tool still fails once require_write is set.
  if (require_write && access_class != "write") return false;
  return ConnectorGrantAuthorizesTool(tool_names, access_class, tool_name, participant_can_write,
                                      agent_explicit);
}

}  // namespace keelhouse::collaboration
