/*
 * Drives the generation queue from an enqueue to the stored file, with a scripted engine in place
 * of a real one. A test sets provider_ switches where it needs them, calls build() and start(),
 * sends verbs through service_, then steers the engine by job number and reads the outcome from
 * core_ snapshots or the JSON file. Takes run beside the test thread, so the tests wait on
 * wait_started, wait_status, wait_idle or the bell before they assert. Several pause the queue
 * first, which keeps takes waiting while placement and refusals are checked.
 */
#include <boost/asio/co_spawn.hpp>
#include <future>

#include "queue_fixture.hpp"

namespace queue_test {
namespace {

using Queue = QueueFixture;
using contract::JobStatus;
using queue::EngineSidecarChange;

TEST_F(Queue, ATakeRunsShowsItsLiveStateAndEndsDoneThenTheNextStarts) {
  build();
  start();
  auto first = ok(run(service_->enqueue(request("one"))));
  ASSERT_EQ(first.entries.size(), 1u);
  // The answer is built before the take starts.
  EXPECT_EQ(first.entries[0].status, QueueEntryStatus::Pending);
  EXPECT_EQ(first.entries[0].created_at, first.entries[0].updated_at);
  EXPECT_EQ(first.entries[0].target->plugin_id, "test-engine");
  ok(run(service_->enqueue(request("two"))));
  run(provider_->wait_started(1));
  provider_->set_live(0, JobStatus::Synth, 0.5);
  auto live = wait_status("id-1", QueueEntryStatus::Running);
  // Running can be seen while job_id is still empty, so wait_status alone is not enough for the
  // job assertions below. The loop takes a new snapshot on each pass and leaves once the id is
  // there.
  for (;;) {  // the job id is saved after the engine answered
    live = core_->snapshot();
    if (live.entries[0].job_id) break;
    run(bell_->changed(bell_->version() - 1));
  }
  EXPECT_EQ(live.active_id, "id-1");
  ASSERT_TRUE(live.entries[0].job.has_value());
  EXPECT_EQ(live.entries[0].job->status, JobStatus::Synth);
  // The running take is not counted: of the two entries, only "two" is waiting.
  EXPECT_EQ(live.pending_count, 1u);
  provider_->finish(0, "track-one");
  auto done = wait_status("id-1", QueueEntryStatus::Done);
  EXPECT_EQ(done.entries[0].job->result->track_id, "track-one");
  // wait_started takes a count while job() takes an index from zero, so the second start is
  // job(1).
  run(provider_->wait_started(2));
  EXPECT_EQ(provider_->job(1)->request.find("prompt")->as_string(), "two");
  // The stored file holds the finished take's final state.
  auto stored = file_json().find("entries")->as_array()[0];
  EXPECT_EQ(stored.find("job")->find("result")->find("trackId")->as_string(), "track-one");
}

// Each case is a full round with its own provider and an empty queue. The first fails while the
// job is being started, the second while its result is awaited, and both must end in the same
// shape: a failed entry, a job in Error and a paused queue that gives the engine's message as its
// reason.
TEST_F(Queue, EngineFailuresFailTheTakeAndPause) {
  struct Case {
    std::function<void(vorel::test_support::TestEngineProvider&)> setup;
    std::string code;
    std::string message;
  };
  // An engine failure that brings a code keeps it, so the first case expects "target_changed". The
  // second has std::nullopt for a code and gets the general "queue_engine_error".
  std::vector<Case> cases = {
      {[](auto& p) {
         p.switches().refuse_start = queue::EngineFailure{"refused here", "target_changed"};
       },
       "target_changed", "refused here"},
      {[](auto& p) {
         p.switches().fail_wait = queue::EngineFailure{"wait broke", std::nullopt};
       },
       "queue_engine_error", "wait broke"},
  };
  for (auto& c : cases) {
    provider_ = std::make_shared<vorel::test_support::TestEngineProvider>();
    c.setup(*provider_);
    // Without this the second round would load the first round's file, which ended paused with a
    // failed take in it.
    std::filesystem::remove(file());
    build();
    start();
    ok(run(service_->enqueue(request())));
    // The id is built from the current value of ids_, so the wait follows the take just enqueued,
    // whatever number this round has reached.
    auto s = wait_status("id-" + std::to_string(ids_.load()), QueueEntryStatus::Failed);
    // The snapshot is read again once the queue is idle, so the pause assertions do not rest on
    // the one that first showed Failed.
    wait_idle();
    s = core_->snapshot();
    EXPECT_EQ(s.entries.back().error->code, c.code);
    EXPECT_EQ(s.entries.back().error->message, c.message);
    EXPECT_EQ(s.entries.back().job->status, JobStatus::Error);
    EXPECT_TRUE(s.paused);
    EXPECT_EQ(s.pause_reason, c.message);
  }
}

TEST_F(Queue, CancelEndsTheRunningTakeOnceAndPauses) {
  build();
  start();
  ok(run(service_->enqueue(request("one"))));
  ok(run(service_->enqueue(request("two"))));
  run(provider_->wait_started(1));
  // Wait until the job id is stored, so the verb sends the cancel itself.
  while (!core_->with_state([](queue::QueueState& s) { return s.job_id_of("id-1").has_value(); }))
    run(bell_->changed(bell_->version() - 1));
  auto s = ok(run(service_->cancel()));
  EXPECT_EQ(s.entries[0].status, QueueEntryStatus::Cancelled);
  EXPECT_EQ(s.entries[0].error->code, "job_cancelled");
  // The pause keeps the second take from starting as soon as the first one ends, so it is still
  // pending in this answer.
  EXPECT_EQ(s.entries[1].status, QueueEntryStatus::Pending);
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.pause_reason, "Current take stopped. Resume when ready.");
  // Both the verb and the take can send a cancel to the engine; the count proves that the job
  // received just one.
  EXPECT_EQ(provider_->job(0)->cancels, 1);
  // Resume starts the next one; the answer still shows it waiting.
  auto r = ok(run(service_->resume()));
  EXPECT_FALSE(r.paused);
  EXPECT_FALSE(r.pause_reason.has_value());
  run(provider_->wait_started(2));
}

// Covers the gap in which a take is already Running but has no job id to cancel by. The request is
// noted in cancel_requested, and the take acts on it once the engine's start returns.
TEST_F(Queue, ACancelAskedBeforeTheJobIdIsSentOnceByTheTake) {
  // The start stays blocked until release_hang(), which holds the gap open for as long as the test
  // needs it.
  provider_->switches().hang_start = true;
  build();
  start();
  ok(run(service_->enqueue(request())));
  wait_status("id-1", QueueEntryStatus::Running);
  // The verb cannot answer while the start hangs, so it is spawned rather than passed to run(),
  // and its result comes back through this promise. The completion handler refers to the local
  // promise, so the test has to wait for the answer before it returns.
  std::promise<std::expected<QueueSnapshot, queue::QueueError>> answer;
  boost::asio::co_spawn(rt_.executor(), service_->cancel(),
                        [&](std::exception_ptr, auto r) { answer.set_value(std::move(r)); });
  while (
      !core_->with_state([](queue::QueueState& s) { return s.cancel_requested.contains("id-1"); }))
    run(bell_->changed(bell_->version() - 1));
  // Released only after the request is seen in cancel_requested. Released earlier, the job id
  // could be stored first, and the cancel would take the ordinary path instead.
  provider_->release_hang();
  auto s = answer.get_future().get();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->entries[0].status, QueueEntryStatus::Cancelled);
  EXPECT_EQ(provider_->job(0)->cancels, 1);
}

