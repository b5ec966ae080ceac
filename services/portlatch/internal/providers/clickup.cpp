/*
 * Builds the ClickUp provider: a table of argument kinds, each pairing a JSON Schema fragment with
 * a validator over raw JSON argument text, and a fixed list of operation rows giving name,
 * description, HTTP method, path template, risk, query argument names and a body hint.
 * clickupManifest turns each row into an OperationManifest through clickupOperation::manifest and
 * appends a raw passthrough row. validateClickUpArguments then checks a call against its
 * operation: every path parameter and query argument must be named by that operation and pass its
 * table validator, and a few arguments are normalised in place. The patterns, the argument table
 * and the rows are function-local statics built on first use and shared afterwards.
 */
#include "services/portlatch/internal/providers/clickup.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/anchored.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/arguments.hpp"
#include "services/portlatch/internal/providers/builtin_rows.hpp"
#include "services/portlatch/internal/providers/plan.hpp"
#include "services/portlatch/internal/providers/schema_values.hpp"
#include "services/portlatch/internal/providers/schemas.hpp"

namespace portlatch::providers {
namespace {

using qor::json::Value;

// Accepts 1 to 128 characters: one leading letter or digit, then up to 127 from the wider set. The
// same text is the schema "pattern" and the check clickupIDValue applies to quoted ids.
constexpr std::string_view kIDPattern = "^[A-Za-z0-9][A-Za-z0-9._~:@+-]{0,127}$";
// Timestamp() uses this as the inclusive upper bound, with 0 as the lower bound.
constexpr std::int64_t kLatestTimestamp = 4102444800000;  // 2100-01-01T00:00:00Z in ms
// The cap applies to the raw argument text, including any JSON quoting and escapes. It is both the
// schema maxLength of custom_fields and the first check in CustomFieldFilter.
constexpr std::size_t kCustomFieldFilterMaxBytes = 8192;

// Compiled regular expressions shared by every validator in this file. The constructor passes all
// four to domain::RequireCompiled.
struct ClickupPatterns {
  RE2 id{std::string(kIDPattern)};
  // Matches unquoted ids: no sign, no leading zero, 1 to 20 digits. So 42 passes, while 0, 042 and
  // -5 fail.
  RE2 numeric_id{"^[1-9][0-9]{0,19}$"};
  // Matches 1 to 128 characters with no C0 control character and no DEL; under RE2's default UTF-8
  // mode the count is in characters. "In Progress" passes, and an empty string fails.
  RE2 text_value{"^[^\\x00-\\x1f\\x7f]{1,128}$"};
  // clickupPathParameters reads the first capture group of this pattern from each match in a path
  // template.
  RE2 path_template{std::string(kPathTemplatePattern)};

