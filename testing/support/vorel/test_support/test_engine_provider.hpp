/*
 * Keeps jobs in memory and moves them from start to end without rendering anything. A start files
 * a job under a new id and raises the started count; a wait sleeps on that job's own watch; a
 * finish, cancel, failure or self-run records the outcome under the mutex and then sets the watch,
 * which wakes the waiters. The first outcome recorded stays. Operations copy the switches they
 * need under the mutex and release it before suspending, so a test can change them while calls are
 * pending.
 */
#pragma once

// An engine provider for tests: jobs whose live state, end and blueprint
// the test controls, and switches that make each operation fail or hang.
// It stands where the engine registry stands, so the real queue runs
// against it. Thread-safe: every member takes the provider's mutex, never
// across a wait.
//
// Jobs end when the test calls finish() (or fail_running_job / a cancel);
// with `take_ms` set they also end "done" on their own after that long,
// stepping their progress, for programs that run without a test driving
// them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorel/contract/generate_request.hpp"
#include "vorel/engine_api/engine_provider.hpp"
#include "vorel/runtime/watch.hpp"

namespace vorel::test_support {

// Tests reach jobs by start order, counted from 0, while the engine interface reaches them by id,
// counted from 1: job(0) is "job-1".
class TestEngineProvider final : public engine_api::EngineProvider {
 public:
  using JobState = contract::JobState;
  using EngineFailure = engine_api::EngineFailure;

  // `live` is what job_state reports and `end` is what wait_job returns. The two are kept apart so
  // that a test can make them differ.
  struct Job {
    std::string id;
    json::Value request;
    std::optional<std::string> blueprint_in;  // given at start
    std::optional<contract::QueueTarget> target;
    JobState live;
    // Empty while the job runs. Once set it is not replaced, so every waiter gets the same
    // outcome.
    std::optional<std::expected<JobState, EngineFailure>> end;
    // Set to true only after `end` is filled, because wait_job dereferences `end` as soon as it
    // wakes.
    std::shared_ptr<runtime::Watch<bool>> ended = std::make_shared<runtime::Watch<bool>>(false);
    // Counts cancels that found the job, even one that had already ended; those refused by
    // fail_cancel are not counted.
    int cancels = 0;
  };

  // Fault switches and settings, read at each call.
  struct Switches {
    std::optional<std::string> refuse_prepare;
    std::optional<std::string> refuse_pair;
    std::optional<EngineFailure> refuse_start;
    std::optional<EngineFailure> fail_wait;
    std::optional<EngineFailure> fail_cancel;
    std::optional<std::string> target_failure;
    // Looked at once per start: clearing it does not free a start that already hangs.
    // release_hang() does, and nothing sets that watch back, so later starts pass straight
    // through.
    bool hang_start = false;  // start never answers until release_hang()
    int cancel_delay_ms = 0;  // > 0: cancel answers after that long
    bool cancel_too_late = false;  // a cancel finds the job already rendered: it ends "done"
    bool no_target = false;
    std::optional<std::string> blueprint = "bp";  // what finished jobs report
    int take_ms = 0;                              // > 0: jobs end "done" by themselves
  };

  // Requests with this preset are refused by the installed engine.
  static constexpr const char* kRetiredPreset = "retired";

  // Gives the switches without locking. While other threads may be calling the provider, hold
  // mutex() to change them, and let it go before calling a member that locks it itself.
  Switches& switches() { return switches_; }
  std::mutex& mutex() { return mutex_; }

  // ---- store rules ----
  std::optional<std::string> check_request(const json::Value& request) const override {
    // Looks at the preset alone; a request with no preset, or one that is not a string, passes
    // here.
    const json::Value* preset = request.find("preset");
    if (preset && preset->is_string() && preset->as_string() == kRetiredPreset)
      return std::string("the profile retired is not installed");
    return std::nullopt;
  }
  bool accepts_blueprint(std::string_view b) const override { return b != "rejected"; }
  // Tells the halves of a comparison apart by the mark that prepare_comparison_pair puts on the
  // second one.
  bool is_control_recipe(const contract::GenerateRequest& r) const override {
    return !r.extra.contains("comparisonVariant");
  }
  std::optional<std::string> plan_comparison(const contract::GenerateRequest&,
                                             const contract::GenerateRequest&) const override {
    return std::nullopt;
  }

