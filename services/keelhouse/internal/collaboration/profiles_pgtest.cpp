/*
 * Runs the profile and avatar service against a real Postgres through the ServiceTest fixture.
 * SetUp builds three fixtures: the base one (a_); a second (b_) whose workspace a_'s member also
 * joins; and a third (gone_) whose workspace that member joins before it is soft-deleted, so tests
 * can tell live memberships from deleted ones. Helpers build PNG data URLs with libpng and read
 * back the users row, the profile events and the stored avatar as flat strings. The tests cover
 * storing, keeping and removing avatars, refusals that leave nothing behind, who may see an
 * avatar, errors passed through unchanged, and lock order under concurrent updates.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/avatar_image.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/profiles.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;

// An opaque PNG of one colour plus a stripe, so two seeds give two different pictures.
std::string Png(int width, int height, uint8_t seed) {
  // Every byte starts at 255, so blue and alpha stay full; the loop then sets red to the seed.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 255);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = seed;
    // i / 4 is the pixel index and its remainder by width is the column; with width 64, i = 280 is
    // pixel 70, column 6, so green is 0.
    pixels[i + 1] = static_cast<uint8_t>((i / 4) % static_cast<size_t>(width) < 10 ? 0 : 90);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  image.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the needed size; the second writes into a
  // buffer of that size. Either failure returns an empty string.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return {};
  }
  // The second call may report a smaller final size, so the string is cut to it.
  out.resize(size);
  return out;
}

std::string PngDataUrl(int width, int height, uint8_t seed = 40) {
  // The quotes belong to the value because avatar_data_url holds raw JSON, not the decoded string.
  return "\"data:image/png;base64," + qor::crypto::Base64Std(Png(width, height, seed)) + "\"";
}

UpdateUserProfileInput Input(std::string name, std::string title, std::string avatar = {}) {
  UpdateUserProfileInput in;
  in.name = std::move(name);
  in.title = std::move(title);
  // With the default empty avatar the raw member stays empty, the same as an absent key, so the
  // picture is kept.
  in.avatar_data_url.text = std::move(avatar);
  return in;
}

class ProfilesTest : public testdata::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    a_ = f_;  // the base fixture, named beside b_ and gone_
    auto b = testdata::InsertFixture(*pool_, Ctx());
    ASSERT_TRUE(b) << b.error().Message();
    b_ = *b;
    // a's member also belongs to b's workspace and to a deleted one.
    ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), b_.workspace_id, a_.member_id, "member"));
    auto gone = testdata::InsertFixture(*pool_, Ctx());
    ASSERT_TRUE(gone);
    gone_ = *gone;
    ASSERT_TRUE(
        testdata::InsertMembership(*pool_, Ctx(), gone_.workspace_id, a_.member_id, "member"));
    // Soft-deletes gone_'s workspace; the membership row remains, so only the deleted_at filters
    // leave it out.
    ASSERT_TRUE(pool_->Exec(
        Ctx(),
        "UPDATE workspaces SET deleted_at = now(), purge_after = now() + interval '30 days' "
        "WHERE id = $1::uuid",
        {gone_.workspace_id}));
  }
  // Joins name, title, avatar version, profile version, the custom-name flag and the avatar row
  // count with '|'; e.g. Owner 2|||5|true|0 is a name with no title and no avatar at version 5.
  std::string UserColumns(const std::string& user_id) {
    return Text(
        "SELECT name || '|' || title || '|' || avatar_version || '|' || profile_version || '|' "
        "|| profile_name_custom || '|' || (SELECT count(*) FROM user_avatars WHERE user_id = u.id) "
        "FROM users u WHERE id = $1::uuid",
        {user_id});
  }
  // One entry per event in workspace id order, joined by commas, holding workspace, scope kind and
  // id, aggregate type and version, actor and the payload's version. COALESCE turns no events into
  // an empty string.
  std::string ProfileEvents(const std::string& user_id) {
    return Text(
        "SELECT COALESCE(string_agg(workspace_id::text || ':' || scope_kind || ':' || scope_id || "
        "':' || aggregate_type || ':' || aggregate_version || ':' || COALESCE(actor_user_id::text, "
        "'') || ':' || (payload->>'version'), ',' ORDER BY workspace_id), '') "
        "FROM collaboration_events WHERE event_type = 'user.profile.updated' "
        "AND aggregate_id = $1",
        {user_id});
  }
  // Returns empty when there is no avatar row or the body cannot be read.
  std::string StoredAvatar(const std::string& user_id) {
    auto row =
        pool_->QueryRow(Ctx(), "SELECT body FROM user_avatars WHERE user_id = $1::uuid", {user_id});
    if (!row) return {};
    auto body = row->Get<std::vector<uint8_t>>(0);
    return body ? std::string(body->begin(), body->end()) : std::string();
  }

  testdata::Fixture a_, b_, gone_;
};

TEST_F(ProfilesTest, UpdateWithPictureStoresSquareJpegAndTellsEachWorkspace) {
  // Spaces around name and title test trimming; the 1000x500 picture tests the crop to a 256
  // square.
  auto profile = service_->UpdateUserProfile(
      Ctx(), As(a_.member_id), Input("  Ada Lovelace ", " Analyst ", PngDataUrl(1000, 500)));
  ASSERT_TRUE(profile) << profile.error().Message();
  EXPECT_EQ(profile->id, a_.member_id);
  EXPECT_EQ(profile->name, "Ada Lovelace");
  EXPECT_EQ(profile->title, "Analyst");
  // A new user starts at profile version 1, so the first update gives 2.
  EXPECT_EQ(profile->version, 2);

  std::string stored = StoredAvatar(a_.member_id);
  auto header = ReadImageHeader(stored);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->format, ImageFormat::kJpeg);
  EXPECT_EQ(header->width, 256);
  EXPECT_EQ(header->height, 256);
  EXPECT_EQ(profile->avatar_version, qor::crypto::Sha256Hex(stored));
  // Hex SHA-256 is always 64 characters.
  EXPECT_EQ(profile->avatar_version.size(), 64u);
  EXPECT_EQ(UserColumns(a_.member_id),
            "Ada Lovelace|Analyst|" + profile->avatar_version + "|2|true|1");

  // One event per live workspace (not the deleted one), each in that workspace's scope.
  std::vector<std::string> live = {a_.workspace_id, b_.workspace_id};
  // Sorted to match ProfileEvents' ORDER BY workspace_id.
  std::sort(live.begin(), live.end());
  std::string want;
  for (const std::string& ws : live) {
    if (!want.empty()) want += ",";
    // Each entry reads workspace:workspace:scope id:user_profile:2:actor:2; gone_'s workspace must
    // have no entry.
    want += ws + ":workspace:" + ws + ":user_profile:2:" + a_.member_id + ":2";
  }
  EXPECT_EQ(ProfileEvents(a_.member_id), want);
  // The payload carries the avatar version under avatarVersion.
  EXPECT_EQ(Text("SELECT payload->>'avatarVersion' FROM collaboration_events "
                 "WHERE event_type = 'user.profile.updated' AND workspace_id = $1::uuid",
                 {a_.workspace_id}),
            profile->avatar_version);

  // The same picture again: the same version; the profile version still grows.
  auto again = service_->UpdateUserProfile(Ctx(), As(a_.member_id),
                                           Input("Ada Lovelace", "", PngDataUrl(1000, 500)));
  ASSERT_TRUE(again) << again.error().Message();
  // The same source gives the same JPEG bytes, so the digest and the version stay the same.
  EXPECT_EQ(again->avatar_version, profile->avatar_version);
  EXPECT_EQ(again->version, 3);
  // An empty title is accepted, unlike an empty name.
  EXPECT_EQ(again->title, "");
}

TEST_F(ProfilesTest, AvatarKeyAbsentKeepsNullRemoves) {
  auto first = service_->UpdateUserProfile(Ctx(), As(a_.owner_id),
                                           Input("Owner", "Boss", PngDataUrl(80, 100)));
  ASSERT_TRUE(first) << first.error().Message();
  auto header = ReadImageHeader(StoredAvatar(a_.owner_id));
  ASSERT_TRUE(header);
  // Smaller than 256: cropped to a square but not scaled up.
  EXPECT_EQ(header->width, 80);  // not enlarged
  EXPECT_EQ(header->height, 80);

  // No avatar argument means an absent key: the picture stays and the version becomes 3.
  auto kept = service_->UpdateUserProfile(Ctx(), As(a_.owner_id), Input("Owner 2", "Boss"));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->avatar_version, first->avatar_version);
  EXPECT_EQ(UserColumns(a_.owner_id), "Owner 2|Boss|" + first->avatar_version + "|3|true|1");

  // The raw text null clears the version and deletes the avatar row.
  auto removed =
      service_->UpdateUserProfile(Ctx(), As(a_.owner_id), Input("Owner 2", "Boss", "null"));
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->avatar_version, "");
  EXPECT_EQ(UserColumns(a_.owner_id), "Owner 2|Boss||4|true|0");
  // Null without an avatar is fine too.
  auto again = service_->UpdateUserProfile(Ctx(), As(a_.owner_id), Input("Owner 2", "", "null"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(UserColumns(a_.owner_id), "Owner 2|||5|true|0");
  // Three updates in one workspace: three events, versions 2 to 5.
  EXPECT_EQ(Text("SELECT string_agg(aggregate_version::text, ',' ORDER BY sequence) "
                 "FROM collaboration_events WHERE event_type = 'user.profile.updated' "
                 "AND aggregate_id = $1",
                 {a_.owner_id}),
            "2,3,4,5");
}

TEST_F(ProfilesTest, PersonWithoutWorkspaceUpdatesWithoutEvents) {
  // A user with no membership: no lock is taken and no event is appended.
  auto loner = testdata::InsertUser(*pool_, Ctx(), "loner");
  ASSERT_TRUE(loner);
  auto profile =
      service_->UpdateUserProfile(Ctx(), As(*loner), Input("Loner", "", PngDataUrl(30, 30)));
  ASSERT_TRUE(profile) << profile.error().Message();
  EXPECT_EQ(profile->version, 2);
  EXPECT_EQ(ProfileEvents(*loner), "");
  // His own avatar is readable by himself although he shares no workspace.
  auto own = service_->UserAvatar(Ctx(), *loner, *loner, profile->avatar_version);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(qor::crypto::Sha256Hex(*own), profile->avatar_version);
  // Another user with no shared workspace gets not-found.
  auto other = service_->UserAvatar(Ctx(), a_.owner_id, *loner, profile->avatar_version);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrNotFound));
}

TEST_F(ProfilesTest, InvalidInputRefusedAndNothingStored) {
  // A snapshot of the admin's row; after all the refusals it must be unchanged.
  std::string before = UserColumns(a_.admin_id);
  std::string long_name;
  for (int i = 0; i < 121; ++i) long_name += "\u00e9";
  std::string bad_base64 = R"("data:image/png;base64,@@@")";
  // Built from a fixed byte string plus four filler bytes; as its case name says, it must be
  // refused like the rest.
  std::string huge_header =
      "\"data:image/png;base64," +
      qor::crypto::Base64Std(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x10\x01\0\0\0\x01"
                                         "\x08\x06\0\0\0",
                                         29) +
                             "crc!") +
      "\"";
  struct Case {
    const char* name;
    UpdateUserProfileInput input;
  };
  // Cases run from the text rules (trimming, length, controls, UTF-8) through each step of
  // NormalizeAvatar.
  const Case cases[] = {
      {"blank name", Input("   ", "x")},
      {"empty name", Input("", "")},
      {"121 characters", Input(long_name, "")},
      {"title of 121", Input("Ann", long_name)},
      {"tab in the name", Input("Ann\tLee", "")},
      {"line feed in the title", Input("Ann", "a\nb")},
      {"DEL", Input("Ann\x7f", "")},
      {"C1 control", Input("Ann\u0085Lee", "")},
      {"invalid UTF-8", Input("Ann\xff", "")},
      {"empty data URL", Input("Ann", "", R"("")")},
      {"no comma", Input("Ann", "", R"("data:image/png;base64")")},
      {"gif", Input("Ann", "", R"("data:image/gif;base64,R0lGODlh")")},
      {"bad base64", Input("Ann", "", bad_base64)},
      {"number", Input("Ann", "", "7")},
      {"png under the jpeg header",
       Input("Ann", "", "\"data:image/jpeg;base64," + qor::crypto::Base64Std(Png(4, 4, 1)) + "\"")},
      {"4097 wide", Input("Ann", "", PngDataUrl(4097, 2))},
      {"corrupt 4097-wide header", Input("Ann", "", huge_header)},
  };
  // SCOPED_TRACE labels a failure with the case name; ASSERT_FALSE stops the loop at the first
  // input that is accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = service_->UpdateUserProfile(Ctx(), As(a_.admin_id), c.input);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(ErrInvalidUserProfile)) << out.error().Message();
  }
  // Every refusal happens before the transaction begins, so neither the row nor the events change.
  EXPECT_EQ(UserColumns(a_.admin_id), before);
  EXPECT_EQ(ProfileEvents(a_.admin_id), "");

  // The limits themselves are allowed: 120 characters outside ASCII.
  std::string name_120 = long_name.substr(0, 240);
  auto ok = service_->UpdateUserProfile(Ctx(), As(a_.admin_id), Input(name_120, name_120));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->name, name_120);
}

TEST_F(ProfilesTest, CallerErrors) {
  // An empty principal id is refused as unauthenticated before any other check.
  auto anonymous = service_->UpdateUserProfile(Ctx(), As(""), Input("Ann", ""));
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(anonymous.error().Is(domain::ErrUnauthenticated));

  // A well-formed id with no users row passes every input check, then the update finds no row and
  // reports not-found.
  auto missing = service_->UpdateUserProfile(Ctx(), As("6f1c2b9e-8d43-4a57-9b0e-2c7d5e3f1a80"),
                                             Input("Ann", "", PngDataUrl(8, 8)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound)) << missing.error().Message();
}

TEST_F(ProfilesTest, AvatarReadOnlyForSharedWorkspaces) {
  auto profile = service_->UpdateUserProfile(Ctx(), As(a_.member_id),
                                             Input("Member", "", PngDataUrl(64, 64, 1)));
  ASSERT_TRUE(profile) << profile.error().Message();
  std::string version = profile->avatar_version;
  // b's owner shares b's workspace with a's member; gone's owner only the deleted one.
  struct Case {
    const char* name;
    std::string viewer;
    std::string user;
    std::string version;
    bool found;
  };
  // Upper-casing shows that the uuid cast accepts either case, while the version must match
  // exactly.
  auto upper_case = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::string upper = upper_case(version);
  std::string upper_id = upper_case(a_.member_id);
  // found is true only for the member and for viewers sharing a live workspace with the member.
  const Case cases[] = {
      {"himself", a_.member_id, a_.member_id, version, true},
      {"same workspace", a_.guest_id, a_.member_id, version, true},
      {"other shared workspace", b_.owner_id, a_.member_id, version, true},
      {"upper-case user id", a_.owner_id, upper_id, version, true},
      {"only a deleted workspace in common", gone_.owner_id, a_.member_id, version, false},
      {"no workspace in common", b_.owner_id, a_.owner_id, version, false},
      {"wrong version", a_.owner_id, a_.member_id, std::string(64, 'a'), false},
      {"upper-case version", a_.owner_id, a_.member_id, upper, false},
      {"empty version", a_.owner_id, a_.member_id, "", false},
      {"bad user id", a_.owner_id, "not-a-uuid", version, false},
      {"no avatar", a_.member_id, a_.owner_id, version, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = service_->UserAvatar(Ctx(), c.viewer, c.user, c.version);
    ASSERT_EQ(body.has_value(), c.found) << (body ? "" : body.error().Message());
    if (c.found) {
      EXPECT_EQ(qor::crypto::Sha256Hex(*body), version);
    } else {
      EXPECT_TRUE(body.error().Is(domain::ErrNotFound)) << body.error().Message();
    }
  }

  // A new picture: the old version is gone, the new one reads.
  auto next = service_->UpdateUserProfile(Ctx(), As(a_.member_id),
                                          Input("Member", "", PngDataUrl(64, 64, 2)));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_NE(next->avatar_version, version);
  auto old = service_->UserAvatar(Ctx(), a_.owner_id, a_.member_id, version);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(domain::ErrNotFound));
  EXPECT_TRUE(service_->UserAvatar(Ctx(), a_.owner_id, a_.member_id, next->avatar_version));
}

// Failures that are not refusals come back as they are, for the caller to log: never
// folded into not-found or an invalid profile.
TEST_F(ProfilesTest, UnexpectedErrorsComeBackUnchanged) {
  auto profile =
      service_->UpdateUserProfile(Ctx(), As(a_.member_id), Input("Member", "", PngDataUrl(16, 16)));
  ASSERT_TRUE(profile) << profile.error().Message();
  // Cancelled before use, so each database call fails with a context error.
  auto [ended, cancel] = qor::Ctx::Background().WithCancel();
  cancel();
  auto read = service_->UserAvatar(ended, a_.owner_id, a_.member_id, profile->avatar_version);
  ASSERT_FALSE(read);
  // The cancellation must not turn into not-found.
  EXPECT_FALSE(read.error().Is(domain::ErrNotFound)) << read.error().Message();
  auto update = service_->UpdateUserProfile(ended, As(a_.member_id), Input("Member", ""));
  ASSERT_FALSE(update);
  EXPECT_FALSE(update.error().Is(domain::ErrNotFound)) << update.error().Message();
  EXPECT_FALSE(update.error().Is(ErrInvalidUserProfile));
  // A principal id that is not a UUID is a database error of the lock phase, not a refusal.
  auto malformed = service_->UpdateUserProfile(Ctx(), As("nope"), Input("Member", ""));
  ASSERT_FALSE(malformed);
  EXPECT_FALSE(malformed.error().Is(domain::ErrNotFound));
  EXPECT_FALSE(malformed.error().Is(domain::ErrConflict));
  EXPECT_EQ(UserColumns(a_.member_id).substr(0, 7), "Member|");
}

// Two updates of people who share several workspaces take the locks in one order, so they
// both finish (a deadlock would fail one of them with 40P01).
TEST_F(ProfilesTest, ConcurrentMultiWorkspaceUpdatesFinish) {
  // Now both users share two workspaces and lock the same two, in the same order.
  ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), b_.workspace_id, a_.owner_id, "member"));
  std::vector<std::thread> threads;
  // Each thread writes only its own slot; empty means all ten of its updates succeeded.
  std::vector<std::string> errors(2);
  const std::string users[2] = {a_.member_id, a_.owner_id};
  for (int t = 0; t < 2; ++t) {
    // t is captured by value so each thread keeps its own index.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto out = service_->UpdateUserProfile(Ctx(), As(users[t]), Input("P", ""));
        if (!out) {
          errors[t] = out.error().Message();
          return;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  // Two users times ten updates, one event each in b_'s workspace, gives 20.
  EXPECT_EQ(Text("SELECT count(*) FROM collaboration_events WHERE event_type = "
                 "'user.profile.updated' AND workspace_id = $1::uuid",
                 {b_.workspace_id}),
            "20");
}

}  // namespace
}  // namespace keelhouse::collaboration
