#pragma once

// Text assist's shared records: the two assist tasks, the text providers,
// the prompt texts sent for each task, the clean-up of a model's reply, the
// answers of the text-assist verbs and the local model endpoint's settings
// and view. Pure functions of their arguments, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel/contract/cloud_providers.hpp"
#include "vorel/json/enums.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract {

enum class AssistTask : std::uint8_t { SongIdeas, LyricsAssistance };
enum class TextProviderId : std::uint8_t { Openrouter, Local };
using LocalHost = json::LocalHost;

std::string_view assist_task_text(AssistTask task);  // "song-ideas", "lyrics-assistance"
std::optional<AssistTask> assist_task_from_text(std::string_view text);
std::string_view text_provider_text(TextProviderId id);  // "openrouter", "local"
std::optional<TextProviderId> text_provider_from_text(std::string_view text);
std::string_view local_host_text(LocalHost host);  // "127.0.0.1", "localhost", "[::1]"
std::optional<LocalHost> local_host_from_text(std::string_view text);
// The cloud task of the same name.
CloudTask cloud_task_of(AssistTask task);

// Exactly "full", "standard" or "short".
bool is_valid_lyrics_structure(std::string_view text);

struct AssistPromptInput {
  AssistTask task = AssistTask::SongIdeas;
  std::string seed;       // song ideas
  std::string topic;      // lyrics
  std::string mood;       // lyrics, may be empty
  std::string language;   // lyrics, may be empty: English
  std::string structure;  // lyrics; anything but "short" and "full" is "standard"
};

// [system message, user message].
std::vector<ChatMessage> style_prompt_messages(const AssistPromptInput& input);

struct CleanedOutput {
  std::string text;
  bool truncated = false;
};

// A model's raw reply as the user sees it: reasoning blocks, control and
// invisible characters and code-fence lines removed, shaped for the mode
// (lyrics: tidy lines, at most one blank line, 4000 units; otherwise one
// line, quotes stripped, 400 units), cut at a separator past half the limit.
// Linear in the length of the reply.
CleanedOutput clean_assist_output(bool lyrics, std::string_view raw);

struct AssistModelOption {
  std::string id;
  std::string name;
  std::optional<double> input_per_million;
  std::optional<double> output_per_million;
  bool free = false;
};

struct AssistProviderOption {
  TextProviderId id = TextProviderId::Openrouter;
  std::string name;
  bool available = false;
  std::optional<std::string> reason;
  std::vector<AssistModelOption> models;
  std::optional<std::string> default_model;
};

struct AssistOptions {
  AssistTask task = AssistTask::SongIdeas;
  bool running = false;
  std::vector<AssistProviderOption> providers;
};

struct AssistOutcome {
  bool cancelled = false;  // the only member then is status "cancelled"
  std::string text;
  TextProviderId provider = TextProviderId::Openrouter;
  std::string model;
  bool truncated = false;
};

json::Value assist_model_option_to_value(const AssistModelOption& option);
json::Value assist_provider_option_to_value(const AssistProviderOption& option);
json::Value assist_options_to_value(const AssistOptions& options);
json::Value assist_outcome_to_value(const AssistOutcome& outcome);

struct LocalSettings {
  std::uint8_t version = 1;
  bool enabled = false;
  LocalHost host = LocalHost::Ipv4Loopback;
  std::uint16_t port = 11434;
  std::vector<std::string> models;
  std::optional<std::string> last_model;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_checked_at;
  friend bool operator==(const LocalSettings&, const LocalSettings&) = default;
};

// The record's members in document order, absent optionals left out,
// followed by the base's members of other names in their own order (an
// empty base gives the record alone).
json::Object ordered_local_settings_to_value(const LocalSettings& settings,
                                             const json::Object& base = {});

// The view of the page: enabled, host, port, models, then lastModel and
// lastError when present and not empty, lastCheckedAt when present and not 0.
json::Value local_model_view_to_value(const LocalSettings& settings);

}  // namespace vorel::contract
