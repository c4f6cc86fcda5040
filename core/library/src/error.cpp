/*
 * Builds the library's errors and turns them into text for people and short codes for programs.
 * The kind decides which member holds the details, so the factories set kind and details together
 * and the readers switch on kind. Errno values are mapped to names separately, with rare variants
 * folded into a common one.
 */
#include "vorel/library/error.hpp"

#include <cerrno>

namespace vorel::library {

// A Caused error shows only its own message; the cause stays in the object and is not part of the
// text.
std::string LibraryError::text() const {
  switch (kind) {
    case Kind::Message:
    case Kind::Caused:
      return message;
    case Kind::Io:
      return io.text();
    case Kind::Json:
      return json.text();
    case Kind::UnsupportedDocument:
      return "library document has an unsupported shape: " + message;
  }
  // Reached only by a kind outside the enum, as each listed one returns above.
  return message;
}

std::string_view LibraryError::code() const {
  switch (kind) {
    case Kind::Message:
      return "library_refused";
    case Kind::Caused:
      return "library_storage";
    case Kind::Io:
      return "io";
    case Kind::Json:
      return "json";
    case Kind::UnsupportedDocument:
      return "unsupported_document";
  }
  return "library_refused";
}

LibraryError LibraryError::msg(std::string text) {
  LibraryError e;
  e.kind = Kind::Message;
  e.message = std::move(text);
  return e;
}

LibraryError LibraryError::from_io(storage::IoError io) {
  LibraryError e;
  e.kind = Kind::Io;
  e.io = std::move(io);
  return e;
}

LibraryError LibraryError::from_json(json::Error j) {
  LibraryError e;
  e.kind = Kind::Json;
  e.json = std::move(j);
  return e;
}

LibraryError LibraryError::unsupported(std::string reason) {
  LibraryError e;
  e.kind = Kind::UnsupportedDocument;
  e.message = std::move(reason);
  return e;
}

LibraryError unknown_track_error(std::string_view id) {
  return LibraryError::msg("unknown track " + std::string(id));
}

// The cause is kept in `io`, and cause_is_io marks it as such, because the kind is Caused and not
// Io.
LibraryError storage_unavailable_error(storage::IoError cause) {
  LibraryError e;
  e.kind = LibraryError::Kind::Caused;
  e.message = "track storage is unavailable";
  e.io = std::move(cause);
  e.cause_is_io = true;
  return e;
}

// The cause is itself a LibraryError, and a type cannot hold itself by value, so it sits behind a
// shared pointer. Copies of the error share that one constant cause.
LibraryError caused_error(std::string message, LibraryError cause) {
  LibraryError e;
  e.kind = LibraryError::Kind::Caused;
  e.message = std::move(message);
  e.cause = std::make_shared<const LibraryError>(std::move(cause));
  return e;
}

// The numbers below mean errno values only in the generic and system categories; the same number
// in another category would be misread.
std::string_view errno_name(const storage::IoError& e) {
  if (e.code.category() != std::generic_category() && e.code.category() != std::system_category())
    return "unknown";
  switch (e.code.value()) {
    case ENOENT:
      return "ENOENT";
    // Both refusals share one name, just as a full disk and a used-up quota do below.
    case EACCES:
    case EPERM:
      return "EACCES";
    case EEXIST:
      return "EEXIST";
    case ENOTDIR:
      return "ENOTDIR";
    case EISDIR:
      return "EISDIR";
    case ENOTEMPTY:
      return "ENOTEMPTY";
    case EROFS:
      return "EROFS";
    case EINVAL:
      return "EINVAL";
    case ETIMEDOUT:
      return "ETIMEDOUT";
    case ENOSPC:
    case EDQUOT:
      return "ENOSPC";
    case EBUSY:
      return "EBUSY";
    case EXDEV:
      return "EXDEV";
    case EINTR:
      return "EINTR";
    default:
      return "unknown";
  }
}

// Looks only at kind Io. An error from storage_unavailable_error gives "unknown" even with ENOSPC
// inside, because its kind is Caused.
std::string_view io_error_code_name(const LibraryError& e) {
  return e.kind == LibraryError::Kind::Io ? errno_name(e.io) : std::string_view("unknown");
}

}  // namespace vorel::library
