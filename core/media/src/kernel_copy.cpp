/*
 * Decides which copy of the vector kernels runs: a test override if one is set, otherwise a choice
 * made once per process from the CPU's features and the VOREL_MEDIA_KERNEL variable.
 */
#include "vorel/media/kernel_copy.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorel::media {

namespace {

// -1: no override.
std::atomic<int> g_override{-1};

KernelCopy chosen_at_start() {
  // The static's initialiser runs once even with several threads arriving, so the variable is read
  // and the warning printed at most one time.
  static const KernelCopy chosen = [] {
    KernelCopy best = KernelCopy::baseline;
    if (kernel_copy_supported(KernelCopy::avx2)) best = KernelCopy::avx2;
    if (kernel_copy_supported(KernelCopy::avx512)) best = KernelCopy::avx512;
    const char* env = std::getenv("VOREL_MEDIA_KERNEL");
    if (env == nullptr || *env == '\0') return best;
    auto wanted = parse_kernel_copy(env);
    if (!wanted || !kernel_copy_supported(*wanted)) {
      std::string line = std::string("vorel: VOREL_MEDIA_KERNEL=") + env +
                         " is not a kernel copy this CPU runs; using " +
                         std::string(kernel_copy_name(best)) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return best;
    }
    return *wanted;
  }();
  return chosen;
}

}  // namespace

std::string_view kernel_copy_name(KernelCopy copy) {
  switch (copy) {
    case KernelCopy::baseline:
      return "baseline";
    case KernelCopy::avx2:
      return "avx2";
    case KernelCopy::avx512:
      return "avx512";
  }
  return "baseline";
}

std::optional<KernelCopy> parse_kernel_copy(std::string_view name) {
  for (KernelCopy c : kAllKernelCopies) {
    if (kernel_copy_name(c) == name) return c;
  }
  return std::nullopt;
}

bool kernel_copy_supported(KernelCopy copy) {
  // Fills the feature data read below, so the answer also holds when a static initialiser asks
  // first.
  __builtin_cpu_init();
  switch (copy) {
    case KernelCopy::baseline:
      return true;
    case KernelCopy::avx2:
      return __builtin_cpu_supports("avx2");
    case KernelCopy::avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
}

KernelCopy active_kernel_copy() {
  // Relaxed order is enough, since no other data is published through this number.
  int o = g_override.load(std::memory_order_relaxed);
  return o >= 0 ? static_cast<KernelCopy>(o) : chosen_at_start();
}

bool set_kernel_copy_for_tests(std::optional<KernelCopy> copy) {
  // A copy this CPU lacks is refused and the earlier override stays; running it could stop the
  // process on an illegal instruction.
  if (copy && !kernel_copy_supported(*copy)) return false;
  g_override.store(copy ? static_cast<int>(*copy) : -1, std::memory_order_relaxed);
  return true;
}

}  // namespace vorel::media
