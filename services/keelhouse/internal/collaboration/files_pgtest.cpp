/*
 * Database-backed tests of file records, run mostly through the Service and once through the
 * repository function CreateFile directly, on the fixture workspace, users and projects that
 * testdata::ServiceTest provides as f_, service_, db_ and pool_. They check that CreateFile
 * converges on a storage key: a repeat returns the first record, a mismatch is a conflict, and a
 * deleted record's key is not found. They also check that ListFiles keeps to one level, leaves out
 * logos and sorts newest first, and that each role is refused with the expected domain error
 * without any row being written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/files.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;

// Shaped like a File checksum: 64 lower-case hex digits.
constexpr const char* kChecksum =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

class FilesTest : public testdata::ServiceTest {
 protected:
  // Fills the fields in CreateFileInput's declaration order (project, key, name, type, size,
  // checksum, metadata), with type "text/plain", size 4 and kChecksum fixed, so cases differ only
  // where a test overrides them.
  CreateFileInput Input(std::string project_id, std::string key, std::string name = "a.txt",
                        std::string metadata = {}) {
    return CreateFileInput{std::move(project_id), std::move(key), std::move(name), "text/plain",
                           4, kChecksum, std::move(metadata)};
  }
  // Joins the workspace's file.created events in sequence order as
  // "aggregate@version/scope_kind:scope_id", comma-separated; COALESCE turns no events into "".
  // One project-level file gives "fil_…@1/project:<project id>".
  std::string FileEvents() {
    return Text("SELECT COALESCE(string_agg(aggregate_id || '@' || aggregate_version || '/' || "
                "scope_kind || ':' || scope_id, ',' ORDER BY sequence), '') "
                "FROM collaboration_events WHERE workspace_id = $1::uuid AND "
                "event_type = 'file.created'",
                {f_.workspace_id});
  }
};

TEST_F(FilesTest, CreateConvergesOnTheStorageKey) {
  auto file = service_->CreateFile(Ctx(), As(f_.member_id), f_.workspace_id,
                                   Input(f_.general_project_id, "objects/ab/obj1"));
  ASSERT_TRUE(file) << file.error().Message();
  // "fil_" plus 32 hex digits gives the 36 characters checked next.
  EXPECT_EQ(file->id.rfind("fil_", 0), 0u);
  EXPECT_EQ(file->id.size(), 36u);
  EXPECT_EQ(file->storage_key, "objects/ab/obj1");
  EXPECT_EQ(file->uploaded_by, f_.member_id);
  // Empty input metadata is stored as "{}".
  EXPECT_EQ(file->metadata, "{}");
  EXPECT_EQ(FileEvents(), file->id + "@1/project:" + f_.general_project_id);
  // The event carries the record without its storage key.
  const std::string payload =
      Text("SELECT payload::text FROM collaboration_events WHERE aggregate_id = $1", {file->id});
  EXPECT_EQ(payload.find("storage"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("checksumSha256": ")" + std::string(kChecksum)), std::string::npos)
      << payload;
  // The expected spacing is the form the stored JSON comes back in, not the input's text.
  EXPECT_NE(payload.find(R"("metadata": {})"), std::string::npos) << payload;

  // A second finalization of the same object, by someone else, gets the first record back.
  auto again = service_->CreateFile(Ctx(), As(f_.owner_id), f_.workspace_id,
                                    Input(f_.general_project_id, "objects/ab/obj1", "a.txt",
                                          R"({"other": true})"));
  // The repeat returns the first record unchanged: same id, the first uploader, the first
  // metadata, and still only one event. Differing metadata alone is not a conflict.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->id, file->id);
  EXPECT_EQ(again->uploaded_by, f_.member_id);
  EXPECT_EQ(again->metadata, "{}");
  EXPECT_EQ(FileEvents(), file->id + "@1/project:" + f_.general_project_id);

  // Each case changes exactly one field that must match the existing record of the key; every one
  // must be refused as a conflict.
  struct Case {
    const char* name;
    CreateFileInput input;
  };
  CreateFileInput other_size = Input(f_.general_project_id, "objects/ab/obj1");
  other_size.size_bytes = 5;
  CreateFileInput other_sum = Input(f_.general_project_id, "objects/ab/obj1");
  // Clearing the checksum counts as a difference, although an empty checksum is itself allowed.
  other_sum.checksum.clear();
  CreateFileInput other_type = Input(f_.general_project_id, "objects/ab/obj1");
  other_type.mime_type = "image/png";
  const Case cases[] = {
      {"another file name", Input(f_.general_project_id, "objects/ab/obj1", "b.txt")},
      {"another project", Input(f_.public_project_id, "objects/ab/obj1")},
      {"workspace level", Input("", "objects/ab/obj1")},
      {"another size", other_size},
      {"another checksum", other_sum},
      {"another type", other_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clash = service_->CreateFile(Ctx(), As(f_.owner_id), f_.workspace_id, c.input);
    // ASSERT inside the loop stops the test at the first case that wrongly succeeds, before it can
    // add more rows.
    ASSERT_FALSE(clash);
    EXPECT_TRUE(clash.error().Is(domain::ErrConflict)) << clash.error().Message();
  }
  // Still one row: none of the conflicting calls wrote anything.
  EXPECT_EQ(Text("SELECT count(*) FROM files WHERE workspace_id = $1::uuid", {f_.workspace_id}),
            "1");

  // A key whose record was deleted is not handed out again.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE files SET deleted_at = now() WHERE id = $1", {file->id}));
  // The key belongs to a soft-deleted record, so CreateFile reports not found rather than making a
  // new record.
  auto deleted = service_->CreateFile(Ctx(), As(f_.member_id), f_.workspace_id,
                                      Input(f_.general_project_id, "objects/ab/obj1"));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(domain::ErrNotFound)) << deleted.error().Message();

  // The repository on its own: a project that is not in the workspace is a conflict.
  auto unknown = CreateFile(*db_, Ctx(), f_.workspace_id, f_.member_id,
                            Input("prj_missing", "objects/cd/obj9"));
  ASSERT_FALSE(unknown);
  // Through the service the same unknown project is refused with ErrNotFound (see AccessRefusals);
  // only the repository reports it as a conflict.
  EXPECT_TRUE(unknown.error().Is(domain::ErrConflict)) << unknown.error().Message();
}

TEST_F(FilesTest, ListingSkipsLogosAndOtherLevels) {
  auto ws_file = service_->CreateFile(Ctx(), As(f_.member_id), f_.workspace_id,
                                      Input("", "objects/aa/ws1", "ws.txt"));
  // A "project-logo" purpose keeps this file out of listings, though it stays in the project.
  auto logo = service_->CreateFile(
      Ctx(), As(f_.owner_id), f_.workspace_id,
      Input(f_.general_project_id, "objects/aa/logo", "logo.png", R"({"purpose":"project-logo"})"));
  auto older = service_->CreateFile(Ctx(), As(f_.member_id), f_.workspace_id,
                                    Input(f_.general_project_id, "objects/aa/p1", "p1.txt"));
  // "attachment" is not a logo purpose, so this file is listed. It is created after older and so
  // expected first.
  auto newer = service_->CreateFile(
      Ctx(), As(f_.member_id), f_.workspace_id,
      Input(f_.general_project_id, "objects/aa/p2", "p2.txt", R"({"purpose":"attachment"})"));
  ASSERT_TRUE(ws_file && logo && older && newer);
  // A file with an empty project id is scoped to the workspace in its event.
  EXPECT_EQ(Text("SELECT scope_kind || ':' || scope_id FROM collaboration_events "
                 "WHERE aggregate_id = $1",
                 {ws_file->id}),
            "workspace:" + f_.workspace_id);

  // A guest may list the workspace level, which holds only ws_file; project files never appear
  // there.
  auto ws_list = service_->ListFiles(Ctx(), As(f_.guest_id), f_.workspace_id, "");
  ASSERT_TRUE(ws_list) << ws_list.error().Message();
  ASSERT_EQ(ws_list->size(), 1u);
  EXPECT_EQ(ws_list->front().id, ws_file->id);
  EXPECT_EQ(ws_list->front().project_id, "");

  auto project_list =
      service_->ListFiles(Ctx(), As(f_.member_id), f_.workspace_id, f_.general_project_id);
  ASSERT_TRUE(project_list);
  // Two, not three: the logo is dropped, and newest-first order puts newer ahead of older.
  ASSERT_EQ(project_list->size(), 2u);
  EXPECT_EQ((*project_list)[0].id, newer->id);
  EXPECT_EQ((*project_list)[1].id, older->id);

  // The logo is still readable by id, storage key included.
  auto got = service_->GetFile(Ctx(), As(f_.member_id), f_.workspace_id, logo->id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->storage_key, "objects/aa/logo");
  // Metadata comes back in its normalised text form (a space after the colon), not as sent.
  EXPECT_EQ(got->metadata, R"({"purpose": "project-logo"})");
}

TEST_F(FilesTest, AccessRefusals) {
  // The admin can record into the private project; everyone else's access to it is checked below.
  auto secret = service_->CreateFile(Ctx(), As(f_.admin_id), f_.workspace_id,
                                     Input(f_.private_project_id, "objects/ff/secret"));
  ASSERT_TRUE(secret) << secret.error().Message();
  auto outsider = testdata::InsertUser(*pool_, Ctx(), "outsider");
  ASSERT_TRUE(outsider);
  // Turns any Result into a Status so that every case fits one std::function<Status()> type.
  auto status = [](auto r) -> Status {
    if (r) return qor::Ok();
    return qor::Fail(r.error());
  };
  struct Case {
    const char* name;
    std::function<Status()> call;
    const qor::Sentinel* want;
  };
  // Workspace members without access get ErrForbidden. Those outside the workspace, missing
  // records and unknown projects through the service get ErrNotFound.
  const Case cases[] = {
      {"member reads a private project's file, found first",
       [&] { return status(service_->GetFile(Ctx(), As(f_.member_id), f_.workspace_id, secret->id)); },
       &domain::ErrForbidden},
      {"member lists a private project",
       [&] {
         return status(service_->ListFiles(Ctx(), As(f_.member_id), f_.workspace_id,
                                           f_.private_project_id));
       },
       &domain::ErrForbidden},
      {"guest records a workspace file",
       [&] {
         return status(service_->CreateFile(Ctx(), As(f_.guest_id), f_.workspace_id,
                                            Input("", "objects/ff/guest")));
       },
       &domain::ErrForbidden},
      {"member records into a private project",
       [&] {
         return status(service_->CreateFile(Ctx(), As(f_.member_id), f_.workspace_id,
                                            Input(f_.private_project_id, "objects/ff/m")));
       },
       &domain::ErrForbidden},
      {"outsider reads",
       [&] { return status(service_->GetFile(Ctx(), As(*outsider), f_.workspace_id, secret->id)); },
       &domain::ErrNotFound},
      {"missing record",
       [&] {
         return status(service_->GetFile(Ctx(), As(f_.owner_id), f_.workspace_id,
                                         "fil_00000000000000000000000000000000"));
       },
       &domain::ErrNotFound},
      {"project missing",
       [&] {
         return status(service_->CreateFile(Ctx(), As(f_.owner_id), f_.workspace_id,
                                            Input("prj_missing", "objects/ff/x")));
       },
       &domain::ErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.call();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(*c.want)) << s.error().Message();
  }
  // Still one row: none of the refused creations wrote anything.
  EXPECT_EQ(Text("SELECT count(*) FROM files WHERE workspace_id = $1::uuid", {f_.workspace_id}),
            "1");
  // The same record the member and outsider were refused is readable by the admin, so the refusals
  // come from access and not from the record.
  auto admin_read = service_->GetFile(Ctx(), As(f_.admin_id), f_.workspace_id, secret->id);
  ASSERT_TRUE(admin_read) << admin_read.error().Message();
}

}  // namespace
}  // namespace keelhouse::collaboration