  // ---- requests ----
  std::optional<std::string> check_request_shape(const json::Value& request) override {
    // Unlike check_request, this reads the whole request through the contract, so a malformed one
    // is refused before its preset is compared.
    auto r = contract::read_generate_request(request);
    if (!r) return "generation request is invalid: " + r.error().message;
    if (r->preset == kRetiredPreset) return std::string("the profile retired is not installed");
    return std::nullopt;
  }
  boost::asio::awaitable<std::expected<json::Value, std::string>> prepare_request_json(
      json::Value request) override {
    std::optional<std::string> refuse;
    {
      std::lock_guard lk(mutex_);
      refuse = switches_.refuse_prepare;
      // Counted before the refusal is acted on, so prepares() includes refused and unreadable
      // requests.
      ++prepares_;
    }
    if (refuse) co_return std::unexpected(*refuse);
    auto r = contract::read_generate_request(request);
    if (!r) co_return std::unexpected(r.error().message);
    co_return contract::write_generate_request(*r);
  }
  boost::asio::awaitable<std::expected<std::pair<json::Value, json::Value>, std::string>>
  prepare_comparison_pair(json::Value request, engine_api::ComparisonVariant v) override {
    std::optional<std::string> refuse;
    {
      std::lock_guard lk(mutex_);
      refuse = switches_.refuse_pair;
    }
    if (refuse) co_return std::unexpected(*refuse);
    auto r = contract::read_generate_request(request);
    if (!r) co_return std::unexpected(r.error().message);
    // Written out before `r` is changed below; the first half must keep the original preset and go
    // without the variant's mark.
    json::Value first = contract::write_generate_request(*r);
    r->preset = v.profile_id;
    r->extra.insert("comparisonVariant", json::Value(true));
    co_return std::pair{std::move(first), contract::write_generate_request(*r)};
  }
  std::expected<std::optional<contract::QueueTarget>, std::string> queue_target() override {
    std::lock_guard lk(mutex_);
    // A failure wins over no_target when both are set.
    if (switches_.target_failure) return std::unexpected(*switches_.target_failure);
    if (switches_.no_target) return std::optional<contract::QueueTarget>();
    return contract::QueueTarget{"test-engine", "1.0.0", 2, std::nullopt};
  }
  std::optional<std::string> selected_engine_id() override { return std::string("test-engine"); }

