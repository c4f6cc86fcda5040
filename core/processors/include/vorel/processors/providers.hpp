#pragma once

// The analysis providers the Core knows without any plugin, and their rows
// as the page lists them.
//
// The table is built once, on first use, and read-only afterwards; safe from
// any thread.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorel/contract/processor_evaluation.hpp"
#include "vorel/processor_api/records.hpp"
#include "vorel/processor_api/values.hpp"

namespace vorel::processors {

struct ProviderDescriptor {
  std::string id;
  std::string name;
  std::string version;
  std::vector<processor_api::ProcessorAnalysisCapability> capabilities;
  std::string author;
  std::string code_license;  // short label
  std::optional<std::string> author_url;
  contract::ProcessorEvaluationV1 evaluation;
};

// The four built-in providers, DSP first; the same list on every call.
std::span<const ProviderDescriptor> builtin_provider_table();

// The built-in row of `id` (exact match), or nullptr.
const ProviderDescriptor* find_builtin_provider(std::string_view id);

// One view per row, in row order. A row needs acknowledgement unless it is a
// public-catalog commercial candidate; it is acknowledged when `acks` holds
// its id with its exact version and upstream revision.
std::vector<processor_api::ProcessorProviderView> build_builtin_provider_views(
    const std::map<std::string, processor_api::ProcessorAcknowledgement>& acks);

}  // namespace vorel::processors
