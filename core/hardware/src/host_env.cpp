/*
 * Reads memory size, processor brand and processor count from Linux once per process, and serves
 * them both as free functions and through SystemHostEnv, which forwards to those functions. All of
 * them pass through machine_facts(), where the first caller does the reading and later ones share
 * the stored result. Prewarming only makes that same call early on another thread, so no reader
 * depends on it having run. The architecture, environment variables and path checks are asked of
 * the system afresh on each call.
 */
#include "vorel/hardware/host_env.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "vorel/hardware/records.hpp"
#include "vorel/json/utf8.hpp"

namespace vorel::hardware {

namespace {

struct MachineFacts {
  std::optional<std::string> cpu_brand;
  std::uint64_t total_memory = 0;
  std::size_t logical_cores = 1;
};

std::optional<std::string> read_cpu_brand() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 0x80000000 gives the highest extended leaf; the brand text needs 0x80000002 to
  // 0x80000004. Without them the brand is empty, not absent.
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000004u) return std::string();
  char brand[49] = {};
  // Each leaf yields 16 bytes in the order a, b, c, d, so leaf 1 fills brand[16] to brand[31]; the
  // 49th byte stays zero.
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    __get_cpuid(0x80000002u + leaf, &a, &b, &c, &d);
    std::memcpy(brand + leaf * 16 + 0, &a, 4);
    std::memcpy(brand + leaf * 16 + 4, &b, 4);
    std::memcpy(brand + leaf * 16 + 8, &c, 4);
    std::memcpy(brand + leaf * 16 + 12, &d, 4);
  }
  return std::string(brand, ::strnlen(brand, 48));
#else
  // Processors without a brand instruction: the kernel's processor table.
  // A kernel file: never a pipe or a device that waits.
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    if (line.rfind("processor", 0) == 0) any = true;
    if (line.rfind("model name", 0) != 0) continue;
    auto colon = line.find(':');
    std::string v = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    // When only blanks follow the colon, the search gives npos and the erase empties the string.
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
  }
  // Absent means no processor entry was read, as when the file cannot be opened; empty means
  // entries without a model name.
  if (!any) return std::nullopt;
  return std::string();
#endif
}

MachineFacts read_machine_facts() {
  MachineFacts f;
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) {
    // totalram counts units of mem_unit bytes; a unit of 0 is taken as 1.
    f.total_memory = static_cast<std::uint64_t>(si.totalram) * std::max<std::uint32_t>(si.mem_unit, 1);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  f.logical_cores = n > 0 ? static_cast<std::size_t>(n) : 1;
  f.cpu_brand = read_cpu_brand();
  return f;
}

std::once_flag g_facts_once;
MachineFacts g_facts;

const MachineFacts& machine_facts() {
  std::call_once(g_facts_once, [] { g_facts = read_machine_facts(); });
  return g_facts;
}

std::atomic<bool> g_prewarm_started{false};

}  // namespace

std::uint64_t host_total_memory() { return machine_facts().total_memory; }
std::optional<std::string> host_cpu_brand() { return machine_facts().cpu_brand; }
std::size_t host_logical_cores() { return machine_facts().logical_cores; }

void prewarm_host_facts() {
  // The flag stays set even when the thread cannot start, so later calls do not try again.
  if (g_prewarm_started.exchange(true)) return;
  try {
    std::thread t([] {
      ::pthread_setname_np(::pthread_self(), "vorel-machine-read");
      (void)machine_facts();
    });
    t.detach();
  } catch (...) {
    // No thread: the first reader reads the facts.
  }
}

std::string arch_from_machine(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return std::string(machine);
}

std::string SystemHostEnv::platform() const { return "linux"; }

std::string SystemHostEnv::arch() const {
  struct utsname u {};
  if (::uname(&u) != 0) return "x64";
  return arch_from_machine(u.machine);
}

std::optional<std::string> SystemHostEnv::env_var(std::string_view name) const {
  const std::string n(name);
  if (n.find('\0') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(n.c_str());
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!json::is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool SystemHostEnv::path_exists(std::string_view path) const {
  const std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::uint64_t SystemHostEnv::total_memory() const { return host_total_memory(); }
std::optional<std::string> SystemHostEnv::cpu_brand() const { return host_cpu_brand(); }
std::size_t SystemHostEnv::logical_cores() const { return host_logical_cores(); }

std::uint64_t memory_mb_from_bytes(double bytes) {
  // The factor is 2^-20: 1,572,864 bytes are 1.5 MiB, and floor(1.5 + 0.5) gives 2.
  const double mb = std::floor(bytes * 0.00000095367431640625 + 0.5);
  // Written as a negation so that NaN also gives 0.
  if (!(mb > 0)) return 0;
  // The bound is 2^64; converting a double that large to a 64-bit integer would be undefined.
  if (mb >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(mb);
}

HardwareReport probe_host_facts(const HostEnv& env) {
  HardwareReport r;
  r.os = env.platform();
  r.arch = env.arch();
  r.cpu = env.cpu_brand();
  r.memory_mb = memory_mb_from_bytes(static_cast<double>(env.total_memory()));
  r.rosetta = false;
  return r;
}

}  // namespace vorel::hardware
