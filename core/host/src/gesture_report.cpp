/*
 * Turns the JSON a shell sends back about a gesture into a GestureReport, or into nothing when any
 * part is malformed. The report may be an object with named members or an array with the same
 * values by position; both forms are reduced to four pointers and then share one set of readers.
 * Only the outcome is required. An absent or null optional member leaves its field unset.
 */
#include "vorel/host/gesture_report.hpp"

#include <string_view>
#include <unordered_set>

namespace vorel::host {

namespace {

std::optional<GestureOutcome> outcome_named(std::string_view name) {
  if (name == "done") return GestureOutcome::Done;
  if (name == "cancelled") return GestureOutcome::Cancelled;
  if (name == "failed") return GestureOutcome::Failed;
  return std::nullopt;
}

// An outcome is either a plain string such as "done" or an object with that single key and a null
// value, {"done": null}.
std::optional<GestureOutcome> read_outcome(const json::Value& v) {
  if (v.is_string()) return outcome_named(v.as_string());
  if (v.is_object() && v.as_object().size() == 1) {
    const auto& member = *v.as_object().begin();
    if (member.value.is_null()) return outcome_named(member.key);
  }
  return std::nullopt;
}

// The three optional members; false when one has the wrong type.
bool read_paths(const json::Value* v, GestureReport& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> paths;
  for (const auto& p : v->as_array()) {
    if (!p.is_string()) return false;
    paths.push_back(p.as_string());
  }
  // Set only after every entry proved to be a string, so a bad entry never leaves a partial list.
  out.paths = std::move(paths);
  return true;
}

bool read_error(const json::Value* v, GestureReport& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.error = v->as_string();
  return true;
}

bool read_choice(const json::Value* v, GestureReport& out) {
  if (!v || v->is_null()) return true;
  // Only integers written without fraction or exponent.
  if (v->kind() != json::Kind::U64 || v->as_u64() > 0xFFFFFFFFull) return false;
  out.choice = static_cast<std::uint32_t>(v->as_u64());
  return true;
}

}  // namespace

std::optional<GestureReport> read_gesture_report(const json::Value& report) {
  const json::Value* outcome = nullptr;
  const json::Value* paths = nullptr;
  const json::Value* error = nullptr;
  const json::Value* choice = nullptr;
  if (report.is_object()) {
    // A member given twice makes the report unreadable, whichever member.
    std::unordered_set<std::string_view> seen;
    for (const auto& member : report.as_object())
      if (!seen.insert(member.key).second) return std::nullopt;
    outcome = report.find("outcome");
    paths = report.find("paths");
    error = report.find("error");
    choice = report.find("choice");
  } else if (report.is_array()) {
    const auto& a = report.as_array();
    // Position decides the meaning: outcome, paths, error, choice. ["done", ["/a"]] is a full
    // report with one path.
    if (a.empty() || a.size() > 4) return std::nullopt;
    outcome = &a[0];
    if (a.size() > 1) paths = &a[1];
    if (a.size() > 2) error = &a[2];
    if (a.size() > 3) choice = &a[3];
  } else {
    return std::nullopt;
  }
  if (!outcome) return std::nullopt;
  GestureReport out;
  auto o = read_outcome(*outcome);
  if (!o) return std::nullopt;
  out.outcome = *o;
  if (!read_paths(paths, out) || !read_error(error, out) || !read_choice(choice, out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace vorel::host
