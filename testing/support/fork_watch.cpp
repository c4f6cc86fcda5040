// The fork watch: every allocation and release of the process passes one
// check, which ends a child of the watching process at once.
//
// The sanitizer build has hooks for that. The release build does not: its
// allocator is jemalloc, whose own hooks are experimental, and a wrapped
// symbol (-Wl,--wrap) would see only this program's own calls, not those
// libstdc++, glibc or the libraries make. So the program defines the
// allocation functions itself, which the dynamic linker binds every
// library's calls to ahead of jemalloc's and glibc's (glibc supports
// replacing malloc so), and each forwards to jemalloc's documented
// non-standard calls (mallocx, rallocx, dallocx). jemalloc remains the one
// allocator of the process: nothing is allocated by one allocator and freed
// by another, and its fork handlers keep working as in every other program.

#include "vorel/test_support/fork_watch.hpp"

#include <unistd.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)

#include <cstddef>

// The sanitizer runtime's hook interface (gcc ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

#else

#include <jemalloc/jemalloc.h>
#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#endif

namespace {

std::atomic<bool> g_watching = false;
std::atomic<pid_t> g_watcher = 0;

// Between fork and exec nothing may allocate: a child ends here.
inline void end_if_in_a_child() {
  if (g_watching.load(std::memory_order_relaxed) &&
      ::getpid() != g_watcher.load(std::memory_order_relaxed))
    ::_exit(vorel::test_support::kAllocatedBeforeExec);
}

#if defined(__SANITIZE_ADDRESS__)

void on_malloc(const volatile void*, std::size_t) {
  end_if_in_a_child();
}
void on_free(const volatile void*) {
  end_if_in_a_child();
}

bool install_hooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}

#else

bool install_hooks() {
  return true;  // the functions below are the program's from its start
}

// jemalloc leaves a request for zero bytes undefined; malloc(0) gives a
// unique pointer.
inline std::size_t at_least_one(std::size_t n) {
  return n == 0 ? 1 : n;
}

inline bool is_power_of_two(std::size_t a) {
  return a != 0 && (a & (a - 1)) == 0;
}

void* allocate(std::size_t n, int flags) {
  end_if_in_a_child();
  void* p = mallocx(at_least_one(n), flags);
  if (p == nullptr) errno = ENOMEM;
  return p;
}

void release(void* p) {
  end_if_in_a_child();
  if (p != nullptr) dallocx(p, 0);
}

void* aligned(std::size_t alignment, std::size_t n) {
  if (!is_power_of_two(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return allocate(n, MALLOCX_ALIGN(alignment));
}

// operator new: the new-handler is asked for memory until it gives up.
void* allocate_or_throw(std::size_t n, int flags) {
  for (;;) {
    if (void* p = allocate(n, flags)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t n, int flags) noexcept {
  try {
    return allocate_or_throw(n, flags);
  } catch (...) {
    return nullptr;
  }
}

inline int align_flags(std::align_val_t a) {
  return MALLOCX_ALIGN(static_cast<std::size_t>(a));
}

#endif

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)

extern "C" {

void* malloc(std::size_t n) noexcept {
  return allocate(n, 0);
}

void free(void* p) noexcept {
  release(p);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  std::size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return allocate(n, MALLOCX_ZERO);
}

void* realloc(void* p, std::size_t n) noexcept {
  if (p == nullptr) return allocate(n, 0);
  if (n == 0) {  // glibc's meaning, and jemalloc's default
    release(p);
    return nullptr;
  }
  end_if_in_a_child();
  void* q = rallocx(p, n, 0);
  if (q == nullptr) errno = ENOMEM;
  return q;
}

int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
  if (!is_power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* p = allocate(n, MALLOCX_ALIGN(alignment));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
  return aligned(alignment, n);
}

void* memalign(std::size_t alignment, std::size_t n) noexcept {
  return aligned(alignment, n);
}

void* valloc(std::size_t n) noexcept {
  return aligned(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), n);
}

}  // extern "C"

void* operator new(std::size_t n) {
  return allocate_or_throw(n, 0);
}
void* operator new[](std::size_t n) {
  return allocate_or_throw(n, 0);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, align_flags(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, align_flags(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, align_flags(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, align_flags(a));
}

void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}

#endif

namespace vorel::test_support {

ForkWatch::ForkWatch() : watching_(install_hooks()) {
  g_watcher.store(::getpid(), std::memory_order_relaxed);
  g_watching.store(watching_, std::memory_order_seq_cst);
}

ForkWatch::~ForkWatch() {
  g_watching.store(false, std::memory_order_seq_cst);
}

}  // namespace vorel::test_support
