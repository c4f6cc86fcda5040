/*
 * Converts analysis results to JSON and back through the json helpers; the bounds writer appends
 * to the caller's string without clearing it.
 */
#include "vorel/media/analysis_json.hpp"

namespace vorel::media {

json::Value serialize_audio_analysis(const AudioAnalysis& analysis) {
  return json::to_value(analysis);
}

void write_audible_bounds_json(const AudibleBounds& bounds, std::string& out) {
  out += json::to_compact_json(bounds);
}

std::expected<AudibleBounds, json::Error> read_audible_bounds(std::string_view text) {
  return json::from_json_text<AudibleBounds>(text);
}

}  // namespace vorel::media