  ClickupPatterns() { domain::RequireCompiled({&id, &numeric_id, &text_value, &path_template}); }
};

// A function-local static, so the patterns compile once on the first call, and C++ guarantees that
// initialisation happens only once even under concurrent first calls.
const ClickupPatterns& ClickupP() {
  static const ClickupPatterns patterns;
  return patterns;
}

// Every rejection in this file maps to the same ErrInvalidArguments, so a caller cannot tell which
// argument failed.
std::unexpected<qor::Error> ClickupInvalid() { return qor::Fail(domain::ErrInvalidArguments); }

using schema::Obj;
using schema::Str;
// A JSON Schema "type" of several names.
Value Types(std::initializer_list<std::string_view> names) { return schema::Strings(names); }

// All JSON parsing in this file goes through here, so every validator decodes with the same
// lastWinsDecoding() options.
qor::Result<Value> ClickupParse(std::string_view raw) {
  return qor::json::Parse(raw, lastWinsDecoding());
}

// The elements of a JSON array; null is the empty array, anything else fails.
std::optional<Value::Elements> ArrayElements(std::string_view raw) {
  // A parse failure also yields nullopt. For example, "[1,2]" gives two elements, "null" gives
  // none, and "{}" or "5" gives nullopt.
  auto v = ClickupParse(raw);
  if (!v || !(v->is_array() || v->is_null())) return std::nullopt;
  if (v->is_null()) return Value::Elements{};
  // The parsed value is local, so its elements are moved out rather than copied.
  return std::move(v->elements());
}

// This is the per-item check TextList hands to optionalStringList.
bool TextValue(std::string_view item) { return domain::FullMatch(ClickupP().text_value, item); }

// --- The ten argument kinds ---

clickupArgument ID(std::string_view description) {
  // The schema admits a string or an integer. Its "pattern" constrains only the string form, while
  // clickupIDValue also bounds the integer form to a positive integer of at most 20 digits.
  return {Obj({{"description", Str(description)},
               {"pattern", Str(kIDPattern)},
               {"type", Types({"string", "integer"})}}),
          clickupIDValue};
}

// The validator rejects input that is not an array or null, any array longer than maximum, and any
// element that fails clickupIDValue. So ["a1", 7] passes, while [0], [true] or [["x"]] fail.
clickupArgument IDList(std::size_t maximum, std::string_view description) {
  return {
      Obj({{"description", Str(description)},
           {"items", Obj({{"pattern", Str(kIDPattern)}, {"type", Types({"string", "integer"})}})},
           {"maxItems", Value::Uint(maximum)},
           {"type", Str("array")}}),
      [maximum](std::string_view raw) {
        // A null array counts as empty here, so it passes the size and element checks.
        auto items = ArrayElements(raw);
        return items && items->size() <= maximum &&
               std::all_of(items->begin(), items->end(), [](const Value& item) {
                 // Re-encoding each element back to JSON text lets the single-id check run
                 // unchanged. A string element encodes with its quotes, so it takes the quoted
                 // branch of clickupIDValue.
                 return clickupIDValue(qor::json::Encode(item));
               });
      }};
}

// The schema's per-item maxLength of 128 mirrors the {1,128} bound in text_value, which TextValue
// applies to each item.
clickupArgument TextList(std::size_t maximum, std::string_view description) {
  return {Obj({{"description", Str(description)},
               {"items", Obj({{"maxLength", Value::Int(128)}, {"type", Str("string")}})},
               {"maxItems", Value::Uint(maximum)},
               {"type", Str("array")}}),
          [maximum](std::string_view raw) { return optionalStringList(raw, maximum, TextValue); }};
}

// Each element must be a JSON number whose AsInt64 conversion succeeds and lies within [minimum,
// maximum] inclusive, and there can be at most count elements. A null array counts as empty.
clickupArgument IntegerList(std::int64_t minimum, std::int64_t maximum, std::size_t count,
                            std::string_view description) {
  return {Obj({{"description", Str(description)},
               {"items", Obj({{"maximum", Value::Int(maximum)},
                              {"minimum", Value::Int(minimum)},
                              {"type", Str("integer")}})},
               {"maxItems", Value::Uint(count)},
               {"type", Str("array")}}),
          [minimum, maximum, count](std::string_view raw) {
            auto items = ArrayElements(raw);
            return items && items->size() <= count &&
                   std::all_of(items->begin(), items->end(), [&](const Value& item) {
                     // A numeric string such as "5" is rejected here before any conversion is
                     // tried.
                     if (!item.is_number()) return false;
                     auto n = item.AsInt64();
                     // For custom_items, with a range of 0 to 1000000000 and 50 items, [0,1]
                     // passes, while [-1] or 51 elements fail.
                     return n && *n >= minimum && *n <= maximum;
                   });
          }};
}

clickupArgument Boolean(std::string_view description) {
  return {Obj({{"description", Str(description)}, {"type", Str("boolean")}}), optionalBoolean};
}

// The schema and the validator take the same minimum and maximum, so the advertised bounds match
// what optionalInteger is given.
clickupArgument Integer(std::int64_t minimum, std::int64_t maximum, std::string_view description) {
  return {
      Obj({{"description", Str(description)},
           {"maximum", Value::Int(maximum)},
           {"minimum", Value::Int(minimum)},
           {"type", Str("integer")}}),
      [minimum, maximum](std::string_view raw) { return optionalInteger(raw, minimum, maximum); }};
}

clickupArgument Timestamp(std::string_view description) {
  // The unit is appended to the description, so "Range start" is advertised as "Range start (ms
  // since the Unix epoch)".
  return Integer(0, kLatestTimestamp, qor::StrCat(description, " (ms since the Unix epoch)"));
}

clickupArgument ClickupEnum(std::vector<std::string_view> values, std::string_view description) {
  Value list = Value::Array();
  // The enum list is built from values here, before the capture below moves values into the
  // validator. The string_views point at the literals in the argument table.
  for (std::string_view v : values) list.Push(Str(v));
  return {
      Obj({{"description", Str(description)}, {"enum", std::move(list)}, {"type", Str("string")}}),
      [values = std::move(values)](std::string_view raw) {
        // The decoded string must equal one allowed value exactly, with case counting. For
        // order_by, "created" passes and "Created" fails.
        return std::find(values.begin(), values.end(), jsonString(raw)) != values.end();
      }};
}

// The schema's maxLength and the validator share the same maximum.
clickupArgument String(std::size_t maximum, std::string_view description) {
  return {Obj({{"description", Str(description)},
               {"maxLength", Value::Uint(maximum)},
               {"type", Str("string")}}),
          [maximum](std::string_view raw) { return optionalBoundedString(raw, maximum); }};
}

bool CustomFieldFilter(std::string_view raw) {
  // The byte cap is checked on the raw text before any parsing, for both accepted forms.
  if (raw.empty() || raw.size() > kCustomFieldFilterMaxBytes) return false;
  // Array form: text that starts with '[' after trimming only has to be valid JSON as a whole.
  if (qor::text::TrimSpace(raw).starts_with('[')) return domain::ValidJSON(raw);
  // String form: the JSON string is decoded, and its content must be non-empty, valid JSON text.
  // For example, "[{\"field_id\":\"x\"}]" passes, and "" fails.
  const std::string text = jsonString(raw);
  return !text.empty() && domain::ValidJSON(text);
}

clickupArgument CustomFields(std::string_view description) {
  // The schema admits either a string or an array; under JSON Schema, maxLength constrains only
  // the string form, while CustomFieldFilter caps both forms by raw bytes.
  return {Obj({{"description", Str(description)},
               {"maxLength", Value::Uint(kCustomFieldFilterMaxBytes)},
               {"type", Types({"string", "array"})}}),
          CustomFieldFilter};
}

bool ListArgument(std::string_view name) {
  // These are the argument names sent in the "[]" query form. It covers the IDList, TextList and
  // IntegerList arguments; group_ids is a plain comma-separated string and is absent.
  static constexpr std::string_view kLists[] = {"statuses", "assignees",   "watchers",
                                                "tags",     "space_ids",   "project_ids",
                                                "list_ids", "custom_items"};
  return std::find(std::begin(kLists), std::end(kLists), name) != std::end(kLists);
}

// The query parameter that carries an argument: list arguments take the "[]" form.
std::string clickupQueryKey(std::string_view name) {
  // For example, "statuses" becomes "statuses[]", while "page" stays "page".
  return ListArgument(name) ? qor::StrCat(name, "[]") : std::string(name);
}

bool PresentOnce(const ArgumentMap& arguments, std::string_view a, std::string_view b) {
  // This is true exactly when one of a or b is present. Both present or neither present gives
  // false.
  return arguments.contains(a) != arguments.contains(b);
}

}  // namespace

// Maps each argument name to its schema and validator. clickupSchema reads the schema when
// building input schemas, and validateClickUpArguments calls the validator for each supplied
// argument.
const clickupArgumentTable& clickupArguments() {
  static const clickupArgumentTable table = [] {
    // team_id and workspace_id share one description; the v2 paths use {team_id} and the v3 paths
    // use {workspace_id}.
    const std::string workspace = "ClickUp Workspace (team) id from workspaces.list";
    const std::pair<std::string, clickupArgument> entries[] = {
        {"team_id", ID(workspace)},
        {"workspace_id", ID(workspace)},
        {"space_id", ID("Space id")},
        {"folder_id", ID("Folder id")},
        {"list_id", ID("List id")},
        {"task_id",
         ID("Task id, or a custom task id together with custom_task_ids=true and team_id")},
        {"comment_id", ID("Comment id")},
        {"goal_id", ID("Goal id")},
        {"key_result_id", ID("Key result (target) id")},
        {"checklist_id", ID("Checklist id")},
        {"checklist_item_id", ID("Checklist item id")},
        {"field_id", ID("Custom field id from custom_fields.list")},
        {"timer_id", ID("Time entry id")},
        {"view_id", ID("View id")},
        {"template_id", ID("Task template id from task_templates.list")},
        {"doc_id", ID("Doc id")},
        {"page_id", ID("Doc page id")},
        {"channel_id", ID("Chat channel id")},
        {"links_to", ID("Id of the task to link")},
        {"tag_name", ID("Tag name without spaces")},
        {"start_id", ID("Comment id to continue from")},
        {"parent", ID("Parent task id")},
        {"parent_id", ID("Parent id (Space, Folder, List or Workspace)")},
        {"assignee", ID("User id")},
        {"creator", ID("Creator user id")},
        {"id", ID("Doc id to filter by")},
        {"depends_on", ID("Task id this task waits on")},
        {"dependency_of", ID("Task id that waits on this task")},
        {"group_ids", String(1024, "Comma-separated user group ids")},
        {"space_ids", IDList(100, "Space ids")},
        {"project_ids", IDList(100, "Folder ids")},
        {"list_ids", IDList(100, "List ids")},
        {"assignees", IDList(100, "User ids")},
        {"watchers", IDList(100, "User ids")},
        {"statuses", TextList(50, "Status names exactly as configured")},
        {"tags", TextList(50, "Tag names")},
        {"custom_items",
         IntegerList(0, 1000000000, 50, "Custom task type ids (0 for task, 1 for milestone)")},
        {"archived", Boolean("Include archived items")},
        {"reverse", Boolean("Reverse the sort order")},
        {"subtasks", Boolean("Include subtasks")},
        {"include_closed", Boolean("Include closed tasks")},
        {"include_markdown_description", Boolean("Return descriptions as markdown")},
        {"include_subtasks", Boolean("Include subtasks")},
        {"custom_task_ids", Boolean("Treat task_id as a custom task id (requires team_id)")},
        {"include_completed", Boolean("Include completed goals")},
        {"include_task_tags", Boolean("Include task tags")},
        {"include_location_names", Boolean("Include Space, Folder and List names")},
        {"include_approval_history", Boolean("Include approval history")},
        {"include_approval_details", Boolean("Include approval details")},
        {"deleted", Boolean("Include deleted Docs")},
        {"is_follower", Boolean("Only channels the user follows")},
        {"include_hidden", Boolean("Include hidden channels")},
        {"page", Integer(0, 100000, "Zero-based page number")},
        {"limit", Integer(1, 1000, "Maximum items to return")},
        {"max_page_depth", Integer(-1, 100, "Maximum page depth, -1 for all")},
        {"start", Timestamp("Timestamp of the comment to continue from")},
        {"start_date", Timestamp("Range start")},
        {"end_date", Timestamp("Range end")},
        {"due_date_gt", Timestamp("Due after")},
        {"due_date_lt", Timestamp("Due before")},
        {"date_created_gt", Timestamp("Created after")},
        {"date_created_lt", Timestamp("Created before")},
        {"date_updated_gt", Timestamp("Updated after")},
        {"date_updated_lt", Timestamp("Updated before")},
        {"date_done_gt", Timestamp("Completed after")},
        {"date_done_lt", Timestamp("Completed before")},
        {"with_comment_since", Timestamp("Only channels with comments since")},
        {"order_by", ClickupEnum({"id", "created", "updated", "due_date"}, "Sort field")},
        {"content_format", ClickupEnum({"text/md", "text/plain", "text/html"}, "Content format")},
        {"parent_type",
         ClickupEnum({"SPACE", "FOLDER", "LIST", "EVERYTHING", "WORKSPACE"}, "Parent type")},
        {"custom_fields",
         CustomFields("Custom field filters, for example "
                      "[{\"field_id\":\"\u2026\",\"operator\":\"=\",\"value\":\"\u2026\"}], as a "
                      "JSON string or array")},
        {"next_cursor", String(4096, "Cursor from the previous page")},
    };
    clickupArgumentTable out;
    // emplace keeps the first entry for a name, so a repeated name later in entries would be
    // ignored silently.
    for (const auto& [name, argument] : entries) out.emplace(name, argument);
    return out;
  }();
  return table;
}

// Each row lists, in order: operation name, description, HTTP method, path template, risk, the
// query argument names it accepts, and a body hint. An empty hint means the operation takes no
// body: manifest() then leaves Body as kBodyNone, and validateClickUpArguments rejects any "body"
// argument.
const std::vector<clickupOperation>& clickupOperations() {
  static const std::vector<clickupOperation> rows = [] {
    constexpr std::string_view read = domain::kRiskRead;
    constexpr std::string_view write = domain::kRiskWrite;
    constexpr std::string_view destructive = domain::kRiskDestructive;
    constexpr std::string_view publish = domain::kRiskPublish;
    // comment, nameOnly and listFields are body hints shared by several rows below.
    constexpr std::string_view comment = "comment_text (required), assignee (user id), notify_all";
    constexpr std::string_view nameOnly = "name (required)";
    constexpr std::string_view listFields =
        "ClickUp List fields: name (required), content, markdown_content, due_date, due_date_time, "
        "priority, assignee, status";
    using Q = std::vector<std::string_view>;
    // These are the query arguments for rows that accept a custom task id; those rows pass this
    // vector as their query list.
    const Q custom = {"custom_task_ids", "team_id"};
    // One table row per entry.
    // clang-format off
    return std::vector<clickupOperation>{
        {"files.clickup.user.get", "Read the authorized ClickUp user", "GET", "/api/v2/user", read,
         {}, ""},
        {"files.clickup.workspaces.list",
         "List the ClickUp Workspaces (teams) this connection is authorized for, with their "
         "members; use a team id as team_id or workspace_id in every other operation",
         "GET", "/api/v2/team", read, {}, ""},
        {"files.clickup.spaces.list", "List the Spaces of a Workspace", "GET",
         "/api/v2/team/{team_id}/space", read, {"archived"}, ""},
        {"files.clickup.spaces.get", "Read one Space with its statuses and features", "GET",
         "/api/v2/space/{space_id}", read, {}, ""},
        {"files.clickup.folders.list", "List the Folders of a Space", "GET",
         "/api/v2/space/{space_id}/folder", read, {"archived"}, ""},
        {"files.clickup.folders.get", "Read one Folder with its Lists", "GET",
         "/api/v2/folder/{folder_id}", read, {}, ""},
        {"files.clickup.lists.list", "List the Lists of a Folder", "GET",
         "/api/v2/folder/{folder_id}/list", read, {"archived"}, ""},
        {"files.clickup.lists.list_folderless", "List the Lists of a Space that are in no Folder",
         "GET", "/api/v2/space/{space_id}/list", read, {"archived"}, ""},
        {"files.clickup.lists.get", "Read one List with its statuses", "GET",
         "/api/v2/list/{list_id}", read, {}, ""},
        {"files.clickup.shared_hierarchy.get",
         "Read the tasks, Lists and Folders shared with the authorized user outside their normal "
         "hierarchy",
         "GET", "/api/v2/team/{team_id}/shared", read, {}, ""},
        {"files.clickup.custom_task_types.list", "List the custom task types of a Workspace", "GET",
         "/api/v2/team/{team_id}/custom_item", read, {}, ""},
        {"files.clickup.groups.list", "List the user groups of a Workspace", "GET", "/api/v2/group",
         read, {"team_id", "group_ids"}, ""},
        {"files.clickup.tasks.list",
         "List the tasks of a List, 100 per page starting at page 0; request the next page until "
         "fewer than 100 tasks return. Filter by statuses, assignees, tags, "
         "due/created/updated/done "
         "timestamps (ms) and custom_fields (JSON string)",
         "GET", "/api/v2/list/{list_id}/task", read,
         {"archived", "include_markdown_description", "page", "order_by", "reverse", "subtasks",
          "statuses", "include_closed", "assignees", "watchers", "tags", "due_date_gt",
          "due_date_lt", "date_created_gt", "date_created_lt", "date_updated_gt", "date_updated_lt",
          "date_done_gt", "date_done_lt", "custom_fields", "custom_items"},
         ""},
        {"files.clickup.tasks.search",
         "Search tasks across a Workspace, 100 per page starting at page 0, filtered by Spaces, "
         "Folders (project_ids), Lists, statuses, assignees, tags, timestamps (ms) or "
         "custom_fields "
         "(JSON string)",
         "GET", "/api/v2/team/{team_id}/task", read,
         {"page", "order_by", "reverse", "subtasks", "space_ids", "project_ids", "list_ids",
          "statuses", "include_closed", "assignees", "tags", "due_date_gt", "due_date_lt",
          "date_created_gt", "date_created_lt", "date_updated_gt", "date_updated_lt",
          "date_done_gt", "date_done_lt", "custom_fields", "custom_items", "parent",
          "include_markdown_description"},
         ""},
        {"files.clickup.tasks.get",
         "Read one task with status, assignees, dates, custom fields, checklists and subtasks; "
         "pass "
         "custom_task_ids=true with team_id to use a custom task id",
         "GET", "/api/v2/task/{task_id}", read,
         {"custom_task_ids", "team_id", "include_subtasks", "include_markdown_description"}, ""},
        {"files.clickup.tasks.create", "Create a task in a List", "POST",
         "/api/v2/list/{list_id}/task", write, custom,
         "ClickUp task fields: name, description or markdown_content, assignees (user ids), tags, "
         "status, priority (1 urgent to 4 low), due_date and start_date (ms timestamps) with "
         "due_date_time/start_date_time, time_estimate (ms), notify_all, parent (task id for a "
         "subtask), links_to, custom_fields [{id, value}], check_required_custom_fields"},
        {"files.clickup.tasks.update", "Update a task (fields not in the body stay unchanged)",
         "PUT",
         "/api/v2/task/{task_id}", write, custom,
         "ClickUp task fields to change: name, description, status, priority, due_date, "
         "start_date, time_estimate, archived, parent, assignees {add:[user ids], rem:[user ids]}, "
         "watchers {add, rem}, custom_item_id"},
        {"files.clickup.tasks.delete", "Delete a task permanently", "DELETE",
         "/api/v2/task/{task_id}", destructive, custom, ""},
        {"files.clickup.task_templates.list",
         "List the task templates of a Workspace, paged from page 0", "GET",
         "/api/v2/team/{team_id}/taskTemplate", read, {"page"}, ""},
        {"files.clickup.tasks.create_from_template", "Create a task in a List from a task template",
         "POST", "/api/v2/list/{list_id}/taskTemplate/{template_id}", write, {}, nameOnly},
        {"files.clickup.task_members.list", "List the members who can access a task", "GET",
         "/api/v2/task/{task_id}/member", read, {}, ""},
        {"files.clickup.list_members.list", "List the members who can access a List", "GET",
         "/api/v2/list/{list_id}/member", read, {}, ""},
        {"files.clickup.view_tasks.list",
         "List the tasks shown by a view, 30 per page starting at page 0", "GET",
         "/api/v2/view/{view_id}/task", read, {"page"}, ""},
        {"files.clickup.views.list", "List the Workspace-level views of a Workspace", "GET",
         "/api/v2/team/{team_id}/view", read, {}, ""},
        {"files.clickup.list_views.list", "List the views of a List", "GET",
         "/api/v2/list/{list_id}/view", read, {}, ""},
        {"files.clickup.comments.list",
         "List the comments of a task, newest first, 25 per call; pass start (ms timestamp) and "
         "start_id of the oldest comment to continue",
         "GET", "/api/v2/task/{task_id}/comment", read,
         {"custom_task_ids", "team_id", "start", "start_id"}, ""},
        {"files.clickup.comments.create", "Add a comment to a task", "POST",
         "/api/v2/task/{task_id}/comment", write, custom, comment},
        {"files.clickup.list_comments.list",
         "List the comments of a List, newest first, 25 per call",
         "GET", "/api/v2/list/{list_id}/comment", read, {"start", "start_id"}, ""},
        {"files.clickup.list_comments.create", "Add a comment to a List", "POST",
         "/api/v2/list/{list_id}/comment", write, {}, comment},
        {"files.clickup.comment_replies.list", "List the threaded replies to a comment", "GET",
         "/api/v2/comment/{comment_id}/reply", read, {}, ""},
        {"files.clickup.comment_replies.create", "Reply to a comment in its thread", "POST",
         "/api/v2/comment/{comment_id}/reply", write, {}, comment},
        {"files.clickup.comments.update", "Edit, reassign or resolve a comment", "PUT",
         "/api/v2/comment/{comment_id}", write, {}, "comment_text, assignee (user id), resolved"},
        {"files.clickup.comments.delete", "Delete a comment", "DELETE",
         "/api/v2/comment/{comment_id}", destructive, {}, ""},
        {"files.clickup.tags.list", "List the task tags of a Space", "GET",
         "/api/v2/space/{space_id}/tag", read, {}, ""},
        {"files.clickup.tags.create", "Create a task tag in a Space", "POST",
         "/api/v2/space/{space_id}/tag", write, {},
         "tag {name (required), tag_fg, tag_bg} with hex colours"},
        {"files.clickup.tags.add", "Add an existing Space tag to a task (tag_name without spaces)",
         "POST", "/api/v2/task/{task_id}/tag/{tag_name}", write, custom, ""},
        {"files.clickup.tags.remove", "Remove a tag from a task", "DELETE",
         "/api/v2/task/{task_id}/tag/{tag_name}", write, custom, ""},
        {"files.clickup.custom_fields.list", "List the custom fields available to a List", "GET",
         "/api/v2/list/{list_id}/field", read, {}, ""},
        {"files.clickup.custom_fields.set", "Set the value of a custom field on a task", "POST",
         "/api/v2/task/{task_id}/field/{field_id}", write, custom,
         "value (required, shaped by the field type) and optional value_options"},
        {"files.clickup.custom_fields.remove", "Clear the value of a custom field on a task",
         "DELETE", "/api/v2/task/{task_id}/field/{field_id}", write, custom, ""},
        {"files.clickup.checklists.create", "Add a checklist to a task", "POST",
         "/api/v2/task/{task_id}/checklist", write, custom, nameOnly},
        {"files.clickup.checklists.update", "Rename or move a checklist", "PUT",
         "/api/v2/checklist/{checklist_id}", write, {}, "name, position"},
        {"files.clickup.checklists.delete", "Delete a checklist with its items", "DELETE",
         "/api/v2/checklist/{checklist_id}", destructive, {}, ""},
        {"files.clickup.checklist_items.create", "Add an item to a checklist", "POST",
         "/api/v2/checklist/{checklist_id}/checklist_item", write, {},
         "name (required), assignee (user id)"},
        {"files.clickup.checklist_items.update", "Edit, assign, resolve or nest a checklist item",
         "PUT", "/api/v2/checklist/{checklist_id}/checklist_item/{checklist_item_id}", write, {},
         "name, assignee (user id), resolved, parent (checklist item id)"},
        {"files.clickup.checklist_items.delete", "Delete a checklist item", "DELETE",
         "/api/v2/checklist/{checklist_id}/checklist_item/{checklist_item_id}", destructive, {},
         ""},
        {"files.clickup.dependencies.add",
         "Make a task wait on another (depends_on) or block another (dependency_of)", "POST",
         "/api/v2/task/{task_id}/dependency", write, custom,
         "exactly one of depends_on or dependency_of (task id)"},
        {"files.clickup.dependencies.remove",
         "Remove a dependency; pass exactly one of depends_on or dependency_of", "DELETE",
         "/api/v2/task/{task_id}/dependency", write,
         {"depends_on", "dependency_of", "custom_task_ids", "team_id"}, ""},
        {"files.clickup.links.add", "Link a task to another task", "POST",
         "/api/v2/task/{task_id}/link/{links_to}", write, custom, ""},
        {"files.clickup.links.remove", "Remove the link between two tasks", "DELETE",
         "/api/v2/task/{task_id}/link/{links_to}", write, custom, ""},
        {"files.clickup.lists.create", "Create a List in a Folder", "POST",
         "/api/v2/folder/{folder_id}/list", write, {}, listFields},
        {"files.clickup.lists.create_folderless", "Create a List in a Space outside any Folder",
         "POST", "/api/v2/space/{space_id}/list", write, {}, listFields},
        {"files.clickup.lists.update", "Update a List", "PUT", "/api/v2/list/{list_id}", write, {},
         "name, content, due_date, due_date_time, priority, assignee, status, unset_status"},
        {"files.clickup.lists.delete", "Delete a List and every task in it", "DELETE",
         "/api/v2/list/{list_id}", destructive, {}, ""},
        {"files.clickup.folders.create", "Create a Folder in a Space", "POST",
         "/api/v2/space/{space_id}/folder", write, {}, nameOnly},
        {"files.clickup.folders.update", "Rename a Folder", "PUT", "/api/v2/folder/{folder_id}",
         write, {}, nameOnly},
        {"files.clickup.folders.delete", "Delete a Folder with its Lists and tasks", "DELETE",
         "/api/v2/folder/{folder_id}", destructive, {}, ""},
        {"files.clickup.spaces.create", "Create a Space in a Workspace", "POST",
         "/api/v2/team/{team_id}/space", write, {},
         "name (required), multiple_assignees, features {due_dates, time_tracking, tags, "
         "time_estimates, checklists, custom_fields, remap_dependencies, dependency_warning, "
         "portfolios}"},
        {"files.clickup.spaces.update", "Update a Space and its features", "PUT",
         "/api/v2/space/{space_id}", write, {},
         "name, color, private, admin_can_manage, multiple_assignees, features, archived"},
        {"files.clickup.spaces.delete", "Delete a Space with everything inside it", "DELETE",
         "/api/v2/space/{space_id}", destructive, {}, ""},
        {"files.clickup.goals.list", "List the Goals of a Workspace", "GET",
         "/api/v2/team/{team_id}/goal", read, {"include_completed"}, ""},
        {"files.clickup.goals.get", "Read one Goal with its key results", "GET",
         "/api/v2/goal/{goal_id}", read, {}, ""},
        {"files.clickup.goals.create", "Create a Goal in a Workspace", "POST",
         "/api/v2/team/{team_id}/goal", write, {},
         "name (required), due_date (ms), description, multiple_owners, owners (user ids), color"},
        {"files.clickup.goals.update", "Update a Goal", "PUT", "/api/v2/goal/{goal_id}", write, {},
         "name, due_date, description, rem_owners, add_owners, color"},
        {"files.clickup.goals.delete", "Delete a Goal with its key results", "DELETE",
         "/api/v2/goal/{goal_id}", destructive, {}, ""},
        {"files.clickup.key_results.create", "Add a key result (target) to a Goal", "POST",
         "/api/v2/goal/{goal_id}/key_result", write, {},
         "name (required), owners, type (number, currency, boolean, percentage or automatic), "
         "steps_start, steps_end, unit, task_ids, list_ids"},
        {"files.clickup.key_results.update", "Record progress on a key result", "PUT",
         "/api/v2/key_result/{key_result_id}", write, {}, "steps_current, note"},
        {"files.clickup.key_results.delete", "Delete a key result", "DELETE",
         "/api/v2/key_result/{key_result_id}", destructive, {}, ""},
        {"files.clickup.time_entries.list",
         "List time entries of a Workspace for the last 30 days or a start_date/end_date range "
         "(ms), optionally for one assignee (user id) or one Space, Folder, List or task",
         "GET", "/api/v2/team/{team_id}/time_entries", read,
         {"start_date", "end_date", "assignee", "include_task_tags", "include_location_names",
          "space_id", "folder_id", "list_id", "task_id", "custom_task_ids",
          "include_approval_history", "include_approval_details"},
         ""},
        {"files.clickup.time_entries.get", "Read one time entry", "GET",
         "/api/v2/team/{team_id}/time_entries/{timer_id}", read, {}, ""},
        {"files.clickup.time_entries.current",
         "Read the timer currently running for the authorized user or the given assignee", "GET",
         "/api/v2/team/{team_id}/time_entries/current", read, {"assignee"}, ""},
        {"files.clickup.time_entries.create", "Record a time entry", "POST",
         "/api/v2/team/{team_id}/time_entries", write, {"custom_task_ids"},
         "start (ms, required), duration (ms, required), description, tags, billable, assignee "
         "(user id), tid (task id)"},
        {"files.clickup.time_entries.update", "Update a time entry", "PUT",
         "/api/v2/team/{team_id}/time_entries/{timer_id}", write, {"custom_task_ids"},
         "description, tags, tag_action, start, end, duration, billable, tid"},
        {"files.clickup.time_entries.delete", "Delete a time entry", "DELETE",
         "/api/v2/team/{team_id}/time_entries/{timer_id}", destructive, {}, ""},
        {"files.clickup.time_entries.start", "Start a timer for the authorized user", "POST",
         "/api/v2/team/{team_id}/time_entries/start", write, {"custom_task_ids"},
         "tid (task id), description, tags, billable"},
        {"files.clickup.time_entries.stop", "Stop the running timer of the authorized user", "POST",
         "/api/v2/team/{team_id}/time_entries/stop", write, {}, ""},
        {"files.clickup.docs.list",
         "Search the Docs of a Workspace; filter by id, creator, parent, archived or deleted and "
         "follow next_cursor for more",
         "GET", "/api/v3/workspaces/{workspace_id}/docs", read,
         {"id", "creator", "deleted", "archived", "parent_id", "parent_type", "limit",
          "next_cursor"},
         ""},
        {"files.clickup.docs.get", "Read one Doc", "GET",
         "/api/v3/workspaces/{workspace_id}/docs/{doc_id}", read, {}, ""},
        {"files.clickup.doc_pages.list",
         "Read the pages of a Doc with their content (text/md by default)", "GET",
         "/api/v3/workspaces/{workspace_id}/docs/{doc_id}/pages", read,
         {"max_page_depth", "content_format"}, ""},
        {"files.clickup.doc_pages.get", "Read one page of a Doc with its content", "GET",
         "/api/v3/workspaces/{workspace_id}/docs/{doc_id}/pages/{page_id}", read,
         {"content_format"}, ""},
        {"files.clickup.docs.create", "Create a Doc in a Workspace", "POST",
         "/api/v3/workspaces/{workspace_id}/docs", write, {},
         "name (required), parent {id, type: 4 Space, 5 Folder, 6 List, 7 Everything, 12 "
         "Workspace}, visibility (PUBLIC or PRIVATE), create_page"},
        {"files.clickup.doc_pages.create", "Add a page to a Doc", "POST",
         "/api/v3/workspaces/{workspace_id}/docs/{doc_id}/pages", write, {},
         "name, sub_title, content, content_format (text/md or text/plain), parent_page_id"},
        {"files.clickup.doc_pages.update",
         "Edit a Doc page; content_edit_mode replace, append or prepend", "PUT",
         "/api/v3/workspaces/{workspace_id}/docs/{doc_id}/pages/{page_id}", write, {},
         "name, sub_title, content, content_edit_mode (replace, append, prepend), content_format"},
        {"files.clickup.chat_channels.list",
         "List the Chat channels of a Workspace; follow next_cursor for more", "GET",
         "/api/v3/workspaces/{workspace_id}/chat/channels", read,
         {"limit", "next_cursor", "is_follower", "include_hidden", "with_comment_since"}, ""},
        {"files.clickup.chat_messages.list",
         "List the messages of a Chat channel; follow next_cursor for older messages", "GET",
         "/api/v3/workspaces/{workspace_id}/chat/channels/{channel_id}/messages", read,
         {"limit", "next_cursor", "content_format"}, ""},
        {"files.clickup.chat_messages.create", "Post a message to a Chat channel", "POST",
         "/api/v3/workspaces/{workspace_id}/chat/channels/{channel_id}/messages", publish, {},
         "type (message), content (required), content_format (text/md or text/plain)"},
        {"files.clickup.webhooks.list",
         "List the webhooks registered by the authorized user in a Workspace", "GET",
         "/api/v2/team/{team_id}/webhook", read, {}, ""},
    };
    // clang-format on
  }();
  // Built once on first call; later calls return the same vector.
  return rows;
}

std::vector<std::string> clickupPathParameters(std::string_view path) {
  // Each successful FindAndConsume advances input past its match, so the names come out in path
  // order, and the loop stops at the first failed search. A path with no match gives an empty
  // vector, and a repeated name appears once per occurrence.
  std::vector<std::string> out;
  re2::StringPiece input(path.data(), path.size());
  std::string name;
  while (RE2::FindAndConsume(&input, ClickupP().path_template, &name)) out.push_back(name);
  return out;
}

std::string clickupSchema(const std::vector<std::string>& parameters,
                          const std::vector<std::string_view>& query, std::string_view body,
                          const std::vector<std::string>& required) {
  // The properties are added in this order: path parameters, then query arguments, then an
  // optional "body". A name that is missing from the table gets an empty schema object, which
  // constrains nothing.
  const clickupArgumentTable& table = clickupArguments();
  Value properties = Value::Object();
  const auto add = [&](std::string_view name) {
    auto entry = table.find(name);
    // Every row names only table arguments; a test holds the tables to that.
    properties.Add(std::string(name),
                   entry == table.end() ? Value::Object() : entry->second.schema);
  };
  for (const std::string& name : parameters) add(name);
  for (std::string_view name : query) add(name);
  // The body is advertised as an open object whose description is the row's hint. Every GET row in
  // this file has an empty hint, so only write-type rows can get this property.
  if (!body.empty()) {
    properties.Add("body", Obj({{"additionalProperties", Value::Bool(true)},
                                {"description", Str(body)},
                                {"type", Str("object")}}));
  }
  // required passes through unchanged, so it must already include "body" when the body is
  // mandatory; manifest() arranges that before calling here.
  return schema::Operation("clickup", std::move(properties), required);
}

bool clickupIDValue(std::string_view raw) {
  // Surrounding whitespace is ignored before the form is chosen. Text that starts with a quote is
  // decoded and checked against kIDPattern; anything else must be a bare positive integer.
  const std::string_view trimmed = qor::text::TrimSpace(raw);
  if (trimmed.empty()) return false;
  if (trimmed.front() == '"') {
    const std::string text = jsonString(trimmed);
    // "abc-1" passes, while "-x" or "  " fail because the first character must be a letter or
    // digit. An empty decoded string also fails.
    return !text.empty() && domain::FullMatch(ClickupP().id, text);
  }
  // 42 passes; abc, 042 and 1.5 fail because the unquoted form allows digits only.
  return domain::FullMatch(ClickupP().numeric_id, trimmed);
}

OperationManifest clickupOperation::manifest() const {
  const std::vector<std::string> parameters = clickupPathParameters(path);
  // Every path parameter is required. "body" is appended below only when the operation takes one.
  std::vector<std::string> required = parameters;
  OperationManifest op;
  op.Name = name;
  op.Description = description;
  op.Risk = risk;
  op.Method = method;
  op.Path = path;
  op.Body = kBodyNone;
  // Maps each accepted argument name to the query key it is sent under, such as statuses to
  // statuses[].
  for (std::string_view argument : query) op.Query.emplace(argument, clickupQueryKey(argument));
  op.Retry = readRetry;
  // GET rows keep readRetry and send no idempotency header. Every other method gets that header,
  // PUT retries with idempotentWriteRetry, and POST and DELETE get noRetry. For example,
  // tasks.update (PUT) retries, while tasks.delete (DELETE) does not.
  if (method != "GET") {
    op.IdempotencyHeader = builtin::kIdempotencyHeader;
    op.Retry = method == "PUT" ? idempotentWriteRetry : noRetry;
    // A body becomes a required JSON object only for a non-GET row with a non-empty hint. For
    // example, tasks.create requires a body, while tasks.delete and time_entries.stop take none.
    if (!body.empty()) {
      op.Body = kBodyJSON;
      required.push_back("body");
    }
  }
  // The schema is built before required is moved away on the next line; reversing the two lines
  // would pass an empty vector as the schema's required list.
  op.InputSchema = clickupSchema(parameters, query, body, required);
  op.Required = std::move(required);
  return op;
}

Manifest clickupManifest() {
  Manifest m = builtin::Header("clickup", domain::kCapabilityFiles, "v2", kOriginFixed,
                               domain::kClickUpOrigin, "Authorization", "Bearer", 4 << 20);
  // The extra slot is for the raw row appended after all the table rows.
  m.Operations.reserve(clickupOperations().size() + 1);
  for (const clickupOperation& row : clickupOperations()) m.Operations.push_back(row.manifest());
  // The raw row allows only these four methods and only paths under these two prefixes, and it
  // reuses readRetry and the same idempotency header.
  m.Operations.push_back(builtin::RawRow(
      "files.clickup.raw",
      "Call a documented ClickUp REST endpoint under /api/v2/ or /api/v3/ on the fixed ClickUp "
      "API origin",
      RawPolicy{{"GET", "POST", "PUT", "DELETE"}, {"/api/v2/", "/api/v3/"}}, readRetry,
      builtin::kIdempotencyHeader));
  return m;
}

qor::Status validateClickUpArguments(const OperationManifest& operation, ArgumentMap& arguments) {
  // A raw operation gets only the check below: any other arguments pass through untouched here.
  if (operation.Raw) {
    // The decoded path, control characters and all: a path the planner might still send
    // must not reach the token endpoints.
    const std::string_view* raw = findArgument(arguments, "path");
    // A raw call with no path argument passes this check.
    if (raw == nullptr) return qor::Ok();
    auto path = ClickupParse(*raw);
    // Only a string path that starts with one of the two oauth prefixes is rejected. For example,
    // /api/v2/oauth/token fails, and /api/v2/team passes.
    if (path && path->is_string() &&
        (path->string_value().starts_with("/api/v2/oauth/") ||
         path->string_value().starts_with("/api/v3/oauth/"))) {
      return ClickupInvalid();
    }
    return qor::Ok();
  }

  // Every other argument must be one of the four envelope names below, or be named by this
  // operation and pass its table validator. Any other name fails the whole call.
  const std::vector<std::string> parameters = clickupPathParameters(operation.Path);
  const clickupArgumentTable& table = clickupArguments();
  for (const auto& [name, raw] : arguments) {
    if (name == "connection_id") {
      if (!domain::ValidResourceID(jsonString(raw))) return ClickupInvalid();
    } else if (name == "provider") {
      if (jsonString(raw) != "clickup") return ClickupInvalid();
    } else if (name == "expected_external_id") {
      // expected_external_id must be present as non-empty raw text and be a string of at most 1024
      // under optionalBoundedString.
      if (raw.empty() || !optionalBoundedString(raw, 1024)) return ClickupInvalid();
    } else if (name == "body") {
      // A body is accepted only when the operation's manifest declared a JSON body and the raw
      // value is a JSON object.
      if (operation.Body != kBodyJSON || !isJSONObject(raw)) return ClickupInvalid();
    } else {
      // A name must be both accepted by this operation and present in the table. For example,
      // "page" passes on tasks.list, but it fails on spaces.get, whose query list is empty.
      const bool named = operation.Query.contains(name) ||
                         std::find(parameters.begin(), parameters.end(), name) != parameters.end();
      auto entry = table.find(name);
      if (!named || entry == table.end() || !entry->second.valid(raw)) return ClickupInvalid();
    }
  }
  // This normalisation runs only after the loop above, so the value has already passed
  // CustomFieldFilter. The array form is compacted and stored back as a JSON string literal, so
  // custom_fields is sent as a JSON string in both accepted forms.
  if (auto it = arguments.find("custom_fields");
      it != arguments.end() && qor::text::TrimSpace(it->second).starts_with('[')) {
    auto compact = compactJSON(it->second);
    if (!compact) return ClickupInvalid();
    it->second = qor::json::Encode(Value::String(std::move(*compact)));
  }
  // dependencies.remove has no body, so exactly one of depends_on or dependency_of must arrive as
  // a query argument: both or neither fails.
  if (operation.Name == "files.clickup.dependencies.remove" &&
      !PresentOnce(arguments, "depends_on", "dependency_of")) {
    return ClickupInvalid();
  }
  // The default page is stored as raw JSON text "0", like every other argument value; emplace adds
  // it only when the caller gave no page.
  if (operation.Name == "files.clickup.task_templates.list" && !arguments.contains("page")) {
    arguments.emplace("page", "0");
  }
  return qor::Ok();
}

}  // namespace portlatch::providers
