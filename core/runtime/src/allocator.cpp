// The program's allocator settings and the idle memory release.
//
// Programs link jemalloc (except the sanitizer build, whose own allocator
// must see every allocation). glibc's malloc either scales with threads (an
// arena per contending thread, whose freed pages malloc_trim cannot reach
// after a burst) or gives memory back (one arena, which serialised the
// server's threads on one lock); jemalloc does both: arenas per CPU and
// thread caches, and pages it can purge from every arena at once.

#include "vorel/runtime/runtime.hpp"

#include <string>

#ifdef VOREL_JEMALLOC
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

#ifdef VOREL_JEMALLOC

// Read by jemalloc when it starts (the runtime's link options keep this
// definition in every program). A background thread purges pages unused
// for about the decay time, so a process that goes quiet shrinks without
// anyone calling in; they are purged outright rather than first advised
// away lazily ("muzzy"), which leaves them in RSS until the kernel wants
// them. The decay stays at jemalloc's 10 s: at 1 s, the media route's
// 64 KiB read buffers were purged between requests and faulted in again
// (30 times the page faults, chained ranges half as fast); the server
// purges everything itself once its load has ended.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:10000,muzzy_decay_ms:0";
}

#endif

namespace vorel::runtime {

void release_free_memory() {
#ifdef VOREL_JEMALLOC
  // Thread caches keep a little each; the arenas hold the rest.
  (void)::mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  static const std::string purge_all = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
  (void)::mallctl(purge_all.c_str(), nullptr, nullptr, nullptr, 0);
#else
  ::malloc_trim(0);
#endif
}

}  // namespace vorel::runtime
