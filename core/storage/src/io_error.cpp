/*
 * Pairs an errno value with the system category's text for it.
 */
#include "vorel/storage/io_error.hpp"

namespace vorel::storage {

IoError io_error_from_errno(int err) {
  std::error_code code(err, std::system_category());
  return IoError{code, code.message()};
}

}  // namespace vorel::storage
