/*
 * Runs a compatibility proof for an adapter after the user's choice and answers only when the
 * clean-up is over. complete_compatibility_proof checks the preconditions, then starts
 * run_proof_task as a separate task and waits on a shared Watch for its reply. The runner fills a
 * shared ProofRunState as it goes, and the task reads it to decide what must be recorded,
 * restored, deleted or released.
 */
#include "vorel/host/compatibility_proof.hpp"

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdlib>

#include "vorel/host/crash.hpp"
#include "vorel/host/library_host.hpp"
#include "vorel/host/wiring_state.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/random.hpp"

namespace vorel::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompatibilityProofLogTarget = "vorel_core::gestures";
constexpr std::string_view kProgressTopic = "adapters:compatibility-proof-progress";

// A clock set before 1970 gives 0 and not a negative time.
std::int64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

// The run and its clean-up, always to the end; the answer goes to `answer`.
boost::asio::awaitable<void> run_proof_task(std::shared_ptr<CompatibilityProofService> service,
                                            fs::path adapters_root, std::string adapter_id,
                                            std::shared_ptr<runtime::Watch<std::optional<IpcReply>>> answer) {
  auto runner = service->runner;
  server::EventBus events = service->events;
  // The callback holds its own copy of the bus and swallows publish errors, so a lost progress
  // event cannot stop the run.
  ProofProgress progress = [events](const AdapterProofProgress& p) {
    json::Object o;
    o.push_back("stage", p.stage);
    o.push_back("detail", p.detail);
    try {
      events.publish(kProgressTopic, json::Value(std::move(o)));
    } catch (const std::exception& e) {
      // The proof goes on; only the page misses this step.
      storage::log_error("vorel_core::host::proof", "compatibility proof progress could not be published",
                         {{"error", std::string(e.what())}});
    }
  };
  // One id serves both the run and the failure record, so the record goes to the folder derived
  // for this run.
  std::string proof_id = storage::random_uuid_v4();
  auto state = std::make_shared<ProofRunState>();
  auto run = runner->run_compatibility_proof(adapters_root, proof_id, adapter_id, progress, state);
  auto outcome = co_await std::move(run);

  // A failed run leaves a record unless it was refused. The record is best effort: if its folder
  // cannot be derived or the write reports an error, the caller still gets the run's own error.
  if (!outcome && !state->refused) {
    if (auto folder = compatibility_proof_dir(adapters_root, proof_id)) {
      json::Object record;
      record.push_back("proofId", proof_id);
      record.push_back("completedAt", json::Value(now_unix_ms()));
      record.push_back("outcome", "failed");
      record.push_back("error", outcome.error());
      record.push_back("adapterId", adapter_id);
      json::Value doc(std::move(record));
      fs::path dir = *folder;
      auto write = runtime::spawn_blocking(service->rt, [dir, doc] {
        return write_proof_document(dir, doc);
      });
      (void)co_await std::move(write);
    }
  }
  // The steps from here depend on how far the run got, not on whether it succeeded. The engine is
  // restarted only if a pack manifest was verified and the run has not restored the engine itself.
  if (state->verified_pack_manifest && !state->engine_restored) {
    progress(AdapterProofProgress{"restoring", std::string(kRestoringDetail)});
    auto restart = runner->restart_engine(*state->verified_pack_manifest);
    (void)co_await std::move(restart);
  }
  if (state->working_root) {
    fs::path root = *state->working_root;
    auto remove = runtime::spawn_blocking(service->rt, [root] {
      // The error code overload keeps a failed delete from throwing, which would skip the release
      // below.
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    co_await std::move(remove);
  }
  // Released last, so the hold still covers the engine restart and the removal of the working
  // folder.
  if (state->engine_change_started) {
    auto release = runner->end_engine_change();
    (void)co_await std::move(release);
  }
  // Set after the clean-up, because this wakes the waiting caller.
  answer->set(outcome ? reply_ok(std::move(*outcome)) : reply_err(outcome.error()));
}

}  // namespace

fs::path resolve_adapters_root(const fs::path& data_dir) { return adapters::resolve_adapters_root(data_dir); }

boost::asio::awaitable<IpcReply> complete_compatibility_proof(const LibraryWiring& library,
                                                              std::string adapter_id,
                                                              std::optional<std::uint32_t> choice) {
  auto service = require_compatibility_proofs(library);
  if (!service) co_return std::move(service.error());
  // Only choice 1 starts a proof. A missing or different choice is a normal answer with a null
  // result, not an error; a runner that is not ready gives the same below.
  if (!choice || *choice != 1) co_return reply_ok(nullptr);
  auto data = storage::resolve_data_dir((*service)->data_dir);
  if (!data) co_return reply_err_storage_location(data.error());
  auto runner = (*service)->runner;
  if (!runner) co_return reply_err("compatibility proofs are not initialized");
  auto ready = runner->ready_for_proof();
  if (!co_await std::move(ready)) co_return reply_ok(nullptr);

  // The run gets a task of its own: if this caller stops waiting, the
  // clean-up still restores the engine and releases the hold.
  auto answer = std::make_shared<runtime::Watch<std::optional<IpcReply>>>(std::nullopt);
  boost::asio::co_spawn((*service)->rt.executor(),
                        run_proof_task(*service, resolve_adapters_root(*data), std::move(adapter_id),
                                       answer),
                        [answer](std::exception_ptr e) {
                          // On a normal end the task has already set the answer. After an
                          // exception it may not have, and the caller would wait forever without
                          // this reply.
                          if (!e) return;
                          report_task_exception(e);
                          answer->set(reply_err("compatibility proof failed"));
                        });
  auto wait = answer->wait_until([](const std::optional<IpcReply>& r) { return r.has_value(); });
  auto done = co_await std::move(wait);
  co_return std::move(*done);
}

}  // namespace vorel::host
