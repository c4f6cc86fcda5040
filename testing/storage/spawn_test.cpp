// Between fork and exec a child of a test process or of the Core may call
// only async-signal-safe functions. Test processes and the Core run other
// threads (a runtime, its blocking pool): one that is inside the allocator at
// the fork leaves the allocator's lock held for good in the child, and a
// child that allocates then never reaches its exec. Whether that bites
// depends on the allocator and on chance, so these checks do not wait for
// it: the fork watch ends a child that allocates or frees before its exec
// with a status of its own, in the release build as in the sanitizer build.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers.hpp"
#include "vorel/runtime/process.hpp"
#include "vorel/test_support/fork_watch.hpp"

namespace vorel::storage {
namespace {

using test_support::ForkWatch;
using test_support::kAllocatedBeforeExec;

// Keeps the compiler from dropping an allocation whose result is unused.
void keep_alive(void* p) {
  asm volatile("" : : "r"(p) : "memory");
}

// The watch itself: a child that allocates or frees before its exec, by
// each way a program reaches the allocator (its own calls, glibc's and
// libstdc++'s inside their libraries), ends with the watch's status.
TEST(ForkSafety, TheWatchEndsAChildThatAllocatesOrFrees) {
  struct Case {
    const char* what;
    void (*in_the_child)(void* held);
  };
  const Case cases[] = {
      {"malloc", [](void*) { keep_alive(std::malloc(64)); }},
      {"free", [](void* held) { std::free(held); }},
      {"operator new", [](void*) { keep_alive(new std::string(100, 'x')); }},
      {"glibc's own allocation", [](void*) { keep_alive(::strdup("copied")); }},
      {"libstdc++'s own allocation",
       [](void*) { std::runtime_error e("a message too long to be kept inline"); }},
  };
  for (const Case& c : cases) {
    void* held = std::malloc(16);
    pid_t pid;
    {
      ForkWatch watch;
      ASSERT_TRUE(watch.watching()) << "the allocation hooks could not be installed";
      pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        c.in_the_child(held);
        ::_exit(0);
      }
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << c.what;
    ASSERT_TRUE(WIFEXITED(status)) << c.what << ": " << status;
    EXPECT_EQ(WEXITSTATUS(status), kAllocatedBeforeExec) << c.what << " went unseen";
    std::free(held);
  }
}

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
    ASSERT_TRUE(watch.watching()) << "the allocation hooks could not be installed";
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
  ASSERT_TRUE(watch.watching()) << "the allocation hooks could not be installed";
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
