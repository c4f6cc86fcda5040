// The wiring's small pieces: reply envelopes, text rules, the computer's
// name, the library-side accessors, the gesture stubs, the application
// information and the storage location view.

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.hpp"
#include "vorel/host/boot_channels.hpp"
#include "vorel/host/gesture_stubs.hpp"
#include "vorel/host/identity.hpp"
#include "vorel/host/plugin_roots.hpp"
#include "vorel/host/training_seams.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/host/wiring_state.hpp"
#include "vorel/host/wiring_text.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/shell_routes.hpp"
#include "vorel/storage/data_dir.hpp"

namespace vorel::host {
namespace {

using testing::TempDir;
using testing::write_file;

// Built on first use and shared by the tests below that need a runtime.
runtime::Runtime& wiring_rt() {
  static runtime::Runtime r(runtime::RuntimeOptions{2, 2});
  return r;
}

std::string compact(const json::Value& v) {
  return json::to_compact_string(v);
}

// Bad JSON in a fixture is recorded as a failure and replaced by null, so the test goes on without
// reading a missing value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Sets or unsets an environment variable for one scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    // The old value is copied before the change, since the pointer from getenv may not stay valid
    // after setenv or unsetenv.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Puts back the saved value, or unsets the name if it had none. Nested guards on one name unwind
  // from the inside out, so the outermost restores the original.
  ~EnvVar() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

// The replies are compared as text, so the member order counts: "ok" first, then "data" or
// "error", and "code" last.
TEST(ReplyBuilders, KeysInEnvelopeOrder) {
  EXPECT_EQ(compact(reply_ok(nullptr)), R"({"ok":true,"data":null})");
  EXPECT_EQ(compact(reply_err("x")), R"({"ok":false,"error":"x"})");
  EXPECT_EQ(compact(reply_err_code("a", "b")), R"({"ok":false,"error":"a","code":"b"})");
  EXPECT_EQ(compact(reply_err_code_owned("a", "b")), R"({"ok":false,"error":"a","code":"b"})");
  json::Error positioned{"trailing characters", 3, 7};
  EXPECT_EQ(compact(reply_err_json(positioned)),
            R"({"ok":false,"error":"trailing characters at line 3 column 7"})");
  json::Error bare{"missing field `x`", 0, 0};
  EXPECT_EQ(compact(reply_err_json(bare)), R"({"ok":false,"error":"missing field `x`"})");
  // A path whose bytes are not UTF-8 becomes text with U+FFFD, never an error.
  EXPECT_EQ(compact(reply_path(std::filesystem::path("/a/\xED\xA0\x80z"))),
            "{\"path\":\"/a/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\"}");
}

// The expected texts follow JavaScript's string conversion: nested arrays flatten into one comma
// list, objects become a fixed text and 1e21 gains a plus sign. A null inside an array is the
// exception: it is spelled out here, where JavaScript would leave it empty.
TEST(WiringText, JsStringifyValue) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"42", "42"},         {"\"42\"", "42"},     {"[1,\"a\",[2,3]]", "1,a,2,3"},
      {"{}", "[object Object]"}, {"true", "true"},   {"null", "null"},
      {"[]", ""},           {"[null,false]", "null,false"}, {"-0.5", "-0.5"},
      {"1e21", "1e+21"},    {"[{}]", "[object Object]"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_stringify_value(parse(c.json)), c.text) << c.json;
  // A missing argument reads as null.
  EXPECT_EQ(js_stringify_value(json::Value()), "null");
  // Unlike the call above, an argument that is absent altogether gives empty text, not "null".
  EXPECT_EQ(js_string_of_optional_arg(std::nullopt), "");
  // This conversion does leave a null element empty, so [null,1] becomes ",1".
  EXPECT_EQ(js_string_of_arg(parse("[null,1]")), ",1");
}

TEST(HostDisplayName, ComputerNameThenHostnameThenSystemName) {
  {
    EnvVar a("COMPUTERNAME", "studio-pc"), b("HOSTNAME", "other");
    EXPECT_EQ(host_display_name(), "studio-pc");
  }
  {
    EnvVar a("COMPUTERNAME", std::nullopt), b("HOSTNAME", "box");
    EXPECT_EQ(host_display_name(), "box");
  }
  {
    // An empty COMPUTERNAME still counts as set: the answer is empty and HOSTNAME is not asked.
    EnvVar a("COMPUTERNAME", ""), b("HOSTNAME", "box");
    EXPECT_EQ(host_display_name(), "");
  }
  {
    EnvVar a("COMPUTERNAME", std::nullopt), b("HOSTNAME", std::nullopt);
    std::string name = host_display_name();
    EXPECT_FALSE(name.empty());  // the kernel's host name, else "Vorel"
  }
}

