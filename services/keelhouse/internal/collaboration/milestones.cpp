/*
 * Stores milestones in Postgres and maps them to and from JSON. Listing and the project lookup run
 * one query each on the pool. Create, update and delete each open an event-mutation transaction,
 * change the row, append one or more events through that same transaction and commit, returning a
 * result only after the commit succeeds. Update and delete first lock the row with FOR UPDATE and
 * compare the caller's version with the stored one. ScanMilestone reads columns by position, so
 * the column order of kMilestoneColumns must match its indexes 0 to 9.
 */
#include "services/keelhouse/internal/collaboration/milestones.hpp"

#include <utility>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/work_items.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// The title limit is handed to ValidText. The description limit is compared with CountRunes, so it
// counts UTF-8 code points rather than bytes.
constexpr int kMaxTitleLength = 300;
constexpr std::size_t kMaxDescriptionLength = 8000;

// Joins the pieces into one statement. The namespace-scope constants below call it once, during
// static initialization.
std::string MilestonesSql(std::string_view head, std::string_view columns,
                          std::string_view tail = {}) {
  std::string out(head);
  out += columns;
  out += tail;
  return out;
}

// NULLIF turns an empty project id into NULL, and IS NOT DISTINCT FROM treats NULL as equal to
// NULL. So $2 = '' lists only milestones that have no project. Dated milestones come first by due
// date, undated ones last, and created_at then id break ties so the order is stable.
const std::string kListMilestones =
    MilestonesSql("SELECT ", kMilestoneColumns,
                  " FROM milestones WHERE workspace_id = $1::uuid "
                  "AND project_id IS NOT DISTINCT FROM NULLIF($2, '') "
                  "ORDER BY due_at ASC NULLS LAST, created_at, id");

// COALESCE reports a milestone with no project as an empty string, which is the same form the
// listing query accepts for "no project".
constexpr std::string_view kSelectMilestoneProject =
    "SELECT COALESCE(project_id, '') FROM milestones WHERE workspace_id = "
    "$1::uuid AND id = $2";

// An empty project id ($2) or an empty creator ($6) is stored as NULL, and a missing due date
// arrives as a NULL parameter.
const std::string kInsertMilestone = MilestonesSql(
    "INSERT INTO milestones (workspace_id, project_id, title, description, "
    "status, "
    "created_by, due_at) VALUES ($1::uuid, NULLIF($2, ''), $3, $4, $5, "
    "NULLIF($6, '')::uuid, "
    "$7::timestamptz) RETURNING ",
    kMilestoneColumns);

// The lock lasts until the transaction ends, so concurrent updates and deletes of one milestone
// run one after another and the version read here stays current until commit.
const std::string kLockMilestone =
    MilestonesSql("SELECT ", kMilestoneColumns,
                  " FROM milestones WHERE workspace_id = $1::uuid AND id = $2 FOR UPDATE");

// The version is incremented in SQL, not taken from the caller. Project and creator are not in the
// SET list, so an update cannot move a milestone to another project.
const std::string kUpdateMilestone = MilestonesSql(
    "UPDATE milestones SET title = $3, description = $4, status = $5, "
    "due_at = $6::timestamptz, version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 RETURNING ",
    kMilestoneColumns);

// Deleted items are left to the foreign key's set-null action (project
// milestones) and get no event.
const std::string kDetachWorkItems = MilestonesSql(
    "UPDATE work_items SET milestone_id = NULL, version = version + 1 "
    "WHERE workspace_id = $1::uuid AND project_id IS NOT DISTINCT FROM "
    "NULLIF($2, '') "
    "AND milestone_id = $3 AND deleted_at IS NULL RETURNING ",
    kWorkItemColumns);

constexpr std::string_view kDeleteMilestone =
    "DELETE FROM milestones WHERE workspace_id = $1::uuid AND id = $2";

// Maps an absent time to a null parameter, so the SQL receives NULL instead of a timestamp.
qor::pg::Param MilestonesOptionalTime(const std::optional<qor::Time>& t) {
  if (!t) return std::nullopt;
  return *t;
}

// Reads the milestone under a row lock inside the caller's event transaction.
Result<Milestone> LockMilestone(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                                std::string_view milestone_id) {
  // Runs through the caller's transaction, so the lock and the later writes commit or fail
  // together.
  auto row = tx.QueryRow(ctx, kLockMilestone, {workspace_id, milestone_id});
  if (!row) return qor::Fail(Classify(row.error()), "lock milestone");
  return ScanMilestone(*row);
}

}  // namespace