// Checks placement and refusals on a queue that is paused from the start, so no take leaves the
// waiting list and the ids and indexes stay predictable.
TEST_F(Queue, VerbRefusalsAndPlacement) {
  build();
  start();
  ok(run(service_->pause()));
  for (int i = 0; i < 5; ++i) ok(run(service_->enqueue(request("p" + std::to_string(i)))));
  // Duplicate of the third puts the copy fourth, with the same request and target.
  auto d = ok(run(service_->duplicate("id-3")));
  EXPECT_EQ(d.entries[3].id, "id-6");
  EXPECT_EQ(d.entries[3].request, d.entries[2].request);
  EXPECT_EQ(d.entries[3].target, d.entries[2].target);
  // Moves count waiting takes only; toIndex forms.
  struct MoveCase {
    json::Value to;
    std::size_t place;
  };
  // Six takes wait at this point, so 1000 is clamped to the last index, 5, and -3 to 0. The
  // fraction of 1.9 is dropped, giving 1. Text and null count as 0: "2" leaves the take at the
  // front, where the previous case put it, instead of being read as the number 2.
  const MoveCase moves[] = {{json::Value(1000), 5},
                            {json::Value(-3), 0},
                            {json::Value("2"), 0},
                            {json::Value(1.9), 1},
                            {json::Value(), 0}};
  for (const auto& m : moves) {
    auto s = ok(run(service_->move("id-2", m.to)));
    EXPECT_EQ(s.entries[m.place].id, "id-2") << json::to_compact_string(m.to);
  }
  EXPECT_EQ(err(run(service_->move("nope", json::Value(0)))), "queue entry nope is not pending");
  EXPECT_EQ(err(run(service_->edit("nope", request()))), "queue entry nope is not pending");
  EXPECT_EQ(err(run(service_->edit("id-1", json::Value()))),
            "generation request is invalid: invalid type: null, expected struct GenerateRequest");
  auto removed = ok(run(service_->remove("id-4")));
  EXPECT_EQ(removed.entries.size(), 5u);
  // Five takes are left after the removal, so 27 more fill the queue to exactly 32 and the next
  // one is refused.
  for (int i = 0; i < 27; ++i) ok(run(service_->enqueue(request())));
  EXPECT_EQ(err(run(service_->enqueue(request()))), "queue pending cap is 32");
  // The id does not exist either, yet the answer names the cap: a full queue is reported before
  // the entry is looked up.
  EXPECT_EQ(err(run(service_->duplicate("nope"))), "queue pending cap is 32");
  // Nothing of a refused call stays.
  EXPECT_EQ(core_->snapshot().pending_count, 32u);
}

