/*
 * Stores work items in the work_items table and converts them to and from JSON. Every statement
 * that returns an item appends kWorkItemColumns, and ScanWorkItem reads each row by those column
 * positions, so the two must change together. Reads go straight to the pool. Creation runs its
 * insert and event append inside db.Idempotent. Update and delete open a transaction with
 * BeginEventMutation, append one event in it and commit. Estimate and labels are checked before
 * any database call, so a refused request touches neither the table nor the event log.
 */
#include "services/keelhouse/internal/collaboration/work_items.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/config/url.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Limits read by NormalizedWorkItemLabels: the count is checked against the raw list, and the
// length is checked per trimmed entry through ValidText.
constexpr std::size_t kMaxLabels = 20;
constexpr int kMaxLabelLength = 80;

// Builds a statement as head, then the shared column list, then tail. With an empty tail the
// statement ends on the column list, which is how the RETURNING forms below are made.
std::string WorkItemsSql(std::string_view head, std::string_view tail = {}) {
  return qor::StrCat(head, kWorkItemColumns, tail);
}

// NULLIF turns an empty project id into NULL, and IS NOT DISTINCT FROM matches NULL to NULL. So $2
// = '' lists only the workspace-owned rows, while a project id lists that project's rows. The id
// tie-break keeps the order fixed when creation times are equal.
const std::string kListWorkItems =
    WorkItemsSql("SELECT ",
                 " FROM work_items WHERE workspace_id = $1::uuid "
                 "AND project_id IS NOT DISTINCT FROM NULLIF($2, '') AND deleted_at IS NULL "
                 "ORDER BY created_at, id");

const std::string kSelectWorkItem =
    WorkItemsSql("SELECT ",
                 " FROM work_items WHERE workspace_id = $1::uuid AND id = $2 "
                 "AND deleted_at IS NULL");

// Reads only the project, with NULL folded to '' so a workspace-owned item yields an empty string
// rather than a null column.
constexpr std::string_view kSelectWorkItemProject =
    "SELECT COALESCE(project_id, '') FROM work_items "
    "WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL";

// Parameters $1 to $17 are bound by position from the vector in CreateWorkItem, so a new column
// must be added in both places in the same order. Empty strings for project, milestone, parent,
// single assignee and created_by become NULL.
const std::string kInsertWorkItem = WorkItemsSql(
    "INSERT INTO work_items (workspace_id, project_id, milestone_id, "
    "parent_id, title, "
    "description, kind, status, priority, assignee_user_id, "
    "assignee_user_ids, starts_at, "
    "due_at, estimate_minutes, created_by, labels, links) VALUES "
    "($1::uuid, NULLIF($2, ''), "
    "NULLIF($3, ''), NULLIF($4, ''), $5, $6, $7, $8, $9, NULLIF($10, "
    "'')::uuid, $11::uuid[], "
    "$12::timestamptz, $13::timestamptz, $14::integer, NULLIF($15, "
    "'')::uuid, $16::text[], "
    "$17::jsonb) RETURNING ");

// An absent assignee list ($9 NULL) clears both assignee columns.
const std::string kUpdateWorkItem = WorkItemsSql(
    "UPDATE work_items SET title = $4, description = $5, milestone_id = "
    "NULLIF($6, ''), "
    "status = $7, priority = $8, assignee_user_ids = COALESCE($9::uuid[], "
    "'{}'::uuid[]), "
    "assignee_user_id = ($9::uuid[])[1], estimate_minutes = $10::integer, "
    "starts_at = $11::timestamptz, due_at = $12::timestamptz, "
    "labels = CASE WHEN $13::boolean THEN $14::text[] ELSE labels END, "
    "links = CASE WHEN $15::boolean THEN $16::jsonb ELSE links END, "
    "version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 AND version = $3 AND "
    "deleted_at IS NULL "
    "RETURNING ");

