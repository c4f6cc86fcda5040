/*
 * Exercises the path of a call by name: a handler is registered under a channel name, looked up
 * and run as a coroutine, and its result is turned into JSON text. A dispatch result has two
 * layers: whether a handler was found and, inside that, a value or an error text. Later tests
 * cover what handlers are built from: argument readers, adapters that pass them shared state, and
 * verbs that keep diagnostics settings in a folder. Coroutines run on a local io_context that the
 * test drives itself.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "vorel/json/json.hpp"
#include "vorel/server/adapters.hpp"
#include "vorel/server/dispatch.hpp"
#include "vorel/server/envelope.hpp"
#include "vorel/server/verb_args.hpp"
#include "vorel/server/verb_registry.hpp"

namespace asio = boost::asio;
using namespace vorel;
using namespace vorel::server;

namespace {

// A lambda's captures live in its closure, not in the coroutine's frame, so the handler must stay
// alive until the awaitable it returned has finished; v is read only when the body runs.
VerbHandlerPtr answer(json::Value v) {
  return make_verb_handler(
      [v](CallContext, json::Array) -> asio::awaitable<VerbResult> { co_return verb_ok(v); });
}

CallContext ctx_for(std::string name) {
  CallContext c;
  c.channel = std::move(name);
  return c;
}

// Drives one coroutine to its end on the calling thread and rethrows what it threw. Once run has
// used up all work the context counts as stopped, so without restart a second call on the same io
// would return at once and f.get() would block forever.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

}  // namespace

TEST(VerbRegistry, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The length limit lies between 128 and 129. The last row is refused for its non-ASCII bytes,
  // while punctuation-only names such as .. are accepted.
  const Case cases[] = {
      {"", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"queue:enqueue", true},
      {"pair:revoke-all", true},
      {"x", true},
      {"_", true},
      {"..", true},
      {"a b", false},
      {"a/b", false},
      {"a+b", false},
      {"a,b", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    VerbRegistry r;
    // A fresh registry for each row keeps a refusal from being caused by an earlier name.
    auto res = r.register_verb(c.name, answer(1));
    EXPECT_EQ(res.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(res.error().kind, VerbRegistryError::Kind::InvalidName);
      EXPECT_EQ(verb_registry_error_text(res.error()), "channel name is invalid");
    }
  }
}

TEST(VerbRegistry, DuplicateKeepsTheFirstAndUnregisterFrees) {
  VerbRegistry r;
  auto first = answer("first");
  ASSERT_TRUE(r.register_verb("library:list", first));
  auto dup = r.register_verb("library:list", answer("second"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(verb_registry_error_text(dup.error()),
            "Attempted to register a second handler for 'library:list'");
  // Comparing pointers proves that the very first handler is still in place, which equal answers
  // could not. The next line shows that lookup is case-sensitive.
  EXPECT_EQ(r.get("library:list"), first);
  EXPECT_EQ(r.get("LIBRARY:LIST"), nullptr);
  EXPECT_TRUE(r.unregister("library:list"));
  EXPECT_EQ(r.get("library:list"), nullptr);
  EXPECT_FALSE(r.unregister("library:list"));
  EXPECT_TRUE(r.register_verb("library:list", answer(2)));
}

TEST(Dispatch, AnswersMissingThrowingAndNormalVerbs) {
  asio::io_context io;
  VerbRegistry r;
  ASSERT_TRUE(
      r.register_verb("v:ok", [](CallContext ctx, json::Array args) -> asio::awaitable<VerbResult> {
        json::Object o;
        o.push_back("channel", ctx.channel);
        o.push_back("n", json::Value::from_u64(args.size()));
        co_return verb_ok(json::Value(std::move(o)));
      }));
  ASSERT_TRUE(
      r.register_verb("v:throw", [](CallContext, json::Array) -> asio::awaitable<VerbResult> {
        // The unreachable co_return below is what makes this lambda a coroutine, so the exception
        // is raised inside the awaitable. Without it the throw would happen in the call itself,
        // which is the v:throw-early case.
        throw std::runtime_error("boom");
        co_return verb_ok();
      }));
  // A handler whose call itself throws, before any coroutine exists.
  ASSERT_TRUE(
      r.register_verb("v:throw-early", [](CallContext, json::Array) -> asio::awaitable<VerbResult> {
        throw std::logic_error("early");
      }));

  // On the caller's own executor the handler runs inline; on another (a
  // strand here) it runs as a task of its own. Both answer alike.
  const asio::any_io_executor executors[] = {io.get_executor(), asio::make_strand(io)};
  for (const auto& ex : executors) {
    SCOPED_TRACE(ex == io.get_executor() ? "inline" : "spawned");
    // The result keeps both layers: an empty outer value means that no handler has this name, an
    // inner error that the handler was found but failed. The same name goes into the context,
    // which is how v:ok can report its channel.
    auto call = [&](std::string name, json::Array args) {
      return run(io, verb_registry_dispatch(ex, r, ctx_for(name), std::move(args)));
    };
    EXPECT_FALSE(call("v:none", {}).has_value());
    auto ok = call("v:ok", json::Array{1, 2});
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(reply_envelope_text(*ok), R"({"ok":true,"data":{"channel":"v:ok","n":2}})");
    for (std::string name : {"v:throw", "v:throw-early"}) {
      auto t = call(name, {});
      ASSERT_TRUE(t);
      ASSERT_FALSE(*t);
      // The answer names the verb only; the exception's own text, boom or early, does not reach
      // the caller.
      EXPECT_EQ(t->error(), "handler for '" + name + "' did not complete");
    }
  }
  EXPECT_EQ(no_handler_message("v:none"), "No handler registered for 'v:none'");
}

TEST(Dispatch, RunningCallOutlivesItsRemoval) {
  asio::io_context io;
  VerbRegistry r;
  ASSERT_TRUE(
      r.register_verb("v:slow", [](CallContext, json::Array) -> asio::awaitable<VerbResult> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // The wait keeps the call suspended after its first step, which leaves room to remove the
        // handler while the call is still running.
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        co_return verb_ok("done");
      }));
  auto f = asio::co_spawn(io, verb_registry_dispatch(io.get_executor(), r, ctx_for("v:slow"), {}),
                          asio::use_future);
  io.run_one();  // the lookup has happened once the first step ran
  EXPECT_TRUE(r.unregister("v:slow"));
  // No restart is needed here: the pending timer is outstanding work, so run_one has not stopped
  // the context. The call must still answer although its name is gone from the registry.
  io.run();
  auto out = f.get();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, json::Value("done"));
}

TEST(Envelope, Texts) {
  EXPECT_EQ(reply_envelope_text(verb_ok()), R"({"ok":true,"data":null})");
  EXPECT_EQ(reply_envelope_text(verb_ok(0)), R"({"ok":true,"data":0})");
  EXPECT_EQ(reply_envelope_text(verb_ok(json::Array{})), R"({"ok":true,"data":[]})");
  EXPECT_EQ(reply_envelope_text(verb_err("")), R"({"ok":false,"error":""})");
  EXPECT_EQ(reply_envelope_text(verb_err("say \"hi\"\n\xc3\xa9/\x01")),
            "{\"ok\":false,\"error\":\"say \\\"hi\\\"\\n\xc3\xa9/\\u0001\"}");
  // b goes in before a and must come out first: members keep insertion order and are not sorted.
  json::Object o;
  o.push_back("b", 1);
  o.push_back("a", 2);
  EXPECT_EQ(reply_envelope_text(verb_ok(json::Value(o))), R"({"ok":true,"data":{"b":1,"a":2}})");
  EXPECT_EQ(
      json::to_compact_string(
          coded_failure("a sibling token is valid on /v1/taqen only", "scope_denied")),
      R"({"ok":false,"error":"a sibling token is valid on /v1/taqen only","code":"scope_denied"})");
  EXPECT_EQ(event_message_text({"a:b", nullptr}), R"({"channel":"a:b","payload":null})");
  EXPECT_EQ(event_message_text({"a:b", "x"}), R"({"channel":"a:b","payload":"x"})");
  EXPECT_EQ(lagged_frame_text(3), R"({"channel":"core:lagged","payload":{"missed":3}})");
}

TEST(VerbArgs, Helpers) {
  // Three kinds of input by index: a string, a null and a number. For an optional argument, null
  // and an index past the end both mean absent, while an empty string is a present value. A wrong
  // type is an error that carries the label passed in.
  json::Array args{json::Value(""), nullptr, 5};
  EXPECT_EQ(arg_string_name(args, 0).value(), "");
  EXPECT_EQ(arg_string_name({}, 0).error(), "name is invalid");
  EXPECT_EQ(arg_string_name(args, 2).error(), "name is invalid");
  EXPECT_EQ(arg_optional_string(args, 1, "note").value(), std::nullopt);
  EXPECT_EQ(arg_optional_string(args, 9, "note").value(), std::nullopt);
  EXPECT_EQ(arg_optional_string(args, 0, "note").value(), std::optional<std::string>(""));
  EXPECT_EQ(arg_optional_string(args, 2, "note").error(), "note is invalid");
  EXPECT_EQ(arg_optional_string(json::Array{true}, 0, "folderId").error(), "folderId is invalid");

  EXPECT_EQ(engine_id_argument({}).error(), "engine id is invalid");
  EXPECT_EQ(engine_id_argument(json::Array{42}).error(), "engine id is invalid");
  EXPECT_EQ(engine_id_argument(json::Array{""}).error(), "engine id is invalid");
  EXPECT_TRUE(engine_id_argument(json::Array{std::string(128, 'e')}));
  EXPECT_FALSE(engine_id_argument(json::Array{std::string(129, 'e')}));
  // The limit of 128 counts UTF-16 units, as JavaScript's length does. 64 of these characters are
  // 128 units and pass, though they take 256 bytes; one more makes 130 units and is refused,
  // though it is only 65 code points.
  std::string astral;
  for (int i = 0; i < 64; ++i) astral += "\xf0\x9f\x8e\xb5";  // two UTF-16 units each
  EXPECT_TRUE(engine_id_argument(json::Array{astral}));
  EXPECT_FALSE(engine_id_argument(json::Array{astral + "\xf0\x9f\x8e\xb5"}));
}

TEST(VerbArgs, TruthinessAsThePageSeesIt) {
  // Each value beside what `Boolean(value)` gives in JavaScript.
  auto values = json::parse(R"([null, false, true, 0, -0, 0.0, 1, -1, 0.5, 1e300, "", "0", "false",
                                 " ", [], {}, [0]])");
  ASSERT_TRUE(values.has_value());
  const std::vector<bool> expected{false, false, true, false, false, false, true, true, true,
                                   true,  false, true, true,  true,  true,  true, true};
  const auto& list = values->as_array();
  // Both lists are indexed by the same i below, so a length mismatch has to end the test here.
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(js_truthy(list[i]), expected[i]) << json::to_compact_string(list[i]);
}

TEST(Adapters, PickingAndDecidedAnswers) {
  // Only a real JSON true sets the flag. This is stricter than js_truthy, under which "true" and 1
  // would count as well.
  EXPECT_TRUE(pick_force_flag(json::Array{true}, 0));
  EXPECT_FALSE(pick_force_flag(json::Array{"true"}, 0));
  EXPECT_FALSE(pick_force_flag(json::Array{1}, 0));
  EXPECT_FALSE(pick_force_flag({}, 0));
  EXPECT_EQ(pick_text_or_empty(json::Array{42}, 0), "");
  EXPECT_EQ(pick_text_or_empty(json::Array{"s1"}, 0), "s1");
  EXPECT_EQ(pick_value({}, 1), json::Value());

  EXPECT_EQ(update_check_now_answer("", true).error(),
            "This source build does not update itself. Rebuild from source to update.");
  EXPECT_EQ(update_check_now_answer("gh", false).error(), "Updates are unavailable in this build");
  EXPECT_EQ(update_check_now_answer("gh", true).error(),
            "update check is not ported: Core has no updater backend for a self-updating build");
  // The first two argument pairs that make the check above fail are no error here: they give a
  // default value. Only the third fails in both.
  EXPECT_EQ(update_get_status_answer("", true).value(), json::Value());
  EXPECT_EQ(update_get_status_answer("gh", false).value(), json::Value());
  EXPECT_EQ(update_get_status_answer("gh", true).error(),
            "update status is not ported: Core has no updater backend for a self-updating build");

  asio::io_context io;
  VerbRegistry r;
  ASSERT_TRUE(r.register_verb("storage:choose-location", native_gesture_verb()));
  struct Counter {
    int n = 7;
  };
  auto state = std::make_shared<Counter>();
  // args_verb hands over the shared state and the arguments, so two arguments give 7 + 2 = 9.
  // no_args_verb drops the arguments, so the same call gives a plain 7.
  ASSERT_TRUE(r.register_verb(
      "c:args",
      args_verb(state,
                [](std::shared_ptr<Counter> s, json::Array args) -> asio::awaitable<VerbResult> {
                  co_return verb_ok(json::Value::from_u64(s->n + args.size()));
                })));
  ASSERT_TRUE(r.register_verb(
      "c:none", no_args_verb(state, [](std::shared_ptr<Counter> s) -> asio::awaitable<VerbResult> {
        co_return verb_ok(s->n);
      })));
  // Strips the outer layer without a check, so it may be used only with names registered above.
  auto call = [&](std::string name, json::Array args) {
    return *run(io, verb_registry_dispatch(io.get_executor(), r, ctx_for(name), std::move(args)));
  };
  EXPECT_EQ(call("storage:choose-location", {}).error(),
            "native_required: this call needs the desktop shell");
  EXPECT_EQ(call("c:args", json::Array{1, 2}).value(), json::Value(9));
  EXPECT_EQ(call("c:none", json::Array{1, 2}).value(), json::Value(7));

  SetOnceCell<Counter> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(state));
  // The first value stays: a second set reports false and leaves the cell pointing at state.
  EXPECT_FALSE(cell.set(std::make_shared<Counter>()));
  EXPECT_EQ(cell.get(), state);
}

TEST(Adapters, DiagnosticsFolderForm) {
  // Process id and clock reading go into the name to keep parallel or repeated runs out of each
  // other's folder.
  auto dir = std::filesystem::temp_directory_path() /
             ("vorel-diag-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  asio::io_context io;
  VerbRegistry r;
  ASSERT_TRUE(r.register_verb("diag:getLevel", diag_get_level_verb(dir)));
  ASSERT_TRUE(r.register_verb("diag:setLevel", diag_set_level_verb(dir)));
  ASSERT_TRUE(r.register_verb("feedback:last-diag-ref", feedback_last_diag_ref_verb(dir)));
  auto call = [&](std::string name, json::Array args) {
    return *run(io, verb_registry_dispatch(io.get_executor(), r, ctx_for(name), std::move(args)));
  };
  // Nothing has been written to the folder yet, so off is the level when no file exists.
  EXPECT_EQ(call("diag:getLevel", {}).value(), json::Value("off"));
  EXPECT_EQ(call("diag:setLevel", json::Array{"errors"}).value(), json::Value());
  EXPECT_EQ(call("diag:getLevel", {}).value(), json::Value("errors"));
  EXPECT_EQ(call("diag:setLevel", json::Array{1}).value(), json::Value());  // unchanged
  EXPECT_EQ(call("diag:getLevel", {}).value(), json::Value("errors"));
  // A name it does not know is refused and changes nothing.
  for (const std::string& name :
       std::vector<std::string>{"Verbose", "", "../..", std::string(1 << 20, 'v')})
    EXPECT_EQ(call("diag:setLevel", json::Array{name}).error(),
              "unknown diagnostics level: use off, errors or verbose");
  EXPECT_EQ(call("diag:getLevel", {}).value(), json::Value("errors"));
  EXPECT_EQ(call("diag:setLevel", json::Array{"off"}).value(), json::Value());
  EXPECT_EQ(call("diag:getLevel", {}).value(), json::Value("off"));
  // A write that fails is answered as failed.
  std::filesystem::remove(dir / "diag-level");
  // A directory with something in it now sits where the file belongs, so the level cannot be
  // written there. It has to be removed with its content before the plain file below can take its
  // place.
  std::filesystem::create_directories(dir / "diag-level" / "in-the-way");
  auto failed = call("diag:setLevel", json::Array{"verbose"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("could not write diag-level: ")) << failed.error();
  std::filesystem::remove_all(dir / "diag-level");
  { std::ofstream(dir / "diag-level") << "verbose\n"; }
  // The file was changed behind the verbs' back, so the level must be read from disk on each call,
  // and the trailing newline must be cut off.
  EXPECT_EQ(call("diag:getLevel", {}).value(), json::Value("verbose"));

  EXPECT_EQ(call("feedback:last-diag-ref", {}).value(), json::Value());
  // Surrounding white space is trimmed before the form is checked. Six lowercase hex digits after
  // diag- are accepted; uppercase digits, five digits, 65 digits and another prefix each give the
  // same empty answer as a missing file.
  for (auto [text, want] : std::vector<std::pair<std::string, json::Value>>{
           {"  diag-0a1b2c\n", json::Value("diag-0a1b2c")},
           {"diag-0A1B2C", json::Value()},
           {"diag-0a1b2", json::Value()},
           {"diag-" + std::string(65, 'a'), json::Value()},
           {"ref-0a1b2c", json::Value()}}) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // verb reads it. Opening it also truncates what the previous row left.
    std::ofstream(dir / "diag-last-ref") << text;
    EXPECT_EQ(call("feedback:last-diag-ref", {}).value(), want) << text;
  }
  std::filesystem::remove_all(dir);
}
