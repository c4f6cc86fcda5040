#pragma once

// The JSON form of WavFacts: stored in track records, generation records and
// analysis files, and read back from them without semantic checks.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorel/json/record.hpp"
#include "vorel/media/wav.hpp"

namespace vorel::media {

constexpr auto json_enum(std::type_identity<WavCodec>) {
  return json::enum_texts("pcm", "ieee-float");
}

constexpr auto json_record(std::type_identity<WavFacts>) {
  using namespace vorel::json;
  return record<WavFacts>(
      "WavFacts", field("containerBytes", &WavFacts::container_bytes),
      field("formatTag", &WavFacts::format_tag), field("codecTag", &WavFacts::codec_tag),
      field("codec", &WavFacts::codec), field("sampleRateHz", &WavFacts::sample_rate_hz),
      field("channels", &WavFacts::channels), field("bitsPerSample", &WavFacts::bits_per_sample),
      field("validBitsPerSample", &WavFacts::valid_bits_per_sample),
      field("channelMask", &WavFacts::channel_mask),
      field("blockAlignBytes", &WavFacts::block_align_bytes),
      field("byteRateBytesPerSec", &WavFacts::byte_rate_bytes_per_sec),
      field("dataOffset", &WavFacts::data_offset), field("dataBytes", &WavFacts::data_bytes),
      field("frames", &WavFacts::frames),
      field("durationSec", &WavFacts::duration_sec, kEcmaNumber));
}

// Appends the compact JSON text of the record.
void write_wav_facts_json(const WavFacts& facts, std::string& out);

// The record as a JSON object value, members in record order.
json::Value wav_facts_to_value(const WavFacts& facts);

std::expected<WavFacts, json::Error> read_wav_facts_json(std::string_view text);
std::expected<WavFacts, json::Error> wav_facts_from_value(const json::Value& value);

}  // namespace vorel::media