// dueAt is left out when there is no due date. projectId is always written, as an empty string
// when the milestone has no project.
void WriteJson(qor::json::Writer& w, const Milestone& m) {
  w.BeginObject();
  w.Key("id").String(m.id);
  w.Key("workspaceId").String(m.workspace_id);
  w.Key("projectId").String(m.project_id);
  w.Key("title").String(m.title);
  w.Key("description").String(m.description);
  w.Key("status").String(m.status);
  if (m.due_at) w.Key("dueAt").Time(*m.due_at);
  w.Key("version").Int(m.version);
  w.Key("createdAt").Time(m.created_at);
  w.Key("updatedAt").Time(m.updated_at);
  w.EndObject();
}

// Reads the same keys that WriteJson writes, so a written milestone can be decoded back.
void DecodeJson(qor::json::ObjectReader& o, Milestone& m) {
  o.Field("id", m.id);
  o.Field("workspaceId", m.workspace_id);
  o.Field("projectId", m.project_id);
  o.Field("title", m.title);
  o.Field("description", m.description);
  o.Field("status", m.status);
  o.Field("dueAt", m.due_at);
  o.Field("version", m.version);
  o.Field("createdAt", m.created_at);
  o.Field("updatedAt", m.updated_at);
}

// The create input has no version. The update input below has no projectId, which matches the
// update SQL leaving the project unchanged.
void DecodeJson(qor::json::ObjectReader& o, CreateMilestoneInput& in) {
  o.Field("projectId", in.project_id);
  o.Field("title", in.title);
  o.Field("description", in.description);
  o.Field("status", in.status);
  o.Field("dueAt", in.due_at);
}

void DecodeJson(qor::json::ObjectReader& o, UpdateMilestoneInput& in) {
  o.Field("title", in.title);
  o.Field("description", in.description);
  o.Field("status", in.status);
  o.Field("dueAt", in.due_at);
  o.Field("version", in.version);
}

void DecodeJson(qor::json::ObjectReader& o, DeleteMilestoneInput& in) {
  o.Field("version", in.version);
}

// Columns are read by position. The fields that can fail to convert (id, due date, version,
// timestamps) are checked before any of them is assigned, so a scan error never returns a partly
// filled milestone.
Result<Milestone> ScanMilestone(const qor::pg::Row& row) {
  Milestone m;
  auto id = row.Get<std::string>(0);
  if (!id) return qor::Fail(Classify(id.error()), "scan milestone");
  m.id = std::move(*id);
  m.workspace_id = std::string(row.Text(1));
  m.project_id = std::string(row.Text(2));
  m.title = std::string(row.Text(3));
  m.description = std::string(row.Text(4));
  m.status = std::string(row.Text(5));
  auto due = row.Get<std::optional<qor::Time>>(6);
  if (!due) return qor::Fail(Classify(due.error()), "scan milestone");
  auto version = row.Get<int64_t>(7);
  if (!version) return qor::Fail(Classify(version.error()), "scan milestone");
  auto created = row.Get<qor::Time>(8);
  if (!created) return qor::Fail(Classify(created.error()), "scan milestone");
  auto updated = row.Get<qor::Time>(9);
  if (!updated) return qor::Fail(Classify(updated.error()), "scan milestone");
  m.due_at = *due;
  m.version = *version;
  m.created_at = *created;
  m.updated_at = *updated;
  return m;
}

bool ValidMilestoneFields(std::string_view title, std::string_view description,
                          std::string_view status) {
  // Status must equal one of five lowercase words exactly. For example, "Open" or "open " is
  // rejected.
  if (!ValidText(title, kMaxTitleLength)) return false;
  if (qor::text::CountRunes(description) > kMaxDescriptionLength) return false;
  for (std::string_view known : {"open", "active", "planned", "cancelled", "completed"}) {
    if (status == known) return true;
  }
  return false;
}

