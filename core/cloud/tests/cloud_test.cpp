/*
 * Pins the exact texts, limits and precedence rules of the cloud code. Most tests feed JSON
 * literals to plain functions; the document test works on real files in a temporary directory. The
 * last ones run coroutines through block_on against a counting transport, null services or a
 * listener that stays silent. A block_on result has two layers: the outer one says whether the run
 * delivered anything, the inner one is the operation's own success or error, so both are checked
 * in turn.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "vorel/cloud/generate.hpp"
#include "vorel/cloud/host.hpp"
#include "vorel/cloud/http.hpp"
#include "vorel/cloud/local.hpp"
#include "vorel/cloud/readers.hpp"
#include "vorel/cloud/registry.hpp"
#include "vorel/cloud/store.hpp"
#include "vorel/cloud/verbs.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/http_client.hpp"
#include "vorel/storage/http_transport.hpp"
#include "vorel/storage/secret_store.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace {

using namespace vorel;
using namespace vorel::cloud;
using contract::CloudProviderStatus;
using contract::CloudCacheState;

// Dereferences without a check, so the text must be valid JSON. Broken text belongs in a file read
// by the code under test instead.
json::Value parse(std::string_view text) {
  return *json::parse(text);
}

// Outer blanks are trimmed and an inner tab is kept, while line breaks, NUL, blank input and more
// than 512 units are refused. The explicit length 3 keeps the NUL inside the string, which would
// otherwise end at it.
TEST(ApiKeys, ValidateRedactAndSentences) {
  EXPECT_EQ(validate_api_key("  k-1  ").value(), "k-1");
  EXPECT_EQ(validate_api_key("a\tb").value(), "a\tb");
  for (std::string bad : {std::string("   "), std::string(""), std::string("a\nb"),
                          std::string("a\rb"), std::string("a\0b", 3), std::string(513, 'k')})
    EXPECT_EQ(validate_api_key(bad).error().text(), "enter a valid API key");
  EXPECT_TRUE(validate_api_key(std::string(512, 'k')));
  // Shows that the limit does not count code points: 511 letters plus one emoji are 512 code
  // points, but 513 UTF-16 units or 515 UTF-8 bytes, and the key is refused.
  EXPECT_FALSE(validate_api_key(std::string(511, 'k') + "\U0001F511"));
  // Every occurrence is replaced, so KKKK yields two marks while the single K in neither x nor y
  // matters. An empty key has to leave the text alone, as it would match everywhere.
  EXPECT_EQ(redact_key("x KK KKKK y", "KK"), "x [redacted] [redacted][redacted] y");
  EXPECT_EQ(redact_key("text", ""), "text");
  EXPECT_EQ(to_sentence("add a OpenRouter API key first"), "Add a OpenRouter API key first.");
  // Upper-casing the first letter may lengthen the text: the sharp s becomes SS, while the later
  // one stays. A full stop already there is not doubled, and empty input still gets one.
  EXPECT_EQ(to_sentence("\u00DFtra\u00DFe."), "SStra\u00DFe.");
  EXPECT_EQ(to_sentence(""), ".");
  EXPECT_EQ(describe_status(418, "OpenRouter", false),
            "OpenRouter could not complete the request (HTTP 418).");
  EXPECT_EQ(describe_status(503, "X", true), "X is unavailable right now. Try again later.");
  EXPECT_EQ(describe_status(504, "X", false), "X took too long to answer.");
}

// A base is scheme, host and port only: a lone trailing slash is dropped, while a path, query or
// user info is refused. Plain http passes for the loopback addresses but not for a named host or a
// private address such as 10.0.0.1.
TEST(ApiBases, OverridesMustBeOrigins) {
  EXPECT_EQ(checked_api_base_override("https://example.test").value(), "https://example.test");
  EXPECT_EQ(checked_api_base_override("http://127.0.0.1:8080/").value(), "http://127.0.0.1:8080");
  EXPECT_EQ(checked_api_base_override("http://[::1]:9").value(), "http://[::1]:9");
  for (const char* bad : {"http://example.test", "https://example.test/api", "https://u:p@x.test",
                          "https://x.test/?q=1", "ftp://x.test", "not a url", "http://10.0.0.1"})
    EXPECT_FALSE(checked_api_base_override(bad)) << bad;
}

// Argument readers match exactly: other letter case or a stray space is an error, and the string
// "true" is not a boolean.
TEST(Readers, ExactTexts) {
  EXPECT_EQ(parse_cloud_provider_argument(json::Value("OpenRouter")).error().text(),
            "invalid cloud provider");
  EXPECT_EQ(parse_enabled_argument(json::Value("true")).error().text(), "invalid enabled value");
  EXPECT_EQ(parse_text_provider_argument(json::Value(" local")).error().text(), "invalid text provider");
  EXPECT_EQ(parse_assist_task_argument(json::Value()).error().text(), "invalid assistance task");
  // An empty model name is a legal selection, and 180 characters is the longest one accepted.
  EXPECT_TRUE(parse_model_selection_argument(json::Value("")));
  EXPECT_TRUE(parse_model_selection_argument(json::Value(std::string(180, 'm'))));
  EXPECT_FALSE(parse_model_selection_argument(json::Value(std::string(181, 'm'))));
  // The reader only checks the argument's type here and hands blanks on untouched;
  // validate_api_key is what rejects them.
  EXPECT_EQ(parse_api_key_argument(json::Value("   ")).value(), "   ");
  EXPECT_FALSE(parse_local_host_argument(json::Value("LOCALHOST")));
  EXPECT_FALSE(parse_local_host_argument(json::Value("127.0.0.1 ")));
  // A JSON number written as a float passes when it is whole, but a numeric string does not.
  EXPECT_EQ(parse_local_port_argument(json::Value(11434.0)).value(), 11434);
  EXPECT_FALSE(parse_local_port_argument(json::Value("11434")));
}

// Each row sets the inputs of build_provider_view and the expected status and cache state. Missing
// storage or adapter shows up even for an enabled provider with a key, and being disabled hides an
// earlier error.
TEST(ProviderView, StatusAndCacheRules) {
  ProviderSettings on;
  on.enabled = true;
  ModelCache cache;
  cache.updated_at = 1'000'000;
  // One day in milliseconds: 24 * 3600 * 1000. With a cache stamped 1'000'000, a clock of
  // 87'400'000 is still Fresh and 87'400'001 is Stale, so the boundary itself counts as fresh.
  const std::int64_t day = 86'400'000;
  struct Row {
    bool enabled, key, error, cached, storage, adapter;
    std::int64_t now;
    CloudProviderStatus status;
    CloudCacheState state;
  };
  // The last three rows show how the two results differ: an error with a cache gives OfflineCache,
  // the same error without one gives TestFailed, and a missing key outranks a stale cache in the
  // status while the cache state still says Stale.
  const Row rows[] = {
      {true, true, false, false, false, true, 0, CloudProviderStatus::SecureStorageUnavailable,
       CloudCacheState::Empty},
      {true, true, false, false, true, false, 0, CloudProviderStatus::AdapterUnavailable,
       CloudCacheState::Empty},
      {false, true, true, false, true, true, 0, CloudProviderStatus::Disabled, CloudCacheState::Empty},
      {true, true, false, false, true, true, 0, CloudProviderStatus::Ready, CloudCacheState::Empty},
      {true, true, false, true, true, true, 1'000'000 + day, CloudProviderStatus::Ready,
       CloudCacheState::Fresh},
      {true, true, false, true, true, true, 1'000'001 + day, CloudProviderStatus::OfflineCache,
       CloudCacheState::Stale},
      {true, true, true, true, true, true, 0, CloudProviderStatus::OfflineCache, CloudCacheState::Offline},
      {true, true, true, false, true, true, 0, CloudProviderStatus::TestFailed, CloudCacheState::Empty},
      {true, false, false, true, true, true, 1'000'001 + day, CloudProviderStatus::NeedsKey,
       CloudCacheState::Stale},
  };
  for (const auto& r : rows) {
    ProviderSettings s;
    s.enabled = r.enabled;
    if (r.error) s.last_error = "401 Unauthorized";
    auto v = build_provider_view(CloudProviderId::Openrouter, s, r.cached ? &cache : nullptr, r.key,
                                 r.storage, r.adapter, r.now);
    // The cache goes in as a pointer, null meaning none was stored. The pointer difference in the
    // messages below prints the index of the failing row.
    EXPECT_EQ(v.status, r.status) << &r - rows;
    EXPECT_EQ(v.cache_state, r.state) << &r - rows;
    EXPECT_EQ(v.last_updated_at.has_value(), r.cached);
  }
}

// The settings reader is lenient: a bad member falls back by itself and the rest is kept, whereas
// a version it does not accept discards the whole document.
TEST(SettingsReader, EdgeRows) {
  auto s = cloud_settings_from_value(parse(
      R"({"version":1.0,"providers":{"openrouter":{"enabled":true,"consented":false,)"
      R"("tasks":{"song-ideas":true},"lastError":"","keyReentryNotified":false},)"
      R"("imagerouter":{"consented":true,"tasks":{"song-ideas":true,"cover-generation":1}}},)"
      R"("defaults":{"song-ideas":")" + std::string(181, 'x') + R"(","lyrics-assistance":"m"}})"));
  const auto& o = s.providers.at(CloudProviderId::Openrouter);
  EXPECT_TRUE(o.enabled);
  // The stored task is true but consent is false, so it reads as off. Under imagerouter, with
  // consent given, the same task stays on.
  EXPECT_FALSE(o.tasks.at(contract::CloudTask::SongIdeas));
  // An empty error text is read as no error at all.
  EXPECT_FALSE(o.last_error);
  EXPECT_FALSE(o.key_reentry_notified);
  const auto& i = s.providers.at(CloudProviderId::Imagerouter);
  EXPECT_TRUE(i.tasks.at(contract::CloudTask::SongIdeas));
  // The number 1 is not taken for true.
  EXPECT_FALSE(i.tasks.at(contract::CloudTask::CoverGeneration));
  // The 181-character default is over the 180 limit and dropped, which leaves only the lyrics
  // entry.
  EXPECT_EQ(s.defaults.size(), 1u);
  EXPECT_EQ(cloud_settings_from_value(parse(R"({"version":"1","providers":{"openrouter":{"enabled":true}}})")),
            default_cloud_settings());
  // The first 15 characters are enough to fix the layout: a line break after the brace, then an
  // indent of one space.
  EXPECT_EQ(document_text(cloud_settings_to_value(default_cloud_settings())).substr(0, 15),
            "{\n \"version\": 1");
  // The cache time must be a positive whole number below 2^53 (9007199254740992), the point from
  // which a double no longer holds every integer.
  for (const char* bad : {R"({"updatedAt":0,"models":[]})", R"({"updatedAt":1.5,"models":[]})",
                          R"({"updatedAt":9007199254740992,"models":[]})"})
    EXPECT_FALSE(model_cache_from_value(CloudProviderId::Openrouter, parse(bad)));
  // Only the "plain:" entry can be migrated. "enc" without its colon is neither migrated nor
  // listed for re-entry.
  auto keys = parse(R"({"openrouter":"plain:k","imagerouter":"enc"})");
  EXPECT_EQ(legacy_keys_to_migrate(keys).size(), 1u);
  EXPECT_TRUE(legacy_keys_needing_reentry(keys).empty());
  // The limit covers the prefix too: 4 + 2044 = 2048 characters are listed for re-entry, 4 + 2045
  // = 2049 are not.
  auto enc = parse(R"({"imagerouter":"enc:)" + std::string(2044, 'a') + R"("})");
  EXPECT_EQ(legacy_keys_needing_reentry(enc).size(), 1u);
  auto long_enc = parse(R"({"imagerouter":"enc:)" + std::string(2045, 'a') + R"("})");
  EXPECT_TRUE(legacy_keys_needing_reentry(long_enc).empty());
}

// The version is judged before the members: a whole number above 1 is Newer whatever else the
// document holds, and a missing, textual, zero or fractional one is Wrong. For version 1 only the
// types of known members count, so unknown members, port 0 or an odd host text still make it
// Current.
TEST(StoredDocuments, ShapeTable) {
  struct Row {
    MembersFit fit;
    const char* text;
    DocumentShape shape;
  } rows[] = {
      {cloud_settings_members_fit,
       R"({"version":1,"providers":{"openrouter":{"enabled":true}},"x":[]})",
       DocumentShape::Current},
      {cloud_settings_members_fit, R"({"version":1.0})", DocumentShape::Current},
      {cloud_settings_members_fit, R"({"version":2,"providers":"anything"})", DocumentShape::Newer},
      {cloud_settings_members_fit, R"({"version":7.0})", DocumentShape::Newer},
      {cloud_settings_members_fit, R"([])", DocumentShape::Wrong},
      {cloud_settings_members_fit, R"(null)", DocumentShape::Wrong},
      {cloud_settings_members_fit, R"({})", DocumentShape::Wrong},
      {cloud_settings_members_fit, R"({"version":"1"})", DocumentShape::Wrong},
      {cloud_settings_members_fit, R"({"version":0})", DocumentShape::Wrong},
      {cloud_settings_members_fit, R"({"version":2.5})", DocumentShape::Wrong},
      {cloud_settings_members_fit, R"({"version":1,"providers":[]})", DocumentShape::Wrong},
      {cloud_settings_members_fit, R"({"version":1,"providers":{"openrouter":{"enabled":"yes"}}})",
       DocumentShape::Wrong},
      {cloud_settings_members_fit, R"({"version":1,"providers":{"imagerouter":true}})",
       DocumentShape::Wrong},
      {cloud_settings_members_fit,
       R"({"version":1,"providers":{"openrouter":{"tasks":{"song-ideas":1}}}})",
       DocumentShape::Wrong},
      {cloud_settings_members_fit, R"({"version":1,"defaults":{"lyrics-assistance":5}})",
       DocumentShape::Wrong},
      {local_settings_members_fit,
       R"({"version":1,"enabled":false,"host":"127.0.0.1","port":11434,"models":["m"],"y":1})",
       DocumentShape::Current},
      {local_settings_members_fit, R"({"version":1,"port":0,"host":"LOCALHOST"})",
       DocumentShape::Current},
      {local_settings_members_fit, R"({"version":2,"port":"11434"})", DocumentShape::Newer},
      {local_settings_members_fit, R"({"version":1,"port":"11434"})", DocumentShape::Wrong},
      {local_settings_members_fit, R"({"version":1,"enabled":"yes"})", DocumentShape::Wrong},
      {local_settings_members_fit, R"({"version":1,"models":["a",3]})", DocumentShape::Wrong},
      {local_settings_members_fit, R"({"version":1,"lastCheckedAt":"now"})", DocumentShape::Wrong},
      {local_settings_members_fit, R"([])", DocumentShape::Wrong},
  };
  // The judge is chosen per row because settings and local settings know different members.
  for (const Row& r : rows) EXPECT_EQ(document_shape(parse(r.text), r.fit), r.shape) << r.text;
}

// A newer document is read as defaults and never rewritten; a wrong one is
// set aside before the write, which then goes through.
TEST(StoredDocuments, NewerKeptWrongSetAside) {
  // Gives the test a directory of its own, so that counting the set-aside copies is not disturbed
  // by other files.
  test_support::TempDir dir("vorel-cloud-docs");
  const auto path = dir.path() / "local-model.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next read.
  auto write = [&](std::string_view text) { std::ofstream(path, std::ios::trunc) << text; };
  auto read = [&](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Lists the directory anew on each call, because the copies carry a suffix that the test does
  // not know in advance.
  auto set_aside = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("local-model.json.corrupt-"))
        out.push_back(e.path());
    return out;
  };
  const json::Value next = parse(R"({"version":1,"enabled":true})");
  // The enabled member has the wrong type on purpose: the higher version must win, so the file
  // counts as newer and not as wrong.
  const std::string newer = R"({"version":2,"enabled":"maybe","future":[1]})";
  write(newer);
  // Reading succeeds and hands the document on; it is local_settings_from_value that turns the
  // unknown version into defaults.
  auto loaded = read_json_document(path, local_settings_members_fit);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(local_settings_from_value(*loaded).enabled, false);
  auto refused = write_json_document(path, next, false, local_settings_members_fit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "local-model.json is from a newer Vorel (version 2); not rewritten");
  // Compared byte for byte, so even a rewrite with the same meaning would fail.
  EXPECT_EQ(read(path), newer);
  EXPECT_TRUE(set_aside().empty());

  // Three ways to be wrong: a known member of the wrong type, a root that is not an object, and
  // text that does not parse.
  for (std::string wrong : {R"({"version":1,"port":"11434"})", "[]", "{"}) {
    SCOPED_TRACE(wrong);
    // Copies of the previous pass are removed first; otherwise the count of exactly one below
    // would not hold.
    for (const auto& p : set_aside()) std::filesystem::remove(p);
    write(wrong);
    // A wrong document reads as null, not as an error, and by then the file has been moved away
    // under its new name with its text intact.
    ASSERT_TRUE(read_json_document(path, local_settings_members_fit)->is_null());
    ASSERT_EQ(set_aside().size(), 1u);
    EXPECT_EQ(read(set_aside()[0]), wrong);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Put back as if the set-aside at the read had failed: the write sets it
    // aside itself before writing.
    std::filesystem::remove(set_aside()[0]);
    write(wrong);
    ASSERT_TRUE(write_json_document(path, next, false, local_settings_members_fit));
    ASSERT_EQ(set_aside().size(), 1u);
    EXPECT_EQ(read(set_aside()[0]), wrong);
    // Compared as parsed values, since the writer chooses its own spacing.
    EXPECT_EQ(parse(read(path)), next);
  }
  // Without a judge (the model caches) nothing is set aside.
  write("[]");
  EXPECT_TRUE(read_json_document(path, nullptr)->is_array());
  // This one copy is left over from the last pass of the loop; the read without a judge added
  // none.
  EXPECT_EQ(set_aside().size(), 1u);
}

// Listing entries become model summaries: unusable fields are dropped one by one, while an entry
// without text output is refused as a whole for OpenRouter.
TEST(ListAdapters, OpenRouterAndImageRouterRows) {
  auto free = openrouter_model_from_value(parse(
      R"({"id":"a","architecture":{"output_modalities":["text","image"]},"pricing":{"prompt":"0","completion":0}})"));
  ASSERT_TRUE(free);
  // Free needs both prices at zero, and the text "0" counts like the number 0. Without a name in
  // the entry, the id takes its place.
  EXPECT_TRUE(free->free);
  EXPECT_EQ(free->name, "a");
  auto half = openrouter_model_from_value(parse(
      R"({"id":"b","architecture":{"output_modalities":["text"]},"pricing":{"prompt":-1,"completion":"0.000002"},"context_length":1.5})"));
  ASSERT_TRUE(half);
  EXPECT_FALSE(half->free);
  // A negative price is treated as unknown, which also keeps the model from being free.
  EXPECT_FALSE(half->price->input_per_million);
  // Prices arrive per token and are kept per million: 0.000002 * 1'000'000 = 2.0.
  EXPECT_EQ(*half->price->output_per_million, 2.0);
  // A context length of 1.5 is not whole, so the field is left empty but the model is kept.
  EXPECT_FALSE(half->context_window);
  EXPECT_FALSE(openrouter_model_from_value(parse(R"({"id":"c","architecture":{"output_modalities":["image"]}})")));
  EXPECT_FALSE(openrouter_model_from_value(parse(R"({"id":"c"})")));
  auto image = imagerouter_model_from_value(parse(
      R"({"id":"i","name":"ignored","architecture":{"output_modalities":["image"]},"pricing":{"min":0,"average":0}})"));
  ASSERT_TRUE(image);
  // For ImageRouter, zero prices do not mark a model as free, and the name comes from the id even
  // though the entry has one.
  EXPECT_FALSE(image->free);
  EXPECT_EQ(image->name, "i");
  // An answer without the expected list gives an empty result and no error.
  EXPECT_EQ(registry_models_from_answer(CloudProviderId::Openrouter, parse(R"({"nodata":[]})")).size(), 0u);
  // Plugin id, kind and adapter name must all agree; the two lines after it change one of the
  // latter two and get nothing.
  EXPECT_EQ(cloud_adapter_of_plugin("tq.vorel.cloud.openrouter", "cloud-provider", "openrouter"),
            CloudProviderId::Openrouter);
  EXPECT_FALSE(cloud_adapter_of_plugin("tq.vorel.cloud.openrouter", "cloud-provider", "imagerouter"));
  EXPECT_FALSE(cloud_adapter_of_plugin("tq.vorel.cloud.openrouter", "engine", "openrouter"));
}

// Limits work in two stages: a topic of 1600 characters is accepted and cut to 400, while 1601 is
// refused outright. The model name keeps its leading space, and a null mood counts as not given.
TEST(AssistRequests, ReaderAndBody) {
  auto r = build_assist_request(parse(R"({"task":"lyrics-assistance","provider":"local","model":" m",)"
                                      R"("brief":{"topic":")" + std::string(1600, 't') +
                                      R"(","structure":"full","mood":null}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->topic.size(), 400u);
  EXPECT_EQ(r->model, " m");
  // Calls error() directly, so it may be used only with requests that are expected to fail.
  auto err = [](std::string text) { return build_assist_request(parse(text)).error().text(); };
  // A brief that is not an object is reported like a missing topic.
  EXPECT_EQ(err(R"({"task":"lyrics-assistance","provider":"local","model":"m","brief":"rain"})"),
            "describe what the song is about");
  EXPECT_EQ(err(R"({"task":"lyrics-assistance","provider":"local","model":"m","brief":{"topic":")" +
                std::string(1601, 't') + R"("}})"),
            "invalid topic");
  EXPECT_EQ(err(R"({"task":"lyrics-assistance","provider":"local","model":"m","brief":{"topic":"t","structure":" full"}})"),
            "invalid lyrics structure");
  EXPECT_EQ(err(R"({"task":"lyrics-assistance","provider":"local","model":"m","brief":{"topic":"t","structure":"full","mood":5}})"),
            "invalid mood");
  // Cover generation is a cloud task but not an assistance task, just as imagerouter on the next
  // line is a cloud provider but not a text provider.
  EXPECT_EQ(err(R"({"task":"cover-generation"})"), "invalid assistance task");
  EXPECT_EQ(err(R"({"task":"song-ideas","provider":"imagerouter"})"), "invalid text provider");
  EXPECT_EQ(err(R"({"task":"song-ideas","provider":"local","model":")" + std::string(181, 'm') + R"("})"),
            "pick a model first");
  // Song ideas need no brief, unlike lyrics, whose topic and structure are checked above.
  auto ideas = build_assist_request(parse(R"({"task":"song-ideas","provider":"local","model":"m"})"));
  EXPECT_TRUE(build_chat_body(*ideas, false).ends_with(R"("max_tokens":200,"temperature":0.9,"stream":false})"));
  // Null content in a well-formed reply is an error with a text for the user, not an empty draft.
  EXPECT_EQ(parse_chat_reply(parse(R"({"choices":[{"message":{"content":null}}]})")).error().text(),
            "The model sent a reply Vorel could not read. Try another model.");
}

// Starts from a provider that has everything but a model list, then changes one thing at a time to
// see which hint is given.
TEST(AssistHints, OpenRouterReasons) {
  contract::CloudProvidersSnapshot snap;
  contract::CloudProviderView v;
  v.id = CloudProviderId::Openrouter;
  v.status = CloudProviderStatus::Ready;
  v.enabled = true;
  v.has_key = true;
  v.consented = true;
  v.tasks[contract::CloudTask::SongIdeas] = true;
  snap.providers.push_back(v);
  // Captures snap by reference, so each later change to it shows up in the next call.
  auto reason = [&] { return assist_setup_hint(snap, AssistTask::SongIdeas).reason.value_or(""); };
  EXPECT_EQ(reason(), "Refresh OpenRouter models in Settings, Cloud providers.");
  contract::ModelSummaryV1 image;
  image.id = "img";
  image.output_modalities = {"image"};
  contract::ModelSummaryV1 text = image;
  text.id = "txt";
  text.output_modalities = {"text"};
  snap.models = {image, text};
  // The default names the image model, which cannot write text. The option is still available with
  // the one text model, but its default is left empty.
  snap.defaults[contract::CloudTask::SongIdeas] = "img";
  auto option = assist_setup_hint(snap, AssistTask::SongIdeas);
  EXPECT_TRUE(option.available);
  EXPECT_EQ(option.models.size(), 1u);
  EXPECT_FALSE(option.default_model);
  // Only song ideas were turned on in the view, so the other task asks for its own switch.
  EXPECT_EQ(assist_setup_hint(snap, AssistTask::LyricsAssistance).reason.value_or(""),
            "Turn on Lyrics assistance for OpenRouter in Settings, Cloud providers.");
  // The status still says Ready here, which shows that the hint looks at has_key itself.
  snap.providers[0].has_key = false;
  EXPECT_EQ(reason(), "Add an OpenRouter key in Settings, Cloud providers.");
  // The key is still missing at this point, so the missing adapter takes precedence over it.
  snap.providers[0].status = CloudProviderStatus::AdapterUnavailable;
  EXPECT_EQ(reason(), "Install the OpenRouter adapter from Plugins.");
}

TEST(LocalEndpoint, AddressesAndAdoption) {
  EXPECT_EQ(local_base_url(LocalHost::Localhost, 1234).value(), "http://127.0.0.1:1234");
  EXPECT_EQ(local_base_url(LocalHost::Ipv6Loopback, 8080).value(), "http://[::1]:8080");
  EXPECT_EQ(local_base_url(LocalHost::Ipv4Loopback, 80).value(), "http://127.0.0.1");
  EXPECT_EQ(local_base_url(LocalHost::Ipv4Loopback, 0).error().text(), "enter a port from 1 to 65535");
  EXPECT_FALSE(check_local_url("http://127.0.0.2:1/v1/models"));
  EXPECT_FALSE(check_local_url("http://u@127.0.0.1:1/"));
  auto s = local_settings_from_value(parse(
      R"({"version":1,"enabled":"true","host":" localhost","port":8080.5,"lastCheckedAt":-5,)"
      R"("lastError":")" + std::string(241, 'e') + R"(","models":["a"," a ","a\u0007",1]})"));
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.host, LocalHost::Ipv4Loopback);
  EXPECT_EQ(s.port, 11434);
  EXPECT_EQ(s.last_checked_at, -5);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.models, std::vector<std::string>{"a"});
  // With version 2 the enabled flag is ignored and plain defaults come back.
  EXPECT_EQ(local_settings_from_value(parse(R"({"version":2,"enabled":true})")), contract::LocalSettings{});
}

// Counts sends; answers nothing useful.
class CountingTransport final : public storage::HttpTransport {
 public:
  // Atomic, so the test body can read it even if the coroutine runs on another thread.
  std::atomic<int> sends{0};
  boost::asio::awaitable<std::expected<storage::StreamingResponse, storage::HttpError>> send(
      storage::RedirectMode, storage::HttpRequest) override {
    ++sends;
    co_return std::unexpected(storage::HttpError::other("refused"));
  }
};

TEST(SendCloudRequest, CancelledTokenSendsNothingAndFailuresAreSentences) {
  runtime::Runtime rt;
  auto transport = std::make_shared<CountingTransport>();
  auto token = std::make_shared<AssistCancelToken>();
  // Cancelled before the request is started, so the check has to come ahead of the transport, as
  // the zero sends below prove.
  token->cancel();
  auto cancelled = runtime::block_on(
      rt, send_cloud_request(transport, storage::HttpRequest{"http://127.0.0.1:9/", {}, {}, {}},
                             "OpenRouter", std::chrono::seconds(5), 100, token, false));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->error().kind, AssistError::Kind::Cancelled);
  EXPECT_EQ(transport->sends, 0);
  auto unreachable = runtime::block_on(
      rt, send_cloud_request(transport, storage::HttpRequest{"http://127.0.0.1:9/", {}, {}, {}},
                             "The local model server", std::chrono::seconds(5), 100, nullptr, true));
  ASSERT_TRUE(unreachable);
  // The transport's own word "refused" does not reach the user; with the last argument true the
  // text is advice about the local server.
  EXPECT_EQ(unreachable->error().text(),
            "Nothing answered on the port you set. Start Ollama, LM Studio, or llama-server and try "
            "again.");
  EXPECT_EQ(transport->sends, 1);
}

// Without an HTTP client every verb answers the builder's failure; the
// text-assist verbs check their first argument before it.
TEST(CloudVerbs, WithoutAnHttpClient) {
  runtime::Runtime rt;
  const std::string kNoClient = "the HTTP client could not be initialised";
  for (std::string_view verb : kCloudVerbNames) {
    // An empty argument list separates the two groups: text-assist verbs trip over the missing
    // argument first, the others report the missing client at once.
    auto done = runtime::block_on(rt, call_cloud_verb(verb, nullptr, json::Array{}));
    ASSERT_TRUE(done.has_value()) << verb;
    auto& r = *done;
    ASSERT_FALSE(r.has_value()) << verb;
    if (verb.starts_with("text-assist:"))
      EXPECT_NE(r.error(), kNoClient) << verb;
    else
      EXPECT_EQ(r.error(), kNoClient) << verb;
  }
  // With a valid first argument the text-assist verbs get past parsing and reach the check for the
  // client.
  const std::pair<std::string_view, std::string_view> valid[] = {
      {"text-assist:options", R"(["song-ideas"])"},
      {"text-assist:generate", R"([{"task":"song-ideas","provider":"local","model":"llama3"}])"},
      {"text-assist:cancel", R"(["lyrics-assistance"])"}};
  for (const auto& [verb, args] : valid) {
    auto done = runtime::block_on(rt, call_cloud_verb(verb, nullptr, parse(args).as_array()));
    ASSERT_TRUE(done.has_value()) << verb;
    auto& r = *done;
    ASSERT_FALSE(r.has_value()) << verb;
    EXPECT_EQ(r.error(), kNoClient) << verb;
  }
}

// A listener that completes connections and never answers.
struct SilentListener {
  int fd = -1;
  // Stays 0 when any step of the setup fails, which is what the test asserts on before going
  // further.
  std::uint16_t port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address leaves its port at 0, so the kernel picks a free one and getsockname reads it
    // back. No accept is needed: the kernel completes connections from the backlog, and clients
    // then wait for bytes that never come.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

// Despite its name it reports a stored key for every lookup, so the host is never held up by a
// missing one. Writes and deletions succeed without changing anything.
class NoSecrets final : public storage::SecretStore {
 public:
  bool is_available() override { return true; }
  std::expected<std::optional<std::string>, storage::SecretStoreError> get(std::string_view) override {
    return std::optional<std::string>("sk-or-v1-limits-test");
  }
  std::expected<void, storage::SecretStoreError> set(std::string_view, std::string_view) override { return {}; }
  std::expected<void, storage::SecretStoreError> delete_secret(std::string_view) override { return {}; }
  std::expected<bool, storage::SecretStoreError> has(std::string_view) override { return true; }
};

// The limits are the services' constructor arguments: a server that never
// answers ends each exchange with its time-out text.
TEST(CloudLimits, ServerThatNeverAnswers) {
  // Declared first and therefore destroyed last, after the services and stores that were built on
  // it.
  runtime::Runtime rt;
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  test_support::TempDir dir;
  {
    // The enclosing block closes the stream, so the file is complete before the settings store
    // opens it.
    std::ofstream out(dir.path() / "local-model.json");
    out << R"({"version":1,"enabled":true,"host":"127.0.0.1","port":)" << silent.port << R"(,"models":["llama3"]})";
  }
  auto client = storage::build_http_clients(rt.executor());
  ASSERT_TRUE(client.has_value());
  std::shared_ptr<storage::HttpTransport> transport = *client;
  CloudLimits limits;
  // All three limits are shortened together, since each exchange below would otherwise wait for
  // its regular time-out.
  limits.list_timeout = limits.chat_timeout = limits.local_test_timeout = std::chrono::milliseconds(300);
  auto local = std::make_shared<LocalModelService>(
      std::make_shared<LocalSettingsStore>(rt, dir.path() / "local-model.json"), transport, UnixClockFn{},
      limits);
  auto tested_run = runtime::block_on(rt, local->test());
  ASSERT_TRUE(tested_run.has_value());
  auto& tested = *tested_run;
  ASSERT_FALSE(tested.has_value());
  EXPECT_EQ(tested.error().text(), "The local model server took too long to answer.");

  // The cloud host is null, so a request to the local provider has to work without it.
  auto assist = std::make_shared<TextAssistService>(nullptr, local, transport);
  AssistRequest request;
  request.provider = contract::TextProviderId::Local;
  request.model = "llama3";
  auto drafted_run = runtime::block_on(rt, assist->generate(request));
  ASSERT_TRUE(drafted_run.has_value());
  auto& drafted = *drafted_run;
  ASSERT_FALSE(drafted.has_value());
  EXPECT_EQ(drafted.error().text(), "The local model server took too long to answer.");

  // Both cloud endpoints are pointed at the silent listener, so the registry request stays on this
  // machine.
  const std::string origin = "http://127.0.0.1:" + std::to_string(silent.port);
  // Reports the OpenRouter adapter as installed. The lambda captures nothing, so its coroutine
  // cannot outlive any captured state.
  AdapterQuery adapters = []() -> boost::asio::awaitable<std::set<contract::CloudProviderId>> {
    co_return std::set<contract::CloudProviderId>{contract::CloudProviderId::Openrouter};
  };
  auto host = std::make_shared<CloudHost>(rt, std::make_shared<CloudSettingsStore>(rt, dir.path()),
                                          std::make_shared<NoSecrets>(), transport, adapters,
                                          CloudEndpoints{origin, origin}, UnixClock{}, limits);
  // The provider is switched on before its models are requested, and both result layers are
  // checked so that a failure here is not mistaken for the time-out.
  auto enabled = runtime::block_on(rt, host->set_enabled(contract::CloudProviderId::Openrouter, true));
  ASSERT_TRUE(enabled.has_value() && enabled->has_value());
  auto listed_run = runtime::block_on(rt, host->fetch_model_registry(contract::CloudProviderId::Openrouter));
  ASSERT_TRUE(listed_run.has_value());
  auto& listed = *listed_run;
  ASSERT_FALSE(listed.has_value());
  // The registry path words its time-out differently from the local server, and this text is fixed
  // as well.
  EXPECT_EQ(listed.error().text(), "This operation was aborted");
}

}  // namespace
