#pragma once

// The adapter compatibility proof: evidence on disk that the exact signed
// ACE-Step engine pack loads one managed adapter and that the adapter changes
// what the engine renders. The run checks the pack and its executable bytes,
// captures the engine's help text, copies the adapter into a temporary
// adapter root, starts the engine with an empty root and with the copy,
// renders one fixed same-seed request without and with the adapter into
// "A.wav"/"B.wav" (labels drawn at random), restores the ordinary engine and
// saves "proof.json" in the proof folder under the adapters root.
//
// All engine work goes through `ProofEngineHost`; the Core implements it over
// its coordinator, plugin store, supervisor and the ACE-Step job client.
//
// Threading: one run is one task on the Core's runtime; file and process work
// runs on the blocking pool. The host's members are called from that task
// only. The run never releases the engine-change hold and never removes the
// working root: the caller does both after it, reading the run state.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/adapters/error.hpp"
#include "vorel/adapters/library.hpp"
#include "vorel/contract/generate_request.hpp"
#include "vorel/engine_ace/props.hpp"
#include "vorel/json/value.hpp"
#include "vorel/sdk/manifest.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::adapters {

inline constexpr std::string_view kProofPluginId = "tq.vorel.engine.acestep";
inline constexpr std::string_view kProofPackVersion = "0.1.4";
inline constexpr std::string_view kProofExecutable = "ace-server.exe";
inline constexpr std::size_t kCaptureCap = 65536;
inline constexpr std::uint64_t kExecutableChunk = 262144;
inline constexpr std::uint32_t kProofSeed = 1857349211;
inline constexpr std::uint32_t kProofLmSeed = 1285977421;

// One progress report of a run.
struct AdapterProofProgress {
  std::string stage;  // "validating", "help", ..., "restoring", "complete"
  std::string detail;
};
using ProofProgressFn = std::function<void(const AdapterProofProgress&)>;

inline constexpr std::string_view kDetailValidating =
    "Verifying the managed adapter and exact ACE-Step pack\u2026";
inline constexpr std::string_view kDetailHelp = "Capturing the exact engine help output\u2026";
inline constexpr std::string_view kDetailEmpty =
    "Starting the signed engine with an empty adapter root\u2026";
inline constexpr std::string_view kDetailAdapter =
    "Restarting the signed engine with the verified adapter copy\u2026";
inline constexpr std::string_view kDetailComparison =
    "Generating the fixed same-seed off/on comparison\u2026";
inline constexpr std::string_view kDetailRestoring = "Restoring the ordinary signed engine\u2026";
inline constexpr std::string_view kDetailComplete =
    "Compatibility proof completed and was saved locally.";

// What the pack check hands on.
struct VerifiedEnginePack {
  sdk::ExecutableSpec executable;
  sdk::PluginManifest manifest;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;
};

// Filled by the run, read by its caller afterwards.
struct CompatibilityProofRunState {
  std::optional<VerifiedEnginePack> verified_pack;
  std::optional<std::filesystem::path> working_root;
  bool engine_change_started = false;
  bool engine_restored = false;
};

// One rendered take as the engine delivered it.
struct ProofTake {
  std::string audio;  // the WAV bytes
  std::optional<std::string> blueprint;
};

// Everything the run asks of the running application. Failures are display
// texts, passed on unchanged.
class ProofEngineHost {
 public:
  virtual ~ProofEngineHost() = default;
  virtual boost::asio::awaitable<bool> ready_for_proof() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> begin_engine_change() = 0;
  // Never fails; without a held change it does nothing.
  virtual boost::asio::awaitable<void> end_engine_change() = 0;
  virtual std::optional<std::string> active_plugin_version(std::string_view plugin_id) = 0;
  virtual std::expected<sdk::PluginManifest, std::string> load_active_plugin(
      std::string_view plugin_id, std::string_view version) = 0;
  // Empty when unavailable.
  virtual std::filesystem::path installed_plugin_dir(std::string_view plugin_id,
                                                     std::string_view version) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> restart_engine(
      sdk::PluginManifest manifest) = 0;
  virtual boost::asio::awaitable<std::expected<engine_ace::AceServerProps, std::string>>
  engine_properties(std::string plugin_id) = 0;
  virtual boost::asio::awaitable<std::optional<double>> gpu_memory_used_mb() = 0;
  virtual boost::asio::awaitable<std::expected<ProofTake, std::string>> render_comparison(
      contract::GenerateRequest request, std::optional<std::string> blueprint) = 0;
};

// What tests may replace.
struct CompatibilityProofOptions {
  AdapterClock clock;                            // the system clock when empty
  std::function<bool()> coin;                    // one fair random bit when empty
  std::chrono::milliseconds help_limit{30000};  // the whole help capture
};

// <root>/engine-compatibility/<id>; "proof identity is invalid" unless the
// id is 36 bytes of 0-9, a-f, A-F and "-". Touches nothing on disk.
std::expected<std::filesystem::path, std::string> compatibility_proof_dir(
    const std::filesystem::path& adapters_root, std::string_view proof_id);
// <proof folder>/audio/A.wav, failing as compatibility_proof_dir fails.
std::expected<std::filesystem::path, std::string> proof_audio_path(
    const std::filesystem::path& adapters_root, std::string_view proof_id);

// The first 65,536 bytes as UTF-8, each invalid sequence (also one cut by
// the limit) replaced by U+FFFD.
std::string capture_text_capped(std::string_view bytes);

// The active pack must be the signed ACE-Step 0.1.4 pack with a valid
// integrity record for its executable; otherwise one of three messages.
std::expected<VerifiedEnginePack, std::string> check_proof_engine_pack(ProofEngineHost& host);
// The pack's manifest with "--adapters" and `folder` appended to its
// executable's arguments.
sdk::PluginManifest proof_engine_launch_args(const VerifiedEnginePack& pack,
                                             const std::filesystem::path& folder);
// The fixed same-seed request; an empty name means no adapter.
contract::GenerateRequest build_proof_comparison_request(const engine_ace::AceServerProps& props,
                                                         std::string_view adapter_name);

// The executable's bytes against the signed size and digest, read in
// 262,144-byte chunks and stopped as soon as more than `bytes` arrived.
// Blocking. The digest, or the message / the system's error.
std::expected<std::string, AdapterError> verify_engine_executable(const std::filesystem::path& exe,
                                                                  std::uint64_t bytes,
                                                                  std::string_view sha256);

// Runs `exe --help` in `cwd` (own process group, standard input the null
// device, both outputs read at once, each kept up to the cap and read on to
// its end), killed at `limit` or when `abandoned` turns true. The help text,
// or the text after "ACE-Step --help failed: ". Blocking.
std::expected<std::string, std::string> capture_engine_help(
    const std::filesystem::path& exe, const std::filesystem::path& cwd, std::chrono::milliseconds limit,
    const std::shared_ptr<std::atomic<bool>>& abandoned);

// One run; the saved proof record, or the failure.
boost::asio::awaitable<std::expected<json::Value, AdapterError>> run_compatibility_proof(
    runtime::Runtime& rt, ProofEngineHost& host, AdapterLibrary library, std::string proof_id,
    std::string adapter_id, ProofProgressFn progress, CompatibilityProofRunState& state,
    CompatibilityProofOptions options = {});

// The proof folder's document: two-space indent, no final line break,
// written through the synced atomic write after the folder was made.
std::expected<void, storage::IoError> write_proof_document(const std::filesystem::path& folder,
                                                           const json::Value& value);

}  // namespace vorel::adapters
