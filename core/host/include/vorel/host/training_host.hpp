#pragma once

// The training verbs' service as the library side's `TrainingService`: each
// call runs on the blocking pool (the job list's file work blocks), so
// runtime threads never wait on a save.
//
// Lifetime: the returned service shares the job service and borrows the
// runtime, which must outlive it.

#include <filesystem>
#include <memory>

namespace vorel::runtime {
class Runtime;
}
namespace vorel::training {
class TrainingJobService;
}

namespace vorel::host {

class TrainingService;

// The data folder's `training` folder, which holds `jobs.json` and the jobs'
// working folders.
std::filesystem::path training_data_dir(const std::filesystem::path& data_dir);

std::shared_ptr<TrainingService> blocking_training_service(
    runtime::Runtime& rt, std::shared_ptr<training::TrainingJobService> jobs);

}  // namespace vorel::host
