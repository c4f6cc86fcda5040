#pragma once

// For tests only: the curated offer texts with their download host, and the
// official trainings storage address, replaced for the rest of the process
// (call before the first use). Linked into test programs only.

#include <string>

namespace vorel::adapters::testing {

void set_test_curated_offers(std::string community, std::string experimental, std::string host);
void set_test_trainings_storage(std::string address);

}  // namespace vorel::adapters::testing
