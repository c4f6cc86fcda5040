/*
 * Renders a QueueError from its kind and payload in two forms: text gives a sentence, diagnostic
 * gives the kind's name, with the payload in brackets for some kinds. For PendingCap with payload
 * 50, text answers "queue pending cap is 50" and diagnostic "PendingCap(50)". Neither changes the
 * error.
 */
#include "vorel/queue/error.hpp"

#include <array>
#include <string_view>

#include "vorel/json/json.hpp"

namespace vorel::queue {

namespace {
// Indexed by the numeric value of Kind, so the order must follow the enumerators. A kind added in
// the middle needs its name at the same position, or diagnostic prints the wrong one.
constexpr std::array<std::string_view, 19> kNames = {
    "ShuttingDown",
    "NotPending",
    "ComparisonCandidate",
    "PendingCap",
    "EmptyBatch",
    "InvalidComparisonBatch",
    "TooManyUnrevealedComparisons",
    "ComparisonUnavailable",
    "ComparisonUnfinished",
    "ComparisonRunning",
    "ComparisonHasNoUnfinishedCandidate",
    "Blocked",
    "AdmissionInProgress",
    "AdmissionPaused",
    "InvalidRequest",
    "InvalidComparisonVariant",
    "InvalidComparisonGroup",
    "Store",
    "Engine",
};
}  // namespace

std::string QueueError::text() const {
  using K = Kind;
  switch (kind) {
    case K::ShuttingDown:
      return "generation queue is shutting down";
    case K::NotPending:
      return "queue entry " + payload + " is not pending";
    case K::ComparisonCandidate:
      return "comparison candidates cannot be changed individually";
    case K::PendingCap:
      return "queue pending cap is " + payload;
    case K::EmptyBatch:
      return "queue batch is empty";
    case K::InvalidComparisonBatch:
      return "comparison batch is invalid";
    case K::TooManyUnrevealedComparisons:
      return "reveal an older comparison before adding another";
    case K::ComparisonUnavailable:
      return "comparison group is unavailable";
    case K::ComparisonUnfinished:
      return "comparison can be revealed after both candidates finish";
    case K::ComparisonRunning:
      return "stop the running candidate before abandoning its comparison";
    case K::ComparisonHasNoUnfinishedCandidate:
      return "comparison has no unfinished candidate";
    case K::AdmissionInProgress:
      return "engine changes are unavailable while generation work is being admitted";
    case K::AdmissionPaused:
      return "generation admission is paused for an engine change";
    case K::InvalidComparisonVariant:
      return "comparison variant is invalid";
    case K::InvalidComparisonGroup:
      return "comparison group is invalid";
    // These kinds carry their whole message in the payload, such as the refusal take_hold_locked
    // passes for Blocked.
    case K::Blocked:
    case K::InvalidRequest:
    case K::Store:
    case K::Engine:
      return payload;
  }
  return payload;
}

std::string QueueError::diagnostic() const {
  std::string out(kNames[static_cast<std::size_t>(kind)]);
  switch (kind) {
    case Kind::PendingCap:
      out += "(" + payload + ")";
      break;
    case Kind::NotPending:
    case Kind::Blocked:
    case Kind::InvalidRequest:
    case Kind::Store:
    case Kind::Engine:
      // Free text is written as a JSON string, so quotes and line breaks inside it are escaped.
      out += "(";
      json::write_string(out, payload);
      out += ")";
      break;
    default:
      break;
  }
  return out;
}

}  // namespace vorel::queue
