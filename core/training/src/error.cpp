/*
 * Gives the text of a training error: fixed sentences for cancellation and missing consent, and
 * the error's own text for other kinds.
 */
#include "vorel/training/error.hpp"

namespace vorel::training {

std::string fmt_training_error(const TrainingError& e) {
  switch (e.kind) {
    case TrainingError::Kind::Cancelled:
      return "the training stage was cancelled";
    case TrainingError::Kind::NoConsent:
      return "this training has no recorded public-upload consent, so nothing was uploaded";
    default:
      return e.text;
  }
}

}  // namespace vorel::training
