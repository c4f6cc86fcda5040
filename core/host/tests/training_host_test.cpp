#include "vorel/host/training_host.hpp"

#include <gtest/gtest.h>

#include "vorel/host/boot_channels.hpp"
#include "vorel/host/library_host.hpp"
#include "vorel/host/wiring_state.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"
#include "vorel/training/service.hpp"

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
  ASSERT_TRUE(wiring.training->set(blocking_training_service(rt, jobs)));
  auto service = require_training(wiring);
  ASSERT_TRUE(service.has_value());
  auto listed = runtime::block_on(rt, (*service)->call("training:list", json::Array{}));
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(listed->has_value()) << listed->error();
  EXPECT_EQ(json::to_compact_string(**listed), "[]");
  auto cancel = runtime::block_on(rt, (*service)->call("training:cancel", json::Array{json::Value("x")}));
  EXPECT_EQ(cancel->error(), "that training is not running");
}

}  // namespace
}  // namespace vorel::host
