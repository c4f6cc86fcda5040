#pragma once

// The remembered prompts of library.json: the key by which two prompt texts
// count as one prompt, the listing order, starring, removing, clearing, and
// remember_prompt, through which the engine hosts count every generation's
// prompt. The list operations work on a working copy under the document
// lock and never lock or save themselves.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/library/error.hpp"
#include "vorel/library/records.hpp"

namespace vorel::library {

struct LibraryService;

// The trimmed text's first line, trimmed again, then lower-cased with the
// full Unicode mapping.
std::string prompt_match_key(std::string_view text);

// Starred first, then the latest use first; ties (and NaN) keep document order.
std::vector<PromptRecord> sorted_prompts(const std::vector<PromptRecord>& prompts);
// The index of the first prompt with the id after setting `starred`, or
// "unknown prompt <id>".
std::expected<std::size_t, LibraryError> star_prompt(std::vector<PromptRecord>& prompts,
                                                     std::string_view id, bool starred);
// Removes the first prompt with the id; whether one was removed.
bool remove_prompt(std::vector<PromptRecord>& prompts, std::string_view id);
// Removes every unstarred prompt; how many.
std::size_t clear_unstarred_prompts(std::vector<PromptRecord>& prompts);

// Counts one more use of the prompt (or adds it) and saves. A prompt that
// trims to nothing changes nothing.
boost::asio::awaitable<std::expected<void, LibraryError>> remember_prompt(
    std::shared_ptr<LibraryService> service, std::string prompt);

}  // namespace vorel::library
