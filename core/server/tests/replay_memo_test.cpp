#include <gtest/gtest.h>

#include <string>

#include "vorel/server/replay_memo.hpp"

using namespace vorel::server;
using namespace std::chrono_literals;

namespace {

using Memo = ReplayMemo<std::string, std::string>;
using Kind = Memo::Lookup::Kind;
const Memo::Clock::time_point t0 = Memo::Clock::time_point{} + 100h;

}  // namespace

// Another body under a running key takes the key over: the first call's end neither clears
// the new mark nor stores its result, but its own cell still gets it.
TEST(ReplayMemo, OtherBodyTakesOver) {
  Memo memo(ReplayMemoLimits{24h, 256, 1 << 20, true});
  const auto a = body_sha256("a"), b = body_sha256("b");
  auto first = memo.lookup("k", a, t0);
  ASSERT_EQ(first.kind, Kind::Miss);
  auto second = memo.lookup("k", b, t0);
  ASSERT_EQ(second.kind, Kind::Miss);
  EXPECT_NE(first.cell, second.cell);
  EXPECT_EQ(memo.finish("k", a, "reply a", true, 7, t0, first.cell), first.cell);
  EXPECT_EQ(memo.stored_count(), 0u);
  EXPECT_EQ(memo.lookup("k", b, t0).kind, Kind::Wait);
  EXPECT_EQ(memo.finish("k", b, "reply b", true, 7, t0, second.cell), second.cell);
  auto again = memo.lookup("k", b, t0 + 1s);
  EXPECT_EQ(again.kind, Kind::Replay);
  EXPECT_EQ(again.stored, "reply b");
  // A stored result under another body: runs again and replaces it.
  auto other = memo.lookup("k", a, t0 + 2s);
  EXPECT_EQ(other.kind, Kind::Miss);
  memo.finish("k", a, "reply a2", true, 8, t0 + 2s, other.cell);
  EXPECT_EQ(memo.lookup("k", a, t0 + 3s).stored, "reply a2");
  EXPECT_EQ(memo.stored_count(), 1u);
  EXPECT_EQ(memo.running_count(), 0u);
}

// Oldest results go first past the entry and byte limits; a result not kept clears its mark.
TEST(ReplayMemo, LimitsDropTheOldest) {
  struct Case {
    std::size_t entries, bytes, each;
    int stored;  // of five calls
  };
  for (const Case c : {Case{3, 1000, 10, 3}, Case{10, 25, 10, 2}, Case{10, 1000, 10, 5}}) {
    Memo memo(ReplayMemoLimits{24h, c.entries, c.bytes, true});
    for (int i = 0; i < 5; ++i) {
      const std::string key = "k" + std::to_string(i);
      auto l = memo.lookup(key, body_sha256(key), t0 + i * 1s);
      memo.finish(key, body_sha256(key), key, true, c.each, t0 + i * 1s, l.cell);
    }
    EXPECT_EQ(memo.stored_count(), std::size_t(c.stored)) << c.entries << " " << c.bytes;
    for (int i = 0; i < 5; ++i) {
      const std::string key = "k" + std::to_string(i);
      auto l = memo.lookup(key, body_sha256(key), t0 + 10s);
      EXPECT_EQ(l.kind, i >= 5 - c.stored ? Kind::Replay : Kind::Miss) << key;
      if (l.kind == Kind::Miss) memo.finish(key, body_sha256(key), "", false, 0, t0, l.cell);
    }
    EXPECT_EQ(memo.running_count(), 0u);
  }
}

TEST(ReplayMemo, ResultsExpireInOrder) {
  Memo memo(ReplayMemoLimits{10s});
  for (int i = 0; i < 3; ++i) {
    const std::string key = "k" + std::to_string(i);
    auto l = memo.lookup(key, body_sha256(key), t0 + i * 5s);
    memo.finish(key, body_sha256(key), key, true, 1, t0 + i * 5s, l.cell);
  }
  EXPECT_EQ(memo.lookup("k2", body_sha256("k2"), t0 + 10s).kind, Kind::Replay);
  EXPECT_EQ(memo.stored_count(), 2u);  // k0 is 10 s old
  EXPECT_EQ(memo.lookup("k1", body_sha256("k1"), t0 + 15s - 1ns).kind, Kind::Replay);
  EXPECT_EQ(memo.lookup("k1", body_sha256("k1"), t0 + 15s).kind, Kind::Miss);
}
