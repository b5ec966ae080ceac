/*
 * Unit tests that need no database. They cover DecodeResult's round trip, its tolerance of unknown
 * and missing keys and the shape of its errors, then the pure input helpers DirectMessageMembers
 * and NormalizeProjectInput. Each table-driven case runs under SCOPED_TRACE, so a failure names
 * its case.
 */
#include "services/keelhouse/internal/collaboration/decode_result.hpp"

#include <gtest/gtest.h>

#include <string>

#include "services/keelhouse/internal/collaboration/direct_messages.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/projects.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Compares the encoded texts rather than single fields, so every key WriteJson emits must survive
// decoding; updated_at sits 5 ns after created_at to show that sub-second time is kept.
TEST(DecodeResult, RoundTripsARecordAndKeepsTheStatus) {
  Project p;
  p.logo_file_id = "fil_1";
  p.id = "prj_1";
  p.workspace_id = "ws";
  p.slug = "plans";
  p.name = "Plans";
  p.visibility = "public";
  p.archived = true;
  p.version = 7;
  p.created_at = qor::Time(std::chrono::seconds(1'800'000'000));
  p.updated_at = p.created_at + std::chrono::nanoseconds(5);
  auto r = DecodeResult<Project>(EncodeRecord(p), 201);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(EncodeRecord(r->value), EncodeRecord(p));
}

TEST(DecodeResult, IgnoresUnknownKeysAndLeavesMissingOnesEmpty) {
  // A replayed body comes back from a JSON column, in the database's key order.
  auto r = DecodeResult<Conversation>(
      R"({"kind": "direct", "extra": {"x": 1}, "memberIds": ["b", "a"], "id": "cnv_1"})", 200);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->value.id, "cnv_1");
  // Array order is kept as it was given ("b" before "a"), so decoding does not sort members; title
  // and lastMessageAt were absent from the body and stay empty.
  EXPECT_EQ(r->value.member_ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(r->value.title.empty());
  EXPECT_FALSE(r->value.last_message_at.has_value());
}

TEST(DecodeResult, PassesErrorsAndNamesDecodingFailures) {
  // A failed answer must pass through with its sentinel and its message untouched, with no decode
  // prefix added in front.
  qor::Result<IdempotentAnswer> failed = qor::Fail(domain::ErrConflict, "replay");
  auto passed = DecodeResult<Project>(failed);
  ASSERT_FALSE(passed);
  EXPECT_TRUE(passed.error().Is(domain::ErrConflict));
  EXPECT_EQ(passed.error().Message(), failed.error().Message());

  struct Case {
    const char* name;
    const char* body;
  };
  // Three bodies that cannot become a Project: a body cut short, version given as a string instead
  // of a number, and no text at all; each must carry the fixed prefix and kInvalidArgument.
  const Case cases[] = {{"truncated", "{"}, {"wrong type", R"({"version": "7"})"}, {"empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::Result<IdempotentAnswer> answer = IdempotentAnswer{c.body, 201, true};
    auto r = DecodeResult<Project>(answer);
    ASSERT_FALSE(r);
    // rfind at position 0 works as a starts-with check on the message.
    EXPECT_EQ(r.error().Message().rfind("decode idempotent collaboration result: ", 0), 0u)
        << r.error().Message();
    EXPECT_EQ(r.error().kind(), qor::ErrorKind::kInvalidArgument);
  }
}

TEST(DirectMessageMembers, AddsTheActorAndCanonicalisesIds) {
  const std::string a = "0a1b2c3d-0000-4000-8000-00000000000a";
  const std::string b = "0a1b2c3d-0000-4000-8000-00000000000b";
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> want;  // empty: not found
  };
  // In every expected list a comes before b, because the results are sorted and a sorts first; an
  // empty want means the call must fail with ErrNotFound, as any malformed member id does.
  const Case cases[] = {
      {"actor added and sorted", {b}, {a, b}},
      {"upper case and blanks", {" 0A1B2C3D-0000-4000-8000-00000000000B ", "", b}, {a, b}},
      {"the actor alone", {a}, {a}},
      {"not a UUID", {"bob"}, {}},
      {"braces", {"{" + b + "}"}, {}},
      {"missing hyphens", {"0a1b2c3d000040008000000000000000"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DirectMessageMembers(a, c.ids);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(domain::ErrNotFound)) << r.error().Message();
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(NormalizeProjectInput, TrimsLowersAndDefaults) {
  // Fields in declaration order are slug, name, description and visibility; an empty visibility
  // becomes "private", while a non-empty one is kept exactly as given, spaces and case included.
  CreateProjectInput in{"  My-Project ", " Roadmap ", " notes ", ""};
  NormalizeProjectInput(in);
  EXPECT_EQ(in.slug, "my-project");
  EXPECT_EQ(in.name, "Roadmap");
  EXPECT_EQ(in.description, "notes");
  EXPECT_EQ(in.visibility, "private");
  CreateProjectInput kept{"a", "b", "", " Public "};
  NormalizeProjectInput(kept);
  EXPECT_EQ(kept.visibility, " Public ");
}

}  // namespace
}  // namespace keelhouse::collaboration
