/*
 * Checks the decisions of DoorBook without sockets or a running clock: a Ledger fills a book with
 * connections in chosen states at one fixed instant, and the tests pass later instants to take and
 * make_room, then compare who is asked to give way and why. Two tables check single decisions,
 * with a fresh ledger for each row. The last two tests run a sequence on one ledger, where a call
 * changes what the next one finds, so the order of their steps matters. Expected victims in the
 * tables are positions in the held list, translated to book ids through `ids`.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "door_book.hpp"

using namespace std::chrono_literals;
using vorel::door::detail::DoorBook;
using Reason = DoorBook::Reason;

namespace {

// All but Silent are booked as having spoken. TrickledIn then reports a head that is not whole,
// which the book files as a chance taken, so it and ChanceTaken end in the same queue by two
// routes.
enum class Held { Proven, Silent, Spoke, ChanceTaken, TrickledIn, Quiet };

// A ledger of `places` holding connections made and booked at `t0`, each
// then brought to its state as its listener would report it. The silent
// grace is 0.1 s, the grace 1 s.
struct Ledger {
  DoorBook book;
  std::vector<std::uint64_t> ids;
  // A fixed instant makes ages exact, so 999ms and 1000ms can fall on either side of the grace.
  static constexpr DoorBook::Clock::time_point t0{std::chrono::hours(1000)};

  Ledger(std::size_t places, const std::vector<Held>& held) : book(places, 100ms, 1000ms) {
    for (Held h : held) {
      const bool silent = h == Held::Silent;
      // With three unproven held, a book of four looks for a victim at the next booking, and a
      // silent one would be asked at once. The lists of four here have a Proven among the first
      // three, so their last booking finds at most two unproven.
      const auto taken = book.take(silent, t0, t0);
      EXPECT_NE(taken.id, 0u);
      EXPECT_FALSE(taken.victim) << "the setting up displaced someone";
      ids.push_back(taken.id);
      switch (h) {
        case Held::Proven:
          book.proven(taken.id);
          break;
        case Held::Spoke:
          book.first_bytes(taken.id, true);
          break;
        case Held::ChanceTaken:
          book.first_bytes(taken.id, true);
          book.chance_taken(taken.id);
          break;
        case Held::TrickledIn:
          book.first_bytes(taken.id, false);
          break;
        case Held::Quiet:
          book.first_bytes(taken.id, true);
          book.quiet(taken.id);
          break;
        case Held::Silent:
          break;
      }
    }
  }
};

struct Newcomer {
  bool silent = false;
  std::chrono::milliseconds waited{0};  // in silence in the listen queue
};

// The defaults mean booked with nobody asked, which is what an empty Want in the table states;
// `why` is compared only when a victim is named.
struct Want {
  bool booked = true;
  int victim = -1;  // index into the held, -1: nobody asked
  Reason why = Reason::Grace;
};

struct TakeCase {
  std::string name;
  std::size_t places;
  std::vector<Held> held;
  std::chrono::milliseconds later;  // after the held were booked
  Newcomer newcomer;
  Want want;
};

}  // namespace

// Four places: the unproven's share is three.
TEST(DoorBook, WhoGivesWayToANewcomer) {
  using H = Held;
  // Three unproven fill the share, 4 - 4/4 = 3, so the newcomer makes the book look for a victim;
  // with two it does not look, however old they are. An empty Newcomer has spoken and did not
  // wait.
  const std::vector<TakeCase> cases = {
      {"silent for an hour, nobody past the share: kept", 4, {H::Silent, H::Silent}, 1h, {}, {}},
      {"silent within its grace, past the share: gives way",
       4,
       {H::Silent, H::Silent, H::Silent},
       0ms,
       {},
       {true, 0, Reason::Silent}},
      {"silent past its grace, past the share: gives way",
       4,
       {H::Silent, H::Silent, H::Silent},
       1h,
       {},
       {true, 0, Reason::Silent}},
      {"the silent before a whole head",
       4,
       {H::Spoke, H::Silent, H::Spoke},
       1h,
       {},
       {true, 1, Reason::Silent}},
      {"a whole head within its grace keeps its place",
       4,
       {H::Spoke, H::Spoke, H::Spoke},
       999ms,
       {},
       {}},
      {"a whole head past its grace gives way",
       4,
       {H::Spoke, H::Spoke, H::Spoke},
       1000ms,
       {},
       {true, 0, Reason::Grace}},
      {"a chance taken goes first",
       4,
       {H::Silent, H::Spoke, H::ChanceTaken},
       0ms,
       {},
       {true, 2, Reason::ChanceTaken}},
      {"gone quiet after a whole first message, it goes before a whole head",
       4,
       {H::Spoke, H::Quiet, H::Spoke},
       0ms,
       {},
       {true, 1, Reason::Silent}},
      {"the silent before the quiet",
       4,
       {H::Quiet, H::Silent, H::Spoke},
       0ms,
       {},
       {true, 1, Reason::Silent}},
      {"a head short of whole has had its chance",
       4,
       {H::Silent, H::TrickledIn, H::Spoke},
       0ms,
       {},
       {true, 1, Reason::ChanceTaken}},
      {"the proven are never asked", 4, {H::Proven, H::Proven, H::Proven}, 1h, {}, {}},
      {"the proven do not count toward the share",
       4,
       {H::Proven, H::Silent, H::Silent},
       1h,
       {},
       {}},
      {"a silent newcomer within its grace is booked, and displaces",
       4,
       {H::Spoke, H::Silent, H::Silent},
       0ms,
       {true, 99ms},
       {true, 1, Reason::Silent}},
      {"a silent newcomer past its grace is closed as taken",
       4,
       {H::Silent, H::Silent, H::Silent},
       0ms,
       {true, 100ms},
       {false}},
      {"a silent newcomer past its grace within the share is booked",
       4,
       {H::Silent, H::Silent},
       0ms,
       {true, 1h},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l(c.places, c.held);
    const auto now = Ledger::t0 + c.later;
    // The wait becomes the instant the newcomer connected. With the share full, 99ms is under the
    // 100ms silent grace and it is booked; 100ms reaches the grace, and take returns id 0 before
    // picking anyone, so no held connection is displaced for it.
    const auto taken = l.book.take(c.newcomer.silent, now - c.newcomer.waited, now);
    EXPECT_EQ(taken.id != 0, c.want.booked);
    if (c.want.victim < 0) {
      EXPECT_FALSE(taken.victim);
    } else {
      ASSERT_TRUE(taken.victim);
      EXPECT_EQ(*taken.victim, (DoorBook::Victim{l.ids[c.want.victim], c.want.why}));
    }
  }
}

struct RoomCase {
  std::string name;
  std::vector<Held> held;
  std::chrono::milliseconds later;
  int victim;  // -1: none
  Reason why;
  std::chrono::milliseconds until;  // after t0; -1: no time to wait for
  bool full_of_keepers;
};

// At the cap with a newcomer waiting.
TEST(DoorBook, RoomAtTheCap) {
  using H = Held;
  const std::vector<RoomCase> cases = {
      {"full of proven: the clients take turns",
       {H::Proven, H::Proven, H::Proven, H::Proven},
       1h,
       -1,
       Reason::Grace,
       -1ms,
       true},
      {"full of unproven within their grace: the newcomer waits for it, nobody takes turns",
       {H::Proven, H::Spoke, H::Spoke, H::Spoke},
       10ms,
       -1,
       Reason::Grace,
       1000ms,
       false},
      {"full of unproven past their grace: the oldest gives way",
       {H::Proven, H::Spoke, H::Spoke, H::Spoke},
       1000ms,
       1,
       Reason::Grace,
       -1ms,
       false},
      {"a silent one gives way at once",
       {H::Proven, H::Spoke, H::Spoke, H::Silent},
       0ms,
       3,
       Reason::Silent,
       -1ms,
       false},
      {"a chance taken before the silent",
       {H::Silent, H::Proven, H::ChanceTaken, H::Proven},
       0ms,
       2,
       Reason::ChanceTaken,
       -1ms,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l(c.held.size(), c.held);
    EXPECT_FALSE(l.book.has_room());
    const auto room = l.book.make_room(Ledger::t0 + c.later);
    EXPECT_EQ(room.full_of_keepers, c.full_of_keepers);
    // A time is given only when nobody can be asked and a whole head is queued: at 10ms the
    // oldest, accepted at t0, has until t0 + 1000ms. With a victim, or with all proven, `until`
    // stays at its maximum, written -1 in the table.
    EXPECT_EQ(room.until,
              c.until < 0ms ? DoorBook::Clock::time_point::max() : Ledger::t0 + c.until);
    if (c.victim < 0) {
      EXPECT_FALSE(room.victim);
    } else {
      ASSERT_TRUE(room.victim);
      EXPECT_EQ(*room.victim, (DoorBook::Victim{l.ids[c.victim], c.why}));
    }
  }
}

// One asked to leave is asked once; while it leaves nobody else is, and the
// proven need not take turns for it; its leaving frees the place.
TEST(DoorBook, OneAskedLeavesItsPlace) {
  Ledger l(4, {Held::Proven, Held::Silent, Held::Proven, Held::Proven});
  const auto first = l.book.make_room(Ledger::t0);
  ASSERT_TRUE(first.victim);
  EXPECT_EQ(first.victim->id, l.ids[1]);
  // The one asked is out of the queues, so no victim is found, but it counts as unproven until it
  // leaves, which keeps full_of_keepers false.
  const auto again = l.book.make_room(Ledger::t0);
  EXPECT_FALSE(again.victim);
  EXPECT_FALSE(again.full_of_keepers);
  EXPECT_TRUE(l.book.left(l.ids[1]));
  EXPECT_FALSE(l.book.left(l.ids[1]));  // once per place
  EXPECT_TRUE(l.book.has_room());
  EXPECT_FALSE(l.book.make_room(Ledger::t0).victim);  // room: nobody is asked
}

// Spared for its silence, it had sent bytes: it now keeps its place as a
// whole head does. One that proved itself while asked is a keeper from then
// on.
TEST(DoorBook, SparedAndProvenMeanwhile) {
  Ledger l(4, {Held::Proven, Held::Silent, Held::Silent, Held::Spoke});
  const auto soon = Ledger::t0 + 10ms, late = Ledger::t0 + 1h;
  auto room = l.book.make_room(soon);
  ASSERT_TRUE(room.victim);
  EXPECT_EQ(*room.victim, (DoorBook::Victim{l.ids[1], Reason::Silent}));
  l.book.spared(l.ids[1]);
  room = l.book.make_room(soon);
  ASSERT_TRUE(room.victim);
  EXPECT_EQ(*room.victim, (DoorBook::Victim{l.ids[2], Reason::Silent}));
  room = l.book.make_room(soon);
  EXPECT_FALSE(room.victim) << "the spared one is within its grace";
  EXPECT_TRUE(l.book.left(l.ids[2]));
  const auto t = l.book.take(false, soon, soon);
  ASSERT_NE(t.id, 0u);
  EXPECT_FALSE(t.victim);  // within the share again
  // Sparing did not restart the grace: ids[1] still counts from t0, and as the lowest id among the
  // whole heads it is asked first.
  room = l.book.make_room(late);
  ASSERT_TRUE(room.victim);
  EXPECT_EQ(*room.victim, (DoorBook::Victim{l.ids[1], Reason::Grace}));
  // Proven while leaving, it drops out of the unproven but keeps its place, so it is still booked
  // at the end.
  l.book.proven(l.ids[1]);
  l.book.spared(l.ids[1]);  // proven first: nothing to spare
  room = l.book.make_room(late);
  ASSERT_TRUE(room.victim);
  EXPECT_EQ(*room.victim, (DoorBook::Victim{l.ids[3], Reason::Grace}));
  room = l.book.make_room(late);
  ASSERT_TRUE(room.victim);
  EXPECT_EQ(*room.victim, (DoorBook::Victim{t.id, Reason::Grace}));
  room = l.book.make_room(late);
  EXPECT_FALSE(room.victim);
  EXPECT_FALSE(room.full_of_keepers);  // two are leaving
  EXPECT_TRUE(l.book.left(l.ids[3]));
  EXPECT_TRUE(l.book.left(t.id));
  // ids[0] and ids[1] hold two places, and these two fill the rest. Each is proven at once,
  // leaving four booked and none unproven.
  for (int i = 0; i < 2; ++i) {
    const auto n = l.book.take(false, late, late);
    ASSERT_NE(n.id, 0u);
    l.book.proven(n.id);
  }
  room = l.book.make_room(late);
  EXPECT_FALSE(room.victim);
  EXPECT_TRUE(room.full_of_keepers);
}
