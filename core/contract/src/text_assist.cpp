/*
 * Builds the chat messages for song ideas or lyrics, cleans the model's reply, and turns options,
 * outcomes and local settings into JSON. A reply goes through clean_assist_output, which runs the
 * helpers before it in a fixed order and then limits the length. Tasks, providers and hosts have
 * paired functions that map enumerators to fixed strings and back, with nullopt for an unknown
 * string. Local settings have two writers: one carries over unknown members of a base object, the
 * other gives a reduced view.
 */
#include "vorel/contract/text_assist.hpp"

#include "vorel/json/ecma.hpp"
#include "vorel/json/utf8.hpp"

namespace vorel::contract {

namespace {

// U+2028 and U+2029 are line terminators in ECMAScript. normalise_breaks does not turn them into
// line feeds, so remove_fence_lines has to recognise them itself.
bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029;
}

// Step 1: everything from each "<think>" (any ASCII case) to the end of the
// next "</think>" goes; an unclosed block runs to the end.
std::string remove_reasoning(std::string_view s) {
  // Tags are searched in a lowered copy and text is taken from s. Changing just A to Z keeps the
  // byte length, so positions found in one hold in the other.
  std::string lower(s);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t open = lower.find("<think>", pos);
    if (open == std::string::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, open - pos));
    // 7 and 8 are the lengths of the two tags. In "a<think>b</think>c" open is 1, the search
    // starts at 8, close is 9 and pos becomes 17, which gives "ac". Blocks do not nest: the first
    // closing tag ends the block.
    const std::size_t close = lower.find("</think>", open + 7);
    if (close == std::string::npos) break;
    pos = close + 8;
  }
  return out;
}

// Steps 2 and 3.
std::string normalise_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r') {
      out.push_back('\n');
      // Skips the line feed of a CR LF pair so that it yields one break, not two; a lone CR yields
      // one as well.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\t') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Step 5 in one pass. At a line start the white space up to the next other
// character is looked past once: every line start inside that run reaches
// the same character, so the first one decides for all of them.
std::string remove_fence_lines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool line_start = true;
  std::size_t i = 0;
  while (i < s.size()) {
    if (line_start) {
      std::size_t j = i;
      while (j < s.size()) {
        // White space is decoded by code point because some of it, such as the no-break space,
        // takes several bytes in UTF-8.
        const auto c = json::decode_utf8_with_surrogates(s, j);
        if (!json::is_ecma_white_space(c.cp)) break;
        j += c.size;
      }
      if (s.substr(j, 3) == "```") {
        // The white space run before the fence is dropped with it, and the rest of the line, such
        // as a language name, goes too. "a\n```js\nb\n```" becomes "a\n\nb\n": a fence on the last
        // line has no line feed, so the loop ends there.
        const std::size_t lf = s.find('\n', j + 3);
        if (lf == std::string_view::npos) break;
        i = lf;  // the line feed stays and starts the next line
        out.push_back('\n');
        ++i;
        continue;
      }
      out.append(s.substr(i, j - i));
      i = j;
      // Clearing the flag makes the next pass take the decoding branch, so the loop moves on even
      // when the run was empty and i did not change.
      line_start = false;
      continue;
    }
    const auto c = json::decode_utf8_with_surrogates(s, i);
    out.append(s.substr(i, c.size));
    i += c.size;
    // An invalid sequence is copied as it is but cannot start a line, whatever code point the
    // decoder reports for it.
    if (c.valid && is_line_break(c.cp)) line_start = true;
  }
  return out;
}

// Line ends are trimmed before breaks are counted, so a line of spaces counts as blank. "a\n
// \n\n\nb" first becomes "a\n\n\n\nb" and then "a\n\nb".
std::string shape_lyrics(std::string_view s) {
  std::string lines;
  lines.reserve(s.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = s.find('\n', start);
    const std::string_view line =
        s.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    lines.append(json::js_trim_end(line));
    if (lf == std::string_view::npos) break;
    lines.push_back('\n');
    start = lf + 1;
  }
  std::string out;
  out.reserve(lines.size());
  int run = 0;
  for (const char c : lines) {
    if (c == '\n') {
      // Two line feeds in a row, which make one blank line, are kept and further ones are skipped.
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out.push_back(c);
  }
  return std::string(json::js_trim(out));
}

std::string shape_single_line(std::string_view s) {
  const std::string collapsed = json::js_collapse_whitespace(s);
  // Quotes are stripped from each end separately, so they need not match or pair up. The last trim
  // removes spaces that stood inside them: "' lo-fi '" ends as lo-fi.
  std::string_view t = json::js_trim(collapsed);
  auto is_quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!t.empty() && is_quote(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_quote(t.back())) t.remove_suffix(1);
  return std::string(json::js_trim(t));
}

}  // namespace

