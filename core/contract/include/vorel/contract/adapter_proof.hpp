#pragma once

// The records of an adapter compatibility proof: the saved proof (written to
// "proof.json" and answered by the proof gesture) with its parts. Only written, never read back: every key is always present, in the order
// declared here; snapshot numbers follow the ECMAScript number rule (1532,
// 1532.25, null for a value that is not finite).
//
// Plain values: no identity, no threads, copy freely.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vorel/contract/adapter_records.hpp"
#include "vorel/json/record.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract {

struct AdapterProofAdapterRef {
  std::string id;
  std::string sha256;
  ImportedAdapterFormat format = ImportedAdapterFormat::Safetensors;
};
constexpr auto json_record(std::type_identity<AdapterProofAdapterRef>) {
  using namespace vorel::json;
  using R = AdapterProofAdapterRef;
  return record<R>("AdapterProofAdapterRef", field("id", &R::id), field("sha256", &R::sha256),
                   field("format", &R::format));
}

struct AdapterProofEngineRef {
  std::string id;
  std::string version;
  std::string executable_sha256;
  std::string help;
  bool ordinary_engine_restored = false;
};
constexpr auto json_record(std::type_identity<AdapterProofEngineRef>) {
  using namespace vorel::json;
  using R = AdapterProofEngineRef;
  return record<R>("AdapterProofEngineRef", field("id", &R::id), field("version", &R::version),
                   field("executableSha256", &R::executable_sha256), field("help", &R::help),
                   field("ordinaryEngineRestored", &R::ordinary_engine_restored));
}

struct AdapterProofEngineSnapshot {
  double startup_ms = 0;
  std::optional<double> vram_mb;  // null when no reading was had
  std::vector<std::string> lm_models;
  std::vector<std::string> synth_models;
  std::vector<std::string> adapters;
};
constexpr auto json_record(std::type_identity<AdapterProofEngineSnapshot>) {
  using namespace vorel::json;
  using R = AdapterProofEngineSnapshot;
  return record<R>("AdapterProofEngineSnapshot", field("startupMs", &R::startup_ms, kEcmaNumber),
                   field("vramMb", &R::vram_mb, kEcmaNumber | kNullWhenAbsent),
                   field("lmModels", &R::lm_models), field("synthModels", &R::synth_models),
                   field("adapters", &R::adapters));
}

struct AdapterProofAudio {
  std::string first_id = "A";
  std::string first_sha256;
  std::string second_id = "B";
  std::string second_sha256;
};
constexpr auto json_record(std::type_identity<AdapterProofAudio>) {
  using namespace vorel::json;
  using R = AdapterProofAudio;
  return record<R>("AdapterProofAudio", field("firstId", &R::first_id), field("firstSha256", &R::first_sha256),
                   field("secondId", &R::second_id), field("secondSha256", &R::second_sha256));
}

struct AdapterCompatibilityProof {
  std::string proof_id;
  std::int64_t completed_at = 0;
  AdapterProofAdapterRef adapter;
  AdapterProofEngineRef engine;
  AdapterProofEngineSnapshot empty;
  AdapterProofEngineSnapshot loaded;
  std::string selected_adapter;
  AdapterProofAudio audio;
};
constexpr auto json_record(std::type_identity<AdapterCompatibilityProof>) {
  using namespace vorel::json;
  using R = AdapterCompatibilityProof;
  return record<R>("AdapterCompatibilityProof", field("proofId", &R::proof_id),
                   field("completedAt", &R::completed_at), field("adapter", &R::adapter),
                   field("engine", &R::engine), field("empty", &R::empty), field("loaded", &R::loaded),
                   field("selectedAdapter", &R::selected_adapter), field("audio", &R::audio));
}

}  // namespace vorel::contract
