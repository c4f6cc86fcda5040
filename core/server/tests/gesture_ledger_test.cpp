/*
 * Checks the gesture names, lifetimes and channels, then follows tickets from issue to claim,
 * expiry and reset. The second test is one continuous sequence on a hand-moved clock: its steps
 * share the ledger, the generation and g_now, so reordering them changes the results.
 */
#include <gtest/gtest.h>

#include "vorel/server/gesture_ledger.hpp"
#include "vorel/server/shell_routes.hpp"

using namespace vorel;
using namespace vorel::server;

namespace {
GestureLedger::Clock::time_point g_now{};
GestureLedger::Clock::time_point fake_now() {
  return g_now;
}
}  // namespace

TEST(GestureLedger, KindsAndLifetimes) {
  EXPECT_EQ(gesture_kind_name(GestureKind::PickFolder), "pick-folder");
  EXPECT_EQ(gesture_kind_name(GestureKind::QuitInstall), "quit-install");
  EXPECT_EQ(parse_gesture_kind("open-url"), GestureKind::OpenUrl);
  EXPECT_EQ(parse_gesture_kind("Reveal"), std::nullopt);
  EXPECT_EQ(gesture_kind_lifetime(GestureKind::Confirm).count(), 600);
  EXPECT_EQ(gesture_kind_lifetime(GestureKind::Reveal).count(), 30);
  EXPECT_TRUE(is_gesture_channel("training:scanFolder"));
  EXPECT_FALSE(is_gesture_channel("library:list"));
  auto id = random_url_safe_id();
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(
      id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

TEST(GestureLedger, IssueClaimExpireAndReset) {
  GestureLedger ledger;
  ledger.set_clock_for_test(&fake_now);
  g_now = GestureLedger::Clock::time_point(std::chrono::hours(1));
  // Only Reveal is declared, and listing it twice does no harm; the PickFolder request below is
  // therefore refused.
  auto gen = ledger.reset({GestureKind::Reveal, GestureKind::Reveal});

  auto refused = ledger.issue(gen, "storage:choose-location", GesturePayload{}, GestureKind::PickFolder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "storage:choose-location: the shell cannot perform this gesture");
  EXPECT_EQ(refused.error().code, "native_required");
  // Reveal is a supported kind, so the wrong generation alone causes this refusal.
  EXPECT_EQ(ledger.issue(gen + 1, "x", GesturePayload{}, GestureKind::Reveal).error().message,
            "the shell session was replaced");

  auto a = ledger.issue(gen, "library:reveal", gesture_payload::RunCompatibilityProof{"ctx-a"}, GestureKind::Reveal).value();
  auto b = ledger.issue(gen, "library:reveal", gesture_payload::RunCompatibilityProof{"ctx-b"}, GestureKind::Reveal).value();
  // Age equal to the lifetime is still accepted.
  g_now += std::chrono::seconds(30);
  auto claimed = ledger.claim(gen, a);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->channel, "library:reveal");
  ASSERT_TRUE(std::holds_alternative<gesture_payload::RunCompatibilityProof>(claimed->payload));
  EXPECT_EQ(std::get<gesture_payload::RunCompatibilityProof>(claimed->payload).adapter_id, "ctx-a");
  // A claim uses the ticket up, and the ledger remembers it: a second try reports spent, not
  // unknown.
  EXPECT_EQ(ledger.claim(gen, a).error().code, "gesture_spent");
  g_now += std::chrono::seconds(1);
  // b is now 31 seconds old, one past its lifetime. The failed claim also uses it up, so the next
  // one reports spent instead of expired.
  EXPECT_EQ(ledger.claim(gen, b).error().code, "gesture_expired");
  EXPECT_EQ(ledger.claim(gen, b).error().code, "gesture_spent");
  EXPECT_EQ(ledger.claim(gen, "nope").error().message, "unknown gesture ticket");

  auto c = ledger.issue(gen, "library:reveal", GesturePayload{}, GestureKind::Reveal).value();
  // The ticket exists and is fresh, but a claim under another generation is told that it is
  // unknown.
  EXPECT_EQ(ledger.claim(gen + 1, c).error().code, "gesture_unknown");
  auto gen2 = ledger.reset({GestureKind::Reveal});
  EXPECT_EQ(gen2, gen + 1);
  // reset forgets outstanding tickets, so c, never successfully claimed, is not found even with
  // the new generation.
  EXPECT_EQ(ledger.claim(gen2, c).error().code, "gesture_unknown");
  ledger.reset({});
  // The generation is current here, so the refusal comes from the empty list of kinds.
  EXPECT_FALSE(ledger.issue(ledger.generation(), "x", GesturePayload{}, GestureKind::Reveal));
}
