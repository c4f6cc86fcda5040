#pragma once

// The actions probe: does the installed ACE-Step server honour an outpaint
// request? The Core sends a 6-second source clip with a repaint region of
// 6 s to 10 s, waits for the result, checks that it lasts about 10 s, and
// stores the verdict with both clips under the probe root:
//   <root>/engine-actions-probe.json
//   <root>/engine-actions-probe/source.wav, result.wav
//
// Threading: run_actions_probe is one task on the Core's runtime; one probe
// runs at a time per process (a second one is refused at once and touches
// nothing). File work runs on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorel/contract/engine_info.hpp"
#include "vorel/engine_ace/error.hpp"
#include "vorel/engine_ace/transport.hpp"
#include "vorel/json/value.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::engine_ace {

enum class ProbeMediaKind { Source, Result };

std::filesystem::path actions_probe_media_path(const std::filesystem::path& root, ProbeMediaKind kind);
std::filesystem::path actions_probe_record_path(const std::filesystem::path& root);

// The 1,152,044-byte source clip: 6 s of a four-note arpeggio, 48 kHz, 16-bit stereo.
std::string probe_source_wav();
// The repaint request's form fields, in order.
json::Object repaint_probe_form();

inline constexpr std::string_view kProbeBoundary = "vorel-actions-probe-3c1f9a";

struct MultipartPart {
  std::string name, content_type;
  std::string data;
  std::optional<std::string> filename;
};
struct MultipartBody {
  std::string body;
  std::string content_type;  // "multipart/form-data; boundary=<B>"
};
MultipartBody encode_multipart_form(const std::vector<MultipartPart>& parts,
                                    std::optional<std::string> boundary = std::nullopt);

// The probe root's files; writes are atomic (unique temporary, synced,
// removed on failure): source, result, then the record.
class ActionsProbeStore {
 public:
  ActionsProbeStore(runtime::Runtime& rt, std::filesystem::path root) : rt_(rt), root_(std::move(root)) {}
  asio::awaitable<std::expected<void, std::string>> record_actions_probe(contract::EngineActionsProbeEvidence record,
                                                                         std::string source, std::string result);
  const std::filesystem::path& root() const { return root_; }
  runtime::Runtime& runtime() { return rt_; }

 private:
  runtime::Runtime& rt_;
  std::filesystem::path root_;
};

struct ActionsProbeContext {
  std::string engine_id;
  std::optional<std::string> engine_version;
  AceTransport transport;  // its target names engine_id; its clock times the probe
  std::shared_ptr<ActionsProbeStore> store;
  std::int64_t deadline_ms = 600'000;  // tests shorten it
  std::uint64_t poll_interval_ms = 1'000;
};

// One engine test at a time: an adapter compatibility proof and the actions
// probe both restart or occupy the one engine, so each refuses while the
// other runs. True when the proof may start; end_engine_proof frees the slot.
inline constexpr std::string_view kEngineTestBusyText =
    "a compatibility proof or actions probe is already running";
bool try_begin_engine_proof();
void end_engine_proof();

asio::awaitable<std::expected<contract::EngineActionsProbeEvidence, AceEngineError>> run_actions_probe(
    ActionsProbeContext context);
// The last stored record, `mediaAvailable` recomputed from the files; none
// when there is no readable record.
asio::awaitable<std::optional<contract::EngineActionsProbeEvidence>> read_actions_evidence(
    runtime::Runtime& rt, std::filesystem::path root);

}  // namespace vorel::engine_ace
