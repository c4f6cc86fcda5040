/*
 * Stands in for the network and the lifecycle host, so installs can run on scripted data. A test
 * fills the answers per URL and passes fetch() to the code under test; each request is recorded
 * and gets a ScriptedBody that delivers chunks until it ends, fails or stalls as told.
 * RecordingHost logs the calls that change something and tracks which sidecars run, which tests
 * may also set in advance. The file helpers check results on disk.
 */
#pragma once

// Test fixtures for the plugin store: files, shell commands, a scripted
// asset fetch and a recording lifecycle host.

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "vorel/json/json.hpp"
#include "vorel/plugins/lifecycle.hpp"
#include "vorel/storage/hash.hpp"

namespace vorel::plugins::fixtures {

namespace fs = std::filesystem;
namespace asio = boost::asio;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Creates missing parent folders and truncates an existing file, so tests can also use it to plant
// leftovers.
inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}
// Returns standard output only; the exit status is dropped, and a shell that cannot be started
// looks like a command without output.
inline std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}
// Uses lstat, so a symlink reports its own mode. A missing path gives 0, which makes a comparison
// with an expected mode fail visibly.
inline unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
inline ino_t inode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// One scripted answer of the fetch.
struct Answer {
  std::uint16_t status = 200;
  std::string body;
  std::size_t chunk = 65536;
  // Both limits count from the start of the delivered body. After a range request that body is
  // already cut, so the count begins anew at the resume offset.
  std::optional<std::size_t> fail_after{};   // an error chunk after this many bytes
  std::optional<std::size_t> stall_after{};  // then no byte any more
  bool honour_range = true;
};

class ScriptedBody final : public storage::BodySource {
 public:
  ScriptedBody(std::string body, Answer a) : body_(std::move(body)), a_(std::move(a)) {}
  // The failure and stall limits are tested before the end of the body, so a limit equal to the
  // body's length still takes effect. An empty optional marks the normal end.
  asio::awaitable<storage::BodyChunk> next_chunk() override {
    if (a_.fail_after && pos_ >= *a_.fail_after)
      co_return std::unexpected(storage::HttpError::other("connection reset"));
    if (a_.stall_after && pos_ >= *a_.stall_after) {
      // One hour is far beyond the timeouts set in the tests, so the reader has to end the wait by
      // its own timeout or by cancelling.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (pos_ >= body_.size()) co_return std::optional<std::string>();
    std::size_t n = std::min(a_.chunk, body_.size() - pos_);
    // Shortens the chunk so that delivery stops exactly at the limit. With 65536-byte chunks and a
    // limit of 100000, the reader gets 65536, then 34464 bytes, then the error.
    if (a_.fail_after) n = std::min(n, *a_.fail_after - pos_);
    if (a_.stall_after) n = std::min(n, *a_.stall_after - pos_);
    auto c = body_.substr(pos_, n);
    pos_ += n;
    co_return std::optional<std::string>(std::move(c));
  }

 private:
  std::string body_;
  Answer a_;
  std::size_t pos_ = 0;
};

// Answers each URL from its queue of answers (the last one repeats) and
// records every request.
struct ScriptedFetch {
  std::mutex mutex;
  std::map<std::string, std::deque<Answer>> answers;
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> requests;

  // The returned function holds a pointer to this object, so the fixture has to outlive every
  // download that uses it.
  AssetFetch fetch() {
    return [this](std::string url, std::optional<std::uint64_t> offset)
               -> asio::awaitable<std::expected<storage::StreamingResponse, std::string>> {
      Answer a;
      {
        // The lock covers the shared maps alone and is released before the response is built. The
        // request is recorded first, so attempts on unknown URLs show up in the list too.
        std::lock_guard lock(mutex);
        requests.emplace_back(url, offset);
        auto it = answers.find(url);
        if (it == answers.end() || it->second.empty()) co_return std::unexpected(std::string("could not connect"));
        a = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
      storage::StreamingResponse r;
      r.status = a.status;
      r.status_text = a.status == 404 ? "Not Found" : a.status == 206 ? "Partial Content" : "OK";
      std::string body = a.body;
      // A server that supports ranges answers 206 with the rest of the body. With honour_range
      // off, the same request gets 200 and the full body, which the downloader has to tell apart.
      if (offset && a.honour_range && a.status == 200) {
        r.status = 206;
        r.status_text = "Partial Content";
        // Clamping keeps substr from throwing when the offset lies past the end; the body is then
        // empty.
        body = body.substr(std::min<std::size_t>(*offset, body.size()));
      }
      r.body = storage::BodyStream(std::make_unique<ScriptedBody>(std::move(body), a));
      co_return std::move(r);
    };
  }
};

// A lifecycle host that serves a fixed catalog and records its calls.
struct RecordingHost final : PluginLifecycleHost {
  std::optional<sdk::ValidatedCatalog> catalog;
  std::optional<std::string> engine_refusal;
  std::vector<std::string> calls;
  std::map<std::string, std::string> running;  // id -> version
  std::vector<sdk::AssetAccelerator> accelerators;

  asio::awaitable<std::expected<sdk::ValidatedCatalog, std::string>> load_signed_catalog() override {
    if (!catalog) co_return std::unexpected(std::string("catalog fetch failed: offline"));
    co_return *catalog;
  }
  asio::awaitable<std::expected<ChangeHold, std::string>> begin_engine_change() override {
    // Logged before the refusal is considered, so a refused attempt is visible in `calls` as well.
    calls.push_back("engine-hold");
    if (engine_refusal) co_return std::unexpected(*engine_refusal);
    co_return ChangeHold(std::make_shared<int>(1));
  }
  asio::awaitable<std::expected<ChangeHold, std::string>> begin_processor_change(std::string id) override {
    calls.push_back("processor-hold " + id);
    co_return ChangeHold(std::make_shared<int>(2));
  }
  asio::awaitable<std::expected<std::vector<sdk::AssetAccelerator>, std::string>> collect_host_facts() override {
    co_return accelerators;
  }
  asio::awaitable<std::expected<void, std::string>> ensure_plugin_sidecar(PluginManifest m) override {
    // Unlike a restart, this leaves `running` alone, so an ensured plugin does not count as
    // registered.
    calls.push_back("ensure " + m.id);
    co_return std::expected<void, std::string>();
  }
  asio::awaitable<std::expected<void, std::string>> restart_plugin_sidecar(PluginManifest m) override {
    calls.push_back("restart " + m.id + "@" + m.version);
    running[m.id] = m.version;
    co_return std::expected<void, std::string>();
  }
  asio::awaitable<std::expected<void, std::string>> stop_plugin_sidecar(std::string id) override {
    calls.push_back("stop " + id);
    running.erase(id);
    co_return std::expected<void, std::string>();
  }
  bool is_sidecar_registered(const std::string& id) override { return running.contains(id); }
  asio::awaitable<std::expected<PluginManifest, std::string>> prepare_engine_manifest(PluginManifest) override {
    co_return std::unexpected(std::string("engine root is not available"));
  }
};

}  // namespace vorel::plugins::fixtures