// A soft delete: the row stays, deleted_at hides it from every other statement here, and the
// raised version is returned for the event. A row already deleted matches nothing, so a second
// delete gets no row back.
constexpr std::string_view kDeleteWorkItem =
    "UPDATE work_items SET deleted_at = now(), version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL "
    "RETURNING COALESCE(project_id, ''), version";

// Maps an empty optional to a null parameter so the timestamptz cast yields SQL NULL; in an update
// this clears the column.
qor::pg::Param OptionalTime(const std::optional<qor::Time>& t) {
  if (!t) return std::nullopt;
  return *t;
}

// Same mapping for the estimate: an absent estimate is stored as NULL, not 0.
qor::pg::Param OptionalInt(const std::optional<int64_t>& v) {
  if (!v) return std::nullopt;
  return *v;
}

// Always produces a JSON array, "[]" for no links, because the statements cast it to jsonb and
// ScanWorkItem decodes the links column back into a TaskLink vector.
std::string EncodeLinks(const std::vector<TaskLink>& links) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginArray();
  for (const TaskLink& link : links) WriteJson(w, link);
  w.EndArray();
  return out;
}

}  // namespace

void WriteJson(qor::json::Writer& w, const TaskLink& link) {
  w.BeginObject();
  w.Key("title").String(link.title);
  w.Key("url").String(link.url);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, TaskLink& link) {
  o.Field("title", link.title);
  o.Field("url", link.url);
}

// The three lists (labels, assigneeUserIds, links) are written even when empty, unlike the
// optional scalars, so readers can expect those keys on every item.
void WriteJson(qor::json::Writer& w, const WorkItem& item) {
  w.BeginObject();
  w.Key("commentCount").Int(item.comment_count);
  w.Key("id").String(item.id);
  w.Key("workspaceId").String(item.workspace_id);
  w.Key("projectId").String(item.project_id);
  if (!item.milestone_id.empty()) w.Key("milestoneId").String(item.milestone_id);
  if (!item.parent_id.empty()) w.Key("parentId").String(item.parent_id);
  w.Key("title").String(item.title);
  w.Key("description").String(item.description);
  w.Key("kind").String(item.kind);
  w.Key("status").String(item.status);
  w.Key("priority").String(item.priority);
  w.Key("labels").BeginArray();
  for (const std::string& label : item.labels) w.String(label);
  w.EndArray();
  if (!item.assignee_user_id.empty()) w.Key("assigneeUserId").String(item.assignee_user_id);
  w.Key("assigneeUserIds").BeginArray();
  for (const std::string& id : item.assignee_user_ids) w.String(id);
  w.EndArray();
  w.Key("links").BeginArray();
  for (const TaskLink& link : item.links) WriteJson(w, link);
  w.EndArray();
  if (item.starts_at) w.Key("startsAt").Time(*item.starts_at);
  if (item.due_at) w.Key("dueAt").Time(*item.due_at);
  if (item.estimate_minutes) w.Key("estimateMinutes").Int(*item.estimate_minutes);
  w.Key("version").Int(item.version);
  w.Key("createdAt").Time(item.created_at);
  w.Key("updatedAt").Time(item.updated_at);
  w.EndObject();
}

// Reads every key the matching WriteJson can write, including the optional ones, so an encoded
// item decodes back to the same fields. A replayed creation answer is decoded as a WorkItem.
void DecodeJson(qor::json::ObjectReader& o, WorkItem& item) {
  o.Field("commentCount", item.comment_count);
  o.Field("id", item.id);
  o.Field("workspaceId", item.workspace_id);
  o.Field("projectId", item.project_id);
  o.Field("milestoneId", item.milestone_id);
  o.Field("parentId", item.parent_id);
  o.Field("title", item.title);
  o.Field("description", item.description);
  o.Field("kind", item.kind);
  o.Field("status", item.status);
  o.Field("priority", item.priority);
  o.Field("labels", item.labels);
  o.Field("assigneeUserId", item.assignee_user_id);
  o.Field("assigneeUserIds", item.assignee_user_ids);
  o.Field("links", item.links);
  o.Field("startsAt", item.starts_at);
  o.Field("dueAt", item.due_at);
  o.Field("estimateMinutes", item.estimate_minutes);
  o.Field("version", item.version);
  o.Field("createdAt", item.created_at);
  o.Field("updatedAt", item.updated_at);
}

