/*
 * Learns from the way an engine process ends whether it can use the GPU of this Mac, and remembers
 * the answer per engine version. GpuFallback judges and decides, while the store keeps the answers
 * in one JSON file that is read for each lookup and rewritten whole on each save. The first answer
 * stands: a failure or a success is recorded only when no record exists yet, and only a CPU record
 * can be cleared. Where the fallback does not apply, or without a store, nothing is read or
 * written.
 */
#include "vorel/sidecar/gpu_fallback.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "vorel/json/json.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::sidecar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGpuFallbackLogTarget = "vorel_core::sidecar::gpu_fallback";
// Applied on saving only, by dropping the entries at the front, which are the oldest.
constexpr std::size_t kMaxEntries = 16;

// The version is part of the key, so an updated engine starts without a record and is judged anew.
std::string key_of(const std::string& id, const std::string& version) {
  return id + "@" + version;
}

// Strict on purpose of the lookup: a missing or mistyped member or an unknown mode makes the whole
// record count as absent. A null reason is the same as none, but a reason of another type rejects
// the record.
std::optional<ComputeRecord> as_record(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* mode = v.find("mode");
  const json::Value* at = v.find("at");
  if (!mode || !mode->is_string() || !at || !at->is_string()) return std::nullopt;
  ComputeRecord r;
  if (mode->as_string() == "cpu")
    r.mode = ComputeMode::Cpu;
  else if (mode->as_string() == "gpu")
    r.mode = ComputeMode::Gpu;
  else
    return std::nullopt;
  r.at = at->as_string();
  const json::Value* reason = v.find("reason");
  if (reason && !reason->is_null()) {
    if (!reason->is_string()) return std::nullopt;
    r.reason = reason->as_string();
  }
  return r;
}

// The counterpart of as_record; an absent reason is left out, not written as null.
json::Value record_value(const ComputeRecord& r) {
  json::Object o;
  o.insert("mode", json::Value(r.mode == ComputeMode::Cpu ? "cpu" : "gpu"));
  o.insert("at", json::Value(r.at));
  if (r.reason) o.insert("reason", json::Value(*r.reason));
  return json::Value(std::move(o));
}

}  // namespace

FileComputeStore::FileComputeStore(fs::path file, plugins::PlatformTarget platform, HostFacts facts)
    : file_(std::move(file)), platform_(std::move(platform)), facts_(std::move(facts)) {}

// Built once and then fixed for the life of the store. Either fact source may be unset: with no
// brand and no memory size the text ends in "|cpu|0". It takes no lock on mu_, so load and save
// can call it while they hold that.
const std::string& FileComputeStore::machine_fingerprint() {
  std::call_once(fingerprint_once_, [this] {
    std::optional<std::string> brand = facts_.cpu_brand ? facts_.cpu_brand() : std::nullopt;
    std::uint64_t memory = facts_.total_memory ? facts_.total_memory() : 0;
    fingerprint_ = plugins::format_platform_target(platform_) + "|" + brand.value_or("cpu") + "|" +
                   std::to_string(memory);
  });
  return fingerprint_;
}

namespace {

// The stored entries in order, or empty when the document does not count.
std::vector<std::pair<std::string, json::Value>> load_entries(const fs::path& file,
                                                              const std::string& machine) {
  // One entry per engine: anything larger is not a document we wrote.
  auto text = storage::read_store_file_or_none(file, 16 << 20);
  if (!text) return {};
  // Duplicates are kept so that the loop below can see a repeated member.
  auto doc = json::parse(*text, {.keep_duplicate_keys = true});
  if (!doc || !doc->is_object()) return {};
  const json::Value *version = nullptr, *mach = nullptr, *engines = nullptr;
  for (const auto& m : doc->as_object()) {
    const json::Value** slot = m.key == "version"   ? &version
                               : m.key == "machine" ? &mach
                               : m.key == "engines" ? &engines
                                                    : nullptr;
    // Unknown members are skipped here and are gone after the next save.
    if (!slot) continue;
    if (*slot) return {};  // a repeated member makes the document unreadable
    *slot = &m.value;
  }
  if (!version || !version->is_number() || version->to_double() != 1.0) return {};
  // Records of another machine say nothing about this GPU. The empty result also means that the
  // next save replaces them all.
  if (!mach || !mach->is_string() || mach->as_string() != machine) return {};
  if (!engines || engines->is_null() || !engines->is_object()) return {};
  std::vector<std::pair<std::string, json::Value>> out;
  for (const auto& m : engines->as_object()) {
    // For a repeated engine key the last value wins but the first position stays: a, b, a becomes
    // a with the newer value, then b. Position matters, since it stands for age when entries are
    // dropped.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == m.key; });
    if (it != out.end())
      it->second = m.value;
    else
      out.emplace_back(m.key, m.value);
  }
  return out;
}

}  // namespace

// Keys are unique in the loaded list, so an entry that as_record rejects ends in none, just like a
// missing one.
std::optional<ComputeRecord> FileComputeStore::load_compute_record(const std::string& id,
                                                                   const std::string& version) {
  std::lock_guard lk(mu_);
  const std::string key = key_of(id, version);
  for (const auto& [k, v] : load_entries(file_, machine_fingerprint()))
    if (k == key)
      if (auto r = as_record(v)) return r;
  return std::nullopt;
}

