#pragma once

// For tests of code that forks and then execs: while a ForkWatch lives, a
// child of this process that allocates or frees memory before its exec (a
// call that is not async-signal-safe) ends there and then with the status
// kAllocatedBeforeExec, so the test sees the fault however the allocator
// would have fared.
//
// Only programs that link the fork watch library (vorel_fork_watch) may use
// it. There it watches every allocation of the process: the release build
// replaces malloc, free and operator new and delete for the whole program
// (each call forwards to jemalloc, the program's allocator); the sanitizer
// build installs the sanitizer's allocation hooks instead.
//
// Threading: a ForkWatch may be made on any thread; one at a time. The
// allocations of the test process itself, on every thread, go on as usual.

namespace vorel::test_support {

// The status of a child that allocated or freed before its exec.
inline constexpr int kAllocatedBeforeExec = 99;

class ForkWatch {
 public:
  ForkWatch();
  ~ForkWatch();
  ForkWatch(const ForkWatch&) = delete;
  ForkWatch& operator=(const ForkWatch&) = delete;

  // Whether the allocation hooks are in place (false: the watch sees nothing).
  bool watching() const { return watching_; }

 private:
  bool watching_ = false;
};

}  // namespace vorel::test_support
