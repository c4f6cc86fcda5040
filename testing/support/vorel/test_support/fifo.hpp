#pragma once

// For tests of code that must never wait on a named pipe: runs the call on a
// thread of its own and gives its result, or nothing when it has not returned
// within the deadline (seconds times VOREL_TEST_TIME_SCALE). A call that did
// not return is taken to wait in the open of one of the pipes for the other
// end: each pipe is then opened for writing and for reading, and closed
// again, until the call has returned, so that the test ends with a failure
// instead of hanging. A call
// stuck somewhere else (reading a device without end) is left running on its
// thread, which the test program's exit ends.
//
// A call held by something other than the pipes may still run after the
// caller has gone: such a call must own what it uses (capture by value).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "vorel/test_support/time_scale.hpp"

namespace vorel::test_support {

inline void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0)
    throw std::runtime_error("mkfifo failed: " + path.string());
}

template <class F>
std::optional<std::invoke_result_t<F&>> returns_beside_fifos(
    std::vector<std::filesystem::path> fifos, F call, double seconds = 10.0) {
  using R = std::invoke_result_t<F&>;
  auto done = std::make_shared<std::promise<R>>();
  std::future<R> result = done->get_future();
  std::thread([done, call = std::move(call)]() mutable { done->set_value(call()); }).detach();
  const auto deadline = std::chrono::duration<double>(seconds * test_time_scale());
  if (result.wait_for(deadline) == std::future_status::ready) return result.get();
  for (int round = 0; round < 200; ++round) {
    for (const auto& f : fifos) {
      for (int mode : {O_WRONLY, O_RDONLY}) {
        const int other_end = ::open(f.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
        if (other_end >= 0) ::close(other_end);
      }
    }
    if (result.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  }
  return std::nullopt;
}

}  // namespace vorel::test_support
