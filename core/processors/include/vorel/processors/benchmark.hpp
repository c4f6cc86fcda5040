#pragma once

// Benchmarks: one job per chosen provider on the same audio of one track,
// recorded as a run; the report the page and the export receive; the list
// of reports, newest first; the export document.
//
// Tasks on the runtime; the store's lock only inside its operations.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/processors/scheduler.hpp"

namespace vorel::processors {

// The run's members, `jobs` (views of its jobs) and `results` (matching
// records with `peakMemoryBytes` null).
std::expected<json::Value, ProcessorError> processor_benchmark_report(const ProcessorStore& store,
                                                                      const ProcessorBenchmarkRun& run);
// Every run's report, by `createdAt` greatest first (stable).
std::expected<std::vector<json::Value>, ProcessorError> list_processor_benchmarks(
    const ProcessorStore& store);
// Stores a run and one queued job per provider, wakes the scheduler and
// gives the run's report; or the refusal's text.
boost::asio::awaitable<std::expected<json::Value, std::string>> start_processor_benchmark(
    std::shared_ptr<ProcessorScheduler> s, std::string track_id, std::vector<std::string> providers);
// {schemaVersion 1, exportedAt, benchmark}, indented by two spaces.
std::string serialize_benchmark_export(const json::Value& report, std::int64_t exported_at);

}  // namespace vorel::processors
