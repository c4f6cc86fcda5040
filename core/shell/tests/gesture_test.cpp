/*
 * Tests the path of a user gesture from page to operating system and back, plus the small models
 * beside it. run_gesture asks the Core half for a ticket, a kind and a spec, checks all three,
 * lets the OsRunner act and reports the outcome to the Core under the same ticket. The first tests
 * feed the spec checks directly; the flow tests replace both ends with doubles and look at what
 * reached them. Zoom steps, menu contents and the drag image are pure data and are tested without
 * doubles.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vorel/json/json.hpp"
#include "vorel/shell/gesture.hpp"
#include "vorel/shell/gesture_service.hpp"
#include "vorel/shell/menu_model.hpp"
#include "vorel/shell/zoom.hpp"

namespace vorel::shell {
namespace {

// Bad JSON is recorded as a test failure, yet a default value is returned instead of dereferencing
// the empty result, so the caller can run on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Puts success and refusal into one string; the "ok " prefix keeps an accepted path from being
// mistaken for an error text.
std::string path_check(std::string_view spec_json) {
  auto r = check_path_spec(parse(spec_json));
  return r ? "ok " + *r : r.error();
}

TEST(GestureChecks, Paths) {
  struct Case {
    const char* spec;
    const char* expected;
  };
  // A double slash is refused just at the start, where it can name a network share; "/a//b" passes
  // and is returned unnormalised. Dots are judged by whole component: ".." is refused, "...b" and
  // ".c" are ordinary names. An embedded NUL is refused because C interfaces would cut the path
  // there.
  const Case cases[] = {
      {R"({"path":"/home/u/Music/take.wav"})", "ok /home/u/Music/take.wav"},
      {R"({"path":"/"})", "ok /"},
      {R"({"path":"/a//b"})", "ok /a//b"},
      {R"({"path":"//server/share"})", "network and device paths are refused"},
      {R"({"path":"//"})", "network and device paths are refused"},
      {R"({"path":"/a\u0000b"})", "network and device paths are refused"},
      {R"({"path":"relative/take.wav"})", "path must be absolute"},
      {R"({"path":""})", "path must be absolute"},
      {R"({"path":"C:/Music/take.wav"})", "path must be absolute"},
      {R"({"path":"/a/../b"})", "path may not contain . or .."},
      {R"({"path":"/a/./b"})", "path may not contain . or .."},
      {R"({"path":"/a/.."})", "path may not contain . or .."},
      {R"({"path":"/a/...b/.c"})", "ok /a/...b/.c"},
      {R"({"path":5})", "spec has no path"},
      {R"({})", "spec has no path"},
      {R"("/a")", "spec has no path"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_check(c.spec), c.expected) << c.spec;
}

TEST(GestureChecks, DialogAndConfirmSpecs) {
  auto empty = check_dialog_spec(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->title);
  EXPECT_TRUE(empty->filters.empty());
  EXPECT_FALSE(empty->may_create);
  // A spec may also be an array with the fields in order, here the title and then a null button,
  // which counts as absent.
  auto arr = check_dialog_spec(parse(R"(["T", null])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->title, "T");
  EXPECT_FALSE(arr->button);
  // Filters take either form as well, and both occur in one list here. The unknown key "x" is
  // ignored.
  auto f = check_dialog_spec(
      parse(R"({"filters":[{"name":"Audio","extensions":["wav","flac"]},["Any",["*"]]],"x":1})"));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->filters.size(), 2u);
  EXPECT_EQ(f->filters[1].name, "Any");
  EXPECT_TRUE(check_dialog_spec(parse(R"({"title":null})")));

  struct Refused {
    const char* spec;
    const char* starts;
  };
  // Null is accepted for the optional title but not for filters or mayCreate, which may be left
  // out but not nulled. The default name is refused when it is empty, is "..", or holds a slash or
  // a colon.
  const Refused refused[] = {
      {R"({"filters":null})", "bad dialog spec: invalid type: null"},
      {R"({"mayCreate":null})", "bad dialog spec: invalid type: null"},
      {R"({"mayCreate":1})", "bad dialog spec: invalid type: integer"},
      {R"({"filters":[["only"]]})",
       "bad dialog spec: invalid length 1, expected struct Filter with 2 elements"},
      {R"("title")", "bad dialog spec: invalid type: string"},
      {R"({"defaultName":""})", "a default file name may not carry a path"},
      {R"({"defaultName":".."})", "a default file name may not carry a path"},
      {R"({"defaultName":"a/b.wav"})", "a default file name may not carry a path"},
      {R"({"defaultName":"c:b.wav"})", "a default file name may not carry a path"},
  };
  for (const auto& r : refused) {
    auto got = check_dialog_spec(parse(r.spec));
    ASSERT_FALSE(got) << r.spec;
    // Compares just the beginning, so that the tail of a type error may change without breaking
    // the test.
    EXPECT_TRUE(got.error().starts_with(r.starts)) << r.spec << " gave " << got.error();
  }
  EXPECT_TRUE(check_dialog_spec(parse(R"({"defaultName":"take 1.wav"})")));

  auto confirm = check_confirm_spec(
      parse(R"({"title":"T","message":"M","detail":"D","buttons":["No","Yes"],"defaultId":1})"));
  ASSERT_TRUE(confirm);
  // Message and detail are joined with a blank line between them.
  EXPECT_EQ(confirm_text(*confirm), "M\n\nD");
  EXPECT_EQ(check_confirm_spec(parse(R"({"buttons":["one"]})")).error(),
            "confirm needs exactly two buttons (cancel, accept)");
  EXPECT_EQ(check_confirm_spec(parse(R"({"buttons":["a","b","c"]})")).error(),
            "confirm needs exactly two buttons (cancel, accept)");
  // Unlike the dialog spec, a confirm spec does not accept a null title.
  EXPECT_TRUE(check_confirm_spec(parse(R"({"title":null})"))
                  .error()
                  .starts_with("bad confirm spec: invalid type: null"));
}

TEST(GestureChecks, LinksTicketsAndReports) {
  // The scheme is compared without regard to case and must be https; an address with nothing after
  // the scheme is refused too.
  const std::pair<const char*, bool> links[] = {
      {"https://example.com/a", true},
      {"HTTPS://example.com", true},
      {"http://example.com", false},
      {"file:///etc/passwd", false},
      {"mailto:a@b.c", false},
      {"example.com", false},
      {"https://", false},
      {"javascript:alert(1)", false},
  };
  for (auto [url, ok] : links) EXPECT_EQ(is_https_link(url), ok) << url;
  EXPECT_TRUE(is_web_link("http://example.com/x"));
  EXPECT_FALSE(is_web_link("file:///x"));
  EXPECT_EQ(check_open_url_spec(parse(R"({"url":5})")).error(), "open-url spec has no url");
  EXPECT_EQ(check_open_url_spec(parse(R"({"url":"http://x"})")).error(),
            "only https links can be opened");

  // Sixteen bytes are 128 bits, which need 22 characters of 6 bits, 132 in all. The check covers
  // length and alphabet: 21 characters fail, and so does the padding sign. The four spare bits are
  // not required to be zero, as "-" has the value 62, binary 111110, and still passes.
  EXPECT_TRUE(check_ticket_form("abcdefghijklmnopqrstu-"));
  EXPECT_FALSE(check_ticket_form("abcdefghijklmnopqrstu"));
  EXPECT_FALSE(check_ticket_form("abcdefghijklmnopqrstu="));

  EXPECT_EQ(json::to_compact_string(json::Value(report_to_json(Report::failed("x")))),
            R"({"outcome":"failed","error":"x"})");
  // A default Report already means done. The three objects below show that fields without content
  // are left out of the JSON instead of being written as null or an empty list.
  Report accepted;
  accepted.choice = 1;
  EXPECT_EQ(json::to_compact_string(json::Value(report_to_json(accepted))),
            R"({"outcome":"done","choice":1})");
  Report picked;
  picked.paths = {"/a"};
  EXPECT_EQ(json::to_compact_string(json::Value(report_to_json(picked))),
            R"({"outcome":"done","paths":["/a"]})");
  EXPECT_EQ(json::to_compact_string(json::Value(report_to_json(Report::cancelled()))),
            R"({"outcome":"cancelled"})");
}

// A Core half that grants what the test chose and records the reports.
class ScriptedCore : public CoreGestures {
 public:
  json::Value answer;
  // The Core accepts each completion unless a test puts another answer here.
  json::Value completion = parse(R"({"ok":true,"data":null})");
  std::vector<std::string> completed;
  // Goes through the real read_begin_answer, so channel and ticket errors come from the code under
  // test and not from this double.
  BeginResult begin(std::string_view channel, json::Array) override {
    return read_begin_answer(channel, answer);
  }
  json::Value complete(const std::string& ticket, const Report& report) override {
    // Stores ticket and report as one line, which lets a test compare both at once.
    completed.push_back(ticket + " " +
                        json::to_compact_string(json::Value(report_to_json(report))));
    return completion;
  }
};

// Succeeds without touching the system; the count shows whether a gesture got past all checks.
class RecordingRunner : public OsRunner {
 public:
  int runs = 0;
  Report run(const OsGesture&) override {
    ++runs;
    return Report::done();
  }
};

// None of these refusals may reach the runner or the completion call, which the two checks after
// the cases confirm together.
TEST(GestureFlow, Refusals) {
  auto core = std::make_shared<ScriptedCore>();
  ShellGestures g{core, {}};
  RecordingRunner runner;
  // Channel names are case-sensitive, so the capital letter alone makes this an unknown channel.
  auto r = run_gesture(g, runner, "Library:reveal", {});
  EXPECT_EQ(json::to_compact_string(r.reply),
            R"({"ok":false,"error":"Library:reveal: not a gesture channel","code":"bad_request"})");

  core->answer = parse(R"({"gestureId":"short","kind":"reveal","spec":{}})");
  r = run_gesture(g, runner, "library:reveal", {});
  EXPECT_EQ(r.reply.find("error")->as_string(),
            "library:reveal: gesture ticket is not 16 bytes base64url");
  // This ticket has a valid form, 22 characters, so the check gets as far as the kind, which is
  // case-sensitive too.
  core->answer = parse(R"({"gestureId":"AAAAAAAAAAAAAAAAAAAAAA","kind":"Reveal","spec":{}})");
  r = run_gesture(g, runner, "library:reveal", {});
  EXPECT_EQ(r.reply.find("error")->as_string(), "library:reveal: unknown gesture kind");
  // A refusal by the Core goes back to the page unchanged, including its code.
  core->answer = parse(R"({"ok":false,"error":"nope","code":"not_ported"})");
  r = run_gesture(g, runner, "library:reveal", {});
  EXPECT_EQ(r.reply, core->answer);
  EXPECT_EQ(runner.runs, 0);
  EXPECT_TRUE(core->completed.empty());

  ShellGestures missing{std::make_shared<MissingCoreGestures>(), {}};
  r = run_gesture(missing, runner, "feedback:open", {});
  EXPECT_EQ(
      json::to_compact_string(r.reply),
      R"({"ok":false,"error":"feedback:open: Core has no gesture service yet","code":"native_required"})");
}

TEST(GestureFlow, TicketRunsOnceAndRefusedSpecsStillReport) {
  auto core = std::make_shared<ScriptedCore>();
  ShellGestures g{core, {}};
  RecordingRunner runner;
  core->answer =
      parse(R"({"gestureId":"AAAAAAAAAAAAAAAAAAAAAA","kind":"reveal","spec":{"path":"/a"}})");
  // The Core hands out the same ticket twice. The second run is stopped by the shell itself, with
  // neither a runner call nor a second completion, so the same ShellGestures object must serve
  // both calls.
  auto first = run_gesture(g, runner, "library:reveal", {});
  auto second = run_gesture(g, runner, "library:reveal", {});
  EXPECT_EQ(runner.runs, 1);
  EXPECT_EQ(
      json::to_compact_string(second.reply),
      R"({"ok":false,"error":"library:reveal: gesture ticket already used","code":"gesture_spent"})");
  ASSERT_EQ(core->completed.size(), 1u);

  // A fresh ticket is needed, or the spent check would answer first. The bad path keeps the runner
  // at one run, but the Core is still told of the failure and so learns how its ticket ended.
  core->answer =
      parse(R"({"gestureId":"BBBBBBBBBBBBBBBBBBBBBB","kind":"reveal","spec":{"path":"/a/../b"}})");
  run_gesture(g, runner, "library:reveal", {});
  EXPECT_EQ(runner.runs, 1);
  EXPECT_EQ(
      core->completed.back(),
      R"(BBBBBBBBBBBBBBBBBBBBBB {"outcome":"failed","error":"path may not contain . or .."})");
  core->answer =
      parse(R"({"gestureId":"CCCCCCCCCCCCCCCCCCCCCC","kind":"quit-install","spec":null})");
  run_gesture(g, runner, "update:install", {});
  EXPECT_EQ(
      core->completed.back(),
      R"(CCCCCCCCCCCCCCCCCCCCCC {"outcome":"failed","error":"this shell has no updater to install with"})");
}

TEST(GestureFlow, RelaunchOnlyWhenTheCoreApproves) {
  auto core = std::make_shared<ScriptedCore>();
  ShellGestures g{core, {}};
  RecordingRunner runner;
  // The relaunch flag needs both a relaunch kind and a completion the Core answers with ok. The
  // second block breaks the latter, the third the former. Each block uses its own ticket, because
  // a spent one would be refused and clear the flag for the wrong reason.
  core->answer = parse(R"({"gestureId":"DDDDDDDDDDDDDDDDDDDDDD","kind":"relaunch","spec":null})");
  EXPECT_TRUE(run_gesture(g, runner, "storage:restart-to-apply", {}).relaunch);
  core->answer = parse(R"({"gestureId":"EEEEEEEEEEEEEEEEEEEEEE","kind":"relaunch","spec":null})");
  core->completion = parse(R"({"ok":false,"error":"no","code":"x"})");
  EXPECT_FALSE(run_gesture(g, runner, "storage:restart-to-apply", {}).relaunch);
  core->answer =
      parse(R"({"gestureId":"FFFFFFFFFFFFFFFFFFFFFF","kind":"reveal","spec":{"path":"/a"}})");
  core->completion = parse(R"({"ok":true})");
  EXPECT_FALSE(run_gesture(g, runner, "library:reveal", {}).relaunch);
}

TEST(Zoom, StepsAndClamps) {
  ZoomLevel z;
  double f = 1;
  // Seventeen steps of 0.5 from 0 give 8.5, still below the upper limit. The next step would reach
  // 9.0 and is clamped to the exponent whose factor is 5.
  for (int i = 0; i < 17; ++i) f = z.apply(true, kZoomStep);
  EXPECT_DOUBLE_EQ(z.exponent(), 8.5);
  EXPECT_NEAR(f, 4.710213484270575, 1e-12);
  EXPECT_NEAR(z.apply(true, kZoomStep), 5.0, 1e-12);
  EXPECT_DOUBLE_EQ(z.exponent(), kZoomHighest);
  EXPECT_NEAR(z.apply(true, kZoomStep), 5.0, 1e-12);
  EXPECT_EQ(z.apply(false, 0), 1.0);
  // After the reset fifteen steps down give -7.5. The sixteenth would give -8.0 but stops near
  // -7.6036, where the factor is 0.25.
  for (int i = 0; i < 15; ++i) f = z.apply(true, -kZoomStep);
  EXPECT_NEAR(f, 0.2547655226259521, 1e-12);
  EXPECT_NEAR(z.apply(true, -kZoomStep), 0.25, 1e-12);
  // The step back starts from the clamped exponent, not from -8.0: -7.6036 + 0.5 is about -7.1036.
  // Overshoot at a limit is therefore not remembered.
  EXPECT_NEAR(z.apply(true, kZoomStep), 0.2738612787525831, 1e-12);
  EXPECT_DOUBLE_EQ(z.exponent(), -7.1035680338478615);
}

TEST(MenuModel, LinuxKind) {
  auto menu = build_app_menu(PlatformKind::Linux, false);
  // The size is asserted because the loop and the later lookups index into the menu.
  ASSERT_EQ(menu.size(), 5u);
  const char* labels[] = {"File", "Edit", "View", "Window", "Help"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(menu[i].label, labels[i]);
  ASSERT_EQ(menu[0].entries.size(), 1u);
  // std::get throws if the entry is another kind of menu entry, which fails the test as well.
  auto quit = std::get<MenuItem>(menu[0].entries[0]);
  EXPECT_EQ(quit.id, "app.quit");
  EXPECT_EQ(quit.label, "Quit");
  EXPECT_EQ(quit.accelerator, "CmdOrCtrl+Q");
  auto with_backup = build_app_menu(PlatformKind::Linux, true);
  ASSERT_EQ(with_backup[0].entries.size(), 3u);
  EXPECT_EQ(std::get<MenuItem>(with_backup[0].entries[0]).id, "file.backup");
  EXPECT_EQ(std::get<MenuItem>(build_app_menu(PlatformKind::Windows, false)[0].entries[0]).label,
            "Exit");
  EXPECT_EQ(build_app_menu(PlatformKind::MacOs, false).size(), 6u);
  EXPECT_EQ(menu[4].role, SubmenuRole::Help);
  ASSERT_EQ(menu[4].entries.size(), 3u);
  EXPECT_EQ(feedback_items()[2].kind, "question");
}

TEST(DragImage, Disc) {
  const auto& px = drag_image_rgba();
  ASSERT_EQ(px.size(), 16u * 16u * 4u);
  // Pixels lie row by row with four bytes each, alpha last. For (5, 1) the index is (1 * 16 + 5) *
  // 4 + 3 = 87.
  auto opaque = [&](int x, int y) { return px[(y * 16 + x) * 4 + 3] == 0xFF; };
  EXPECT_FALSE(opaque(7, 0));
  // The probes fit a disc of radius 7 round (7.5, 7.5): (5, 1) has squared distance 48.5, inside
  // 49, while (4, 1) has 54.5 and lies outside.
  EXPECT_TRUE(opaque(5, 1));
  EXPECT_FALSE(opaque(4, 1));
  EXPECT_TRUE(opaque(1, 7));
  EXPECT_FALSE(opaque(0, 7));
  EXPECT_EQ(px[(7 * 16 + 7) * 4], 0x7C);
}

}  // namespace
}  // namespace vorel::shell
