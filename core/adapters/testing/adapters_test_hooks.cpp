/*
 * Forwards the test-only setters to override functions in the adapters' detail namespace.
 */
#include "adapters_test_hooks.hpp"

namespace vorel::adapters::detail {
// Declared here instead of in a header, so these signatures must match the definitions exactly or
// the test programs fail to link.
void set_curated_override(std::string community, std::string experimental, std::string host);
void set_trainings_storage_override(std::string address);
}  // namespace vorel::adapters::detail

namespace vorel::adapters::testing {

void set_test_curated_offers(std::string community, std::string experimental, std::string host) {
  detail::set_curated_override(std::move(community), std::move(experimental), std::move(host));
}

void set_test_trainings_storage(std::string address) {
  detail::set_trainings_storage_override(std::move(address));
}

}  // namespace vorel::adapters::testing
