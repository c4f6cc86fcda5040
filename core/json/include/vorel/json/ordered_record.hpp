#pragma once

// Records meeting library document values and stored objects with members
// the record does not own.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vorel/json/codec.hpp"
#include "vorel/json/ordered_json.hpp"

namespace vorel::json {

// Reads a record from a library document value: the value is written in the
// compact ECMAScript form and read back with the record's mapping, so a
// failure's position counts within that compact text (line 1).
template <HasCodec T>
std::expected<T, Error> decode_record_from_ordered_json(const Value& v) {
  std::string text;
  text.reserve(128);
  write_ordered_json_text(text, v, false, 0, 0);
  return from_json_text<T>(text);
}

// A record as a library document value: its compact text read back with
// every number as an f64, members in the record's field order.
template <HasCodec T>
std::expected<Value, Error> encode_record_as_ordered_json(const T& record) {
  std::string text;
  text.reserve(128);
  write_compact(text, Codec<T>::to_value(record, 0));
  return parse_ordered_json(text);
}

// Merges a record's object into the object it was stored as, so that members
// the record does not own survive and keep their places: each owned key the
// record no longer writes is removed, then every member of `record` is
// inserted (an existing key keeps its position). Fails when `record` is not
// an object.
std::expected<void, Error> merge_owned_members(Object& base, Value record,
                                               std::span<const std::string_view> owned_keys);

template <HasCodec T>
std::expected<Object, Error> ordered_record_to_value(Object base, const T& record,
                                                     std::span<const std::string_view> owned_keys) {
  auto merged = merge_owned_members(base, Codec<T>::to_value(record, 0), owned_keys);
  if (!merged) return std::unexpected(std::move(merged.error()));
  return base;
}

}  // namespace vorel::json