// Encodes a creation request for db.Idempotent in CreateWorkItem. Empty lists and unset options
// are left out, so labels = {} and a request without labels encode alike. Changing keys or their
// order changes the encoding of an otherwise identical request.
void WriteJson(qor::json::Writer& w, const CreateWorkItemInput& in) {
  w.BeginObject();
  w.Key("projectId").String(in.project_id);
  if (!in.milestone_id.empty()) w.Key("milestoneId").String(in.milestone_id);
  if (!in.parent_id.empty()) w.Key("parentId").String(in.parent_id);
  w.Key("title").String(in.title);
  w.Key("description").String(in.description);
  w.Key("kind").String(in.kind);
  w.Key("status").String(in.status);
  w.Key("priority").String(in.priority);
  if (!in.labels.empty()) {
    w.Key("labels").BeginArray();
    for (const std::string& label : in.labels) w.String(label);
    w.EndArray();
  }
  if (!in.assignee_user_id.empty()) w.Key("assigneeUserId").String(in.assignee_user_id);
  if (!in.assignee_user_ids.empty()) {
    w.Key("assigneeUserIds").BeginArray();
    for (const std::string& id : in.assignee_user_ids) w.String(id);
    w.EndArray();
  }
  if (!in.links.empty()) {
    w.Key("links").BeginArray();
    for (const TaskLink& link : in.links) WriteJson(w, link);
    w.EndArray();
  }
  if (in.starts_at) w.Key("startsAt").Time(*in.starts_at);
  if (in.due_at) w.Key("dueAt").Time(*in.due_at);
  if (in.estimate_minutes) w.Key("estimateMinutes").Int(*in.estimate_minutes);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, CreateWorkItemInput& in) {
  o.Field("projectId", in.project_id);
  o.Field("milestoneId", in.milestone_id);
  o.Field("parentId", in.parent_id);
  o.Field("title", in.title);
  o.Field("description", in.description);
  o.Field("kind", in.kind);
  o.Field("status", in.status);
  o.Field("priority", in.priority);
  o.Field("labels", in.labels);
  o.Field("assigneeUserId", in.assignee_user_id);
  o.Field("assigneeUserIds", in.assignee_user_ids);
  o.Field("links", in.links);
  o.Field("startsAt", in.starts_at);
  o.Field("dueAt", in.due_at);
  o.Field("estimateMinutes", in.estimate_minutes);
}

// Has no id field: the target comes from the item_id argument of UpdateWorkItem. The version is
// the optimistic-lock value bound to $3.
void DecodeJson(qor::json::ObjectReader& o, UpdateWorkItemInput& in) {
  o.Field("title", in.title);
  o.Field("description", in.description);
  o.Field("milestoneId", in.milestone_id);
  o.Field("status", in.status);
  o.Field("priority", in.priority);
  o.Field("labels", in.labels);
  o.Field("assigneeUserId", in.assignee_user_id);
  o.Field("assigneeUserIds", in.assignee_user_ids);
  o.Field("links", in.links);
  o.Field("startsAt", in.starts_at);
  o.Field("dueAt", in.due_at);
  o.Field("estimateMinutes", in.estimate_minutes);
  o.Field("version", in.version);
}

