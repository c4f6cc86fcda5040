/*
 * Passes the PEM text to the process-wide override, where it stays until replaced or cleared.
 */
#include "vorel_trust_test_key.hpp"

#include <string>

#include "vorel/trust/signature.hpp"

namespace vorel::trust::testing {

void set_test_catalog_public_key(std::string_view pem) {
  detail::set_trusted_key_override(std::string(pem));
}

}  // namespace vorel::trust::testing
