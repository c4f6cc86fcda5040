#pragma once

// Which copy of the sample kernels (true peak, waveform magnitudes and terms)
// runs. Every copy gives the same bits; they differ only in speed. The copy
// is chosen once, on first use: the one named by the environment variable
// VOREL_MEDIA_KERNEL ("baseline", "avx2", "avx512") when this CPU supports
// it, else the widest this CPU supports. Tests and benchmarks may switch
// copies with set_kernel_copy_for_tests.
//
// Thread-safe; a switch applies to kernels started after it.

#include <optional>
#include <string_view>

namespace vorel::media {

enum class KernelCopy { baseline, avx2, avx512 };

inline constexpr KernelCopy kAllKernelCopies[] = {KernelCopy::baseline, KernelCopy::avx2,
                                                  KernelCopy::avx512};

// "baseline" (SSE2), "avx2", "avx512".
std::string_view kernel_copy_name(KernelCopy copy);
std::optional<KernelCopy> parse_kernel_copy(std::string_view name);

// Whether this CPU can run the copy.
bool kernel_copy_supported(KernelCopy copy);

// The copy the kernels run now.
KernelCopy active_kernel_copy();

// Test and benchmark hook: runs `copy` from now on (nullopt: back to the
// choice made at start). False, and nothing changes, when the CPU cannot run it.
bool set_kernel_copy_for_tests(std::optional<KernelCopy> copy);

}  // namespace vorel::media