std::string_view assist_task_text(AssistTask task) {
  // Whatever is not SongIdeas gets the lyrics text, so a third task would need a change here and
  // in cloud_task_of. text_provider_text falls back to "local" in the same way.
  return task == AssistTask::SongIdeas ? "song-ideas" : "lyrics-assistance";
}

std::optional<AssistTask> assist_task_from_text(std::string_view text) {
  if (text == "song-ideas") return AssistTask::SongIdeas;
  if (text == "lyrics-assistance") return AssistTask::LyricsAssistance;
  return std::nullopt;
}

std::string_view text_provider_text(TextProviderId id) {
  return id == TextProviderId::Openrouter ? "openrouter" : "local";
}

std::optional<TextProviderId> text_provider_from_text(std::string_view text) {
  if (text == "openrouter") return TextProviderId::Openrouter;
  if (text == "local") return TextProviderId::Local;
  return std::nullopt;
}

std::string_view local_host_text(LocalHost host) {
  switch (host) {
    case LocalHost::Ipv4Loopback:
      return "127.0.0.1";
    case LocalHost::Localhost:
      return "localhost";
    case LocalHost::Ipv6Loopback:
      return "[::1]";
  }
  // Reached just for a value outside the three enumerators, which then gets the IPv4 loopback
  // text.
  return "127.0.0.1";
}

std::optional<LocalHost> local_host_from_text(std::string_view text) {
  if (text == "127.0.0.1") return LocalHost::Ipv4Loopback;
  if (text == "localhost") return LocalHost::Localhost;
  if (text == "[::1]") return LocalHost::Ipv6Loopback;
  return std::nullopt;
}

CloudTask cloud_task_of(AssistTask task) {
  return task == AssistTask::SongIdeas ? CloudTask::SongIdeas : CloudTask::LyricsAssistance;
}

// Matching is exact. style_prompt_messages does not depend on this check: it gives any text other
// than "short" and "full" the standard plan.
bool is_valid_lyrics_structure(std::string_view text) {
  return text == "full" || text == "standard" || text == "short";
}

std::vector<ChatMessage> style_prompt_messages(const AssistPromptInput& in) {
  if (in.task == AssistTask::SongIdeas) {
    // The ideas task uses the seed alone; topic, mood, language and structure matter just for
    // lyrics.
    return {{"system",
             "You suggest a style prompt for a music generator. Reply with exactly one line of 6 to "
             "14 comma-separated lowercase descriptors: genre, subgenre, key instruments, tempo in "
             "bpm, mood, vocal type or instrumental, production character. No sentences, no "
             "explanation, no quotes, no numbering."},
            {"user", in.seed.empty() ? std::string("Suggest something fresh and specific.")
                                     : "Starting point: " + in.seed}};
  }
  std::string system =
      "You write song lyrics for a music generator. Reply with the lyrics only: no title, no "
      "commentary, no markdown, no code fences. Start every section with its tag alone on a line, "
      "using only these tags: [intro], [verse], [pre-chorus], [chorus], [bridge], [outro]. Keep "
      "lines short, rhythmic and singable, four to eight lines per section. Write the lyrics in " +
      (in.language.empty() ? std::string("English") : in.language) + ".";
  // The views point at string literals, which live as long as the program. Plan names must match
  // the tags listed in the system text, since they are sent in brackets: "short" gives [verse],
  // [chorus], [verse], [chorus].
  std::vector<std::string_view> plan;
  if (in.structure == "short") {
    plan = {"verse", "chorus", "verse", "chorus"};
  } else if (in.structure == "full") {
    plan = {"intro",      "verse",  "pre-chorus", "chorus", "verse",
            "pre-chorus", "chorus", "bridge",     "chorus", "outro"};
  } else {
    plan = {"verse", "chorus", "verse", "chorus", "bridge", "chorus"};
  }
  std::string user = "Topic: " + in.topic;
  if (!in.mood.empty()) user += "\nMood: " + in.mood;
  user += "\nSections, in order: ";
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i) user += ", ";
    user += "[";
    user += plan[i];
    user += "]";
  }
  return {{"system", std::move(system)}, {"user", std::move(user)}};
}

CleanedOutput clean_assist_output(bool lyrics, std::string_view raw) {
  // The order matters. Breaks are unified before fences are removed, since a fence line is ended
  // by a line feed, and fences go before shaping, since shape_single_line collapses the breaks
  // that mark a line start.
  std::string text = remove_reasoning(raw);
  text = normalise_breaks(text);
  text = json::strip_invisible_chars(text);
  text = remove_fence_lines(text);
  text = lyrics ? shape_lyrics(text) : shape_single_line(text);
  const std::size_t limit = lyrics ? 4000 : 400;
  // Length is measured with js_string_length and not in bytes, to fit the js_truncate call below.
  // A text exactly at the limit is returned whole and not marked truncated.
  if (text.empty() || json::js_string_length(text) <= limit) return {std::move(text), false};
  std::string_view cut = json::js_truncate(text, limit);
  const std::size_t sep = cut.rfind(lyrics ? '\n' : ',');
  // The cut moves back to the last separator if more than half of the limit remains. For a style
  // line of limit 400, a last comma after 201 units is used (402 > 400), but one after 200 is not,
  // and the hard cut stands.
  if (sep != std::string_view::npos && json::js_string_length(cut.substr(0, sep)) * 2 > limit)
    cut = cut.substr(0, sep);
  return {std::string(json::js_trim_end(cut)), true};
}

