/*
 * Converts WavFacts to and from JSON through the generic json functions. The writer appends to out
 * and keeps the text already there; the readers report failure as a json::Error.
 */
#include "vorel/media/wav_json.hpp"

namespace vorel::media {

void write_wav_facts_json(const WavFacts& facts, std::string& out) {
  out += json::to_compact_json(facts);
}

json::Value wav_facts_to_value(const WavFacts& facts) {
  return json::to_value(facts);
}

std::expected<WavFacts, json::Error> read_wav_facts_json(std::string_view text) {
  return json::from_json_text<WavFacts>(text);
}

std::expected<WavFacts, json::Error> wav_facts_from_value(const json::Value& value) {
  return json::from_value<WavFacts>(value);
}

}  // namespace vorel::media
