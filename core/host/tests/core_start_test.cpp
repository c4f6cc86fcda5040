/*
 * Starts real Cores on temporary directories and checks what they leave behind after a stop, a
 * refusal or a failed start. Listeners are made here and handed to the Core by descriptor; helpers
 * then ask the kernel whether a socket is still open, because numbers of closed descriptors are
 * soon used again. Log checks read the shared capture log, which a test empties first. Shutdown
 * tests move the Core into slots, run the sequence and compare its lines on stderr. The last tests
 * drive the stop steps directly, with hooks and a child process in place of a full Core.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "capture_log.hpp"
#include "test_support.hpp"
#include "vorel/host/child_process.hpp"
#include "vorel/host/core_start.hpp"
#include "vorel/host/core_stop.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::host {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Shared by most tests here; the test that looks for parts left alive needs a runtime that it can
// end itself.
runtime::Runtime& start_rt() {
  static runtime::Runtime r(runtime::RuntimeOptions{2, 4});
  return r;
}

// The token can be replaced so that a test can try one that the Core refuses.
CoreStartConfig start_config_for(const TempDir& dir, std::string token = std::string(64, 'a')) {
  return CoreStartConfig{dir.path(), std::move(token), "Vorel", "0.1.0-preview.1",
                         std::string(kNoBundledNodeRuntime)};
}

// The socket inode behind each listener these tests made, by descriptor.
std::map<int, std::pair<dev_t, ino_t>>& listener_inodes() {
  // Entries are not removed on close; a new listener that gets the same number overwrites the old
  // entry.
  static std::map<int, std::pair<dev_t, ino_t>> inodes;
  return inodes;
}

// The port stays 0, so the kernel picks a free one and tests do not compete for a fixed number;
// port_of reads it back.
int listener_on(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  struct stat st {};
  ::fstat(fd, &st);
  // Device and inode together identify the socket itself, which the descriptor number cannot do
  // once it is closed.
  listener_inodes()[fd] = {st.st_dev, st.st_ino};
  return fd;
}

// The kernel reports the port in network byte order, hence ntohs.
int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Whether the listener made on `fd` is still open. The Core's threads may
// reuse a closed descriptor's number at once, so the number alone says little.
bool fd_open(int fd) {
  struct stat st {};
  // If listener 7 was closed and a Core thread then opened a file as 7, fstat succeeds but the
  // inode differs, so the answer is false. A descriptor that is not in the map is judged by fstat
  // alone.
  if (::fstat(fd, &st) != 0) return false;
  auto it = listener_inodes().find(fd);
  return it == listener_inodes().end() || it->second == std::pair{st.st_dev, st.st_ino};
}

// Whether one of this process's sockets listens on the TCP port.
bool listening_here(int port) {
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can close while the directory is being read, so a link that cannot be read is
    // skipped.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    // Eight characters stand before the inode and one after it: "socket:[12345]" has 14, and 14 -
    // 9 leaves the 5 digits.
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  // The table also lists sockets of other processes, which is why a row counts only if its inode
  // was found above.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    auto colon = local.rfind(':');
    // State 0A is a listening socket, and the port is in hex after the colon: 0100007F:1F90 is
    // port 8080.
    if (state == "0A" && colon != std::string::npos &&
        std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.contains(inode))
      return true;
  }
  return false;
}

TEST(CoreStart, ServesOnTheReservedListenerAndStopsInOrder) {
  auto& log = testing::captured_log();
  // The log is shared by the whole test program, and the count of warnings below must not include
  // older ones.
  log.take();
  TempDir dir;
  int fd = listener_on("127.0.0.1");
  int port = port_of(fd);
  auto started = core_host_start_services(start_rt(), start_config_for(dir), fd);
  ASSERT_TRUE(started.has_value()) << started.error();
  // The coordinator the Core keeps is the one the queue verbs ask.
  ASSERT_TRUE(started->host->coordinator);
  EXPECT_EQ(started->host->queue->coordinator(), started->host->coordinator);
  auto hs = core_handshake_ok(*started);
  // The same port as before the start shows that the Core took over the given listener and did not
  // open another.
  EXPECT_EQ(hs.url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(listening_here(port));
  EXPECT_EQ(hs.token, std::string(64, 'a'));
  EXPECT_FALSE(hs.error.has_value());
  EXPECT_TRUE(log.with_message("reserved listener not usable; Core binds any port").empty());
  auto warned = log.with_message("no node runtime: Node-script sidecars are refused");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("reason"), kNoBundledNodeRuntime);

  CoreSlots slots;
  fill_core_slots(slots, std::move(*started));
  ::testing::internal::CaptureStderr();
  shutdown_sequence(kShellConfig, slots, start_rt());
  shutdown_sequence(kShellConfig, slots, start_rt());  // runs nothing a second time
  // The order of the two lines is part of the check, and the second run must not add any.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vorel: exit: runtime.shutdown done\nvorel: exit: core.shutdown done\n");
  // This process no longer listens on the port (another process may, by now).
  EXPECT_FALSE(listening_here(port));
}

TEST(CoreStart, UnusableReservedListenerFallsBackToAFreshPort) {
  auto& log = testing::captured_log();
  log.take();
  TempDir dir;
  // An open descriptor that is not a socket, so the start fails to use it as a listener but not
  // because the number is invalid.
  int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto started = core_host_start_services(start_rt(), start_config_for(dir), not_a_socket);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(core_handshake_ok(*started).url->starts_with("http://127.0.0.1:"));
  auto warned = log.with_message("reserved listener not usable; Core binds any port");
  ASSERT_EQ(warned.size(), 1u);
  // Port 0 in the warning is the address asked for, while the handshake gives the port that was
  // obtained.
  EXPECT_EQ(warned[0].field("addr"), "127.0.0.1:0");
  CoreSlots slots;
  fill_core_slots(slots, std::move(*started));
  ::testing::internal::CaptureStderr();
  shutdown_sequence(kShellConfig, slots, start_rt());
  ::testing::internal::GetCapturedStderr();
}

// The library owns the processor host and the stem service through its
// bridge's cells, and they reach back to the library, the queue and the
// Core host: a stopped Core must leave none of them alive. Both ends of the
// services task: the stop arriving while the processor host starts, so that
// the stem host never starts, and every service started. The Core runs on a
// runtime of its own that ends before the check: with it end every handler
// and coroutine that still held a part, so a part left then is held by a
// ring.
TEST(CoreStart, AStoppedCoreLeavesNoPartAlive) {
  for (bool stopped_before_stems : {true, false}) {
    SCOPED_TRACE(stopped_before_stems ? "stopped before the stem host" : "every service started");
    TempDir dir;
    // Weak pointers watch the parts without keeping them alive, so the test itself cannot cause
    // what it looks for.
    std::weak_ptr<CoreHost> core;
    std::weak_ptr<library::LibraryService> library;
    std::weak_ptr<QueueHost> queue;
    std::weak_ptr<processors::ProcessorHost> processors;
    {
      // Declared first in the block, so it is destroyed last, after the slots, the hooks and what
      // is left of the started Core.
      runtime::Runtime rt(runtime::RuntimeOptions{2, 4});
      CoreStartHooks hooks;
      if (stopped_before_stems)
        hooks.extra_verbs = [](VerbRegistrar&,
                               const Wiring& wiring) -> std::expected<void, std::string> {
          // The stop comes while the processor host starts.
          auto& step = wiring.host->steps.start_processor_host;
          // `inner` copies the present step before the assignment replaces it; reading `step`
          // inside would make the function call itself. The closure holds the process state and
          // not the host, since the host owns its steps and would then keep itself alive.
          step = [inner = step, process = wiring.host->process]()
              -> boost::asio::awaitable<std::expected<void, std::string>> {
            auto started = co_await inner();
            // Set after the real step has ended, so the processor host exists when the stop is
            // noticed and the stem host is the part left out.
            process->stopping = true;
            co_return started;
          };
          return {};
        };
      auto started = core_host_start_services(rt, start_config_for(dir), -1, hooks);
      ASSERT_TRUE(started.has_value()) << started.error();
      {
        auto& process = *started->host->process;
        std::unique_lock lk(process.services_mutex);
        // The services start in a task of their own, so the bridge's cells are read only after it
        // has ended. The condition is tested under the mutex, so an end that came before the wait
        // is not missed.
        process.services_ended.wait(lk, [&] { return !process.services_running; });
      }
      const auto& bridge = *started->wiring->library.bridge;
      ASSERT_TRUE(bridge.processors.get());
      // Makes sure that the round really reached the case it is meant for: no stem service in the
      // first, one in the second.
      ASSERT_EQ(bridge.stems.get() == nullptr, stopped_before_stems);
      core = started->host;
      library = started->wiring->library.library;
      queue = started->host->queue;
      processors = bridge.processors.get()->processor_host();

      CoreSlots slots;
      fill_core_slots(slots, std::move(*started));
      ::testing::internal::CaptureStderr();
      shutdown_sequence(kShellConfig, slots, rt);
      ::testing::internal::GetCapturedStderr();
    }
    // Checked outside the block, when the slots and the runtime are both gone.
    EXPECT_TRUE(core.expired());
    EXPECT_TRUE(library.expired());
    EXPECT_TRUE(queue.expired());
    EXPECT_TRUE(processors.expired());
  }
}

TEST(CoreStart, RefusalsCloseTheListener) {
  TempDir dir;
  {
    // This address covers every interface, not just loopback, so the start must refuse it even
    // though the socket works.
    int fd = listener_on("0.0.0.0");
    int port = port_of(fd);
    auto r = core_host_start_services(start_rt(), start_config_for(dir), fd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "refusing to bind 0.0.0.0:" + std::to_string(port) +
                             ": Core only listens on loopback");
    EXPECT_FALSE(fd_open(fd));
  }
  // The refusal has to be the same without a listener and with one; only the second round has a
  // descriptor to check.
  for (int with_listener = 0; with_listener < 2; ++with_listener) {
    int fd = with_listener ? listener_on("127.0.0.1") : -1;
    // With 31 characters the token is one short of the minimum, so the length alone is the reason
    // for the refusal.
    auto r = core_host_start_services(start_rt(), start_config_for(dir, std::string(31, 'b')), fd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "token must be at least 32 characters of [A-Za-z0-9._~-]");
    if (fd >= 0) {
      EXPECT_FALSE(fd_open(fd));
    }
  }
}

TEST(CoreStart, FailedStartStopsWhatTheHostStartedAndClosesTheListener) {
  TempDir dir;
  int fd = listener_on("127.0.0.1");
  bool queue_saved = false;
  CoreStartHooks hooks;
  hooks.extra_verbs = [&](VerbRegistrar& verbs,
                          const Wiring& wiring) -> std::expected<void, std::string> {
    {
      // The hooks are shared with the Core's own code, so they are replaced under their mutex.
      std::lock_guard lk(wiring.host->process->hooks_mutex);
      // Writes to a local of the test, which works because a failed start runs the hook before it
      // returns.
      wiring.host->process->hooks.queue_shutdown = [&] { queue_saved = true; };
    }
    auto ok = [](server::CallContext, json::Array) -> boost::asio::awaitable<server::VerbResult> {
      co_return server::verb_ok();
    };
    // The first call must be accepted; only then does the second fail as a duplicate, after the
    // host already has something to stop.
    if (auto r = verbs.add("dup:verb", ok); !r) return r;
    return verbs.add("dup:verb", ok);
  };
  auto r = core_host_start_services(start_rt(), start_config_for(dir), fd, hooks);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Attempted to register a second handler for 'dup:verb'");
  EXPECT_FALSE(fd_open(fd));
  EXPECT_TRUE(queue_saved);
}

TEST(CoreStart, SecondLogSubscriberIsAStartError) {
  testing::captured_log();  // the test program's subscriber is installed first
  TempDir dir;
  int fd = listener_on("127.0.0.1");
  ::testing::internal::CaptureStderr();
  // This start installs the Core's own log subscriber and so meets the one already there; the
  // tests above use core_host_start_services, which starts in spite of it.
  auto r = core_host_start(start_rt(), start_config_for(dir), fd);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vorel: a tracing subscriber was already installed; Core events miss the diag log\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "a tracing subscriber was already installed; the Core does not start without its log");
  EXPECT_FALSE(fd_open(fd));
}

TEST(CoreStartConfig, PackageAndNodeLookup) {
  TempDir dir;
  // Looked up before the node file exists, so the variant holds the reason as text; the same call
  // after the file is written holds its path.
  auto c = core_start_config("/data", "t", dir.path());
  EXPECT_EQ(c.app_name, "Vorel");
  EXPECT_EQ(c.app_version, "0.1.0-preview.1");
  EXPECT_EQ(std::get<std::string>(c.node_runtime), kNoBundledNodeRuntime);
  testing::write_file(dir.path() / "node" / "node", "#!/bin/sh\n", true);
  auto found = core_start_config("/data", "t", dir.path());
  EXPECT_EQ(std::get<NodeRuntime>(found.node_runtime).path, dir.path() / "node" / "node");
  EXPECT_TRUE(
      std::holds_alternative<std::string>(core_start_config("/d", "t", std::nullopt).node_runtime));
}

TEST(RedactToken, EveryOccurrence) {
  // The last word checks two tokens side by side, where the search must go on right after the
  // replaced text.
  EXPECT_EQ(redact_token("a tok b toktok", "tok"), "a <redacted> b <redacted><redacted>");
  // An empty token would match at every position, so the text must come back unchanged.
  EXPECT_EQ(redact_token("nothing", ""), "nothing");
}

TEST(HostStop, DocumentsFirstThenNoChildOutlivesTheStep) {
  CoreHost host;
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string s) {
    // The hooks may run on another thread than the test, so the list is guarded.
    std::lock_guard lk(mu);
    order.push_back(std::move(s));
  };
  pid_t stubborn = -1;
  host.process->hooks.queue_shutdown = [&] { note("queue"); };
  // A supervisor that cannot stop its sidecar: the child ignores SIGTERM and
  // the hook overruns its budget.
  host.process->hooks.stop_sidecars = [&](std::chrono::steady_clock::time_point) {
    note("sidecars");
    // Nothing of the test is used after the sleep, because the stop gives up on this hook and the
    // test may be over by then.
    std::this_thread::sleep_for(10s);
  };
  stubborn = ::fork();
  // An ignored signal stays ignored across exec, so sleep does not end on SIGTERM and has to be
  // killed.
  if (stubborn == 0) {
    ::setpgid(0, 0);
    ::signal(SIGTERM, SIG_IGN);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(stubborn, stubborn);
  // Parent and child both set the process group, so it exists here whichever of them ran first.
  ProcessGroups::instance().add(stubborn);
  // Collects the child as soon as it dies. A zombie would still answer kill with success and spoil
  // the last check.
  std::thread reaper([&] {
    ::waitpid(stubborn, nullptr, 0);
    ProcessGroups::instance().remove(stubborn);
  });

  auto start = std::chrono::steady_clock::now();
  // A budget measured from a step that began 3 s ago leaves 1.5 s.
  core_host_stop(start_rt(), host, start - 3s);
  auto took = std::chrono::steady_clock::now() - start;
  reaper.join();
  EXPECT_EQ(order, (std::vector<std::string>{"queue", "sidecars"}));
  // The hook alone sleeps for 10 s, so a shorter time shows that the stop did not wait for it.
  EXPECT_LT(took, 2s);
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_NE(::kill(stubborn, 0), 0);
}

TEST(ShutdownSequence, EmptySlotsRunNothing) {
  CoreSlots slots;
  ::testing::internal::CaptureStderr();
  shutdown_sequence(kShellConfig, slots, start_rt());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ShutdownSequence, LanStepRemovesThePairVerbsFirst) {
  CoreSlots slots;
  auto registry = server::verb_registry_new();
  auto ok = [](server::CallContext, json::Array) -> boost::asio::awaitable<server::VerbResult> {
    co_return server::verb_ok();
  };
  // The last verb does not belong to pairing and must still be registered afterwards.
  for (const char* v : {"pair:open", "pair:devices", "pair:revoke-all", "library:list"})
    ASSERT_TRUE(registry->register_verb(v, ok));
  bool stopped = false;
  slots.lan = LanPairingHandle{registry, [&] { stopped = true; }, nullptr};
  ::testing::internal::CaptureStderr();
  shutdown_sequence(kShellConfig, slots, start_rt());
  // The other slots are empty, so the LAN step is the only one that reports.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vorel: exit: lan.shutdown done\n");
  EXPECT_TRUE(stopped);
  EXPECT_EQ(registry->get("pair:open"), nullptr);
  EXPECT_EQ(registry->get("pair:revoke-all"), nullptr);
  EXPECT_NE(registry->get("library:list"), nullptr);
}

}  // namespace
}  // namespace vorel::host
