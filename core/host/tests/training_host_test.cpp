/*
 * Tests training from two sides. One sends verbs through the training slot of the library wiring
 * to a real job service. The other asks a core training host for its paths, limits and state while
 * its optional parts are absent, and then reads the events it publishes. Both use a temporary data
 * folder, and the second also changes an environment variable and reads the captured log.
 */
#include "vorel/host/training_host.hpp"

#include <gtest/gtest.h>

#include "vorel/host/boot_channels.hpp"
#include "vorel/host/library_host.hpp"
#include "vorel/host/wiring_state.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"
#include "vorel/server/envelope.hpp"
#include "vorel/training/service.hpp"
#include "capture_log.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

namespace vorel::host {
namespace {

TEST(TrainingHost, VerbsReachTheJobServiceThroughTheSlot) {
  runtime::Runtime rt(runtime::RuntimeOptions{2, 2});
  test_support::TempDir dir;
  const auto folder = training_data_dir(dir.path());
  auto store = std::make_shared<training::TrainingStore>(
      std::make_shared<training::FileTrainingDocumentStore>(folder / "jobs.json"),
      [] { return std::int64_t{1}; }, nullptr);
  training::TrainingServiceSeams seams;
  seams.training_dir = folder;
  seams.clock = [] { return std::int64_t{1}; };
  auto jobs = std::make_shared<training::TrainingJobService>(store, seams);
  LibraryWiring wiring = open_track_library(rt, dir.path());
  // The slot has to be filled before require_training can hand out a service.
  ASSERT_TRUE(wiring.training->set(blocking_training_service(rt, jobs)));
  auto service = require_training(wiring);
  ASSERT_TRUE(service.has_value());
  auto listed = runtime::block_on(rt, (*service)->call("training:list", json::Array{}));
  ASSERT_TRUE(listed.has_value());
  // There are two layers: the outer result says whether the call ran, the inner one whether the
  // verb succeeded. That is why the value is dereferenced twice.
  ASSERT_TRUE(listed->has_value()) << listed->error();
  EXPECT_EQ(json::to_compact_string(**listed), "[]");
  auto cancel = runtime::block_on(rt, (*service)->call("training:cancel", json::Array{json::Value("x")}));
  // An unknown id is an error of the verb, so it sits in the inner result.
  EXPECT_EQ(cancel->error(), "that training is not running");
}

TEST(TrainingHost, CoreHostAnswersWithoutFailing) {
  runtime::Runtime rt(runtime::RuntimeOptions{2, 2});
  test_support::TempDir dir;
  server::EventBus events;
  auto sub = events.subscribe();
  auto host = new_core_training_host(
      rt, CoreTrainingHostParts{dir.path(), core_identity_new("Vorel", "9.8.7", false), nullptr, nullptr, events});
  EXPECT_EQ(host->training_data_dir(), dir.path() / "training");
  // Asking for the path must not create the folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "training")) << "nothing is created";
  EXPECT_EQ(host->app_version(), "9.8.7");
  // hardware_concurrency may return 0 when the count is unknown, so it is raised to 1.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Two cores are left free when there are more than three: 8 cores give 6 threads, 4 give 2, and
  // 3 or fewer give 1.
  EXPECT_EQ(host->trainer_thread_count(), cores > 3 ? cores - 2 : 1u);
  auto gpu = runtime::block_on(rt, host->gpu_memory_total_mb());
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(*gpu, std::nullopt) << "no prober, no answer";
  auto free = runtime::block_on(rt, host->training_disk_free_bytes());
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(free->has_value()) << "the data folder's volume answers although training/ is missing";
  auto busy = runtime::block_on(rt, host->generation_queue_busy());
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(*busy) << "no queue: not busy";
  const TrainingPackState pack = host->training_pack_state();
  EXPECT_FALSE(pack.installed);
  EXPECT_FALSE(pack.version.has_value());

  ::setenv("VOREL_TRAININGS_BASE", "http://127.0.0.1:9/v1/trainings", 1);
  EXPECT_TRUE(host->trainings_service_configured());
  ::unsetenv("VOREL_TRAININGS_BASE");
  // The same host changes its answer once the variable is gone, so the setting is read at each
  // call and not kept from construction.
  EXPECT_FALSE(host->trainings_service_configured());

  const std::string id = host->training_install_id();
  EXPECT_EQ(id.size(), 36u);
  // A second call returns the same id, and the file in the data folder holds it as its first line.
  EXPECT_EQ(host->training_install_id(), id);
  std::ifstream stored(dir.path() / "install-id");
  std::string line;
  std::getline(stored, line);
  EXPECT_EQ(line, id);

  // A data folder that is a file: no id can be made.
  std::ofstream(dir.path() / "plain") << "x";
  auto& log = testing::captured_log();
  (void)log.take();
  auto broken = new_core_training_host(
      rt, CoreTrainingHostParts{dir.path() / "plain", core_identity_new("Vorel", "1", false), nullptr, nullptr, events});
  // No file can be created below a plain file, so the id comes back empty and the cause is logged
  // once as an error.
  EXPECT_EQ(broken->training_install_id(), "");
  auto logged = log.with_message("install id could not be saved");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, Level::Error);
  EXPECT_NE(logged[0].field("error"), "<absent>");

  host->publish_training_progress(training::TrainingProgressEvent{"tj-1", contract::TrainingStageName::Tag, 12.5, "d"});
  host->publish_training_jobs({});
  // Nothing waits here, so publishing must have placed both events in the subscription before it
  // returned. They arrive in the order they were published.
  auto first = sub.try_recv();
  ASSERT_TRUE(first.has_value() && first->event);
  EXPECT_EQ(first->event->channel, "training:progress");
  EXPECT_EQ(json::to_compact_string(first->event->payload),
            R"({"jobId":"tj-1","stage":"tag","percent":12.5,"detail":"d"})");
  auto second = sub.try_recv();
  ASSERT_TRUE(second.has_value() && second->event);
  EXPECT_EQ(second->event->channel, "training:jobs");
  // An empty job list is still published, as an empty array.
  EXPECT_EQ(json::to_compact_string(second->event->payload), "[]");
}

}  // namespace
}  // namespace vorel::host
