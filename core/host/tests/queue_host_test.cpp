/*
 * Drives a QueueHost by verb name through a registry, with its document kept in a temporary
 * folder. A test calls build first, since the registry holds no queue verbs until then, and then
 * mark_queue_ready before it waits for a verb's answer. The call helper blocks on the runtime
 * until the handler finishes and hands back the verb's own success or error. Events go to the
 * fixture's bus, where a test can subscribe.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <future>

#include "vorel/contract/queue_records.hpp"
#include "vorel/engine_api/no_engine_provider.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/verb_registry.hpp"
#include "vorel/test_support/temp_dir.hpp"
#include "vorel/test_support/test_engine_provider.hpp"

namespace {

using vorel::host::QueueHost;
namespace json = vorel::json;

class QueueHostTest : public ::testing::Test {
 protected:
  QueueHostTest() : rt_(vorel::runtime::RuntimeOptions{2, 4}) {}

  void build(std::shared_ptr<vorel::engine_api::EngineProvider> provider) {
    queue_ = QueueHost::build(rt_, dir_.path(), provider, events_, nullptr);
    vorel::host::VerbRegistrar verbs(registry_);
    ASSERT_TRUE(vorel::host::register_queue_channels(verbs, queue_).has_value());
  }

  vorel::server::VerbResult call(const std::string& verb, json::Array args = {}) {
    auto handler = registry_.get(verb);
    EXPECT_TRUE(handler) << verb;
    // block_on wraps the answer in a result of its own. value() removes that outer layer, so a
    // refused verb still comes back as an error for the test to inspect.
    return vorel::runtime::block_on(rt_, handler->call({}, std::move(args))).value();
  }

  static json::Value request() {
    return json::Value(json::Object{{"prompt", json::Value("p")},
                                    {"durationSec", json::Value(30)},
                                    {"preset", json::Value("turbo")}});
  }

  // Members are destroyed in reverse order, so the fixture lets go of the queue and the registry
  // while the runtime, the bus and the folder still exist.
  vorel::test_support::TempDir dir_{"vorel-queue-host"};
  vorel::runtime::Runtime rt_;
  vorel::server::EventBus events_;
  vorel::server::VerbRegistry registry_;
  std::shared_ptr<QueueHost> queue_;
};

TEST_F(QueueHostTest, VerbsWaitForReadinessAndAnswerSnapshots) {
  build(vorel::engine_api::make_no_engine_provider());
  // Subscribing before the start is what lets the snapshot event reach this subscriber.
  auto subscriber = events_.subscribe();
  std::promise<vorel::server::VerbResult> answer;
  boost::asio::co_spawn(
      rt_.executor(), registry_.get("queue:snapshot")->call({}, {}),
      [&](std::exception_ptr, vorel::server::VerbResult r) { answer.set_value(std::move(r)); });
  auto pending = answer.get_future();
  // The spawned call may or may not have reached its wait by now. The expected answer is the same
  // either way.
  queue_->mark_queue_ready();
  auto r = pending.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::to_compact_string(*r),
            R"({"version":1,"paused":false,"entries":[],"pendingCount":0})");
  // The start published the snapshot as an event.
  auto event = subscriber.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event->channel, "queue:snapshot");

  auto refused = call("queue:enqueue", {request()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no engine installed — install the engine pack first");
  auto removed = call("queue:remove", {json::Value(5)});
  EXPECT_EQ(removed.error(), "queue entry 5 is not pending");
  // A missing id reads as "null"; the request is checked first.
  EXPECT_EQ(call("queue:duplicate").error(), "queue entry null is not pending");
}

TEST_F(QueueHostTest, AllThirteenVerbsAreRegistered) {
  build(vorel::engine_api::make_no_engine_provider());
  for (const char* verb :
       {"queue:snapshot", "queue:pause", "queue:resume", "queue:cancel", "queue:clear",
        "queue:edit", "queue:move", "queue:remove", "queue:reveal", "queue:discard-comparison",
        "queue:enqueue", "queue:compare", "queue:duplicate"})
    EXPECT_TRUE(registry_.get(verb)) << verb;
}

TEST_F(QueueHostTest, AFailedStartIsRunAgainByTheNextCaller) {
  build(vorel::engine_api::make_no_engine_provider());
  queue_->mark_queue_ready();
  // A directory under the document's name makes reading it fail.
  std::filesystem::create_directory(dir_ / "generation-queue.json");
  auto failed = call("queue:snapshot");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "queue document could not be read: Is a directory");
  std::filesystem::remove(dir_ / "generation-queue.json");
  // With the directory gone the same verb succeeds, so the earlier failure was not remembered.
  EXPECT_TRUE(call("queue:snapshot").has_value());
}

TEST_F(QueueHostTest, AnEngineChangeGuardPausesAdmission) {
  build(std::make_shared<vorel::test_support::TestEngineProvider>());
  queue_->mark_queue_ready();
  call("queue:pause");
  auto guard = vorel::runtime::block_on(rt_, queue_->begin_engine_change()).value();
  ASSERT_TRUE(guard.has_value());
  // The guard, not queue:pause, causes this refusal: the queue is still paused when the same
  // request is accepted after give_back.
  EXPECT_EQ(call("queue:enqueue", {request()}).error(),
            "generation admission is paused for an engine change");
  guard->give_back();
  EXPECT_TRUE(call("queue:enqueue", {request()}).has_value());
}

}  // namespace
