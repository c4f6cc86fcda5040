/*
 * Asks nvidia-smi for memory figures and reduces its answer to one number, the largest across the
 * printed lines. Each query finds the tool through the host environment, runs it, and passes the
 * text to a parser that can also be called by itself. A missing tool, a failed run and output with
 * no usable number all end as nullopt, never as 0.
 */
#include "vorel/hardware/nvidia.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorel/hardware/js.hpp"
#include "vorel/hardware/parsers.hpp"
#include "vorel/hardware/runner.hpp"
#include "vorel/json/utf8.hpp"

namespace vorel::hardware {

namespace asio = boost::asio;

namespace {

// Lines are compared, not added up: "8192, 10" and "24576, 20" with first_field set give 24576.
// Lines with no leading number, or a negative or infinite one, are skipped.
std::optional<double> largest(std::string_view output, bool first_field) {
  std::optional<std::uint64_t> best;
  for (std::string_view line : split_tool_lines(output)) {
    if (first_field) line = line.substr(0, line.find(','));
    auto v = parse_int_prefix(json::trim_unicode_white_space(line));
    if (!v || !std::isfinite(*v) || *v < 0) continue;
    // A double of 2^64 or more does not fit the integer type and the cast would be undefined, so
    // it is capped first.
    const double t = std::trunc(*v);
    const std::uint64_t n = t >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(t);
    best = std::max(best.value_or(0), n);
  }
  if (!best) return std::nullopt;
  return static_cast<double>(*best);
}

// The awaitable does not start until it is awaited, and env is held by reference, so env must
// outlive the whole wait. The runner lives in this coroutine's frame and so lasts until the
// command is done.
asio::awaitable<std::optional<std::string>> run_query(const HostEnv& env, const char* query) {
  auto program = find_nvidia_smi(env);
  if (!program) co_return std::nullopt;
  ProcessCommandRunner runner(4096, std::chrono::seconds(5));
  std::vector<std::string> args{query, "--format=csv,noheader,nounits"};
  auto run = runner.run_probe_command(*program, std::move(args));
  co_return co_await std::move(run);
}

}  // namespace

std::optional<double> nvidia_total_memory_from(std::string_view output) {
  return largest(output, true);
}
std::optional<double> nvidia_used_memory_from(std::string_view output) {
  return largest(output, false);
}

asio::awaitable<std::optional<double>> query_nvidia_total_memory(const HostEnv& env) {
  auto run = run_query(env, "--query-gpu=memory.total,memory.used");
  auto out = co_await std::move(run);
  if (!out) co_return std::nullopt;
  co_return nvidia_total_memory_from(*out);
}

asio::awaitable<std::optional<double>> query_nvidia_used_memory(const HostEnv& env) {
  auto run = run_query(env, "--query-gpu=memory.used");
  auto out = co_await std::move(run);
  if (!out) co_return std::nullopt;
  co_return nvidia_used_memory_from(*out);
}

}  // namespace vorel::hardware
