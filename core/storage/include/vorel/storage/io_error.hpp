#pragma once

// The platform's I/O error as the storage functions return it: the errno
// value and the system's own message for it.

#include <string>
#include <system_error>

namespace vorel::storage {

struct IoError {
  std::error_code code;
  std::string message;

  // The system's message ("No such file or directory").
  const std::string& text() const { return message; }
  // Snake-case code of the module's error convention.
  static constexpr const char* error_code_name() { return "io"; }
  bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
};

// Builds the error from an errno value.
IoError io_error_from_errno(int err);

}  // namespace vorel::storage
