/*
 * Runs queue tests end to end, blocking the test thread on the queue's coroutines and failing the
 * test when one reports an error. A test may first write a queue file, then calls build() and
 * normally start(), acts through core_ or service_, and waits with wait_status or wait_idle before
 * checking snapshots or the file. Time and ids come from counters in the fixture, so results are
 * repeatable. The folder, provider and counters outlive a second build(), which therefore acts
 * like a restart over the same file.
 */
#pragma once

// The real queue (store on a temporary folder, adapter, core, service) over
// the test engine provider, on a runtime of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "vorel/json/json.hpp"
#include "vorel/queue/adapter.hpp"
#include "vorel/queue/queue_core.hpp"
#include "vorel/queue/service.hpp"
#include "vorel/queue/store.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"
#include "vorel/test_support/test_engine_provider.hpp"

namespace queue_test {

namespace json = vorel::json;
namespace queue = vorel::queue;
namespace contract = vorel::contract;
using contract::QueueEntryStatus;
using contract::QueueSnapshot;

class QueueFixture : public ::testing::Test {
 protected:
  QueueFixture() : rt_(vorel::runtime::RuntimeOptions{2, 4}) {}

  std::filesystem::path file() const { return dir_ / "generation-queue.json"; }

  // Builds the queue over the current file (none, or what the test wrote).
  void build() {
    // Every reading is one higher than the last, starting at 1001, so no two timestamps are equal.
    // The store and the core share this clock.
    auto clock = [this] { return ++now_; };
    store_ = std::make_shared<queue::QueueStore>(rt_, file(), provider_, clock);
    adapter_ = std::make_shared<queue::QueueEngineAdapter>(provider_);
    queue::QueueCore::Options o;
    o.clock = clock;
    o.id_source = [this] { return "id-" + std::to_string(++ids_); };
    core_ = queue::QueueCore::create(store_, adapter_, o);
    service_ = std::make_shared<queue::QueueService>(core_, adapter_);
    // A fixed coin makes whatever it decides come out the same on every run.
    service_->set_comparison_coin([] { return true; });
    // Captures its own shared pointer to the bell, so the callback does not reach through the
    // fixture.
    core_->subscribe([bell = bell_](const QueueSnapshot&) { bell->set(bell->get() + 1); });
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // A failure of block_on itself becomes an exception. An error inside T, such as an expected,
    // is returned for the caller to check.
    auto r = vorel::runtime::block_on(rt_, std::move(op));
    if (!r) throw std::runtime_error(r.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  QueueSnapshot start() {
    auto s = run(core_->start());
    // EXPECT lets the test go on after a failure, so an empty snapshot is returned in place of the
    // missing one.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    return s ? *s : QueueSnapshot{};
  }

  // A valid request with the given prompt.
  static json::Value request(std::string prompt = "a song", std::string preset = "turbo") {
    return json::Value(json::Object{{"prompt", json::Value(prompt)},
                                    {"durationSec", json::Value(30)},
                                    {"preset", json::Value(preset)}});
  }

  QueueSnapshot ok(std::expected<QueueSnapshot, queue::QueueError> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : QueueSnapshot{};
  }
  static std::string err(const std::expected<QueueSnapshot, queue::QueueError>& r) {
    // The placeholder makes a comparison with an expected error text fail readably when the call
    // succeeded.
    return r ? std::string("(success)") : r.error().text();
  }

  // A missing file reads as an empty string.
  std::string read_file() const {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream closes at the end of the statement, so the text can be read back at once.
  void write_file(const std::string& text) const { std::ofstream(file()) << text; }
  json::Value file_json() const {
    auto v = json::parse(read_file());
    EXPECT_TRUE(v.has_value());
    return v ? *v : json::Value();
  }
  std::size_t corrupt_files() const {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
      // Adds one for each file whose name has the prefix used when the store sets a bad document
      // aside.
      n += e.path().filename().string().starts_with("generation-queue.json.corrupt-");
    }
    return n;
  }

  // Waits (on the queue's own signals) until the entry has the status.
  QueueSnapshot wait_status(const std::string& id, QueueEntryStatus status) {
    for (;;) {
      // The version must be taken before the snapshot. A change published between the two then
      // makes changed() return at once; in the other order it would be missed. There is no time
      // limit, so a status that never comes hangs the test.
      auto version = bell_->version();
      auto s = core_->snapshot();
      for (const auto& e : s.entries) {
        if (e.id == id && e.status == status) return s;
      }
      run(bell_->changed(version));
    }
  }
  // Waits until no take runs (the take task ended).
  void wait_idle() {
    for (;;) {
      auto done = core_->with_state([](queue::QueueState& s) { return s.running_done; });
      // Both must be clear. If the signal is gone but the take is still reported as running, the
      // loop asks again.
      if (!done && !core_->take_running()) return;
      if (done) run(done->wait_until([](bool v) { return v; }));
    }
  }

  // Members are destroyed in reverse order, so the folder outlives the runtime, and the runtime
  // outlives the fixture's hold on the queue objects built on it.
  vorel::test_support::TempDir dir_{"vorel-queue-test"};
  vorel::runtime::Runtime rt_;
  std::shared_ptr<vorel::test_support::TestEngineProvider> provider_ =
      std::make_shared<vorel::test_support::TestEngineProvider>();
  std::shared_ptr<queue::QueueStore> store_;
  std::shared_ptr<queue::QueueEngineAdapter> adapter_;
  std::shared_ptr<queue::QueueCore> core_;
  std::shared_ptr<queue::QueueService> service_;
  // Rung by every published snapshot.
  std::shared_ptr<vorel::runtime::Watch<std::uint64_t>> bell_ =
      std::make_shared<vorel::runtime::Watch<std::uint64_t>>(0);
  // Atomic because the clock and id callbacks can be called from the runtime's threads as well as
  // the test's.
  std::atomic<std::int64_t> now_{1000};
  std::atomic<int> ids_{0};
};

}  // namespace queue_test