// A single row that fails to scan makes the whole list call fail, rather than the row being
// skipped.
Result<std::vector<Milestone>> ListMilestones(Postgres& db, const Ctx& ctx,
                                              std::string_view workspace_id,
                                              std::string_view project_id) {
  auto rows = db.pool().Query(ctx, kListMilestones, {workspace_id, project_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "list milestones");
  std::vector<Milestone> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto m = ScanMilestone(row);
    if (!m) return qor::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// An unknown milestone id produces no row, which is returned as the classified QueryRow error
// rather than as an empty string.
Result<std::string> MilestoneProject(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view milestone_id) {
  auto row = db.pool().QueryRow(ctx, kSelectMilestoneProject, {workspace_id, milestone_id});
  if (!row) return qor::Fail(Classify(row.error()), "read milestone project");
  return std::string(row->Text(0));
}

// Trims the project and title and defaults the status to "open" again, so a caller that bypasses
// Service still stores normalized values.
Result<Milestone> CreateMilestone(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view actor_user_id,
                                  const CreateMilestoneInput& input) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  auto row = tx->QueryRow(
      ctx, kInsertMilestone,
      {workspace_id, qor::text::TrimSpace(input.project_id), qor::text::TrimSpace(input.title),
       input.description, input.status.empty() ? std::string("open") : input.status, actor_user_id,
       MilestonesOptionalTime(input.due_at)});
  if (!row) return qor::Fail(Classify(row.error()), "insert milestone");
  auto m = ScanMilestone(*row);
  if (!m) return qor::Fail(m.error());
  // The created event carries the version and the full encoded record returned by the INSERT.
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ContentEvent(kMilestoneCreated, workspace_id, m->project_id, m->id,
                                        m->version, actor_user_id, EncodeRecord(*m)));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "insert milestone");
  return m;
}

Result<Milestone> UpdateMilestone(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view milestone_id, std::string_view actor_user_id,
                                  const UpdateMilestoneInput& input) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  // Lock the row before comparing versions. For example, stored version 4 and input version 3 fail
  // with ErrConflict, and nothing is written.
  auto current = LockMilestone(ctx, *tx, workspace_id, milestone_id);
  if (!current) return qor::Fail(current.error());
  if (current->version != input.version) {
    return qor::Fail(domain::ErrConflict, "milestone version");
  }
  // Title, description, status and due date are all replaced. An input without dueAt therefore
  // clears a stored due date.
  auto row = tx->QueryRow(ctx, kUpdateMilestone,
                          {workspace_id, milestone_id, input.title, input.description, input.status,
                           MilestonesOptionalTime(input.due_at)});
  if (!row) return qor::Fail(Classify(row.error()), "update milestone");
  auto m = ScanMilestone(*row);
  if (!m) return qor::Fail(m.error());
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ContentEvent(kMilestoneUpdated, workspace_id, m->project_id, m->id,
                                        m->version, actor_user_id, EncodeRecord(*m)));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "update milestone");
  return m;
}

Status DeleteMilestone(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                       std::string_view milestone_id, std::string_view actor_user_id,
                       int64_t version) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  auto current = LockMilestone(ctx, *tx, workspace_id, milestone_id);
  if (!current) return qor::Fail(current.error());
  if (current->version != version) return qor::Fail(domain::ErrConflict, "milestone version");
  // Work items in the milestone's project that point to it and are not soft-deleted are unlinked
  // first. Each one gets its version bumped and its own work-item-updated event, all within this
  // transaction.
  auto detached =
      tx->Query(ctx, kDetachWorkItems, {workspace_id, current->project_id, milestone_id});
  if (!detached) return qor::Fail(Classify(detached.error()), "detach milestone work items");
  for (const qor::pg::Row& row : *detached) {
    auto item = ScanWorkItem(row);
    if (!item) return qor::Fail(item.error());
    auto event = AppendEvent(ctx, *tx, workspace_id,
                             WorkItemChangedEvent(kWorkItemUpdated, *item, actor_user_id));
    if (!event) return qor::Fail(event.error());
  }
  // Runs after the detach step. The row lock taken above means the row still matches the version
  // that was checked.
  if (auto n = tx->Exec(ctx, kDeleteMilestone, {workspace_id, milestone_id}); !n) {
    return qor::Fail(Classify(n.error()), "delete milestone");
  }
  // The delete payload holds only the id and the project, because the full record is gone.
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("id").String(milestone_id);
  w.Key("projectId").String(current->project_id);
  w.EndObject();
  // The deleted event uses one past the last stored version. For example, stored version 4 gives a
  // deleted event at version 5.
  auto event =
      AppendEvent(ctx, *tx, workspace_id,
                  ContentEvent(kMilestoneDeleted, workspace_id, current->project_id, milestone_id,
                               current->version + 1, actor_user_id, std::move(payload)));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "delete milestone");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
