/*
 * Maintains the list of remembered prompts: matching, ordering, starring and removing entries, and
 * recording a use. The plain functions work on a vector the caller owns and save nothing, while
 * remember_prompt loads the library document under the store's lock, changes a copy and saves it.
 */
#include "vorel/library/prompts.hpp"

#include <algorithm>

#include "vorel/json/ecma.hpp"
#include "vorel/library/ids.hpp"
#include "vorel/library/service.hpp"
#include "vorel/library/store.hpp"

namespace vorel::library {

namespace asio = boost::asio;

// Prompts match when their first lines agree apart from case and outer blanks; later lines do not
// count. The second trim removes blanks that stood before the line break: "Calm piano  ", a
// newline and "slow" give "calm piano".
std::string prompt_match_key(std::string_view text) {
  std::string_view line = json::js_trim(text);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  return json::js_to_lower_case(json::js_trim(line));
}

std::vector<PromptRecord> sorted_prompts(const std::vector<PromptRecord>& prompts) {
  std::vector<PromptRecord> out = prompts;
  std::stable_sort(out.begin(), out.end(), [](const PromptRecord& a, const PromptRecord& b) {
    if (a.starred != b.starred) return a.starred;
    return a.last_used_at > b.last_used_at;  // false for NaN: order kept
  });
  return out;
}

std::expected<std::size_t, LibraryError> star_prompt(std::vector<PromptRecord>& prompts,
                                                     std::string_view id, bool starred) {
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    if (prompts[i].id == id) {
      prompts[i].starred = starred;
      return i;
    }
  }
  return std::unexpected(LibraryError::msg("unknown prompt " + std::string(id)));
}

bool remove_prompt(std::vector<PromptRecord>& prompts, std::string_view id) {
  auto it = std::find_if(prompts.begin(), prompts.end(),
                         [&](const PromptRecord& p) { return p.id == id; });
  if (it == prompts.end()) return false;
  prompts.erase(it);
  return true;
}

std::size_t clear_unstarred_prompts(std::vector<PromptRecord>& prompts) {
  return std::erase_if(prompts, [](const PromptRecord& p) { return !p.starred; });
}

asio::awaitable<std::expected<void, LibraryError>> remember_prompt(
    std::shared_ptr<LibraryService> service, std::string prompt) {
  // This view points into prompt, which is taken by value and so lives in the coroutine frame
  // across the co_awaits.
  const std::string_view trimmed = json::js_trim(prompt);
  if (trimmed.empty()) co_return std::expected<void, LibraryError>();
  auto store = co_await library_service_ready(service);
  auto guard = co_await store->lock.lock();
  auto doc = co_await ensure_library_loaded(*store);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  // The edits go into a copy, and loaded is replaced only after the save succeeds, so a failed
  // save leaves the document in memory as it was. The lock is held from the load to the
  // replacement, which keeps another holder's change from being overwritten.
  TrackLibraryDocument work = **doc;
  const double now = store->clock();
  const std::string key = prompt_match_key(trimmed);
  auto it = std::find_if(work.prompts.begin(), work.prompts.end(),
                         [&](const PromptRecord& p) { return prompt_match_key(p.text) == key; });
  if (it != work.prompts.end()) {
    // A match keeps its id, star and stored text, even when the new prompt differs in later lines.
    it->last_used_at = now;
    it->use_count += 1;
  } else {
    PromptRecord p;
    p.id = new_library_id(now, store->random(16));
    p.text = std::string(trimmed);
    p.first_used_at = now;
    p.last_used_at = now;
    p.use_count = 1;
    p.starred = false;
    work.prompts.push_back(std::move(p));
  }
  auto saved = co_await save_library_document(*store, work);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  store->loaded = std::move(work);
  co_return std::expected<void, LibraryError>();
}

}  // namespace vorel::library
