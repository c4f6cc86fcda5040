/*
 * Gives accelerators and backends their text names and passes hardware records to and from JSON
 * through the shared codec.
 */
#include "vorel/hardware/records.hpp"

#include "vorel/json/codec.hpp"
#include "vorel/json/value.hpp"

namespace vorel::hardware {

std::string_view accelerator_name(Accelerator a) {
  switch (a) {
    case Accelerator::Cuda: return "cuda";
    case Accelerator::Vulkan: return "vulkan";
    case Accelerator::Metal: return "metal";
  }
  // Reached only by a value outside the enumerators.
  return "cuda";
}

std::string_view backend_name(RecipeBackend b) {
  switch (b) {
    case RecipeBackend::Cuda: return "cuda";
    case RecipeBackend::Vulkan: return "vulkan";
    case RecipeBackend::Metal: return "metal";
    case RecipeBackend::Cpu: return "cpu";
  }
  return "cpu";
}

json::Value hardware_report_to_value(const HardwareReport& report) {
  return json::to_value(report);
}

json::Value host_facts_to_value(const HostFacts& facts) { return json::to_value(facts); }

std::expected<HostFacts, json::Error> hardware_report_from_value(const json::Value& value) {
  if (!value.is_object()) return json::from_value<HostFacts>(value);
  // The input is const, so the default goes into a copy. A report without `rosetta` then reads as
  // false, while a value already present is left for the codec to judge.
  json::Value copy = value;
  if (!copy.as_object().contains("rosetta")) copy.as_object().insert("rosetta", json::Value(false));
  return json::from_value<HostFacts>(copy);
}

}  // namespace vorel::hardware
