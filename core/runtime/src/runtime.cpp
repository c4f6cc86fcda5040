#include "vorel/runtime/runtime.hpp"

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/deadline.hpp"
#include "vorel/runtime/process.hpp"
#include "vorel/runtime/task_failure.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace vorel::runtime {

namespace {

// The CPUs this thread may run on: the affinity mask, which taskset, a
// container's cpuset or a job scheduler narrow, unlike the count of CPUs
// the machine has.
std::size_t affinity_cpus() {
  for (std::size_t n = 1024; n <= (std::size_t{1} << 16); n *= 4) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    const int rc = ::sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return static_cast<std::size_t>(std::max(count, 1));
    if (err != EINVAL) break;  // EINVAL: the mask is larger than the set
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  // Kernel files (/proc, /sys/fs/cgroup): never a pipe or a device that waits.
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// "<quota> <period>" (version 2's cpu.max) or the two numbers of version 1,
// as a number of CPUs; nothing for "max", a negative quota or no numbers.
std::optional<double> quota_cpus(std::string_view quota, std::string_view period) {
  auto number = [](std::string_view t) -> std::optional<long long> {
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    long long v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
  };
  auto q = number(quota), per = number(period);
  if (!q || !per || *q <= 0 || *per <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*per);
}

std::size_t cores() {
  return usable_cpu_count();
}

std::size_t worker_count(const RuntimeOptions& o) {
  return o.worker_threads ? o.worker_threads : std::max<std::size_t>(2, cores());
}

std::size_t blocking_count(const RuntimeOptions& o) {
  return o.blocking_threads ? o.blocking_threads : std::max<std::size_t>(8, 4 * cores());
}

}  // namespace

std::optional<double> cgroup_cpu_limit(const std::filesystem::path& cgroup_root,
                                       std::string_view self_cgroup) {
  std::optional<double> limit;
  auto tighten = [&](std::optional<double> cpus) {
    if (cpus && (!limit || *cpus < *limit)) limit = cpus;
  };
  // Each line: "<id>:<controllers>:<path>". Version 2 is the line "0::<path>";
  // version 1 has a line whose controllers include "cpu".
  std::size_t start = 0;
  while (start < self_cgroup.size()) {
    std::size_t end = self_cgroup.find('\n', start);
    if (end == std::string_view::npos) end = self_cgroup.size();
    std::string_view line = self_cgroup.substr(start, end - start);
    start = end + 1;
    const auto c1 = line.find(':');
    const auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::filesystem::path rel =
        std::filesystem::path(std::string(line.substr(c2 + 1))).relative_path();
    if (line.substr(0, c1) == "0" && controllers.empty()) {
      // A quota anywhere up the tree holds for what is under it.
      for (std::filesystem::path dir = cgroup_root / rel;; dir = dir.parent_path()) {
        if (auto text = read_small_file(dir / "cpu.max")) {
          std::string_view t = *text;
          auto sp = t.find(' ');
          if (sp != std::string_view::npos) tighten(quota_cpus(t.substr(0, sp), t.substr(sp + 1)));
        }
        if (dir == cgroup_root || dir == dir.parent_path() ||
            !dir.string().starts_with(cgroup_root.string()))
          break;
      }
      continue;
    }
    bool has_cpu = false;
    for (std::size_t a = 0; a <= controllers.size();) {
      std::size_t b = controllers.find(',', a);
      if (b == std::string_view::npos) b = controllers.size();
      if (controllers.substr(a, b - a) == "cpu") has_cpu = true;
      a = b + 1;
    }
    if (!has_cpu) continue;
    for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
      const std::filesystem::path dir = cgroup_root / mount / rel;
      auto q = read_small_file(dir / "cpu.cfs_quota_us");
      auto p = read_small_file(dir / "cpu.cfs_period_us");
      if (q && p) {
        tighten(quota_cpus(*q, *p));
        break;
      }
    }
  }
  return limit;
}

