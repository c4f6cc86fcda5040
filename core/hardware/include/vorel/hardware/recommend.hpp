#pragma once

// The engine setup this computer should use, chosen from a hardware report by
// fixed memory thresholds, and the graphics interfaces the computer offers.
// Pure functions of the report.

#include <optional>
#include <string>
#include <vector>

#include "vorel/hardware/records.hpp"

namespace vorel::hardware {

enum class TierId : std::uint8_t {
  Nvidia12,
  Nvidia8,
  NvidiaSmall,
  MacLarge,
  MacSmall,
  Vulkan8,
  Cpu,
  Unsupported
};
constexpr auto json_enum(std::type_identity<TierId>) {
  return json::enum_texts("nvidia-12", "nvidia-8", "nvidia-small", "mac-large", "mac-small",
                          "vulkan-8", "cpu", "unsupported");
}

struct SetupChoice {
  std::string engine_id;
  std::string model;
  std::string quantization;
  RecipeBackend backend = RecipeBackend::Cpu;
  std::optional<std::string> stems_id;
  std::optional<double> seconds_per30;  // absent: not measured on such hardware
  bool measured = false;
  bool licence_notice = false;  // the model's own licence is shown before download
  friend bool operator==(const SetupChoice&, const SetupChoice&) = default;
};

constexpr auto json_record(std::type_identity<SetupChoice>) {
  using namespace json;
  return record<SetupChoice>(
      "SetupChoice", field("engineId", &SetupChoice::engine_id),
      field("model", &SetupChoice::model), field("quantization", &SetupChoice::quantization),
      field("backend", &SetupChoice::backend),
      field("stemsId", &SetupChoice::stems_id, kNullWhenAbsent),
      field("secondsPer30", &SetupChoice::seconds_per30, kNullWhenAbsent | kEcmaNumber),
      field("measured", &SetupChoice::measured),
      field("licenceNotice", &SetupChoice::licence_notice));
}

struct SetupBackendRecommendation {
  TierId tier = TierId::Unsupported;
  std::string headline;
  std::string reason;
  std::optional<SetupChoice> choice;  // absent (null) when nothing fits
  std::vector<SetupChoice> alternatives;
};

constexpr auto json_record(std::type_identity<SetupBackendRecommendation>) {
  using namespace json;
  using R = SetupBackendRecommendation;
  return record<R>("Recommendation", field("tier", &R::tier), field("headline", &R::headline),
                   field("reason", &R::reason), field("choice", &R::choice, kNullWhenAbsent),
                   field("alternatives", &R::alternatives));
}

SetupChoice compact_ace_choice(RecipeBackend backend, std::optional<double> seconds_per30,
                               bool measured);
SetupChoice yue2_choice(RecipeBackend backend, std::optional<double> seconds_per30, bool measured);

SetupBackendRecommendation recommend_engine_setup(const HardwareReport& report);
// The processor fallback, `note` opening its reason.
SetupBackendRecommendation recommend_processor_setup(const HardwareReport& report,
                                                     const std::string& note);

// Every card's interfaces without repeats, plus vulkan on Windows when a card exists.
std::vector<Accelerator> host_accelerators(const HardwareReport& report);

}  // namespace vorel::hardware
