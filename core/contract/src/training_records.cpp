/*
 * Reads training records from JSON through the record codec and cleans up their numbers. Each
 * reader returns either the typed value or the codec's error as plain text, so callers need no
 * codec error type. The finite pass is separate: neither reader runs it, so a caller applies it to
 * a view it already holds.
 */
#include "vorel/contract/training_records.hpp"

#include <cmath>

#include "vorel/json/codec.hpp"

namespace vorel::contract {

std::expected<TrainingJobView, std::string> read_training_job_view(const json::Object& job) {
  // The record reader skips keys it does not name, so the stored record's
  // own keys (claimToken, folderPath, ...) never reach the view.
  auto view = json::from_value<TrainingJobView>(json::Value(job));
  if (!view) return std::unexpected(view.error().text());
  return std::move(*view);
}

std::expected<TrainingStartInput, std::string> read_training_start_input(const json::Value& v) {
  auto input = json::from_value<TrainingStartInput>(v);
  if (!input) return std::unexpected(input.error().text());
  return std::move(*input);
}

namespace {
void finite(double& d) {
  if (!std::isfinite(d)) d = 0;
}
// A present NaN or infinity becomes 0, not nullopt, so the field still counts as set; an absent
// value stays absent.
void finite(std::optional<double>& d) {
  if (d && !std::isfinite(*d)) *d = 0;
}
}  // namespace

// Changes the view in place. JSON has no number form for NaN or infinity, so these fields become
// 0; a learning_rate holding NaN, for example, ends as 0.
void make_training_numbers_finite(TrainingJobView& view) {
  finite(view.folder.total_duration_sec);
  for (TrainingStageRecord& s : view.stages) finite(s.percent);
  if (view.profiles) {
    for (auto& [category, profile] : *view.profiles) finite(profile.rank);
  }
  if (view.advanced) {
    TrainingAdvancedSettings& a = *view.advanced;
    finite(a.rank);
    finite(a.epochs);
    finite(a.batch_size);
    finite(a.gradient_accumulation);
    finite(a.learning_rate);
  }
}

}  // namespace vorel::contract
