#pragma once

// The error of the adapter library, its import, downloads, offers and the
// trainings index. Its text is what verbs and gestures answer; a cause
// travels with LibraryUnavailable and TrainingsIndexUnreachable for logs and
// tests and never appears in the text. Plain value, any thread.

#include <memory>
#include <string>

#include "vorel/storage/io_error.hpp"

namespace vorel::adapters {

struct AdapterError {
  enum class Kind { Message, LibraryUnavailable, TrainingsIndexUnreachable, Io };
  Kind kind = Kind::Message;
  std::string message;  // Message: the text; Io: the system's text
  std::string cause;    // LibraryUnavailable / TrainingsIndexUnreachable: the cause's text

  static AdapterError msg(std::string text) { return {Kind::Message, std::move(text), {}}; }
  static AdapterError unavailable(std::string cause) {
    return {Kind::LibraryUnavailable, {}, std::move(cause)};
  }
  static AdapterError unreachable(std::string cause) {
    return {Kind::TrainingsIndexUnreachable, {}, std::move(cause)};
  }
  static AdapterError io(const storage::IoError& e) { return {Kind::Io, e.text(), {}}; }
  static AdapterError io_text(std::string text) { return {Kind::Io, std::move(text), {}}; }
  static AdapterError io_errno(int err);

  // "adapter library metadata is unavailable", "the community trainings
  // index is unreachable", or the message.
  std::string text() const;
};

inline constexpr std::string_view kLibraryUnavailableText = "adapter library metadata is unavailable";
inline constexpr std::string_view kIndexUnreachableText = "the community trainings index is unreachable";

}  // namespace vorel::adapters
