/*
 * Builds an error from an errno value and gives each error its text: two kinds have fixed wording,
 * the others use their stored message.
 */
#include "vorel/adapters/error.hpp"

namespace vorel::adapters {

AdapterError AdapterError::io_errno(int err) {
  return io(storage::io_error_from_errno(err));
}

std::string AdapterError::text() const {
  switch (kind) {
    case Kind::LibraryUnavailable:
      return std::string(kLibraryUnavailableText);
    case Kind::TrainingsIndexUnreachable:
      return std::string(kIndexUnreachableText);
    case Kind::Message:
    case Kind::Io:
      break;
  }
  return message;
}

}  // namespace vorel::adapters
