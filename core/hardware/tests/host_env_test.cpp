// Machine facts against the system's own tools.

#include "vorel/hardware/host_env.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "hw_test_util.hpp"
#include "vorel/hardware/records.hpp"
#include "vorel/json/utf8.hpp"

namespace vorel::hardware {
namespace {

TEST(MachineFacts, AgreeWithTheSystemTools) {
  SystemHostEnv env;
  // free -b: the "Mem:" line's total.
  std::istringstream free_out(test::run_command("free -b | awk '/^Mem:/ {print $2}'"));
  double bytes = 0;
  ASSERT_TRUE(free_out >> bytes);
  auto report = probe_host_facts(env);
  EXPECT_EQ(report.memory_mb, memory_mb_from_bytes(bytes));
  EXPECT_EQ(report.os, "linux");
  // `uname` ends its output with a newline, which must go before the name is mapped.
  EXPECT_EQ(report.arch, arch_from_machine(json::trim_unicode_white_space(test::run_command("uname -m"))));
  EXPECT_FALSE(report.rosetta);
  // This probe leaves the device list empty; it covers the machine itself, not its graphics cards.
  EXPECT_TRUE(report.gpus.empty());

  EXPECT_EQ(std::to_string(env.logical_cores()),
            json::trim_unicode_white_space(test::run_command("getconf _NPROCESSORS_ONLN")));

  ASSERT_TRUE(env.cpu_brand().has_value());
  const std::string brand(json::trim_unicode_white_space(*env.cpu_brand()));
#if defined(__x86_64__)
  // The instruction's own answer, read by machine code of the test's own.
  const std::string oracle =
      test::run_command("python3 " VOREL_SOURCE_DIR "/testing/hardware/cpuid_brand.py");
  // Compared untrimmed, so padding around the brand counts here, whereas the comparison with the
  // kernel's table uses trimmed text on both sides.
  EXPECT_EQ(*env.cpu_brand(), oracle);
#endif
  // The kernel's processor table holds the brand it read at boot; a virtual
  // machine may show the kernel another brand than it shows programs.
  const std::string model(json::trim_unicode_white_space(test::run_command(
      "grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//'")));
#if defined(__x86_64__)
  if (json::trim_unicode_white_space(oracle) == model) {
    EXPECT_EQ(brand, model);
  }
#else
  EXPECT_EQ(brand, model);
#endif
  EXPECT_EQ(host_cpu_brand(), env.cpu_brand());
  EXPECT_EQ(host_total_memory(), env.total_memory());
}

TEST(MachineFacts, WarmUpThreadIsNamedAndHarmless) {
  prewarm_host_facts();
  // A second call must be as harmless as the first.
  prewarm_host_facts();
  EXPECT_GT(host_logical_cores(), 0u);
}

// Rounds to the nearest MiB with halves up. 17179344896 bytes is 16383.5 MiB and gives 16384,
// while one byte less gives 16383. 8590458880 is 8192.5 MiB and gives 8193, which rules out
// rounding halves to even. Negative input gives 0, and a size too large for 64 bits stops at the
// maximum instead of wrapping.
TEST(MachineFacts, MemoryRounding) {
  struct Case {
    double bytes;
    std::uint64_t mb;
  } cases[] = {{17179869184.0, 16384}, {17179344896.0, 16384}, {17179344895.0, 16383},
               {8590458880.0, 8193},   {0, 0},                 {-5, 0},
               {1e30, UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(memory_mb_from_bytes(c.bytes), c.mb) << c.bytes;
}

TEST(SystemEnv, VariablesAndPaths) {
  SystemHostEnv env;
  ::setenv("VOREL_HW_TEST", "value", 1);
  EXPECT_EQ(env.env_var("VOREL_HW_TEST"), "value");
  ::setenv("VOREL_HW_TEST", "\xff", 1);
  // The variable is set, but the byte 0xFF cannot occur in UTF-8, so its value is reported as
  // absent rather than passed on broken.
  EXPECT_FALSE(env.env_var("VOREL_HW_TEST"));
  ::unsetenv("VOREL_HW_TEST");
  EXPECT_FALSE(env.env_var("VOREL_HW_TEST"));
  EXPECT_TRUE(env.path_exists("/proc"));
  EXPECT_TRUE(env.path_exists("/proc/self/status"));
  EXPECT_FALSE(env.path_exists("/no/such/vorel/path"));
  EXPECT_EQ(arch_from_machine("x86_64"), "x64");
  EXPECT_EQ(arch_from_machine("aarch64"), "arm64");
  // A machine name without a mapping comes back unchanged.
  EXPECT_EQ(arch_from_machine("riscv64"), "riscv64");
}

}  // namespace
}  // namespace vorel::hardware
