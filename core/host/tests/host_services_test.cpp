/*
 * Runs host_services_task on a CoreHost whose start steps are replaced by coroutines that note
 * their names, so the order, skipping and failure handling can be read back afterwards. Some tests
 * block until the task ends; others spawn it detached and hold a step on a Watch to see how
 * core_host_stop treats unfinished work. The sibling link runs beside the task, so its end is
 * awaited separately, through the process state guarded by services_mutex. Tests that spawn the
 * task call mark_host_services_running first.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "capture_log.hpp"
#include "vorel/host/core_stop.hpp"
#include "vorel/host/host_services.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/time_scale.hpp"

namespace vorel::host {
namespace {

using Result = std::expected<void, std::string>;

// Collects step names in the order the steps ran. The steps keep a pointer to the recorder, so it
// has to outlive every coroutine made from it; the mutex is needed because steps may run on
// different runtime threads, as the sibling link does beside the task.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> steps;
  HostStep step(std::string name, Result result) {
    // The name and result are copied into the closure, so a step can run long after step()
    // returned.
    return [this, name, result]() -> boost::asio::awaitable<Result> {
      {
        // The inner block drops the lock before the coroutine finishes, so it isn't held while the
        // awaiting code resumes.
        std::lock_guard lk(mu);
        steps.push_back(name);
      }
      co_return result;
    };
  }
};

// One runtime serves all tests in this file and lives until the process exits, so detached work
// doesn't lose its executor when a test ends.
runtime::Runtime& services_rt() {
  static runtime::Runtime r(runtime::RuntimeOptions{2, 2});
  return r;
}

// Returns once the task has ended. A failed ASSERT here leaves only this helper, not the calling
// test.
void run(std::shared_ptr<CoreHost> host) {
  ASSERT_TRUE(runtime::block_on(services_rt(), host_services_task(host)).has_value());
}

TEST(HostServicesTask, StepsRunInOrderAndFailuresAreLoggedAndSkipped) {
  auto& log = testing::captured_log();
  log.take();
  Recorder rec;
  auto host = std::make_shared<CoreHost>();
  bool gate_open_at_queue = false;
  host->steps.start_sibling_link = rec.step("link", {});  // no link configured: skipped
  host->steps.start_installed_sidecars = rec.step("sidecars", std::unexpected("no plugins root"));
  host->steps.start_generation_queue = [&]() -> boost::asio::awaitable<Result> {
    // The gate is sampled inside the step, since a look after the run couldn't tell whether it
    // opened before or after the queue started.
    gate_open_at_queue = host->boot_gate->get();
    co_return co_await rec.step("queue", {})();
  };
  // Without this flag the training step is skipped even when one is set, as
  // PublishedCellsAreNotStartedAgain shows.
  host->training_service_set = true;
  host->steps.resume_training_uploads = rec.step("training", {});
  host->steps.start_processor_host = rec.step("processors", std::unexpected("bad store"));
  host->steps.start_stem_host = rec.step("stems", {});
  run(host);
  // Both failing steps, sidecars and processors, are in the list, and the steps after them still
  // ran.
  EXPECT_EQ(rec.steps,
            (std::vector<std::string>{"sidecars", "queue", "training", "processors", "stems"}));
  EXPECT_TRUE(gate_open_at_queue);  // opened although the sidecars failed
  auto sidecars = log.with_message("installed sidecar startup failed");
  ASSERT_EQ(sidecars.size(), 1u);
  EXPECT_EQ(sidecars[0].field("error"), "no plugins root");
  EXPECT_EQ(sidecars[0].level, Level::Error);
  EXPECT_EQ(log.with_message("processor host initialization failed").size(), 1u);
  EXPECT_TRUE(log.with_message("taqen sibling link did not start").empty());
}

TEST(HostServicesTask, FailedQueueStartLeavesTheOtherServicesToStart) {
  auto& log = testing::captured_log();
  log.take();
  Recorder rec;
  auto host = std::make_shared<CoreHost>();
  host->options.sibling_link_configured = true;
  host->steps.start_sibling_link = rec.step("link", std::unexpected("port taken"));
  host->steps.start_generation_queue = rec.step("queue", std::unexpected("channel closed"));
  host->training_service_set = true;
  host->steps.resume_training_uploads = rec.step("training", {});
  host->steps.start_processor_host = rec.step("processors", {});
  host->steps.start_stem_host = rec.step("stems", {});
  run(host);
  // The link runs on its own, beside the steps: wait for its end.
  {
    std::unique_lock lk(host->process->services_mutex);
    host->process->services_ended.wait(lk, [&] { return !host->process->sibling_link_starting; });
  }
  // The link may land anywhere among the other names, so it is taken out before the fixed order of
  // the rest is compared.
  std::vector<std::string> steps = rec.steps;
  auto link = std::find(steps.begin(), steps.end(), "link");
  ASSERT_NE(link, steps.end());
  steps.erase(link);
  EXPECT_EQ(steps, (std::vector<std::string>{"queue", "training", "processors", "stems"}));
  // The gate opens even though the queue's start step failed.
  EXPECT_TRUE(host->boot_gate->get());
  auto link_failed = log.with_message("taqen sibling link did not start");
  ASSERT_EQ(link_failed.size(), 1u);
  EXPECT_EQ(link_failed[0].field("error"), "port taken");
  EXPECT_EQ(log.with_message("core startup initialization failed")[0].field("error"),
            "channel closed");
}

TEST(HostServicesTask, PublishedCellsAreNotStartedAgain) {
  Recorder rec;
  auto host = std::make_shared<CoreHost>();
  // A set cell means the service already exists, so its start step must not run a second time.
  host->processor_cell_set = true;
  host->stem_cell_set = true;
  host->steps.resume_training_uploads = rec.step("training", {});  // no training service
  host->steps.start_processor_host = rec.step("processors", {});
  host->steps.start_stem_host = rec.step("stems", {});
  run(host);
  EXPECT_TRUE(rec.steps.empty());
}

TEST(HostServicesTask, HostStopEndsTheTaskAfterItsCurrentStepAndWaitsForIt) {
  Recorder rec;
  auto host = std::make_shared<CoreHost>();
  auto release = std::make_shared<runtime::Watch<bool>>(false);
  std::promise<void> entered;
  // Signals that the task is inside its first step, then holds there until the test releases it.
  // This makes the stop arrive mid-step rather than before the task began.
  host->steps.start_installed_sidecars = [&, release]() -> boost::asio::awaitable<Result> {
    entered.set_value();
    co_await release->wait_until([](bool open) { return open; });
    co_return co_await rec.step("sidecars", {})();
  };
  host->steps.start_generation_queue = rec.step("queue", {});
  host->steps.start_stem_host = rec.step("stems", {});
  // Marked before the spawn, so the task counts as running even while it is still queued on the
  // executor.
  mark_host_services_running(*host);
  boost::asio::co_spawn(services_rt().executor(), host_services_task(host), boost::asio::detached);
  entered.get_future().wait();

  std::atomic<bool> released{false};
  bool released_when_stopped = false;
  // The stop blocks until the held step ends, and this test has to release that step, so the stop
  // needs its own thread. Reading the flag right after the stop returns tells whether it really
  // waited.
  std::thread stop([&] {
    core_host_stop(services_rt(), *host, std::chrono::steady_clock::now());
    released_when_stopped = released;
  });
  // Gives a stop that doesn't wait time to return early and read false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Set before the Watch opens: in the other order the stop could return and read false although
  // it had waited correctly.
  released = true;
  release->set(true);
  stop.join();
  EXPECT_TRUE(released_when_stopped);
  // The step in progress finishes and is recorded, but the queue and stem steps are not started
  // and the gate stays closed.
  EXPECT_EQ(rec.steps, std::vector<std::string>{"sidecars"});
  EXPECT_FALSE(host->boot_gate->get());
  std::lock_guard lk(host->process->services_mutex);
  EXPECT_FALSE(host->process->services_running);
}

// A sibling link held in its start (its registration waits on something
// the Core cannot end) holds none of the services after it, and the host
// stop neither waits for it past its deadline nor leaves it unnamed; a step
// of the task itself held the same way is named too.
TEST(HostServicesTask, HeldStepsHoldNothingAfterThemAndTheStopNamesThem) {
  auto& log = testing::captured_log();
  log.take();
  Recorder rec;
  auto host = std::make_shared<CoreHost>();
  auto release = std::make_shared<runtime::Watch<bool>>(false);
  // Captures the Watch by value, so each copy of this step shares its ownership, and one set(true)
  // frees the link and the stem host together.
  auto held = [release]() -> boost::asio::awaitable<Result> {
    co_await release->wait_until([](bool open) { return open; });
    co_return Result{};
  };
  host->options.sibling_link_configured = true;
  host->steps.start_sibling_link = held;
  host->steps.start_generation_queue = rec.step("queue", {});
  host->steps.start_processor_host = rec.step("processors", {});
  std::promise<void> stems_entered;
  host->steps.start_stem_host = [&rec, &stems_entered, held]() -> boost::asio::awaitable<Result> {
    (void)co_await rec.step("stems", {})();
    stems_entered.set_value();
    co_return co_await held();
  };
  mark_host_services_running(*host);
  boost::asio::co_spawn(services_rt().executor(), host_services_task(host), boost::asio::detached);
  // Every service after the link starts while the link is still held.
  ASSERT_EQ(stems_entered.get_future().wait_for(std::chrono::duration<double>(
                10 * test_support::test_time_scale())),
            std::future_status::ready);
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"queue", "processors", "stems"}));

  // A stop whose deadline has passed returns at once and names both.
  core_host_stop(services_rt(), *host, std::chrono::steady_clock::now() - std::chrono::hours(1));
  std::vector<std::string> named;
  for (const auto& e : log.with_message("host services step did not finish")) named.push_back(e.field("step"));
  // Sorted because the test doesn't rely on which held step is named first.
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"sibling link", "stem host"}));
  release->set(true);
  // The stem step refers to locals of this test, so both held coroutines must be over before the
  // test returns and destroys them.
  std::unique_lock lk(host->process->services_mutex);
  host->process->services_ended.wait(lk, [&] {
    return !host->process->services_running && !host->process->sibling_link_starting;
  });
}

}  // namespace
}  // namespace vorel::host
