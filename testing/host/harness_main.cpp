// The program as built, plus two verbs that only this test build registers:
// "test:throw" throws its first argument as an exception message, and
// "test:echo" answers its arguments. They go through the same registration
// path (and crash boundary) as every verb of the program.
//
// VOREL_TEST_DUPLICATE_VERB names a verb registered a second time.
//
// For the sibling tests: "test:handoff" [handoffId, trackRef, siblingId,
// pendingMs?] records a hand-off as the hand-off code would (and, with
// pendingMs, a pending entry due that many milliseconds from now), and the
// pairing prompt answers from VOREL_TEST_PAIR_ANSWER ("approve", "decline";
// anything else: unanswered, as without a window).
//
// For the gesture tests: VOREL_TEST_SHELL_SECRET (64 hex digits) mounts the
// shell routes with that secret; VOREL_TEST_PROOF_SCRIPT puts a scripted
// proof runner in the compatibility-proof slot (see ScriptedProofRunner).

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "vorel/host/app.hpp"
#include "vorel/adapters/compatibility_proof.hpp"
#include "vorel/host/compatibility_proof.hpp"
#include "vorel/host/sibling_link.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace {

using vorel::json::Array;
using vorel::server::CallContext;
using vorel::server::VerbResult;

struct EnvPairPrompt final : vorel::server::PairPrompt {
  boost::asio::awaitable<std::optional<vorel::server::PairAnswer>> ask(
      vorel::server::PairRequest request, std::chrono::milliseconds wait) override {
    const char* v = std::getenv("VOREL_TEST_PAIR_ANSWER");
    std::string answer = v ? v : "";
    if (answer == "approve") co_return vorel::server::PairAnswer::Approve;
    if (answer == "decline") co_return vorel::server::PairAnswer::Decline;
    auto unanswered = std::make_shared<vorel::host::UnansweredPairPrompt>();
    auto task = unanswered->ask(std::move(request), wait);
    auto out = co_await std::move(task);
    co_return out;
  }
};

std::expected<void, std::string> register_test_verbs(vorel::host::VerbRegistrar& verbs,
                                                     const vorel::host::Wiring& wiring) {
  auto thrown =
      verbs.add("test:throw", [](CallContext, Array args) -> boost::asio::awaitable<VerbResult> {
        std::string message =
            args.empty() ? "test failure" : vorel::json::js_string_of_value(args[0]);
        throw std::runtime_error(message);
        co_return vorel::server::verb_ok();
      });
  if (!thrown) return thrown;
  auto tables = wiring.handoffs;
  auto handoff = verbs.add(
      "test:handoff", [tables](CallContext, Array args) -> boost::asio::awaitable<VerbResult> {
        if (args.size() < 3 || !args[0].is_string() || !args[1].is_string() ||
            !args[2].is_string()) {
          co_return vorel::server::verb_err("test:handoff needs id, ref and sibling");
        }
        auto now = tables->clock();
        {
          std::lock_guard lock(tables->records_mutex);
          tables->records[args[0].as_string()] = {args[1].as_string(), args[2].as_string(), now};
        }
        if (args.size() > 3 && args[3].kind() == vorel::json::Kind::U64) {
          std::lock_guard lock(tables->pending_mutex);
          tables->pending[args[0].as_string()] = {
              args[2].as_string(), "analysis.result",
              now + std::chrono::milliseconds(args[3].as_u64())};
        }
        co_return vorel::server::verb_ok();
      });
  if (!handoff) return handoff;
  // A verb the fixed groups already registered, named by the test: the
  // start must fail with the registry's refusal.
  if (const char* twice = std::getenv("VOREL_TEST_DUPLICATE_VERB"); twice && *twice) {
    auto again = verbs.add(twice, [](CallContext, Array) -> boost::asio::awaitable<VerbResult> {
      co_return vorel::server::verb_ok();
    });
    if (!again) return again;
  }
  return verbs.add("test:echo", [](CallContext, Array args) -> boost::asio::awaitable<VerbResult> {
    co_return vorel::server::verb_ok(vorel::json::Value(std::move(args)));
  });
}

// The proof run as its adapter id (or VOREL_TEST_PROOF_SCRIPT_FILE) says:
// - "ok": validating, complete; the proof {proofId, adapterId, outcome "passed"}
//   with a made-up summary (selectedAdapter, empty, loaded, audio);
// - "fail-early": validating, then fails with "scripted early failure";
// - "fail-replaced": validating, empty-engine, a working root under the
//   adapters root, the ordinary engine replaced and the hold taken, then
//   fails with "scripted failure after the engine change";
// - "gated": as fail-replaced, but waits until the file named by
//   VOREL_TEST_PROOF_GATE exists before failing.
// Engine restarts and hold releases are appended to VOREL_TEST_PROOF_LOG.
class ScriptedProofRunner final : public vorel::host::ProofRunner {
 public:
  boost::asio::awaitable<bool> ready_for_proof() override { co_return true; }

