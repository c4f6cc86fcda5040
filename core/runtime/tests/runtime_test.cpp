/*
 * Checks Runtime and the calls built on it against real threads, files and timers. Work goes to
 * the runtime's io executors or its blocking pool, and the outcome returns to the test thread
 * through block_on, promises, atomics or a condition variable. Handlers and coroutines capture
 * test locals by reference, so a test has to wait for them before those locals go. The affinity
 * mask and the task failure handler outlast a single Runtime, so the tests that change them put
 * them back.
 */
#include "vorel/runtime/runtime.hpp"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/task_failure.hpp"

namespace vorel::runtime {
namespace {

TEST(Runtime, RunsTheRequestedThreadsAndKnowsItsOwn) {
  Runtime rt({.worker_threads = 3, .blocking_threads = 2});
  EXPECT_EQ(rt.worker_threads(), 3u);
  EXPECT_EQ(rt.blocking_threads(), 2u);
  EXPECT_FALSE(rt.on_runtime_thread());
  // The coroutine reaches its captures through the lambda object, a temporary that lives to the
  // end of this full expression. Calling block_on inside the same expression keeps it alive while
  // the coroutine runs.
  auto on_io = block_on(rt, [&]() -> asio::awaitable<bool> { co_return rt.on_runtime_thread(); }());
  ASSERT_TRUE(on_io.has_value());
  EXPECT_TRUE(*on_io);
}

TEST(Runtime, ShardsRunEachOnAThreadOfTheirOwn) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1, .io_shards = 3});
  ASSERT_EQ(rt.io_shard_count(), 3u);
  // Shard indexes wrap round the shard count: with three shards, 4 mod 3 is 1, so both calls give
  // the same object.
  EXPECT_EQ(&rt.io_shard(4), &rt.io_shard(1));
  std::vector<std::thread::id> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    std::promise<std::pair<std::thread::id, bool>> p;
    auto f = p.get_future();
    asio::post(rt.io_shard(i), [&] {
      p.set_value({std::this_thread::get_id(), rt.on_runtime_thread()});
    });
    auto [id, on_runtime] = f.get();
    EXPECT_TRUE(on_runtime);  // block_on refuses there too
    ids.push_back(id);
  }
  // std::unique only drops neighbours that are equal, so the ids are sorted first. Getting end()
  // back means that no two shards shared a thread.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// Linux lists one entry per live thread in this directory. Callers compare two counts, so threads
// that existed before the runtime cancel out.
std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Runtime, MakesTheBlockingPoolOnFirstUseOnly) {
  const std::size_t before = threads_of_this_process();
  Runtime rt({.worker_threads = 2, .blocking_threads = 5, .io_shards = 1});
  // Two workers and one shard make three new threads; the five blocking threads are not there yet.
  EXPECT_EQ(threads_of_this_process(), before + 3);
  asio::thread_pool& pool = rt.blocking_pool();
  EXPECT_EQ(&rt.blocking_pool(), &pool);
  // The first blocking_pool() call added its five threads to the three, and the second call added
  // none.
  EXPECT_EQ(threads_of_this_process(), before + 8);
  auto value = block_on(rt, spawn_blocking(rt, [] { return 7; }));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
}

TEST(Runtime, ABlockingPoolFirstAskedForAfterTheShutdownRunsNothing) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 2, .io_shards = 1});
  rt.shutdown();
  std::atomic<bool> ran = false;
  asio::post(rt.blocking_pool(), [&] { ran = true; });
  // Joining waits until the pool has finished, so a false flag means the job was dropped and not
  // merely late.
  rt.blocking_pool().join();
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, DefaultsScaleWithTheMachine) {
  Runtime rt;
  EXPECT_GE(rt.worker_threads(), 2u);
  EXPECT_GE(rt.blocking_threads(), 8u);
}

