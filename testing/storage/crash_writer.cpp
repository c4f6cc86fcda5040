// The writer of the atomic-write crash test, a program of its own so that the
// test's child only has to exec it: a forked copy of the test process may not
// allocate before its exec.
//
// Usage: vorel_storage_crash_writer TARGET BASE
// Writes document(BASE), document(BASE + 1), ... to TARGET for ever, with
// every other one a unique save; after the first one is in place it writes
// one byte to descriptor 3 and closes it. Exits 3 when a write fails, 4 when
// descriptor 3 cannot take the byte, 2 on bad arguments.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "crash_document.hpp"
#include "vorel/storage/atomic.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path target = argv[1];
  char* end = nullptr;
  const long base = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0') return 2;
  for (long seq = base;; ++seq) {
    const bool unique = seq % 2 == 0;
    if (!vorel::storage::write_file_atomic_blocking(
            target, vorel::storage::crashtest::document(seq), {.mode = 0600, .unique = unique}))
      return 3;
    if (seq == base) {
      // The round's first document is in place; from now on the kill lands
      // anywhere in the following writes.
      const char one = 1;
      if (::write(3, &one, 1) != 1) return 4;
      ::close(3);
    }
  }
}
