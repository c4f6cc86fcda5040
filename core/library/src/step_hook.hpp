#pragma once

// Named points between the steps of the library's multi-step disk changes
// (deletion, orphan import, adoption). Test programs link a setter that
// installs a hook here, to crash the process at a chosen step; the program
// itself never sets one.

#include <atomic>
#include <string_view>

namespace vorel::library::detail {

using StepHook = void (*)(std::string_view step);
extern std::atomic<StepHook> g_step_hook;

inline void step_point(std::string_view step) {
  if (StepHook hook = g_step_hook.load(std::memory_order_acquire)) hook(step);
}

}  // namespace vorel::library::detail