// Pinned to one CPU (as taskset or a cpuset does), the runtime sizes itself
// for one CPU, not for the machine.
TEST(Runtime, DefaultsFollowTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  // CPU 0 may lie outside the allowed set, so the search takes the first CPU this thread may
  // really use.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // Pid 0 means the calling thread. The change has to come before the Runtime is built, because
  // new threads copy the mask of their creator.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::size_t cpus = usable_cpu_count();
  // The sizes are copied out so that the runtime is gone and the old mask restored before they are
  // checked.
  std::size_t workers = 0, shards = 0, blocking = 0;
  {
    Runtime rt;  // its threads inherit the mask of this one
    workers = rt.worker_threads();
    shards = rt.io_shard_count();
    blocking = rt.blocking_threads();
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(cpus, 1u);
  // One CPU still yields the lower bounds: two workers, two shards and eight blocking threads.
  EXPECT_EQ(workers, 2u);
  EXPECT_EQ(shards, 2u);
  EXPECT_EQ(blocking, 8u);
}

TEST(Runtime, CgroupQuotaInBothVersions) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's tree.
  const fs::path root = fs::temp_directory_path() / ("vorel-cgroup-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto put = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the limit is read.
    std::ofstream(root / rel) << text;
  };
  // Version 2: the tightest quota up the tree.
  put("a/cpu.max", "150000 100000\n");
  put("a/b/cpu.max", "max 100000\n");
  // The group itself says max, which sets no limit, so its parent decides: 150000 / 100000 = 1.5
  // CPUs.
  EXPECT_EQ(cgroup_cpu_limit(root, "0::/a/b\n"), 1.5);
  EXPECT_EQ(cgroup_cpu_limit(root, "0::/a\n"), 1.5);
  put("c/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root, "0::/c\n"), std::nullopt);
  // Version 1: the cpu controller's quota over its period; -1 is none.
  put("cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n");
  put("cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  // The memory line is passed over. The cpu line names both the controller directory and the group
  // below it, and 200000 / 100000 gives 2 CPUs.
  EXPECT_EQ(cgroup_cpu_limit(root, "5:memory:/x\n4:cpu,cpuacct:/job\n"), 2.0);
  put("cpu/free/cpu.cfs_quota_us", "-1\n");
  put("cpu/free/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root, "1:cpu:/free\n"), std::nullopt);
  EXPECT_EQ(cgroup_cpu_limit(root, ""), std::nullopt);
  fs::remove_all(root);
}

TEST(Runtime, ShutdownIsIdempotentAndSurvivesAThrowingHandler) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  asio::post(rt.io(), [] { throw std::runtime_error("handler fault"); });
  // The worker thread outlives the faulty handler and still runs work.
  auto after = block_on(rt, []() -> asio::awaitable<int> { co_return 7; }());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 7);
  rt.shutdown();
  rt.shutdown();
  EXPECT_TRUE(rt.stopped());
}

TEST(TaskFailure, HandlerGetsWhatEscapesHandlersAndDetachedTasks) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // The handler runs on the thread where the failure surfaced, so the mutex guards the vector. It
  // holds references to locals of this test and must be unset before they are destroyed.
  set_task_failure_handler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::lock_guard lock(mu);
      seen.emplace_back(ex.what());
    }
    cv.notify_all();
  });
  {
    Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    asio::post(rt.io(), [] { throw std::runtime_error("from a handler"); });
    asio::co_spawn(
        rt.executor(),
        []() -> asio::awaitable<void> {
          throw std::runtime_error("from a task");
          // This line is never reached, but the keyword makes the lambda a coroutine. Without it
          // the throw would happen during the call itself, before co_spawn had a task to watch.
          co_return;
        },
        report_task_failure_on_completion);
    std::unique_lock lock(mu);
    // The predicate also covers failures reported before the wait begins, whose notification would
    // otherwise be missed.
    cv.wait(lock, [&] { return seen.size() == 2; });
    // The worker lives on.
    auto after = block_on(rt, []() -> asio::awaitable<int> { co_return 7; }());
    EXPECT_EQ(after.value_or(0), 7);
  }
  set_task_failure_handler(nullptr);
  // The two failures may arrive in either order, so they are sorted before the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"from a handler", "from a task"}));
}

TEST(Runtime, ShutdownFromARuntimeThreadDoesNotDeadlock) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  std::atomic<bool> done = false;
  asio::post(rt->io(), [&] {
    // A thread cannot join itself, so shutdown has to return here without waiting for its own
    // thread. The flag is set only once it has.
    rt->shutdown();
    done = true;
  });
  while (!done) std::this_thread::yield();
  rt.reset();  // joins the remaining threads
}

// --- spawn_blocking -------------------------------------------------------

TEST(SpawnBlocking, ReturnsValuesVoidAndMoveOnlyResultsAndResumesOnTheIoExecutor) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto result = block_on(rt, [&]() -> asio::awaitable<std::string> {
    // Both flags start at the opposite of the expected result, so a job that never ran fails the
    // checks below.
    bool job_on_pool = false;
    bool job_on_io = true;
    int value = co_await spawn_blocking(rt, [&] {
      job_on_pool = rt.blocking_pool().get_executor().running_in_this_thread();
      job_on_io = rt.on_runtime_thread();
      return 41;
    });
    EXPECT_TRUE(job_on_pool);
    EXPECT_FALSE(job_on_io);
    // After the co_await the coroutine is back on a runtime thread, not on the pool thread that
    // ran the job.
    EXPECT_TRUE(rt.on_runtime_thread());
    EXPECT_FALSE(rt.blocking_pool().get_executor().running_in_this_thread());

    int side_effect = 0;
    co_await spawn_blocking(rt, [&] { side_effect = 1; });
    EXPECT_EQ(side_effect, 1);
    EXPECT_TRUE(rt.on_runtime_thread());

    std::unique_ptr<std::string> owned =
        co_await spawn_blocking(rt, [] { return std::make_unique<std::string>("moved"); });
    co_return *owned + ":" + std::to_string(value + side_effect);
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "moved:42");
}

