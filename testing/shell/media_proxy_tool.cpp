// Runs the loopback media proxy in front of any upstream (nginx in the
// tests and the benchmark) and prints its base address; ends on SIGTERM.
//
//   vorel_media_proxy_tool <upstream http://127.0.0.1:<port>> <token>
//                          [<source idle ms> [<max connections> [<unauthenticated ms>]]]

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "vorel/runtime/runtime.hpp"
#include "vorel/shell/media_proxy.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    std::fprintf(stderr,
                 "usage: vorel_media_proxy_tool <upstream> <token> [<source idle ms> [<max "
                 "connections> [<unauthenticated ms>]]]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  vorel::runtime::Runtime rt;
  vorel::shell::MediaProxyTarget target{argv[1], argv[2]};
  if (argc > 3)
    target.source_idle_limit = std::chrono::milliseconds(std::strtoll(argv[3], nullptr, 10));
  if (argc > 4) target.max_connections = std::strtoull(argv[4], nullptr, 10);
  if (argc > 5)
    target.unauthenticated_limit = std::chrono::milliseconds(std::strtoll(argv[5], nullptr, 10));
  auto proxy = vorel::shell::MediaProxy::start(rt, std::move(target));
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*proxy)->base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*proxy)->stop();
  return 0;
}
