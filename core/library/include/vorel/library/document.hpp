#pragma once

// library.json as text: the rules by which a text is taken as a library
// document, set aside, or refused, and the one stored form (JSON.stringify
// with one space of indentation, no line feed at the end). Pure functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/library/error.hpp"
#include "vorel/library/records.hpp"

namespace vorel::library {

// A document; nothing when the text is not a library document of this
// version (not UTF-8, not JSON, not an object, `version` not the number 1,
// no `tracks` array); or the UnsupportedDocument error naming the first
// prompt or track entry that does not read ("track: missing field `id` at
// line 1 column 80"). A track's `folderId` naming no folder is dropped.
std::expected<std::optional<TrackLibraryDocument>, LibraryError> parse_library_document(
    std::string_view text);

// The stored text. Non-finite numbers are written as null. With `replace`,
// the text of the document whose track at `at` is `*replace` (a one-track
// change written without copying the whole document first).
std::string library_document_to_json(const TrackLibraryDocument& doc,
                                     const TrackRecord* replace = nullptr, std::size_t at = 0);

// Appends one track as an indented object at nesting level `depth`.
void write_track_record_indented(std::string& out, const TrackRecord& t, unsigned depth);

// The first track whose id equals `id` byte for byte, or nullptr.
TrackRecord* find_track(TrackLibraryDocument& doc, std::string_view id);
const TrackRecord* find_track(const TrackLibraryDocument& doc, std::string_view id);
// The same as a library error: "unknown track <id>".
std::expected<TrackRecord*, LibraryError> find_track_by_id(TrackLibraryDocument& doc,
                                                           std::string_view id);

// The record read from one `tracks` element; errors carry the reader's text
// with its position in the element's compact text.
std::expected<TrackRecord, json::Error> read_track_record_value(const json::Value& v);

}  // namespace vorel::library