  // ---- jobs ----
  boost::asio::awaitable<std::expected<std::string, EngineFailure>> start_queued_take_json(
      json::Value request, std::optional<std::string> blueprint,
      std::optional<contract::QueueTarget> target) override {
    std::shared_ptr<runtime::Watch<bool>> hang;
    {
      std::lock_guard lk(mutex_);
      // Refused before a job exists, so the refusal uses up no id and leaves job_count() and the
      // started count as they were.
      if (switches_.refuse_start) co_return std::unexpected(*switches_.refuse_start);
      if (switches_.hang_start) hang = hang_;
    }
    // Waits on a copied pointer with the mutex free, so that other calls, and the test, can go on
    // while this start hangs.
    if (hang) co_await hang->wait_until([](bool v) { return v; });
    auto job = std::make_shared<Job>();
    int take_ms;
    {
      std::lock_guard lk(mutex_);
      job->id = "job-" + std::to_string(++next_job_);
      job->request = std::move(request);
      job->blueprint_in = std::move(blueprint);
      job->target = std::move(target);
      job->live.status = contract::JobStatus::Queued;
      // Stored in the map for lookup by id and in `order_` for lookup by index; the map alone
      // would sort "job-10" before "job-2".
      jobs_[job->id] = job;
      order_.push_back(job->id);
      take_ms = switches_.take_ms;
    }
    // Raised after the job is stored, so a test woken by wait_started(1) finds job(0) in place.
    started_->set(started_->get() + 1);
    if (take_ms > 0) {
      // Runs detached, so start answers at once. The coroutine shares the job but uses this
      // provider's mutex, so the provider must outlive it.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, run_by_itself(job, take_ms),
                            [](std::exception_ptr) {});
    }
    co_return job->id;
  }
  std::expected<JobState, std::string> job_state(std::string_view id) override {
    std::lock_guard lk(mutex_);
    auto it = jobs_.find(std::string(id));
    if (it == jobs_.end()) return std::unexpected("unknown job " + std::string(id));
    return it->second->live;
  }
  boost::asio::awaitable<std::expected<JobState, EngineFailure>> wait_job(std::string id) override {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lk(mutex_);
      // Checked only on entry: setting fail_wait later does not disturb a wait already under way.
      if (switches_.fail_wait) co_return std::unexpected(*switches_.fail_wait);
      auto it = jobs_.find(id);
      if (it == jobs_.end())
        co_return std::unexpected(EngineFailure{"unknown job " + id, std::nullopt});
      job = it->second;
    }
    co_await job->ended->wait_until([](bool v) { return v; });
    std::lock_guard lk(mutex_);
    co_return *job->end;
  }
  boost::asio::awaitable<std::expected<void, EngineFailure>> cancel_job(std::string id) override {
    std::shared_ptr<Job> job;
    int delay;
    bool too_late;
    {
      std::lock_guard lk(mutex_);
      // These two are fixed when the cancel arrives, while fail_cancel and the job itself are
      // looked up after the delay, so a test can still change the result in between.
      delay = switches_.cancel_delay_ms;
      too_late = switches_.cancel_too_late;
    }
    if (delay > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(delay));
      boost::system::error_code ec;
      // A timer error lands in `ec` instead of being thrown, so the cancel carries on either way.
      co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    {
      std::lock_guard lk(mutex_);
      if (switches_.fail_cancel) co_return std::unexpected(*switches_.fail_cancel);
      auto it = jobs_.find(id);
      if (it == jobs_.end())
        co_return std::unexpected(EngineFailure{"unknown job " + id, std::nullopt});
      job = it->second;
      ++job->cancels;
    }
    JobState s;
    if (too_late) {
      s.status = contract::JobStatus::Done;
      s.progress = 1;
      s.result = contract::JobResult{"track-1", "wav", std::nullopt, {}};
    } else {
      s.status = contract::JobStatus::Error;
      s.error = contract::JobError{"job_cancelled", "The take was cancelled.", {}};
    }
    // Does nothing when the job ended during the delay; the cancel still answers success and the
    // earlier outcome stands.
    end_job(job, s);
    co_return std::expected<void, EngineFailure>();
  }
  std::optional<std::string> job_blueprint(std::string_view id) override {
    std::lock_guard lk(mutex_);
    if (!jobs_.contains(std::string(id))) return std::nullopt;
    // Given for any known job, still running or not; an empty optional makes every job report no
    // blueprint.
    return switches_.blueprint;
  }
  boost::asio::awaitable<std::expected<void, EngineFailure>> fail_running_job(
      std::string code, std::string message) override {
    std::vector<std::shared_ptr<Job>> running;
    {
      std::lock_guard lk(mutex_);
      for (auto& [id, job] : jobs_) {
        // Collected first and ended after the lock is released, because end_job takes the same
        // non-recursive mutex. Jobs still queued count as running here.
        if (!job->end) running.push_back(job);
      }
    }
    JobState s;
    s.status = contract::JobStatus::Error;
    s.error = contract::JobError{std::move(code), std::move(message), {}};
    for (auto& job : running) end_job(job, s);
    co_return std::expected<void, EngineFailure>();
  }

  // ---- test controls ----
  // Waits until `n` jobs were started in all.
  boost::asio::awaitable<void> wait_started(std::uint64_t n) {
    co_await started_->wait_until([n](std::uint64_t v) { return v >= n; });
  }
  std::shared_ptr<Job> job(std::size_t index) {
    std::lock_guard lk(mutex_);
    return index < order_.size() ? jobs_[order_[index]] : nullptr;
  }
  std::size_t job_count() {
    std::lock_guard lk(mutex_);
    return order_.size();
  }
  void set_live(std::size_t index, contract::JobStatus status, double progress) {
    std::lock_guard lk(mutex_);
    // An index not yet started throws std::out_of_range. Only the live view changes; waiters are
    // not woken.
    auto& j = jobs_[order_.at(index)];
    j->live.status = status;
    j->live.progress = progress;
  }
  // Ends the job "done" with a result.
  void finish(std::size_t index, std::string track_id = "track-1") {
    JobState s;
    s.status = contract::JobStatus::Done;
    s.progress = 1;
    s.result = contract::JobResult{std::move(track_id), "wav", std::nullopt, {}};
    // The index must name a job already started, since job() gives null for others; await
    // wait_started first.
    end_job(job(index), s);
  }
  void end(std::size_t index, std::expected<JobState, EngineFailure> outcome) {
    auto j = job(index);
    {
      std::lock_guard lk(mutex_);
      if (j->end) return;
      // Leaves `live` alone, unlike end_job: job_state goes on reporting the last live state while
      // wait_job returns this outcome, which may also be an EngineFailure.
      j->end = std::move(outcome);
    }
    j->ended->set(true);
  }
  void release_hang() { hang_->set(true); }
  int prepares() {
    std::lock_guard lk(mutex_);
    return prepares_;
  }

 private:
  void end_job(const std::shared_ptr<Job>& job, const JobState& s) {
    {
      std::lock_guard lk(mutex_);
      // Finish, cancel and self-run can race for one job; whoever gets here first decides, and the
      // rest return without touching the state or the watch.
      if (job->end) return;
      job->end = s;
      job->live = s;
    }
    job->ended->set(true);
  }

  boost::asio::awaitable<void> run_by_itself(std::shared_ptr<Job> job, int take_ms) {
    auto ex = co_await boost::asio::this_coro::executor;
    constexpr int kSteps = 4;
    for (int i = 0; i < kSteps; ++i) {
      {
        std::lock_guard lk(mutex_);
        // Looked at before each step, so a job that was cancelled or finished meanwhile is not
        // shown as progressing again.
        if (job->end) co_return;
        job->live.status = i == 0 ? contract::JobStatus::Lm : contract::JobStatus::Synth;
        // Progress goes 0, 0.25, 0.5, 0.75, and end_job brings it to 1.
        job->live.progress = static_cast<double>(i) / kSteps;
      }
      // Integer division: 100 ms gives four waits of 25 ms, 10 ms gives four of 2 ms, and anything
      // below 4 ms waits for 0 ms each time.
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(take_ms / kSteps));
      boost::system::error_code ec;
      co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    JobState s;
    s.status = contract::JobStatus::Done;
    s.progress = 1;
    s.result = contract::JobResult{"track-" + job->id, "wav", std::nullopt, {}};
    end_job(job, s);
  }

  std::mutex mutex_;
  Switches switches_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::vector<std::string> order_;
  std::uint64_t next_job_ = 0;
  int prepares_ = 0;
  // Counts starts that got as far as storing a job; wait_started sleeps on it.
  std::shared_ptr<runtime::Watch<std::uint64_t>> started_ =
      std::make_shared<runtime::Watch<std::uint64_t>>(0);
  std::shared_ptr<runtime::Watch<bool>> hang_ = std::make_shared<runtime::Watch<bool>>(false);
};

}  // namespace vorel::test_support
