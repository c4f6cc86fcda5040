// A writer killed with SIGKILL at random moments never leaves a torn, empty or
// missing document behind: a reader (Python's json.load) always finds the old
// or the new one. The writer is a program of its own (crash_writer.cpp): the
// test's children only set their descriptors and exec.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "crash_document.hpp"
#include "peers.hpp"
#include "vorel/storage/atomic.hpp"

extern char** environ;

namespace vorel::storage {
namespace {

using crashtest::document;

constexpr const char* kWriter = VOREL_STORAGE_CRASH_WRITER;

constexpr const char* kReader = R"(
import json, sys
for path in sys.stdin:
    try:
        with open(path.strip()) as f:
            d = json.load(f)
        ok = d["tail"] == "end" and len(d["payload"]) == 1000 + d["seq"] % 7919
        print(("ok %d" % d["seq"]) if ok else "bad inconsistent", flush=True)
    except Exception as e:
        print("bad %s" % type(e).__name__, flush=True)
)";

class PythonReader {
 public:
  PythonReader() {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl("/usr/bin/python3", "python3", "-c", kReader, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  ~PythonReader() {
    std::fclose(in_);
    std::fclose(out_);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string check(const std::filesystem::path& p) {
    std::fprintf(in_, "%s\n", p.c_str());
    std::fflush(in_);
    char line[256] = {};
    if (!std::fgets(line, sizeof line, out_)) return "reader died";
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

TEST(AtomicWriteCrash, KilledWriterLeavesOldOrNewDocument) {
  testpeers::ScratchDir dir;
  const auto target = dir.path() / "doc.json";
  ASSERT_TRUE(write_file_atomic_blocking(target, document(0), {.mode = 0600}));
  PythonReader reader;
  ASSERT_EQ(reader.check(target), "ok 0");

  std::mt19937 gen(12345);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  for (int round = 0; round < 200; ++round) {
    const long base = (round + 1) * 1000000L;
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    // Made before the fork: the child may not allocate.
    const std::string target_arg = target.string();
    const std::string base_arg = std::to_string(base);
    char* const args[] = {const_cast<char*>(kWriter), const_cast<char*>(target_arg.c_str()),
                          const_cast<char*>(base_arg.c_str()), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The writer says on descriptor 3 that its first document is in place;
      // it keeps nothing else, the reader's pipes least of all.
      if (started[1] != 3 && ::dup2(started[1], 3) != 3) ::_exit(126);
      ::syscall(SYS_close_range, 4u, ~0u, 0u);
      ::execve(kWriter, args, environ);
      ::_exit(127);
    }
    ::close(started[1]);
    char one = 0;
    ASSERT_EQ(::read(started[0], &one, 1), 1) << "writer failed before its first document";
    ::close(started[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(gen)));
    // Read while the writer is busy, then kill it mid-write.
    std::string during = reader.check(target);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own: " << status;
    std::string after = reader.check(target);
    ASSERT_TRUE(during.starts_with("ok ")) << "round " << round << ": " << during;
    ASSERT_TRUE(after.starts_with("ok ")) << "round " << round << ": " << after;
    // Nothing older than this round's first document comes back.
    ASSERT_GE(std::stol(after.substr(3)), base) << "round " << round;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_GT(st.st_size, 0);
  }
}

}  // namespace
}  // namespace vorel::storage
