/*
 * Tests the handling of handoffs that wait on a sibling program: when they expire, what is logged
 * and published, how errors are worded for the sibling, and which folders are used. Time is passed
 * in or read through a replaceable clock, so nothing sleeps. Log lines go to one shared capture,
 * so a test that counts them empties it with take first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "vorel/host/sibling_link.hpp"
#include "vorel/json/json.hpp"
#include "vorel/library/external_analysis.hpp"
#include "vorel/server/envelope.hpp"
#include "vorel/server/error.hpp"

using namespace vorel;
using namespace vorel::host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SiblingHandoffs, RetainRecentEntriesAtTheEdge) {
  SiblingHandoffs t;
  Clock::time_point at = Clock::time_point{} + 10h;
  // An entry expires once the given instant reaches its time: "a", at exactly that instant, is
  // removed, while "b", one nanosecond later, stays.
  t.pending["a"] = {"s.a", "analysis.result", at};
  t.pending["b"] = {"s.b", "analysis.result", at + 1ns};
  std::vector<ExpiredHandoff> out;
  retain_recent_entries(t, at, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].handoff_id, "a");
  EXPECT_EQ(out[0].sibling_id, "s.a");
  EXPECT_EQ(t.pending.count("b"), 1u);
  retain_recent_entries(t, at + 1ns, out);
  // Expired entries are appended to the list without clearing it, so it now holds both "a" and
  // "b".
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(t.pending.empty());
}

TEST(SiblingHandoffs, SweepLogsAndPublishes) {
  auto& log = vorel::host::testing::captured_log();
  log.take();
  SiblingHandoffs t;
  Clock::time_point now = Clock::time_point{} + 5h;
  // The clock captures the variable by reference, so advancing now further down also moves the
  // time the sweep sees.
  t.clock = [&] { return now; };
  // One entry is due exactly now, one was due a second ago and one is due in a second, so the
  // sweep must take h1 and h2 and leave h3.
  t.pending["h1"] = {"s.one", "analysis.result", now};
  t.pending["h2"] = {"s.two", "analysis.result", now - 1s};
  t.pending["h3"] = {"s.three", "analysis.result", now + 1s};
  server::EventBus bus;
  auto sub = bus.subscribe();
  taqen_pending_sweep(t, bus);
  auto lines = log.with_message("taqen pending handoff expired");
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> payloads;
  while (auto r = sub.try_recv()) {
    ASSERT_EQ(r->kind, server::BusReceive::Kind::Event);
    EXPECT_EQ(r->event->channel, "taqen:handoff-expired");
    payloads.push_back(json::to_compact_string(r->event->payload));
  }
  ASSERT_EQ(payloads.size(), 2u);
  // h1 is reported before h2 although h2 was due earlier, so the order of events does not follow
  // the due times.
  EXPECT_EQ(payloads[0], R"({"handoffId":"h1","siblingId":"s.one","verb":"analysis.result"})");
  EXPECT_EQ(t.pending.size(), 1u);

  // Without a bus: removed and logged only.
  log.take();
  // This brings the clock exactly to h3's time, which is enough to expire it.
  now += 1s;
  taqen_pending_sweep(t, std::nullopt);
  EXPECT_EQ(log.with_message("taqen pending handoff expired").size(), 1u);
  EXPECT_TRUE(t.pending.empty());
}

TEST(SiblingLinkStop, ListenerEndIsLogged) {
  auto& log = vorel::host::testing::captured_log();
  log.take();
  // An empty result means the listener ended normally, and that is not logged.
  log_sibling_listener_end({});
  EXPECT_TRUE(log.take().empty());
  // The two kinds of error are worded differently: a Serve error is reported as the listener
  // ending, a TaskJoin error as its task failing.
  const server::ServerError serve{server::ServerError::Kind::Serve, {}, "reset"};
  log_sibling_listener_end(std::unexpected(serve));
  log_sibling_listener_end(
      std::unexpected(server::ServerError{server::ServerError::Kind::TaskJoin, {}, "Broken promise"}));
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_EQ(lines[0].target, "vorel_core::taqen::link");
  EXPECT_EQ(lines[0].message, "taqen listener ended with " + serve.text());
  EXPECT_EQ(lines[1].message, "taqen listener task failed: server task did not complete: Broken promise");
}

TEST(SiblingHandoffs, VerbOutcomes) {
  auto& log = vorel::host::testing::captured_log();
  log.take();
  using K = library::ExternalAnalysisError::Kind;
  library::ExternalAnalysisError nf{K::NotFound, "Vorel no longer has this track", 0, {}};
  EXPECT_EQ(taqen_verb_outcome(nf), std::make_pair(std::string("Vorel no longer has this track"),
                                                   std::string("not_found")));
  library::ExternalAnalysisError v{K::UnsupportedVersion, {}, 3, {}};
  EXPECT_EQ(taqen_verb_outcome(v).first, "analysis.result version 3 is not supported");
  EXPECT_EQ(taqen_verb_outcome(v).second, "api_version_unsupported");
  // The sibling gets only a general request to retry, with a code for a locked resource. The
  // storage failure itself goes to the log as an error.
  library::ExternalAnalysisError st{K::Storage, {}, 0, {std::make_error_code(std::errc::io_error), "disk"}};
  EXPECT_EQ(taqen_verb_outcome(st),
            std::make_pair(std::string("the result could not be stored; retry later"),
                           std::string("resource_locked")));
  auto lines = log.with_message("taqen analysis.result not stored: external analysis storage failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, vorel::host::testing::Level::Error);
}

TEST(SiblingLinkConfig, ProgramConfiguration) {
  ::setenv("VOREL_TAQEN_HOME", "/tmp/taqen-home-x", 1);
  auto c = vorel_sibling_link_config("1.2.3");
  EXPECT_EQ(c.folders.registration_root, "/tmp/taqen-home-x");
  EXPECT_EQ(c.folders.advert_dir, "/tmp/taqen-home-x/runs");
  EXPECT_EQ(c.plugin.id, "com.taqentaqen.vorel");
  // The check returns a list of problems, so empty means the plugin description is accepted.
  EXPECT_TRUE(sdk::check_taqen_plugin(c.plugin).empty());
  ::setenv("VOREL_TAQEN_HOME", "", 1);
  ::setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
  // Here the folder comes from XDG_DATA_HOME with "taqen" appended. Both variables are unset
  // afterwards because the environment is shared by the whole process.
  EXPECT_EQ(taqen_base_dir(), "/tmp/xdg/taqen");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("VOREL_TAQEN_HOME");
}
