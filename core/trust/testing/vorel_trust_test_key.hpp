#pragma once

// For tests only: replace the built-in catalog and index key for the rest of
// the process. Linked into test programs only.

#include <string_view>

namespace vorel::trust::testing {

void set_test_catalog_public_key(std::string_view pem);

}  // namespace vorel::trust::testing
