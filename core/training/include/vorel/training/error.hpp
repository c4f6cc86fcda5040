#pragma once

// The one error type of adapter training. Every variant turns into its
// display text at the verb boundary. Plain value, any thread.

#include <string>
#include <utility>

namespace vorel::training {

struct TrainingError {
  enum class Kind { Message, Cancelled, Refusal, NoConsent, Io };
  Kind kind = Kind::Message;
  std::string text;  // Message, Refusal: the text; Io: the system's message

  static TrainingError message(std::string t) { return {Kind::Message, std::move(t)}; }
  static TrainingError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static TrainingError cancelled() { return {Kind::Cancelled, {}}; }
  static TrainingError refusal(std::string t) { return {Kind::Refusal, std::move(t)}; }
  static TrainingError no_consent() { return {Kind::NoConsent, {}}; }
};

// "the training stage was cancelled", "this training has no recorded
// public-upload consent, so nothing was uploaded", or the carried text.
std::string fmt_training_error(const TrainingError& e);

}  // namespace vorel::training
