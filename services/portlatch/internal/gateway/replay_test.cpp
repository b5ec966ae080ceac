/*
 * Exercises the replay cache and buffered responses with explicit times passed to acquire and
 * finish, so expiry and eviction follow from the chosen instants alone. Store owns a key and
 * stores an answer. Stored probes whether a key replays and releases any entry the probe took. The
 * waiting tests start a second acquire with std::async and rely on it blocking until finish or
 * cancellation.
 */
#include "services/portlatch/internal/gateway/replay.hpp"

#include <gtest/gtest.h>

#include <future>

namespace portlatch::gateway {
namespace {

using Cache = invocationReplayCache;

// Only differences from this instant matter.
const qor::Time kStart{std::chrono::seconds(1767225600)};

// Write without WriteHeader records status 200.
std::shared_ptr<const rpcResponseSnapshot> Answer(std::string body) {
  bufferedRPCResponse b;
  b.Header().Add("Content-Type", "application/json");
  b.Write(body);
  return b.snapshot();
}

// Owns key at now and stores body.
void Store(Cache& cache, const std::string& key, qor::Time now, std::string body) {
  auto got = cache.acquire(qor::Ctx::Background(), key, now);
  ASSERT_TRUE(std::holds_alternative<Cache::EntryPtr>(got)) << key;
  cache.finish(key, std::get<Cache::EntryPtr>(got), true, Answer(std::move(body)), now);
}

bool Stored(Cache& cache, const std::string& key, qor::Time now) {
  auto got = cache.acquire(qor::Ctx::Background(), key, now);
  if (std::holds_alternative<Cache::SnapshotPtr>(got)) return true;
  // Release the entry just taken.
  cache.finish(key, std::get<Cache::EntryPtr>(got), false, nullptr, now);
  return false;
}

TEST(ReplayCache, Expiry) {
  struct Case {
    const char* name;
    qor::Nanos age;
    bool replayed;
  };
  const Case cases[] = {
      {"fresh", std::chrono::minutes(1), true},
      {"exactly fifteen minutes", std::chrono::minutes(15), true},
      {"one nanosecond more", std::chrono::minutes(15) + qor::Nanos(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache;
    Store(cache, "k", kStart, "{}");
    // Expiry happens in the acquire of any key.
    EXPECT_FALSE(Stored(cache, "other", kStart + c.age));
    EXPECT_EQ(cache.size(), c.replayed ? 1u : 0u);
    EXPECT_EQ(Stored(cache, "k", kStart + c.age), c.replayed);
  }
}

TEST(ReplayCache, Limits) {
  Cache cache;
  // Stores 257 keys at one-second steps. The 257th store exceeds kMaxEntries and evicts k0, whose
  // storedAt is oldest.
  for (int i = 0; i < 257; ++i) {
    Store(cache, "k" + std::to_string(i), kStart + std::chrono::seconds(i), "x");
  }
  EXPECT_EQ(cache.size(), 256u);
  // At 300 s every answer is well under kTTL, so eviction alone explains k0's absence.
  EXPECT_FALSE(Stored(cache, "k0", kStart + std::chrono::seconds(300)));
  EXPECT_TRUE(Stored(cache, "k1", kStart + std::chrono::seconds(300)));

  // A body of (64 << 20) + 1 bytes exceeds kMaxStoredBytes by itself. Every other stored entry is
  // evicted, but the newest key is exempt, so it stays with storedSize above the limit.
  Store(cache, "big", kStart + std::chrono::seconds(400), std::string((64 << 20) + 1, 'b'));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.storedSize(), static_cast<std::size_t>((64 << 20) + 1));
  EXPECT_TRUE(Stored(cache, "big", kStart + std::chrono::seconds(401)));
}

TEST(ReplayCache, WaitersGetTheStoredAnswer) {
  Cache cache;
  auto owner = cache.acquire(qor::Ctx::Background(), "k", kStart);
  ASSERT_TRUE(std::holds_alternative<Cache::EntryPtr>(owner));
  // Whether the waiter's acquire runs before or after finish, it gets the stored snapshot.
  auto waiter = std::async(std::launch::async,
                           [&] { return cache.acquire(qor::Ctx::Background(), "k", kStart); });
  const auto stored = Answer("answer");
  cache.finish("k", std::get<Cache::EntryPtr>(owner), true, stored, kStart);
  auto got = waiter.get();
  ASSERT_TRUE(std::holds_alternative<Cache::SnapshotPtr>(got));
  EXPECT_EQ(std::get<Cache::SnapshotPtr>(got)->body, "answer");
}

TEST(ReplayCache, DroppedAnswerMakesTheWaiterOwner) {
  Cache cache;
  auto owner = cache.acquire(qor::Ctx::Background(), "k", kStart);
  auto waiter = std::async(std::launch::async,
                           [&] { return cache.acquire(qor::Ctx::Background(), "k", kStart); });
  // The dropped entry is erased, so the waiter's loop creates a fresh entry and owns it. That new
  // entry is the one size() counts.
  cache.finish("k", std::get<Cache::EntryPtr>(owner), false, Answer("x"), kStart);
  auto got = waiter.get();
  EXPECT_TRUE(std::holds_alternative<Cache::EntryPtr>(got));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ReplayCache, WaiterThatLeavesDoesNotDisturbTheOwner) {
  Cache cache;
  auto owner = cache.acquire(qor::Ctx::Background(), "k", kStart);
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  auto waiter =
      std::async(std::launch::async, [&, c = ctx] { return cache.acquire(c, "k", kStart); });
  // Cancelling fires the OnCancel callback, Wait returns false, and acquire returns the context's
  // error. The owner's entry is untouched and its later finish still stores.
  cancel();
  auto got = waiter.get();
  ASSERT_TRUE(std::holds_alternative<qor::Error>(got));
  EXPECT_TRUE(std::get<qor::Error>(got).Is(qor::ErrCanceled));
  cache.finish("k", std::get<Cache::EntryPtr>(owner), true, Answer("a"), kStart);
  EXPECT_TRUE(Stored(cache, "k", kStart));
}

TEST(ReplayCache, FinishOfAnEntryNoLongerHeldChangesNothing) {
  Cache cache;
  auto first = cache.acquire(qor::Ctx::Background(), "k", kStart);
  cache.finish("k", std::get<Cache::EntryPtr>(first), false, nullptr, kStart);
  Store(cache, "k", kStart, "second");
  // first's entry was erased and replaced, so this finish fails the identity check and the stored
  // "second" remains.
  cache.finish("k", std::get<Cache::EntryPtr>(first), true, Answer("stale"), kStart);
  auto got = cache.acquire(qor::Ctx::Background(), "k", kStart);
  EXPECT_EQ(std::get<Cache::SnapshotPtr>(got)->body, "second");
}

TEST(BufferedResponse, Snapshot) {
  bufferedRPCResponse empty;
  auto s = empty.snapshot();
  EXPECT_EQ(s->status, 200);
  EXPECT_TRUE(s->header.empty());
  EXPECT_TRUE(s->body.empty());

  bufferedRPCResponse b;
  b.WriteHeader(202);
  // The second status is ignored, so 202 stands.
  b.WriteHeader(500);
  b.Header().Add("x-thing", "1");
  b.Header().Add("X-Thing", "2");
  b.Write("ab");
  b.Write("c");
  auto snap = b.snapshot();
  // A write after the snapshot leaves the snapshot unchanged.
  b.Write("later");
  qor::net::Response out;
  out.headers.Add("Cache-Control", "no-store");
  snap->writeTo(out);
  EXPECT_EQ(out.status, 202);
  EXPECT_EQ(out.body, "abc");
  EXPECT_EQ(out.headers.Values("X-Thing"), (std::vector<std::string_view>{"1", "2"}));
  // writeTo appends after the existing Cache-Control field, so field 1 is the first snapshot
  // header, its name "x-thing" canonicalized to "X-Thing".
  EXPECT_EQ(out.headers.fields()[1].name, "X-Thing");
  EXPECT_EQ(canonicalHeaderKey("mcp-session-id"), "Mcp-Session-Id");
}

}  // namespace
}  // namespace portlatch::gateway