std::expected<void, std::string> FileComputeStore::save_compute_record(
    const std::string& id, const std::string& version, const std::optional<ComputeRecord>& record) {
  std::lock_guard lk(mu_);
  const std::string key = key_of(id, version);
  auto entries = load_entries(file_, machine_fingerprint());
  // Removed first and then appended, so a record saved again becomes the newest. Without a record
  // to save, this removal is the whole change.
  std::erase_if(entries, [&](const auto& e) { return e.first == key; });
  if (record) entries.emplace_back(key, record_value(*record));
  // With 17 entries, begin to end minus 16 covers exactly one, the oldest.
  if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
  std::error_code ec;
  // A directory that already exists is no error; without one the first save on a new machine would
  // fail.
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  json::Object engines;
  for (auto& [k, v] : entries) engines.insert(k, std::move(v));
  json::Object doc;
  doc.insert("version", json::Value::from_u64(1));
  doc.insert("machine", json::Value(machine_fingerprint()));
  doc.insert("engines", json::Value(std::move(engines)));
  std::string text = json::to_indented_string(json::Value(std::move(doc)), 2) + "\n";
  auto written = storage::write_file_atomic_blocking(file_, text, {.sync = false});
  if (!written) return std::unexpected(written.error().text());
  return {};
}

// A signal is named before a code, and with neither the text says null. The result is stored as
// the reason of a CPU record, for example "exit code 134".
std::string exit_reason_text(const SidecarExit& exit) {
  if (exit.signal) return "signal " + *exit.signal;
  if (exit.code) return "exit code " + std::to_string(*exit.code);
  return "exit code null";
}

// One of the listed crash signals is enough by itself, whatever was printed. Otherwise the output
// decides, and only with a nonzero code: code 1 with "ggml_metal_init: error" counts, the same
// line with code 0 does not. An end by SIGKILL or SIGTERM without a code never counts.
bool looks_like_gpu_failure(const SidecarExit& exit, std::string_view output) {
  if (exit.signal) {
    for (std::string_view s : {"SIGBUS", "SIGILL", "SIGFPE", "SIGABRT", "SIGSEGV", "SIGTRAP"})
      if (*exit.signal == s) return true;
  }
  if (!exit.code || *exit.code == 0) return false;
  // Compiled once and shared by all calls. The [^\n]* parts keep the words of a match on one
  // output line, so unrelated lines cannot combine into one.
  static const RE2 pattern(
      R"((?i)ggml_metal\w*: error|MTL\d[^\n]*cannot run|failed to [^\n]*(metal|MTL))");
  return RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), pattern);
}

// The gate for the other methods: macOS, an engine, and an executable that is not a node script.
bool GpuFallback::fallback_applies(const plugins::SidecarManifest& sidecar) const {
  if (platform_.os != "darwin" || sidecar.kind != "engine" || !sidecar.executable) return false;
  auto exe = plugins::executable_for_platform(*sidecar.executable, {"darwin", platform_.arch});
  return !is_node_script(exe.bin);
}

// True only for a stored CPU record; a GPU record and no record both leave the engine on its
// normal launch.
bool GpuFallback::compute_record_prefers_cpu(const plugins::SidecarManifest& sidecar) const {
  if (!fallback_applies(sidecar) || !store_) return false;
  auto r = store_->load_compute_record(sidecar.id, sidecar.version);
  return r && r->mode == ComputeMode::Cpu;
}

std::optional<std::string> GpuFallback::compute_notice(
    const plugins::SidecarManifest& sidecar) const {
  if (!compute_record_prefers_cpu(sidecar)) return std::nullopt;
  return "GPU not supported on this Mac, generating on the CPU (slower).";
}

// Uses store_ unchecked, so callers must have tested it. A failed save is logged and not reported
// back, so callers carry on as if it had been written.
void GpuFallback::write_compute_record(const plugins::SidecarManifest& sidecar,
                                       const std::optional<ComputeRecord>& record) const {
  auto saved = store_->save_compute_record(sidecar.id, sidecar.version, record);
  if (!saved)
    storage::log_error(
        kGpuFallbackLogTarget, "engine compute record could not be saved",
        {{"id", sidecar.id}, {"version", sidecar.version}, {"error", saved.error()}});
}

bool GpuFallback::record_metal_failure(const plugins::SidecarManifest& sidecar,
                                       bool launched_on_cpu, const SidecarExit& exit,
                                       std::string_view output) const {
  if (!fallback_applies(sidecar) || !store_) return false;
  // A record of either mode settles the matter: once the GPU is confirmed, a later crash does not
  // move the engine to the CPU.
  if (store_->load_compute_record(sidecar.id, sidecar.version)) return false;
  // A crash of an engine launched on the CPU says nothing about the GPU.
  if (launched_on_cpu || !looks_like_gpu_failure(exit, output)) return false;
  write_compute_record(
      sidecar, ComputeRecord{ComputeMode::Cpu, now_rfc3339_millis(), exit_reason_text(exit)});
  return true;
}

// The record written here is what keeps later crashes from being taken for a GPU failure. With a
// record present nothing is written, so a CPU record is not overturned.
void GpuFallback::confirm_gpu_works(const plugins::SidecarManifest& sidecar) const {
  if (!fallback_applies(sidecar) || !store_) return;
  if (store_->load_compute_record(sidecar.id, sidecar.version)) return;
  write_compute_record(sidecar,
                       ComputeRecord{ComputeMode::Gpu, now_rfc3339_millis(), std::nullopt});
}

// Removes the record instead of turning it into a GPU one, so the next run is judged afresh. The
// check also proves that store_ is set, which the write needs.
bool GpuFallback::clear_cpu_record(const plugins::SidecarManifest& sidecar) const {
  if (!compute_record_prefers_cpu(sidecar)) return false;
  write_compute_record(sidecar, std::nullopt);
  return true;
}

}  // namespace vorel::sidecar