// Follows a pair through its whole life: refused changes while it waits, B run after A, then the
// reveal and the clearing of the list.
TEST_F(Queue, BlindPairRunsWithTheBlueprintAndRevealsWhenFinished) {
  build();
  start();
  // With the queue paused both candidates are still waiting when the refusals below are checked,
  // so none of them comes from a running take.
  ok(run(service_->pause()));
  EXPECT_EQ(err(run(service_->compare(request(),
                                      json::Value(json::Object{{"profileId", json::Value("")}})))),
            "comparison variant is invalid");
  auto s = ok(run(service_->compare(request("pair"),
                                    json::Value(json::Object{{"profileId", json::Value("v")}}))));
  ASSERT_EQ(s.entries.size(), 2u);
  // These refer into s, which must stay alive and unchanged, since b.id is used again after both
  // takes have run.
  const auto& a = s.entries[0];
  const auto& b = s.entries[1];
  EXPECT_EQ(a.comparison->blind_label, contract::BlindLabel::A);
  EXPECT_EQ(b.comparison->blind_label, contract::BlindLabel::B);
  EXPECT_EQ(a.comparison->group_id, b.comparison->group_id);
  EXPECT_EQ(a.comparison->group_id.size(), 36u);
  EXPECT_FALSE(b.request.find("comparisonVariant") == nullptr);
  std::string group = a.comparison->group_id;
  EXPECT_EQ(err(run(service_->remove(a.id))),
            "comparison candidates cannot be changed individually");
  EXPECT_EQ(err(run(service_->reveal(json::Value(group)))),
            "comparison can be revealed after both candidates finish");
  EXPECT_EQ(err(run(service_->reveal(json::Value(7)))), "comparison group is invalid");
  // An engine change is refused while the pair is unfinished.
  auto hold = run(core_->begin_engine_change_hold());
  ASSERT_FALSE(hold.has_value());
  EXPECT_EQ(hold.error().text(),
            "finish or abandon the controlled comparison before changing the engine");
  ok(run(service_->resume()));
  run(provider_->wait_started(1));
  provider_->finish(0);
  // B starts only after job 0 has finished, because it needs the blueprint that A's run produced.
  run(provider_->wait_started(2));
  // B ran from A's blueprint, which the snapshot never shows.
  EXPECT_EQ(provider_->job(1)->blueprint_in, "bp");
  EXPECT_FALSE(core_->snapshot().entries[1].comparison->internal_blueprint.has_value());
  provider_->finish(1);
  wait_status(b.id, QueueEntryStatus::Done);
  wait_idle();
  auto revealed = ok(run(service_->reveal(json::Value(group))));
  EXPECT_TRUE(revealed.entries[0].comparison->revealed);
  // Blueprints are released once the pair is finished.
  EXPECT_EQ(
      file_json().find("entries")->as_array()[1].find("comparison")->find("internalBlueprint"),
      nullptr);
  auto cleared = ok(run(service_->clear()));
  EXPECT_TRUE(cleared.entries.empty());
}

