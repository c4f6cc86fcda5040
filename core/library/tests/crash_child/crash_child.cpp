// The library crash test's child, a program of its own so that the test's
// fork only has to exec it: a forked copy of a test process may not run
// test code (it allocates, and runs a runtime) before its exec.
//
// Usage: vorel_library_crash_child STEP deletion ROOT ID
//        vorel_library_crash_child STEP orphan-import ROOT
//        vorel_library_crash_child STEP generated ROOT TAKE.wav
// Runs the library operation on the tracks folder ROOT and raises SIGKILL at
// the named step. Exits 0 when the step never came, 2 on bad arguments.

#include <signal.h>

#include <cstdio>
#include <string>

#include "library_step_hook.hpp"
#include "library_support.hpp"
#include "vorel/library/deletion.hpp"
#include "vorel/library/import.hpp"
#include "vorel/library/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorel;
using namespace vorel::library;

std::string g_kill_at;

void kill_at_step(std::string_view step) {
  if (step == g_kill_at) ::raise(SIGKILL);
}

template <class T>
T block(runtime::Runtime& rt, boost::asio::awaitable<T> op) {
  auto r = runtime::block_on(rt, std::move(op));
  if (!r) std::abort();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::shared_ptr<LibraryService> open_service(runtime::Runtime& rt, const fs::path& root) {
  return new_library_service(rt, root, std::make_shared<library::testing::CoreLikeBridge>());
}

void delete_track(const fs::path& root, const std::string& id) {
  runtime::Runtime rt({1, 2});
  auto svc = open_service(rt, root);
  block(rt, library_service_ready(svc));
  TrackDeletionPort port(svc, id);
  auto r = block(rt, delete_track_safely(port, root / id, *deleting_folder_path(root, id)));
  if (!r) std::fprintf(stderr, "deletion failed: %s\n", r.error().text().c_str());
}

void start_library(const fs::path& root) {
  runtime::Runtime rt({1, 2});
  block(rt, library_service_ready(open_service(rt, root)));
}

void import_take(const fs::path& root, const fs::path& take_file) {
  const std::string bytes = library::testing::read_file(take_file);
  runtime::Runtime rt({1, 2});
  auto svc = open_service(rt, root);
  GeneratedTrack take;
  take.audio.assign(bytes.begin(), bytes.end());
  take.facts = *media::read_wav_facts(take.audio);
  take.request.prompt = "rain";
  take.request.duration_sec = 0.25;
  auto r = block(rt, import_generated_track(svc, std::move(take)));
  if (!r) std::fprintf(stderr, "import failed: %s\n", r.error().text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  g_kill_at = argv[1];
  const std::string mode = argv[2];
  const fs::path root = argv[3];
  library::testing::set_library_step_hook(kill_at_step);
  if (mode == "deletion" && argc == 5)
    delete_track(root, argv[4]);
  else if (mode == "orphan-import" && argc == 4)
    start_library(root);
  else if (mode == "generated" && argc == 5)
    import_take(root, argv[4]);
  else
    return 2;
  return 0;
}