// Column indices 0 to 20 follow kWorkItemColumns. The id is read first with an error check. The
// text columns after it use Text, and the COALESCE in the column list keeps them from being NULL.
Result<WorkItem> ScanWorkItem(const qor::pg::Row& row) {
  WorkItem item;
  auto id = row.Get<std::string>(0);
  if (!id) return qor::Fail(Classify(id.error()), "scan work item");
  item.id = std::move(*id);
  item.workspace_id = std::string(row.Text(1));
  item.project_id = std::string(row.Text(2));
  item.milestone_id = std::string(row.Text(3));
  item.parent_id = std::string(row.Text(4));
  item.title = std::string(row.Text(5));
  item.description = std::string(row.Text(6));
  item.kind = std::string(row.Text(7));
  item.status = std::string(row.Text(8));
  item.priority = std::string(row.Text(9));
  item.assignee_user_id = std::string(row.Text(10));
  auto starts = row.Get<std::optional<qor::Time>>(11);
  auto due = row.Get<std::optional<qor::Time>>(12);
  auto estimate = row.Get<std::optional<int64_t>>(13);
  auto version = row.Get<int64_t>(14);
  auto created = row.Get<qor::Time>(15);
  auto updated = row.Get<qor::Time>(16);
  auto labels = row.Get<std::vector<std::string>>(17);
  auto comments = row.Get<int64_t>(18);
  auto assignees = row.Get<std::vector<std::string>>(19);
  // Every typed read is made before any is checked. note keeps only the first failure in column
  // order (starts before due before estimate, and so on), and that single error is returned.
  const Error* err = nullptr;
  auto note = [&err](const auto& r) {
    if (!r && err == nullptr) err = &r.error();
  };
  note(starts);
  note(due);
  note(estimate);
  note(version);
  note(created);
  note(updated);
  note(labels);
  note(comments);
  note(assignees);
  if (err != nullptr) return qor::Fail(Classify(*err), "scan work item");
  item.starts_at = *starts;
  item.due_at = *due;
  item.estimate_minutes = *estimate;
  item.version = *version;
  item.created_at = *created;
  item.updated_at = *updated;
  item.labels = std::move(*labels);
  item.comment_count = *comments;
  item.assignee_user_ids = std::move(*assignees);
  // The links column is selected as text and decoded as JSON; a document that is not a TaskLink
  // array fails the whole scan.
  if (auto s = qor::json::Decode(row.Text(20), item.links); !s) {
    return qor::Fail(Classify(s.error()), "scan work item links");
  }
  return item;
}

// Example: {" a ", "a", "A"} trims to "a", "a", "A". The second "a" is dropped and the
// case-differing "A" is kept, giving {"a", "A"}.
Result<std::vector<std::string>> NormalizedWorkItemLabels(const std::vector<std::string>& labels) {
  if (labels.size() > kMaxLabels) return qor::Fail(domain::ErrConflict, "too many labels");
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const std::string& raw : labels) {
    std::string_view label = qor::text::TrimSpace(raw);
    if (!ValidText(label, kMaxLabelLength)) return qor::Fail(domain::ErrConflict, "invalid label");
    // The linear search is cheap for at most 20 entries. Comparison is exact bytes, so case
    // differences survive.
    if (std::find(out.begin(), out.end(), label) == out.end()) out.emplace_back(label);
  }
  return out;
}

// Bounds are inclusive: 0 and 2147483647 pass, while -1 and 2147483648 fail.
bool ValidWorkItemEstimate(const std::optional<int64_t>& estimate_minutes) {
  return !estimate_minutes ||
         (*estimate_minutes >= 0 && *estimate_minutes <= std::numeric_limits<int32_t>::max());
}

// parsed must hold a value before its host and scheme are read; a URL that does not parse is
// refused outright.
bool ValidTaskLinkURL(std::string_view url) {
  std::optional<config::URL> parsed = config::ParseURL(url);
  return parsed && !parsed->hostname.empty() &&
         (parsed->scheme == "http" || parsed->scheme == "https");
}

// A non-empty list wins over the single field. The single field becomes a one-entry list only when
// the list is empty. Example: list {} and single u give {u}.
std::vector<std::string> CreationAssignees(const CreateWorkItemInput& in) {
  if (!in.assignee_user_ids.empty()) return in.assignee_user_ids;
  if (!in.assignee_user_id.empty()) return {in.assignee_user_id};
  return {};
}

