// The document routes and the file list through the real server against PostgreSQL.
#include "services/keelhouse/internal/httpapi/testdata/content_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// Adds helpers to ContentTest: reading a reply's content, creating a document over HTTP, and
// creating a file directly through the collaboration service without the upload routes.
class DocumentRoutesTest : public ContentTest {
 protected:
  // The content member is encoded back to JSON text so tests compare exact strings; a reply
  // without it reads as <absent>.
  static std::string Content(const Reply& r) {
    const qor::json::Value v = r.Json();
    const qor::json::Value* content = v.Find("content");
    return content != nullptr ? qor::json::Encode(*content) : "<absent>";
  }
  // Extra headers such as Idempotency-Key are appended after the auth headers from As.
  Reply MakeDocument(const std::string& who, const std::string& body, const Fields& extra = {}) {
    Fields h = As(who);
    h.insert(h.end(), extra.begin(), extra.end());
    return Do("POST", At("/documents"), body, h);
  }
  // Each file is a three-byte text file made by the same principal, with storage key
  // objects/<workspace>/<name>, which lets FileList check that keys never reach a reply. On
  // failure it records the error and returns an empty id.
  std::string MakeFile(const std::string& name, const std::string& project,
                       const std::string& metadata = "") {
    collaboration::CreateFileInput in;
    in.project_id = project;
    in.storage_key = "objects/" + ws_ + "/" + name;
    in.file_name = name;
    in.mime_type = "text/plain";
    in.size_bytes = 3;
    in.metadata = metadata;
    auto made = collab_->CreateFile(Ctx(), Principal("ann"), ws_, in);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->id : "";
  }
};

TEST_F(DocumentRoutesTest, DocumentLifeCycle) {
  // The first create sends no content and no project, so content reads as {} and projectId as
  // empty.
  Reply bare = MakeDocument("bob", "{\"title\":\"Notes\"}", {{"Idempotency-Key", "d1"}});
  ASSERT_EQ(bare.status, 201) << bare.body;
  EXPECT_EQ(Content(bare), "{}");
  EXPECT_EQ(bare.Str("projectId"), "");
  EXPECT_EQ(bare.Str("createdBy"), UserID("bob"));
  // The same key with the same body replays the identical reply, while the same key with another
  // body gets 409.
  EXPECT_EQ(MakeDocument("bob", "{\"title\":\"Notes\"}", {{"Idempotency-Key", "d1"}}).body,
            bare.body);
  EXPECT_EQ(MakeDocument("bob", "{\"title\":\"Else\"}", {{"Idempotency-Key", "d1"}}).status, 409);
  const std::string id = bare.Str("id");
  const std::string path = At("/documents/" + id);
  Reply read = Do("GET", path, "", As("ann"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Content(read), "{}");

  // Version 1 is the version after create. The update succeeds and moves it to 2, which the next
  // PATCH sends.
  Reply full = Do("PATCH", path,
                  "{\"title\":\"Notes 2\",\"content\":{\"type\":\"doc\",\"n\":[1,2]},\"version\":1}",
                  As("ann"));
  ASSERT_EQ(full.status, 200) << full.body;
  // Keys come back sorted, not in the order they were sent.
  EXPECT_EQ(Content(full), "{\"n\":[1,2],\"type\":\"doc\"}");
  EXPECT_EQ(full.Str("updatedBy"), UserID("ann"));
  // An update replaces title and content: content left out is stored as {}.
  Reply emptied = Do("PATCH", path, "{\"title\":\"Notes 3\",\"version\":2}", As("ann"));
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(Content(emptied), "{}");
  // Checks the stored column directly, not only the reply.
  EXPECT_EQ(Text("SELECT content::text FROM documents WHERE id = $1", {id}), "{}");
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // After two updates the version is 3. Version 2 is stale, and a missing version is answered the
  // same way, both with 404; an undeclared key gives 400 even with the correct version 3.
  const Case refused[] = {
      {"stale version", "{\"title\":\"T\",\"version\":2}", 404},
      {"undeclared key", "{\"title\":\"T\",\"version\":3,\"x\":1}", 400},
      {"no version", "{\"title\":\"T\"}", 404},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Do("PATCH", path, c.body, As("ann")).status, c.status);
  }

  Reply removed = Do("DELETE", path, "", As("ann"));
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(Do("GET", path, "", As("ann")).status, 404);
  // After the delete the list is empty, and the reply text ends with a newline.
  EXPECT_EQ(Do("GET", At("/documents"), "", As("ann")).body, "{\"items\":[]}\n");
}