// Stands in for a training service so that a slot can be filled; the test compares only its
// address.
class FakeTraining final : public TrainingService {
 public:
  boost::asio::awaitable<server::VerbResult> call(std::string verb, json::Array) override {
    co_return server::verb_ok(verb);
  }
};

// There are two levels of refusal. With no library at all, each accessor gives the same
// "not_ported" reply with a code; with a library open, each part not yet set has its own message
// and no code.
TEST(RequireAccessors, RefusalsAndSetSlots) {
  LibraryWiring none;
  for (auto refusal : {require_library(none).error(), require_stems(none).error(),
                       require_processor_host(none).error(), require_training(none).error(),
                       require_compatibility_proofs(none).error()}) {
    EXPECT_EQ(compact(refusal),
              R"({"ok":false,"error":"the library is not wired in this Core","code":"not_ported"})");
  }
  TempDir dir;
  // Opening the library fills only the library part; the other four still refuse.
  LibraryWiring wired = open_track_library(wiring_rt(), dir.path());
  ASSERT_TRUE(require_library(wired).has_value());
  EXPECT_EQ(compact(require_stems(wired).error()),
            R"({"ok":false,"error":"stems are not initialized"})");
  EXPECT_EQ(compact(require_processor_host(wired).error()),
            R"({"ok":false,"error":"processor host is not initialized"})");
  EXPECT_EQ(compact(require_training(wired).error()),
            R"({"ok":false,"error":"training is not initialized"})");
  EXPECT_EQ(compact(require_compatibility_proofs(wired).error()),
            R"({"ok":false,"error":"compatibility proofs are not initialized"})");
  EXPECT_EQ(refusal_text(require_training(wired).error()), "training is not initialized");
  auto service = std::make_shared<FakeTraining>();
  // The slot is filled after the wiring was opened, and the accessors must see it from then on.
  ASSERT_TRUE(wired.training->set(service));
  // Asking twice shows that an accessor shares the service and does not take it out of the slot.
  auto first = require_training(wired), second = require_training(wired);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), service.get());
  EXPECT_EQ(second->get(), service.get());
}

// Both sessions use one ledger, so starting the second resets what the first had issued.
TEST(SessionWiring, ResetRaisesTheGenerationAndCollapsesKinds) {
  auto ledger = std::make_shared<server::GestureLedger>();
  auto a = wiring_state_with_session(ledger, {server::GestureKind::Reveal});
  auto ticket = ledger->issue(a.generation, "stems:reveal", server::GesturePayload{}, server::GestureKind::Reveal);
  ASSERT_TRUE(ticket.has_value());
  auto b = wiring_state_with_session(ledger, {server::GestureKind::Reveal, server::GestureKind::Reveal});
  // Naming Reveal twice must not count as two resets: the generation rises by exactly one. The
  // claim below passes this new generation, so an outdated number cannot be what gets the ticket
  // refused.
  EXPECT_EQ(b.generation, a.generation + 1);
  // The ticket of the older session is gone.
  EXPECT_FALSE(ledger->claim(b.generation, *ticket).has_value());
}

// The registrar also notes each added name in the list, which lets the test count the stubs
// without asking the registry.
TEST(GestureStubs, ThirteenStubsAnswerNativeRequired) {
  server::VerbRegistry registry;
  std::vector<std::string> names;
  VerbRegistrar verbs(registry, &names);
  ASSERT_TRUE(register_native_gesture_stubs(verbs).has_value());
  ASSERT_EQ(names.size(), 13u);
  // The two library verbs are in the list of gesture names but get no stub here, so the loop below
  // skips them after the channel check.
  EXPECT_EQ(registry.get("library:reveal"), nullptr);
  EXPECT_EQ(registry.get("library:dragOut"), nullptr);
  for (auto name : kGestureVerbNames) {
    // The same list the shell routes recognise.
    EXPECT_TRUE(server::is_gesture_channel(name)) << name;
    if (name.starts_with("library:")) continue;
    auto handler = registry.get(name);
    ASSERT_TRUE(handler) << name;
    json::Array args{json::Value("t"), json::Value("s")};
    // The context is made anew in each round because the call moves it away.
    server::CallContext ctx;
    ctx.channel = std::string(name);
    auto r = runtime::block_on(wiring_rt(), handler->call(std::move(ctx), args));
    // The outer result says that the call ran, the inner one that the verb refused.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value()) << name;
    EXPECT_EQ(r->error(), "native_required: this call needs the desktop shell");
  }
}