// Unlike creation, a present list wins even when empty, so {} clears the assignees whatever the
// single field holds. nullopt reaches kUpdateWorkItem as a NULL $9, which also clears both
// columns.
std::optional<std::vector<std::string>> UpdateAssignees(const UpdateWorkItemInput& in) {
  if (in.assignee_user_ids) return *in.assignee_user_ids;
  if (!in.assignee_user_id.empty()) return std::vector<std::string>{in.assignee_user_id};
  return std::nullopt;
}

// The payload is the whole item as passed, encoded at its version, so the caller must pass the row
// as returned by its own write.
EventInput WorkItemChangedEvent(const EventTemplate& t, const WorkItem& item,
                                std::string_view actor_user_id) {
  return ContentEvent(t, item.workspace_id, item.project_id, item.id, item.version, actor_user_id,
                      EncodeRecord(item));
}

// One failing row fails the whole list; no partial result is returned.
Result<std::vector<WorkItem>> ListWorkItems(Postgres& db, const Ctx& ctx,
                                            std::string_view workspace_id,
                                            std::string_view project_id) {
  auto rows = db.pool().Query(ctx, kListWorkItems, {workspace_id, project_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "list work items");
  std::vector<WorkItem> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto item = ScanWorkItem(row);
    if (!item) return qor::Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The QueryRow error is classified here, while a scan error passes through as ScanWorkItem
// reported it.
Result<WorkItem> LoadWorkItem(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view item_id) {
  auto row = db.pool().QueryRow(ctx, kSelectWorkItem, {workspace_id, item_id});
  if (!row) return qor::Fail(Classify(row.error()), "read work item");
  return ScanWorkItem(*row);
}

Result<std::string> WorkItemProject(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view item_id) {
  auto row = db.pool().QueryRow(ctx, kSelectWorkItemProject, {workspace_id, item_id});
  if (!row) return qor::Fail(Classify(row.error()), "read work item project");
  return std::string(row->Text(0));
}

Result<Created<WorkItem>> CreateWorkItem(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id,
                                         std::string_view actor_user_id,
                                         const CreateWorkItemInput& input,
                                         const Mutation& mutation) {
  // Out of the integer column's range the database would answer an unmapped
  // error.
  if (!ValidWorkItemEstimate(input.estimate_minutes)) {
    // Validation happens before db.Idempotent, so a refused estimate or label set opens no
    // transaction and writes no event.
    return qor::Fail(domain::ErrConflict, "work item estimate out of range");
  }
  auto labels = NormalizedWorkItemLabels(input.labels);
  if (!labels) return qor::Fail(labels.error());
  const std::string ws(workspace_id);
  const std::string actor(actor_user_id);
  const std::vector<std::string> assignees = CreationAssignees(input);
  const std::string first_assignee =
      assignees.empty() ? std::string() : std::string(qor::text::TrimSpace(assignees.front()));
  // Runs with the transaction handed in by db.Idempotent, so the insert and the work_item.created
  // event share one tx. The returned pair carries the encoded item and status 201 as the answer.
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    std::vector<qor::pg::Param> params = {
        ws,
        qor::text::TrimSpace(input.project_id),
        qor::text::TrimSpace(input.milestone_id),
        qor::text::TrimSpace(input.parent_id),
        input.title,
        input.description,
        input.kind.empty() ? std::string("task") : input.kind,
        input.status.empty() ? std::string("todo") : input.status,
        input.priority.empty() ? std::string("normal") : input.priority,
        first_assignee,
        assignees,
        OptionalTime(input.starts_at),
        OptionalTime(input.due_at),
        OptionalInt(input.estimate_minutes),
        actor,
        *labels,
        EncodeLinks(input.links)};
    auto row = tx.QueryRow(ctx, kInsertWorkItem, params);
    if (!row) return qor::Fail(Classify(row.error()), "insert work item");
    auto item = ScanWorkItem(*row);
    if (!item) return qor::Fail(item.error());
    // The same body serves as the event payload and as the stored answer, so a replay decodes
    // exactly what the first call returned.
    std::string body = EncodeRecord(*item);
    auto event = AppendEvent(
        ctx, tx, ws,
        ContentEvent(kWorkItemCreated, ws, item->project_id, item->id, item->version, actor, body));
    if (!event) return qor::Fail(event.error());
    return std::pair<std::string, int>(std::move(body), 201);
  };
  // The request passed here is input as received, not the normalized labels. Two requests whose
  // labels differ only in spacing therefore encode differently under one key.
  auto answer = db.Idempotent(ctx, ws, actor, "work-item.create", mutation.idempotency_key,
                              EncodeRecord(input), run);
  // On a first call, answer holds the pair from run; on a replay it holds the first call's answer.
  // DecodeResult turns either one into the item with its status.
  return DecodeResult<WorkItem>(answer);
}

Result<WorkItem> UpdateWorkItem(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                std::string_view item_id, std::string_view actor_user_id,
                                const UpdateWorkItemInput& input) {
  if (!ValidWorkItemEstimate(input.estimate_minutes)) {
    return qor::Fail(domain::ErrConflict, "work item estimate out of range");
  }
  // labels stays empty when input.labels is absent. $13 is then false and the CASE in
  // kUpdateWorkItem keeps the stored labels, so the empty vector is never written.
  std::vector<std::string> labels;
  if (input.labels) {
    auto normalized = NormalizedWorkItemLabels(*input.labels);
    if (!normalized) return qor::Fail(normalized.error());
    labels = std::move(*normalized);
  }
  const std::optional<std::vector<std::string>> assignees = UpdateAssignees(input);
  // A null parameter, not an empty array, when no assignee field is given; COALESCE in the
  // statement still stores an empty list.
  qor::pg::Param assignee_param = std::nullopt;
  if (assignees) assignee_param = qor::pg::Param(*assignees);
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  // The order must match $1 to $16 of kUpdateWorkItem. Dates and estimate are always bound, so
  // leaving one unset clears it; only labels and links have a keep flag. The "[]" links
  // placeholder is ignored when $15 is false.
  std::vector<qor::pg::Param> params = {
      workspace_id,
      item_id,
      input.version,
      input.title,
      input.description,
      qor::text::TrimSpace(input.milestone_id),
      input.status,
      input.priority,
      assignee_param,
      OptionalInt(input.estimate_minutes),
      OptionalTime(input.starts_at),
      OptionalTime(input.due_at),
      input.labels.has_value(),
      labels,
      input.links.has_value(),
      input.links ? EncodeLinks(*input.links) : std::string("[]")};
  // Query rather than QueryRow, because zero rows is the expected outcome of a stale version, a
  // missing id or a deleted row, and is mapped to ErrNotFound below. Example: an item at version 2
  // updated with version 1, 0 or 3 matches nothing.
  auto rows = tx->Query(ctx, kUpdateWorkItem, params);
  if (!rows) return qor::Fail(Classify(rows.error()), "update work item");
  if (rows->empty()) return qor::Fail(domain::ErrNotFound, "update work item");
  auto item = ScanWorkItem(rows->front());
  if (!item) return qor::Fail(item.error());
  // The event carries the updated item at its raised version and is appended before Commit, so
  // both land in the same transaction.
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           WorkItemChangedEvent(kWorkItemUpdated, *item, actor_user_id));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "update work item");
  return item;
}

// The event version is the one RETURNING gives after the increment: an item created at version 1
// deletes with an event at version 2. The project id read back chooses the event's scope.
Status DeleteWorkItem(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      std::string_view item_id, std::string_view actor_user_id) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  auto row = tx->QueryRow(ctx, kDeleteWorkItem, {workspace_id, item_id});
  if (!row) return qor::Fail(Classify(row.error()), "delete work item");
  const std::string project_id(row->Text(0));
  auto version = row->Get<int64_t>(1);
  if (!version) return qor::Fail(Classify(version.error()), "delete work item");
  // The payload names only the id, since the row is hidden from every read after this.
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("id").String(item_id);
  w.EndObject();
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ContentEvent(kWorkItemDeleted, workspace_id, project_id, item_id,
                                        *version, actor_user_id, std::move(payload)));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "delete work item");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
