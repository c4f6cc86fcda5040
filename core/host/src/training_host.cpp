#include "vorel/host/training_host.hpp"

#include "vorel/host/boot_channels.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/training/service.hpp"

namespace vorel::host {
namespace {

class BlockingTrainingService final : public TrainingService {
 public:
  BlockingTrainingService(runtime::Runtime& rt, std::shared_ptr<training::TrainingJobService> jobs)
      : rt_(rt), jobs_(std::move(jobs)) {}

  boost::asio::awaitable<server::VerbResult> call(std::string verb, json::Array args) override {
    auto task = runtime::spawn_blocking(
        rt_, [jobs = jobs_, verb = std::move(verb), args = std::move(args)] {
          return jobs->call(verb, args);
        });
    co_return co_await std::move(task);
  }

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<training::TrainingJobService> jobs_;
};

}  // namespace

std::filesystem::path training_data_dir(const std::filesystem::path& data_dir) {
  return data_dir / "training";
}

std::shared_ptr<TrainingService> blocking_training_service(
    runtime::Runtime& rt, std::shared_ptr<training::TrainingJobService> jobs) {
  return std::make_shared<BlockingTrainingService>(rt, std::move(jobs));
}

}  // namespace vorel::host