// The queue is paused before the pair is made, so neither candidate ever runs. That is why both
// end Cancelled without a started_at.
TEST_F(Queue, DiscardAbandonsThePendingCandidates) {
  build();
  start();
  ok(run(service_->pause()));
  auto s = ok(run(
      service_->compare(request(), json::Value(json::Object{{"profileId", json::Value("v")}}))));
  std::string group = s.entries[0].comparison->group_id;
  auto d = ok(run(service_->discard_comparison(json::Value(group))));
  for (const auto& e : d.entries) {
    EXPECT_EQ(e.status, QueueEntryStatus::Cancelled);
    EXPECT_EQ(e.error->code, "comparison_abandoned");
    EXPECT_FALSE(e.started_at.has_value());
  }
  EXPECT_EQ(err(run(service_->discard_comparison(json::Value(group)))),
            "comparison has no unfinished candidate");
  // Cancelled candidates count as finished, so an abandoned pair can still be revealed.
  EXPECT_TRUE(run(service_->reveal(json::Value(group))).has_value());
}

// Walks through both directions: first a hold that refuses admissions, then a running take that
// refuses a hold.
TEST_F(Queue, EngineHoldsAndAdmissionsExcludeEachOther) {
  build();
  start();
  ok(run(service_->pause()));
  ok(run(service_->enqueue(request())));
  // A waiting take does not stand in the way of this hold; a running one does, as the later
  // attempt shows.
  auto hold = run(core_->begin_engine_change_hold());
  ASSERT_TRUE(hold.has_value());
  EXPECT_EQ(err(run(service_->enqueue(request()))),
            "generation admission is paused for an engine change");
  EXPECT_EQ(err(run(service_->edit("id-1", request()))),
            "generation admission is paused for an engine change");
  // A move brings in no new request, so it is allowed under the hold, while enqueue and edit are
  // refused.
  EXPECT_TRUE(run(service_->move("id-1", json::Value(0))).has_value());
  // Resuming under the hold saves but starts nothing; dropping it starts the take.
  ok(run(service_->resume()));
  EXPECT_FALSE(core_->take_running());
  hold->give_back();
  run(provider_->wait_started(1));
  auto busy = run(core_->begin_engine_change_hold());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text(), "engine changes are unavailable during an active generation");
  // The proof hold is stricter than the engine change hold: it asks for an empty queue, and that
  // is the reason given even though a take is running as well.
  auto proof = run(core_->begin_compatibility_proof_hold());
  EXPECT_EQ(proof.error().text(),
            "empty the generation queue before running an engine compatibility proof");
}

// A stop cancels the running take, marks it Interrupted and saves that state. The second take is
// left waiting, so the queue also stays paused with a notice for the next session.
TEST_F(Queue, StopInterruptsTheRunningTakeAndRefusesNewWork) {
  build();
  start();
  ok(run(service_->enqueue(request())));
  ok(run(service_->enqueue(request())));
  run(provider_->wait_started(1));
  while (!core_->with_state([](queue::QueueState& s) { return s.job_id_of("id-1").has_value(); }))
    run(bell_->changed(bell_->version() - 1));
  auto stopped = run(core_->stop());
  EXPECT_TRUE(stopped.has_value());
  auto s = core_->snapshot();
  EXPECT_EQ(s.entries[0].status, QueueEntryStatus::Interrupted);
  EXPECT_EQ(s.entries[0].error->code, "interrupted");
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.pause_reason, "A previous Vorel session closed with unfinished work.");
  EXPECT_EQ(provider_->job(0)->cancels, 1);
  EXPECT_EQ(err(run(service_->enqueue(request()))), "generation queue is shutting down");
  // Reading still works after the stop; it is new work that is refused.
  EXPECT_TRUE(run(service_->snapshot()).has_value());
  EXPECT_EQ(file_json().find("entries")->as_array()[0].find("status")->as_string(), "interrupted");
}

