#pragma once

// The processor host: the Core's one handle to track analysis (the
// environment and the scheduler, which holds the store), with the reads the
// library and the verbs use and the change of a default provider.
//
// Shared; every operation is a task that may run beside the scheduler and
// reads the store through its own short lock.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/processors/scheduler.hpp"
#include "vorel/processors/settings.hpp"

namespace vorel::processors {

inline constexpr const char* kHostNotInitialized = "processor host is not initialized";
inline constexpr const char* kBuiltinDsp = "tq.vorel.builtin.dsp";

class ProcessorHost {
 public:
  ProcessorHost(std::shared_ptr<ProcessorEnv> env, std::shared_ptr<ProcessorScheduler> scheduler)
      : env_(std::move(env)), scheduler_(std::move(scheduler)) {}
  ProcessorEnv& env() const { return *env_; }
  ProcessorStore& store() const { return scheduler_->store(); }
  const std::shared_ptr<ProcessorScheduler>& scheduler() const { return scheduler_; }

 private:
  std::shared_ptr<ProcessorEnv> env_;
  std::shared_ptr<ProcessorScheduler> scheduler_;
};

// Job views of the track, in store order.
std::expected<std::vector<json::Object>, ProcessorError> processor_jobs_for_track(
    const ProcessorHost& host, const std::string& track_id);
std::expected<std::vector<ProcessorResultRecord>, ProcessorError> processor_results_for_track(
    const ProcessorHost& host, const std::string& track_id);
std::expected<std::optional<DetectedTrackFacts>, ProcessorError> detected_facts_for_track(
    const ProcessorHost& host, const std::string& track_id);
// Only tracks with facts, ordered by track id.
std::expected<std::map<std::string, DetectedTrackFacts>, ProcessorError>
detected_facts_for_all_tracks(const ProcessorHost& host);

// Checks the selection (unless the id is empty or absent, which removes the
// default), saves, wakes the scheduler and answers the settings view.
boost::asio::awaitable<std::expected<json::Value, std::string>> set_default_provider(
    std::shared_ptr<ProcessorHost> host, Capability capability,
    std::optional<std::string> provider_id);

// The start: store loaded, interrupted jobs re-queued, scheduler started;
// on a fresh store the built-in DSP provider becomes the default of both
// capabilities. Failures are given as their texts.
boost::asio::awaitable<std::expected<void, std::string>> start_processor_host(
    std::shared_ptr<ProcessorHost> host);

}  // namespace vorel::processors
