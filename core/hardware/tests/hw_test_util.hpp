#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "vorel/hardware/host_env.hpp"
#include "vorel/hardware/runner.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::hardware::test {

// A computer described by the test.
struct FakeEnv : HostEnv {
  std::string os = "linux";
  std::string machine_arch = "x64";
  std::map<std::string, std::string> vars;
  std::set<std::string> paths;
  // In bytes: 16 GiB, which memory_mb_from_bytes turns into 16384.
  std::uint64_t memory = 17179869184;
  std::optional<std::string> brand = std::string("Test CPU");
  std::size_t cores = 8;

  std::string platform() const override { return os; }
  std::string arch() const override { return machine_arch; }
  std::optional<std::string> env_var(std::string_view n) const override {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  bool path_exists(std::string_view p) const override { return paths.count(std::string(p)) > 0; }
  std::uint64_t total_memory() const override { return memory; }
  std::optional<std::string> cpu_brand() const override { return brand; }
  std::size_t logical_cores() const override { return cores; }
};

// Answers by program name; records every run.
struct FakeRunner : ProbeCommandRunner {
  // A program missing from the map and one mapped to nullopt both act as a failed run. An empty
  // string is a run that succeeded without output.
  std::map<std::string, std::optional<std::string>> answers;
  std::vector<std::string> calls;
  std::mutex mutex;
  std::atomic<int> runs{0};

  boost::asio::awaitable<std::optional<std::string>> run_probe_command(
      std::string program, std::vector<std::string> args) override {
    std::optional<std::string> out;
    {
      // Guards `calls` and the lookup when probes run at the same time. The block ends before
      // co_return, and `runs` is atomic so it needs no lock.
      std::lock_guard lock(mutex);
      std::string call = program;
      for (auto& a : args) call += " " + a;
      // Stored as one line: program "a" with arguments "b" and "c" is recorded as "a b c".
      calls.push_back(call);
      auto it = answers.find(program);
      if (it != answers.end()) out = it->second;
    }
    ++runs;
    co_return out;
  }
};

// A file that cannot be opened reads as an empty string, so a wrong path shows up later, in the
// test's expectations.
inline std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

inline runtime::Runtime& test_runtime() {
  // Built on first use and then shared by the tests in the program.
  static runtime::Runtime rt(runtime::RuntimeOptions{2, 4, 1});
  return rt;
}

// Blocks the calling thread until the coroutine ends. A failure is thrown, which fails the test,
// and the result is moved out, so T need not be copyable.
template <class T>
T run(boost::asio::awaitable<T> op) {
  auto r = runtime::block_on(test_runtime(), std::move(op));
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

}  // namespace vorel::hardware::test