// The engine had rendered the take by the time the stop's cancel reached it:
// the take is in the library, so it is done, and the stop's notice stays only
// while other work is left for the next start.
class StopAfterRender : public QueueFixture {
 protected:
  // Runs the same stop for a queue of the given size. The first take must end Done without an
  // error, both in memory and in the file, and the tests then check what became of the notice.
  void stop_with(int entries) {
    provider_->switches().cancel_too_late = true;
    build();
    start();
    for (int i = 0; i < entries; ++i) ok(run(service_->enqueue(request())));
    run(provider_->wait_started(1));
    // The stop must find a stored job id, so that its cancel goes to a job the engine already has.
    while (!core_->with_state([](queue::QueueState& s) { return s.job_id_of("id-1").has_value(); }))
      run(bell_->changed(bell_->version() - 1));
    EXPECT_TRUE(run(core_->stop()).has_value());
    auto s = core_->snapshot();
    EXPECT_EQ(s.entries[0].status, QueueEntryStatus::Done);
    EXPECT_FALSE(s.entries[0].error.has_value());
    EXPECT_EQ(file_json().find("entries")->as_array()[0].find("status")->as_string(), "done");
  }
};

TEST_F(StopAfterRender, AloneItLeavesNoNotice) {
  stop_with(1);
  auto s = core_->snapshot();
  EXPECT_FALSE(s.paused);
  EXPECT_FALSE(s.pause_reason.has_value());
  // The stored flag matters as much as the one in memory, since the next start reads it from the
  // file.
  EXPECT_FALSE(file_json().find("paused")->as_bool());
}

TEST_F(StopAfterRender, WithWorkLeftTheNoticeStays) {
  stop_with(2);
  auto s = core_->snapshot();
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.pause_reason, "A previous Vorel session closed with unfinished work.");
  EXPECT_EQ(s.entries[1].status, QueueEntryStatus::Pending);
}

// The loss fails the running take and pauses the queue. The move to the CPU then queues that take
// again ahead of "next" and lifts the pause, so the second job the engine sees carries the prompt
// "lost".
TEST_F(Queue, ALostSidecarFailsTheTakeAndTheCpuRelaunchQueuesItFirst) {
  build();
  start();
  ok(run(service_->enqueue(request("lost"))));
  ok(run(service_->enqueue(request("next"))));
  run(provider_->wait_started(1));
  auto report = run(service_->on_engine_sidecar_event(EngineSidecarChange::ExitedRetryable));
  EXPECT_FALSE(report.pause_error || report.abort_error);
  auto failed = wait_status("id-1", QueueEntryStatus::Failed);
  wait_idle();
  failed = core_->snapshot();
  EXPECT_EQ(failed.entries[0].error->code, "sidecar_lost");
  EXPECT_EQ(failed.pause_reason, "The engine sidecar exited during generation.");
  auto retry = run(service_->on_engine_sidecar_event(EngineSidecarChange::MovedToCpu));
  ASSERT_TRUE(retry.retried.has_value());
  EXPECT_FALSE(retry.retry_error.has_value()) << *retry.retry_error;
  ASSERT_TRUE(retry.retried->second.has_value());
  run(provider_->wait_started(2));
  EXPECT_EQ(provider_->job(1)->request.find("prompt")->as_string(), "lost");
  // A second relaunch finds nothing to queue.
  auto again = run(service_->on_engine_sidecar_event(EngineSidecarChange::MovedToCpu));
  EXPECT_FALSE(again.retried.has_value());
}

// Here the user pauses after the loss has already paused the queue. The relaunch still queues the
// lost take again, but it must leave that pause alone, so the copy waits and nothing starts.
TEST_F(Queue, AUserPauseMadeAfterTheLossStays) {
  build();
  start();
  ok(run(service_->enqueue(request("lost"))));
  run(provider_->wait_started(1));
  run(service_->on_engine_sidecar_event(EngineSidecarChange::ExitedRetryable));
  wait_status("id-1", QueueEntryStatus::Failed);
  wait_idle();
  // This replaces the loss's pause reason with "Queue paused.", and the relaunch must keep that
  // reason.
  ok(run(service_->pause()));
  auto retry = run(service_->on_engine_sidecar_event(EngineSidecarChange::MovedToCpu));
  ASSERT_TRUE(retry.retried && retry.retried->second);
  auto s = core_->snapshot();
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.pause_reason, "Queue paused.");
  // The failed original stays in the list; the last entry is the new copy.
  EXPECT_EQ(s.entries.back().status, QueueEntryStatus::Pending);
  EXPECT_FALSE(core_->take_running());
}

}  // namespace
}  // namespace queue_test