TEST(SpawnBlocking, RethrowsTheJobsExceptionInTheAwaiter) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  auto result = block_on(rt, [&]() -> asio::awaitable<std::string> {
    try {
      // The return type is spelled out because a body that only throws would be deduced as void.
      co_await spawn_blocking(rt, []() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(rt.on_runtime_thread());
      co_return e.what();
    }
    co_return "no exception";
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "disk on fire");
}

TEST(SpawnBlocking, ManyJobsRunInParallelOnThePool) {
  // Four jobs that each wait for all four to have started can only finish
  // when the pool really runs them side by side.
  Runtime rt({.worker_threads = 1, .blocking_threads = 4});
  std::atomic<int> started = 0;
  auto job = [&]() -> asio::awaitable<int> {
    co_return co_await spawn_blocking(rt, [&] {
      ++started;
      while (started < 4) std::this_thread::yield();
      return 1;
    });
  };
  auto total = block_on(rt, [&]() -> asio::awaitable<int> {
    // The completion handlers refer to these counters in the coroutine frame, so the loop below
    // must not end before all four have run. Each handler adds to sum before it raises finished,
    // so a count of 4 means the sum is complete.
    std::atomic<int> sum = 0;
    std::atomic<int> finished = 0;
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(rt.executor(), job(), [&](std::exception_ptr, int v) {
        sum += v;
        ++finished;
      });
    }
    asio::steady_timer tick(rt.executor());
    while (finished < 4) {
      tick.expires_after(std::chrono::milliseconds(1));
      // Awaiting the timer suspends the coroutine and frees the only worker for the jobs'
      // completions; a blocking sleep would hold it.
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return sum.load();
  }());
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 4);
}

// --- block_on -------------------------------------------------------------

TEST(BlockOn, RefusesOnARuntimeThread) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  std::promise<std::expected<int, RuntimeError>> inner;
  asio::post(rt.io(), [&] {
    // Waiting here could block the very thread the coroutine needs, so block_on answers with an
    // error instead of running it.
    inner.set_value(block_on(rt, []() -> asio::awaitable<int> { co_return 1; }()));
  });
  auto refused = inner.get_future().get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "block_on_runtime_thread");
  EXPECT_NE(refused.error().message.find("runtime"), std::string::npos);
}

TEST(BlockOn, WorksFromTheBlockingPool) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  auto outer = block_on(rt, [&]() -> asio::awaitable<int> {
    // A pool thread is not a runtime thread, so the nested block_on is allowed. The outer
    // coroutine is suspended meanwhile, which leaves the single worker free to run the inner one.
    auto inner = co_await spawn_blocking(
        rt, [&] { return block_on(rt, []() -> asio::awaitable<int> { co_return 5; }()); });
    co_return inner.value_or(-1);
  }());
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(*outer, 5);
}

TEST(BlockOn, RethrowsAndHandlesVoid) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  // A void result carries no value, so this flag shows that the body really ran.
  bool ran = false;
  auto done = block_on(rt, [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  }());
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(ran);
  EXPECT_THROW(
      (void)block_on(rt, []() -> asio::awaitable<void> { throw std::logic_error("bad"); }()),
      std::logic_error);
}

TEST(BlockOn, ReportsAStoppedRuntime) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  rt.shutdown();
  auto r = block_on(rt, []() -> asio::awaitable<int> { co_return 1; }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "runtime_stopped");
}

TEST(BlockOn, ReturnsWhenTheRuntimeStopsWhileWaiting) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rt.shutdown();
  });
  auto r = block_on(rt, [&]() -> asio::awaitable<int> {
    // The timer is far longer than the test, so only the shutdown can end the wait.
    asio::steady_timer forever(rt.executor(), std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return 1;
  }());
  // The join comes before the assertions because a failed ASSERT returns at once, and destroying a
  // joinable std::thread ends the process.
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "runtime_stopped");
}

}  // namespace
}  // namespace vorel::runtime
