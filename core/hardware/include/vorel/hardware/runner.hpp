#pragma once

// Running the system tools the probe reads (nvidia-smi, vulkaninfo) with a
// cap on their output and a time limit.
//
// A run never fails with an error: whatever goes wrong (the tool is missing,
// exits with a code other than 0, prints too much, is too slow, or the run is
// abandoned by its caller) yields an absent output, and nothing is logged.
// The tool runs in its own process group with standard input and error on
// the null device; a run that ends early kills the whole group, so nothing
// the tool started outlives the run. A run whose caller cancels it throws
// operation_aborted, so that the caller's probe counts as abandoned rather
// than finished.
//
// Threading: runs are independent and may overlap; each is an asynchronous
// task that blocks no runtime thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorel::hardware {

class ProbeCommandRunner {
 public:
  virtual ~ProbeCommandRunner() = default;
  // `program` is a path, or a bare name looked up on PATH. Yields the tool's
  // standard output (invalid UTF-8 replaced by U+FFFD), or absent.
  virtual boost::asio::awaitable<std::optional<std::string>> run_probe_command(
      std::string program, std::vector<std::string> args) = 0;
};

class ProcessCommandRunner final : public ProbeCommandRunner {
 public:
  ProcessCommandRunner(std::uint64_t max_output_bytes, std::chrono::nanoseconds timeout)
      : max_output_bytes_(max_output_bytes), timeout_(timeout) {}

  boost::asio::awaitable<std::optional<std::string>> run_probe_command(
      std::string program, std::vector<std::string> args) override;

  std::uint64_t max_output_bytes() const { return max_output_bytes_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::uint64_t max_output_bytes_;
  std::chrono::nanoseconds timeout_;
};

// The path a bare program name starts from: the first executable regular
// file among the PATH folders (the system's default list when PATH is not
// set). A name with a "/" is returned unchanged; absent when none is found.
std::optional<std::string> resolve_program(const std::string& program);

// Bytes as UTF-8 text, each invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorel::hardware