std::size_t usable_cpu_count() {
  std::size_t n = affinity_cpus();
  if (auto self = read_small_file("/proc/self/cgroup")) {
    if (auto quota = cgroup_cpu_limit("/sys/fs/cgroup", *self)) {
      // A quota of 1.5 CPUs keeps two threads busy part of the time.
      n = std::min(n, std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(*quota))));
    }
  }
  return n;
}

Runtime::Runtime(RuntimeOptions options)
    : worker_count_(worker_count(options)),
      blocking_count_(blocking_count(options)),
      io_(static_cast<int>(worker_count_)),
      work_(std::in_place, io_.get_executor()) {
  std::size_t shard_count = options.io_shards ? options.io_shards : worker_count_;
  for (std::size_t i = 0; i < shard_count; ++i) {
    shards_.push_back(std::make_unique<Context>(1));
    shard_work_.emplace_back(shards_.back()->get_executor());
  }
  // A handler that throws must not take a thread down with it: the
  // io_context stays usable after run() propagates an exception.
  auto run = [](asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        report_task_failure(std::current_exception());
      }
    }
  };
  threads_.reserve(worker_count_ + shard_count);
  for (std::size_t i = 0; i < worker_count_; ++i) threads_.emplace_back([this, run] { run(io_); });
  for (auto& shard : shards_) threads_.emplace_back([run, io = shard.get()] { run(*io); });
}

Runtime::~Runtime() {
  shutdown();
  join_all();
  // A spawn's result is posted to the executor of the coroutine that asked
  // for it: the context must still be there when it arrives (its handler is
  // then dropped with the rest).
  wait_for_handed_spawns();
  io_.drop_handlers();
  for (auto& shard : shards_) shard->drop_handlers();
}

asio::thread_pool& Runtime::blocking_pool() {
  if (auto* pool = blocking_made_.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(blocking_mutex_);
  if (!blocking_) {
    blocking_ = std::make_unique<asio::thread_pool>(blocking_count_);
    // Made after the shutdown began: stopped like the rest, so work posted
    // to it is dropped.
    if (stopped()) blocking_->stop();
    blocking_made_.store(blocking_.get(), std::memory_order_release);
  }
  return *blocking_;
}

bool Runtime::on_runtime_thread() const {
  if (const_cast<Context&>(io_).get_executor().running_in_this_thread()) return true;
  for (const auto& shard : shards_) {
    if (shard->get_executor().running_in_this_thread()) return true;
  }
  return false;
}

void Runtime::shutdown() {
  if (!stopped_.exchange(true, std::memory_order_acq_rel)) {
    work_.reset();
    io_.stop();
    shard_work_.clear();
    for (auto& shard : shards_) shard->stop();
    std::lock_guard lock(blocking_mutex_);
    if (blocking_) blocking_->stop();
  }
  if (on_runtime_thread()) return;  // joining ourselves would dead-lock
  join_all();
}

void Runtime::join_all() {
  std::lock_guard lock(join_mutex_);
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  // A pool thread may still finish the job it is running; wait for it so no
  // job outlives the runtime it was given.
  auto* pool = blocking_made_.load(std::memory_order_acquire);
  if (pool && !pool->get_executor().running_in_this_thread()) pool->join();
}

}  // namespace vorel::runtime

namespace vorel::runtime::detail {

RuntimeError block_on_runtime_thread_error() {
  return {"block_on_runtime_thread",
          "block_on was called on one of the runtime's own threads; waiting there could "
          "dead-lock the runtime. Await the operation with co_await instead."};
}

RuntimeError runtime_stopped_error() {
  return {"runtime_stopped", "the runtime was shut down before the operation finished"};
}

}  // namespace vorel::runtime::detail

namespace vorel::runtime::detail {

RuntimeError timeout_error(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return {"timeout",
          "the operation did not finish within " + std::to_string(ms < 0 ? 0 : ms) + " ms"};
}

}  // namespace vorel::runtime::detail
