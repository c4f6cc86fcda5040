#pragma once

// Shared pieces of the library tests: a runtime, a temporary tracks folder,
// a host bridge that reads WAV facts with the audio core (the Core's own
// behaviour), WAV files made by sox, and a way to run library coroutines
// from the test thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vorel/library/service.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::library::testing {

namespace fs = std::filesystem;

class CoreLikeBridge final : public LibraryHostBridge {
 public:
  boost::asio::awaitable<std::expected<void, storage::IoError>> move_to_trash(fs::path) override {
    co_return std::unexpected(storage::IoError{
        std::make_error_code(std::errc::operation_not_supported), "Core has no OS trash"});
  }
  std::expected<media::WavFacts, std::string> read_wav_facts(int fd) override {
    return media::parse_wav_facts_fd(fd);
  }
  boost::asio::awaitable<void> forget_track_jobs(std::string) override { co_return; }
  void analyze_new_track(std::string) override {}
  // What a processor host would answer; empty as in a Core without one.
  std::map<std::string, json::Value> detected;
  std::map<std::string, json::Array> results;
  std::map<std::string, json::Array> jobs;
  std::optional<json::Value> detected_facts_for_track(const std::string& id) override {
    auto it = detected.find(id);
    if (it == detected.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, json::Value> detected_facts_by_track() override { return detected; }
  json::Array processor_results(const std::string& id) override {
    auto it = results.find(id);
    return it == results.end() ? json::Array{} : it->second;
  }
  json::Array processor_jobs(const std::string& id) override {
    auto it = jobs.find(id);
    return it == jobs.end() ? json::Array{} : it->second;
  }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A short sine made by sox; `format` are sox output options ("-b 16").
inline void make_wav(const fs::path& p, const std::string& format = "-b 16",
                     const std::string& seconds = "0.25") {
  const std::string cmd =
      "sox -q -n -r 44100 -c 2 " + format + " '" + p.string() + "' synth " + seconds + " sine 440";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The text of soxi's answer for a file ("-D", "-r").
inline std::string soxi(const std::string& flag, const fs::path& p) {
  const std::string cmd = "soxi " + flag + " '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  if (f != nullptr) ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class LibraryTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::RuntimeOptions{2, 4}};
  vorel::test_support::TempDir tmp{"vorel-library"};
  fs::path root = tmp / "tracks";
  std::shared_ptr<CoreLikeBridge> bridge = std::make_shared<CoreLikeBridge>();

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto r = runtime::block_on(rt, std::move(op));
    if (!r) throw std::runtime_error(r.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  std::shared_ptr<LibraryService> service(double now = 1700000000000.0) {
    auto store = new_library_store(
        rt, json_file_document_store(rt, root / "library.json"), [now] { return now; },
        library_random_bytes);
    return new_library_service_with(root, std::move(store), bridge);
  }

  fs::path library_json() const { return root / "library.json"; }
};

}  // namespace vorel::library::testing