TEST_F(DocumentRoutesTest, DocumentListAndAuthors) {
  const std::string p = MakeProject("core");
  const std::string d1 = MakeDocument("bob", "{\"title\":\"One\"}").Str("id");
  const std::string d2 = MakeDocument("ann", "{\"title\":\"Two\"}").Str("id");
  const std::string d3 = MakeDocument("ann", "{\"title\":\"Three\",\"content\":[1]}").Str("id");
  const std::string in_p =
      MakeDocument("ann", "{\"title\":\"P\",\"projectId\":\"" + p + "\"}").Str("id");
  // This update makes d1 the most recently updated document, so it leads the list ahead of the
  // later-created d3 and d2.
  ASSERT_EQ(Do("PATCH", At("/documents/" + d1), "{\"title\":\"One!\",\"version\":1}", As("ann"))
                .status,
            200);
  // Most recently updated first.
  EXPECT_EQ(Ids(Do("GET", At("/documents"), "", As("cat"))),
            (std::vector<std::string>{d1, d3, d2}));
  // Only the project's document comes back here, and the level list above leaves it out.
  EXPECT_EQ(Ids(Do("GET", At("/documents?projectId=" + p), "", As("cat"))),
            std::vector<std::string>{in_p});

  // A removed author is left out of the reply. (A user who wrote events cannot be removed,
  // so the author is one without any.)
  const std::string leaver = UserID("leaver");
  // The creator is rewritten in SQL and that user row is then deleted, which yields a document
  // whose creator no longer exists.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE documents SET created_by = $2::uuid WHERE id = $1",
                          {d1, leaver}));
  auto gone = pool_->Exec(Ctx(), "DELETE FROM users WHERE id = $1::uuid", {leaver});
  ASSERT_TRUE(gone) << gone.error().Message();
  Reply read = Do("GET", At("/documents/" + d1), "", As("ann"));
  ASSERT_EQ(read.status, 200) << read.body;
  // createdBy is absent rather than empty, while updatedBy still names the editor.
  EXPECT_FALSE(Has(read, "createdBy")) << read.body;
  EXPECT_EQ(read.Str("updatedBy"), UserID("ann"));
}

TEST_F(DocumentRoutesTest, FileList) {
  EXPECT_EQ(Do("GET", At("/files"), "", As("bob")).body, "{\"items\":[]}\n");
  const std::string p = MakeProject("core");
  const std::string a = MakeFile("a.txt", "");
  const std::string in_p = MakeFile("p.txt", p);
  // Logo files of all three purposes are left out of the list; a file with another purpose, such
  // as attachment, stays in.
  MakeFile("logo.png", "", "{\"purpose\":\"workspace-logo\"}");
  MakeFile("plogo.png", p, "{\"purpose\":\"project-logo\"}");
  MakeFile("alogo.png", "", "{\"purpose\":\"agent-logo\"}");
  const std::string b = MakeFile("b.txt", "", "{\"purpose\":\"attachment\"}");
  Reply level = Do("GET", At("/files"), "", As("bob"));
  ASSERT_EQ(level.status, 200) << level.body;
  EXPECT_EQ(Ids(level), (std::vector<std::string>{b, a}));  // newest first
  // The unknown purpose value filters nothing out, and projectId narrows the list to the single
  // non-logo file of the project.
  EXPECT_EQ(Ids(Do("GET", At("/files?projectId=" + p + "&limit=1&purpose=x"), "", As("bob"))),
            std::vector<std::string>{in_p});
  // Neither the storage key nor any member whose name contains storage appears in the reply.
  EXPECT_EQ(level.body.find("objects/"), std::string::npos) << level.body;
  EXPECT_EQ(level.body.find("torage"), std::string::npos) << level.body;
  // This user is answered with 404 rather than a list.
  EXPECT_EQ(Do("GET", At("/files"), "", As("zed")).status, 404);
}

}  // namespace
}  // namespace keelhouse::httpapi
