// Between fork and exec a child of a test process or of the Core may call
// only async-signal-safe functions. Test processes and the Core run other
// threads (a runtime, its blocking pool): one that is inside the allocator at
// the fork leaves the allocator's lock held for good in the child, and a
// child that allocates then never reaches its exec. The sanitizer build's
// allocator is where that bites (glibc's malloc is made safe across fork), so
// these checks run there: its allocation hooks end a child that allocates or
// frees before its exec with a code of their own.

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "peers.hpp"
#include "vorel/runtime/process.hpp"

// The sanitizer runtime's hook interface (gcc ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace vorel::storage {
namespace {

constexpr int kAllocatedBeforeExec = 99;

std::atomic<bool> g_watching = false;
pid_t g_test_pid = 0;

void end_if_in_a_child() {
  if (g_watching.load(std::memory_order_relaxed) && ::getpid() != g_test_pid)
    ::_exit(kAllocatedBeforeExec);
}
void on_malloc(const volatile void*, std::size_t) {
  end_if_in_a_child();
}
void on_free(const volatile void*) {
  end_if_in_a_child();
}

// Children made while it lives end with kAllocatedBeforeExec when they
// allocate or free before their exec.
struct ForkWatch {
  ForkWatch() {
    static const bool installed = [] {
      g_test_pid = ::getpid();
      return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    }();
    EXPECT_TRUE(installed) << "the allocator hooks could not be installed";
    g_watching = true;
  }
  ~ForkWatch() { g_watching = false; }
};

// Arguments enough that building their vector would allocate several times.
std::vector<std::string> many_arguments(const std::string& program) {
  std::vector<std::string> argv{program};
  for (int i = 0; i < 40; ++i) argv.push_back("argument-" + std::to_string(i));
  return argv;
}

TEST(ForkSafety, PeerSpawnDoesNotAllocateBeforeExec) {
  testpeers::ScratchDir dir;
  pid_t pid;
  {
    ForkWatch watch;
    pid = testpeers::spawn(many_arguments("true"), dir.path() / "true.log");
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), kAllocatedBeforeExec) << "the child allocated before its exec";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The Core's own process layer, with a working folder and an environment to
// set up in the child.
TEST(ForkSafety, ProcessLayerDoesNotAllocateBeforeExec) {
  ForkWatch watch;
  runtime::ProcessSpec spec;
  spec.program = "/bin/true";
  spec.args = many_arguments("true");
  spec.args.erase(spec.args.begin());
  spec.env = {{"VOREL_FORK_SAFETY", "1"}};
  spec.working_dir = "/";
  auto child = runtime::spawn_child(spec);
  ASSERT_TRUE(child) << child.error().text();
  const auto status = child->wait();
  EXPECT_NE(status.code, kAllocatedBeforeExec) << "the child allocated before its exec";
  EXPECT_EQ(status.code, 0);
}

}  // namespace
}  // namespace vorel::storage

#endif