  boost::asio::awaitable<std::expected<vorel::json::Value, std::string>> run_compatibility_proof(
      std::filesystem::path adapters_root, std::string proof_id, std::string adapter_id,
      vorel::host::ProofProgress progress,
      std::shared_ptr<vorel::host::ProofRunState> state) override {
    // The test names the script as the adapter, or in the file named by
    // VOREL_TEST_PROOF_SCRIPT_FILE (for real adapter ids, whose form is fixed).
    std::string script = adapter_id;
    if (std::string file = env("VOREL_TEST_PROOF_SCRIPT_FILE"); !file.empty()) {
      std::ifstream in(file);
      in >> script;
    }
    progress({"validating", "Checking the adapter\u2026"});
    if (script == "ok") {
      progress({"complete", "Done"});
      // With the summary members the page shows, so its panel reads a real answer.
      using vorel::json::Object;
      using vorel::json::Value;
      Object empty{{"startupMs", 1532}, {"vramMb", nullptr}, {"adapters", Value(Array{})}};
      Object loaded{{"startupMs", 1500}, {"vramMb", 850}, {"adapters", Value(Array{"adapter"})}};
      Object audio{{"firstId", "A"}, {"secondId", "B"}};
      Object proof{{"proofId", proof_id},          {"adapterId", adapter_id},
                   {"outcome", "passed"},          {"selectedAdapter", "adapter"},
                   {"empty", Value(std::move(empty))}, {"loaded", Value(std::move(loaded))},
                   {"audio", Value(std::move(audio))}};
      co_return vorel::json::Value(std::move(proof));
    }
    if (script == "fail-early") co_return std::unexpected(std::string("scripted early failure"));
    progress({"empty-engine", "Starting the engine with an empty adapter root\u2026"});
    state->engine_change_started = true;
    state->verified_pack_manifest = vorel::json::Value(vorel::json::Object{{"id", "ace-step"}});
    auto root = adapters_root / "adapter-proof-test01";
    std::filesystem::create_directories(root / "empty");
    state->working_root = root;
    note("replaced");
    if (script == "gated") {
      auto gate = std::filesystem::path(env("VOREL_TEST_PROOF_GATE"));
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!std::filesystem::exists(gate)) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    co_return std::unexpected(std::string("scripted failure after the engine change"));
  }
  boost::asio::awaitable<std::expected<void, std::string>> restart_engine(
      vorel::json::Value manifest) override {
    note("restart " + vorel::json::to_compact_string(manifest));
    co_return std::expected<void, std::string>();
  }
  boost::asio::awaitable<std::expected<void, std::string>> end_engine_change() override {
    note("end_engine_change");
    co_return std::expected<void, std::string>();
  }

 private:
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
  }
  void note(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::ofstream(env("VOREL_TEST_PROOF_LOG"), std::ios::app) << line << "\n";
  }
  std::mutex mutex_;
};

bool is_shell_secret(const char* s) {
  if (!s || std::string_view(s).size() != 64) return false;
  for (const char* p = s; *p; ++p) {
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vorel::host::AppOptions options;
  if (const char* secret = std::getenv("VOREL_TEST_SHELL_SECRET"); is_shell_secret(secret)) {
    options.core_hooks.shell_routes_secret = secret;
  }
  if (const char* script = std::getenv("VOREL_TEST_PROOF_SCRIPT"); script && *script) {
    options.core_hooks.proof_runner = [] { return std::make_shared<ScriptedProofRunner>(); };
  }
  // The real proof run's coin, read from a file at every draw ("1": the
  // adapter-off take is "A"), and its help time limit in milliseconds.
  options.core_hooks.proof_tweak = [](vorel::adapters::CompatibilityProofOptions& o) {
    if (const char* coin = std::getenv("VOREL_TEST_PROOF_COIN_FILE"); coin && *coin) {
      std::string path = coin;
      o.coin = [path] {
        std::ifstream in(path);
        std::string text;
        in >> text;
        return text == "1";
      };
    }
    if (const char* ms = std::getenv("VOREL_TEST_PROOF_HELP_MS"); ms && *ms) {
      o.help_limit = std::chrono::milliseconds(std::atoll(ms));
    }
  };
  options.core_hooks.extra_verbs = register_test_verbs;
  options.core_hooks.pair_prompt = [] { return std::make_shared<EnvPairPrompt>(); };
  return vorel::host::process_main(argc, argv, options);
}
