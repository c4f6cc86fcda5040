#pragma once

// The one error of the track library. Operations answer their result or a
// LibraryError; boundaries (verbs, engine callbacks, gestures) show its
// text(). Values only: safe to copy and to move between threads.

#include <memory>
#include <string>
#include <string_view>

#include "vorel/json/json.hpp"
#include "vorel/storage/io_error.hpp"

namespace vorel::library {

struct LibraryError {
  enum class Kind { Message, Caused, Io, Json, UnsupportedDocument };
  Kind kind = Kind::Message;
  // Message and Caused: the whole display text; UnsupportedDocument: the
  // reason after the fixed prefix.
  std::string message;
  storage::IoError io;  // Io; also the cause of a Caused storage error
  json::Error json;     // Json
  // Caused: the failure behind the message (an I/O error sits in `io` with
  // `cause_is_io` set; a library error in `cause`).
  std::shared_ptr<const LibraryError> cause;
  bool cause_is_io = false;

  // The display text: Message/Caused the message alone, Io and Json the
  // inner error's own text, UnsupportedDocument
  // "library document has an unsupported shape: <message>".
  std::string text() const;
  // snake_case code of the error convention.
  std::string_view code() const;

  static LibraryError msg(std::string text);
  static LibraryError from_io(storage::IoError e);
  static LibraryError from_json(json::Error e);
  static LibraryError unsupported(std::string reason);
};

// "unknown track <id>"
LibraryError unknown_track_error(std::string_view id);
// Caused "track storage is unavailable" with the I/O error as its cause.
LibraryError storage_unavailable_error(storage::IoError cause);
// Caused `message` with a library error as its cause.
LibraryError caused_error(std::string message, LibraryError cause);

// "ENOENT", "EACCES", ... for the errno kinds the library reports; "unknown"
// for every other error.
std::string_view errno_name(const storage::IoError& e);
// errno_name of the inner I/O error of an Io error; "unknown" otherwise.
std::string_view io_error_code_name(const LibraryError& e);

}  // namespace vorel::library
