#pragma once

// The error value of every cloud, local model and text-assist operation: a
// kind and, except for a cancellation, the English text the page shows.

#include <string>
#include <utility>

namespace vorel::cloud {

struct AssistError {
  enum class Kind { Request, Service, Cancelled, Storage };
  Kind kind = Kind::Request;
  std::string message;

  static AssistError request(std::string text) { return {Kind::Request, std::move(text)}; }
  static AssistError service(std::string text) { return {Kind::Service, std::move(text)}; }
  static AssistError cancelled() { return {Kind::Cancelled, {}}; }
  static AssistError storage(std::string text) { return {Kind::Storage, std::move(text)}; }

  // The text; "cancelled" for a cancellation.
  std::string text() const { return kind == Kind::Cancelled ? "cancelled" : message; }
};

inline constexpr const char* kNoHttpClientText = "the HTTP client could not be initialised";
inline constexpr const char* kSettingsBeforeLoadText = "cloud provider settings used before load";
inline constexpr const char* kSecureStorageUnavailableText =
    "secure key storage is unavailable on this system";

}  // namespace vorel::cloud
