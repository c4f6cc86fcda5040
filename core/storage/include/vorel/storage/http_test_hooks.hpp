#pragma once

// For tests only: trust an extra root authority (a test CA made with the
// openssl command) for every TLS connection made afterwards in this process.
// Release code never calls this; there is no environment variable for it.

#include <string_view>

namespace vorel::storage::testing {

void add_test_root_certificates(std::string_view pem);

}  // namespace vorel::storage::testing
