/*
 * Unit tests of the answer cache's version matching and its whole-map drop when full, and of the
 * accepted shared target kinds.
 */
#include "services/keelhouse/internal/collaboration/shared_access.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keelhouse::collaboration {
namespace {

TEST(SharedAccessCache, VersionedAndDroppedWhole) {
  SharedAccessCache cache;
  SharedAgentAccess answer{"u-1", "User", {{"session", "s-1"}}};
  cache.Store("k", 7, answer);
  ASSERT_TRUE(cache.Lookup("k", 7));
  EXPECT_EQ(cache.Lookup("k", 7)->allowed, answer.allowed);
  // A stored answer is returned only at the version it was stored under.
  EXPECT_FALSE(cache.Lookup("k", 8));
  EXPECT_FALSE(cache.Lookup("other", 7));

  // Starting from the current size of 1, 1023 more stores fill the map to exactly 1024.
  for (size_t i = cache.size(); i < SharedAccessCache::kMaxEntries; ++i) {
    cache.Store("fill-" + std::to_string(i), 1, answer);
  }
  ASSERT_EQ(cache.size(), SharedAccessCache::kMaxEntries);
  // A store into the full map clears it first, leaving only the new entry.
  cache.Store("one more", 1, answer);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.Lookup("one more", 1));
}

TEST(SharedAccessCache, Kinds) {
  for (const char* kind : {"session", "workflow", "scheduled_task", "event", "workflow_run",
                           "task_run", "event_delivery"}) {
    EXPECT_TRUE(SharedTargetKind(kind)) << kind;
  }
  EXPECT_FALSE(SharedTargetKind("document"));
  // "agent" is accepted as a publication target but is not a shared target kind.
  EXPECT_FALSE(SharedTargetKind("agent"));
}

}  // namespace
}  // namespace keelhouse::collaboration
