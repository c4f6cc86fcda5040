#pragma once

// The Core's reader of the shell's gesture report: an object {outcome, paths,
// error, choice} (other members ignored; paths, error and choice may be
// missing or null) or an array of one to four values in that order; the
// outcome is "done", "cancelled" or "failed", or an object naming one of
// them with null ({"done": null}). A member given twice (kept by a parse
// with repeated keys kept) and anything else is unreadable. Pure; any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/value.hpp"

namespace vorel::host {

enum class GestureOutcome { Done, Cancelled, Failed };

struct GestureReport {
  GestureOutcome outcome = GestureOutcome::Cancelled;
  // Present (even empty) when the report carries a list.
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> error;  // the shell's own failure text
  std::optional<std::uint32_t> choice;  // the confirmation's button index
};

// None: unreadable ("gesture report is invalid").
std::optional<GestureReport> read_gesture_report(const json::Value& report);

}  // namespace vorel::host