// Registration stops at the first name already taken and does not undo the stubs added before it.
TEST(GestureStubs, AnEarlierUpdateInstallStopsTheWalk) {
  server::VerbRegistry registry;
  std::vector<std::string> names;
  VerbRegistrar verbs(registry, &names);
  ASSERT_TRUE(verbs.add("update:install", gesture_stub_handler()).has_value());
  auto r = register_native_gesture_stubs(verbs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Attempted to register a second handler for 'update:install'");
  // The first entry is the test's own. The walk then added two storage verbs and failed on
  // "update:install", which is not listed a second time.
  EXPECT_EQ(names, (std::vector<std::string>{"update:install", "storage:choose-location",
                                             "storage:restart-to-apply"}));
  // This name comes later in the walk, so it was never reached.
  EXPECT_EQ(registry.get("adapters:import-from-dialog"), nullptr);
}

TEST(AppInfo, OfficialBuildOnlyForExactlyTrueAndShellVersionsFromTheLastHello) {
  auto identity = core_identity_new("Vorel", "0.3.0");
  identity.node_version = "22.1.0";
  // The comparison is exact: another letter case, a trailing space or "1" all leave the build
  // unofficial.
  for (auto [value, official] : std::initializer_list<std::pair<const char*, bool>>{
           {"true", true}, {"TRUE", false}, {"true ", false}, {"1", false}}) {
    // The guard ends with each round. app_info has to read the variable on every call, or the
    // later values would not show.
    EnvVar env("VOREL_OFFICIAL_BUILD", value);
    EXPECT_EQ(app_info(identity, "x64").find("officialBuild")->as_bool(), official) << value;
  }
  EnvVar env("VOREL_OFFICIAL_BUILD", std::nullopt);
  // No shell has reported its versions yet, so "electron" and "chrome" are "unknown", while "node"
  // comes from the identity itself. The platform text expects a Linux build.
  EXPECT_EQ(compact(app_info(identity, "x64")),
            R"({"name":"Vorel","version":"0.3.0","electron":"unknown","chrome":"unknown",)"
            R"("node":"22.1.0","platform":"linux","arch":"x64","packaged":true,"officialBuild":false})");
  store_shell_versions(*identity.slot, "1.2.3", "120.0");
  auto copy = identity;  // copies share the slot
  store_shell_versions(*copy.slot, "1.2.4", "121.0");
  // Asked through the original, though the last store went through the copy: the shared slot makes
  // 1.2.4 replace 1.2.3 for both.
  auto info = app_info(identity, "x64");
  EXPECT_EQ(info.find("electron")->as_string(), "1.2.4");
  EXPECT_EQ(info.find("chrome")->as_string(), "121.0");
  EXPECT_EQ(info.find("node")->as_string(), "22.1.0");
}

// Each row gives a document, an override and the expected view. A numeric version equal to 1 is
// required, so 1.0 passes while "1" and 2 fail. A null or empty path means the default, and an
// override wins over a stored path.
TEST(StorageLocation, ViewsOverDocumentFixtures) {
  TempDir dir;
  auto base = dir.path();
  // A relative path is resolved against the working folder, so "data" is expected below it. Dot
  // parts are folded as well: /a/./b/../c becomes /a/c.
  auto cwd = std::filesystem::current_path();
  struct Case {
    std::optional<std::string> document;
    std::optional<std::string> override;
    std::optional<std::string> data_path;  // expected; none: unavailable
    std::optional<std::string> pending;
  } cases[] = {
      {std::nullopt, std::nullopt, base.string(), std::nullopt},
      {R"({"version": 1})", std::nullopt, base.string(), std::nullopt},
      {R"({"version": 1.0, "dataPath": null, "pendingDataPath": "/p"})", std::nullopt,
       base.string(), "/p"},
      {R"({"version": 1, "dataPath": "", "pendingDataPath": ""})", std::nullopt, base.string(),
       std::nullopt},
      {R"({"version": "1"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"version": 2})", std::nullopt, std::nullopt, std::nullopt},
      {R"([1])", std::nullopt, std::nullopt, std::nullopt},
      {R"({"dataPath": "/x"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"version": 1, "dataPath": 5})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"version": 1, "dataPath": "data"})", std::nullopt, (cwd / "data").string(),
       std::nullopt},
      {R"({"version": 1, "dataPath": "/a/./b/../c"})", std::nullopt, "/a/c", std::nullopt},
      {R"({"version": 1, "dataPath": "/a"})", "/over/./x", "/over/x", std::nullopt},
      // A damaged document fails the view even with an override.
      {R"({"version": 1)", "/over", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the document of the row before, so that a row without one really runs with no file.
    std::filesystem::remove(base / "storage-location.json");
    if (c.document) write_file(base / "storage-location.json", *c.document);
    auto config = storage::with_data_dir_override({base, std::nullopt}, c.override);
    auto view = storage::storage_location_view(config);
    std::string label = c.document.value_or("<none>");
    if (!c.data_path) {
      ASSERT_FALSE(view.has_value()) << label;
      // Broken syntax, a wrong version and a path of the wrong type all give the same text; the
      // cause is not told apart.
      EXPECT_EQ(view.error().text(), "storage location settings are unavailable");
      continue;
    }
    ASSERT_TRUE(view.has_value()) << label;
    EXPECT_EQ(view->data_path, *c.data_path) << label;
    // The default stays the base folder even when an override or a stored path decides the data
    // path.
    EXPECT_EQ(view->default_path, base.string());
    EXPECT_EQ(view->pending_data_path.value_or("<none>"), c.pending.value_or("<none>")) << label;
  }
  // An override resolves even over a damaged document; the empty text is none.
  write_file(base / "storage-location.json", "{");
  EXPECT_EQ(*storage::resolve_data_dir({base, "/over"}), "/over");
  EXPECT_FALSE(storage::with_data_dir_override({base, std::nullopt}, "").override.has_value());
  // A missing pending path is left out of the object, not written as null.
  EXPECT_EQ(compact(storage::storage_location_to_json({"/d", "/e", std::nullopt})),
            R"({"dataPath":"/d","defaultPath":"/e"})");
}

TEST(TrainingPackState, InstalledOnlyWithAnActiveVersion) {
  TempDir dir;
  // Both variables are cleared so that the environment of whoever runs the tests cannot redirect
  // the plugin folder away from the temporary one.
  EnvVar plugins("VOREL_PLUGINS_DIR", std::nullopt), data("VOREL_DATA_DIR", std::nullopt);
  auto identity = core_identity_new("Vorel", "0.3.0");
  storage::DataDirConfig config{dir.path(), std::nullopt};
  auto state = training_pack_state(identity, config);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(compact(training_pack_state_to_json(*state)),
            R"({"installed":false,"version":null,"platformSupported":true})");
  auto pack = dir.path() / "plugins" / std::string(kTrainingPackId);
  std::filesystem::create_directories(pack / "1.0.0");
  // The file names the active version; its final newline must not end up in the reported "1.0.0".
  write_file(pack / "current.txt", "1.0.0\n");
  state = training_pack_state(identity, config);
  EXPECT_EQ(compact(training_pack_state_to_json(*state)),
            R"({"installed":true,"version":"1.0.0","platformSupported":true})");
  // The 1.0.0 folder is still there, but with no version named as active the pack counts as not
  // installed.
  write_file(pack / "current.txt", "");
  EXPECT_FALSE(training_pack_state(identity, config)->installed);
  // Another letter case is another plugin.
  EXPECT_FALSE(find_training_pack({plugins::InstalledPlugin{"tq.vorel.Training.acestep", {}, "1"}}));
  // VOREL_PLUGINS_DIR wins over the data folder.
  EnvVar elsewhere("VOREL_PLUGINS_DIR", (dir.path() / "none").string());
  // The folder "none" is never created, so the root is taken from the variable as it stands,
  // without needing to exist.
  EXPECT_EQ(resolve_plugin_roots(identity, config)->store.root, dir.path() / "none");
}

}  // namespace
}  // namespace vorel::host

namespace vorel::host {
namespace {

TEST(NoHttpClient, EveryRequestFailsWithTheFixedText) {
  NoHttpClient client;
  // A second request on the same client must fail in the same way, so the refusal is lasting and
  // not just a first-call error.
  for (int i = 0; i < 2; ++i) {
    auto r = runtime::block_on(wiring_rt(), client.send(storage::RedirectMode{}, storage::HttpRequest{}));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().text(), "the HTTP client could not be initialised");
  }
}

}  // namespace
}  // namespace vorel::host