json::Value assist_model_option_to_value(const AssistModelOption& m) {
  json::Object o;
  o.push_back("id", m.id);
  o.push_back("name", m.name);
  // A price that is not known is left out, so it cannot be mistaken for a price of 0.
  if (m.input_per_million) o.push_back("inputPerMillion", json::js_number_to_json(*m.input_per_million));
  if (m.output_per_million)
    o.push_back("outputPerMillion", json::js_number_to_json(*m.output_per_million));
  o.push_back("free", m.free);
  return json::Value(std::move(o));
}

json::Value assist_provider_option_to_value(const AssistProviderOption& p) {
  json::Object o;
  o.push_back("id", text_provider_text(p.id));
  o.push_back("name", p.name);
  o.push_back("available", p.available);
  if (p.reason) o.push_back("reason", *p.reason);
  json::Array models;
  for (const auto& m : p.models) models.push_back(assist_model_option_to_value(m));
  o.push_back("models", std::move(models));
  if (p.default_model) o.push_back("defaultModel", *p.default_model);
  return json::Value(std::move(o));
}

json::Value assist_options_to_value(const AssistOptions& a) {
  json::Object o;
  o.push_back("task", assist_task_text(a.task));
  o.push_back("running", a.running);
  json::Array providers;
  for (const auto& p : a.providers) providers.push_back(assist_provider_option_to_value(p));
  o.push_back("providers", std::move(providers));
  return json::Value(std::move(o));
}

json::Value assist_outcome_to_value(const AssistOutcome& a) {
  json::Object o;
  // A cancelled outcome carries its status alone; the text, provider and model of the record are
  // not written.
  if (a.cancelled) {
    o.push_back("status", "cancelled");
    return json::Value(std::move(o));
  }
  o.push_back("status", "done");
  o.push_back("text", a.text);
  o.push_back("provider", text_provider_text(a.provider));
  o.push_back("model", a.model);
  o.push_back("truncated", a.truncated);
  return json::Value(std::move(o));
}

// Own settings come first in a fixed order, then the members of base that this code does not know,
// in the order base holds them.
json::Object ordered_local_settings_to_value(const LocalSettings& s, const json::Object& base) {
  json::Object o;
  o.push_back("version", static_cast<unsigned>(s.version));
  o.push_back("enabled", s.enabled);
  o.push_back("host", local_host_text(s.host));
  o.push_back("port", static_cast<unsigned>(s.port));
  json::Array models;
  for (const auto& m : s.models) models.emplace_back(m);
  o.push_back("models", std::move(models));
  if (s.last_model) o.push_back("lastModel", *s.last_model);
  if (s.last_error) o.push_back("lastError", *s.last_error);
  if (s.last_checked_at) o.push_back("lastCheckedAt", json::Value::from_i64(*s.last_checked_at));
  for (const auto& m : base.members()) {
    // This list must name each key written above. It also holds back optional keys that are unset
    // now: if base has lastError but s.last_error is empty, the old error is not copied back.
    static constexpr std::string_view kOwn[] = {"version",   "enabled",   "host",
                                                "port",      "models",    "lastModel",
                                                "lastError", "lastCheckedAt"};
    bool own = false;
    for (auto k : kOwn) own = own || m.key == k;
    if (!own) o.push_back(m.key, m.value);
  }
  return o;
}

json::Value local_model_view_to_value(const LocalSettings& s) {
  json::Object o;
  o.push_back("enabled", s.enabled);
  o.push_back("host", local_host_text(s.host));
  o.push_back("port", static_cast<unsigned>(s.port));
  json::Array models;
  for (const auto& m : s.models) models.emplace_back(m);
  o.push_back("models", std::move(models));
  // The view treats an empty string like an unset one, and a check time of 0 likewise, whereas
  // ordered_local_settings_to_value writes both. It also leaves out the version.
  if (s.last_model && !s.last_model->empty()) o.push_back("lastModel", *s.last_model);
  if (s.last_error && !s.last_error->empty()) o.push_back("lastError", *s.last_error);
  if (s.last_checked_at && *s.last_checked_at != 0)
    o.push_back("lastCheckedAt", json::Value::from_i64(*s.last_checked_at));
  return json::Value(std::move(o));
}

}  // namespace vorel::contract
