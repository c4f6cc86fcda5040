/*
 * Tests pairing with sibling apps and the verb calls they may then make, from the parsers up to
 * the HTTP handlers. Tables of texts and expected messages cover the single functions; a fixture
 * with a scripted user prompt, a gated verb answerer, a temporary folder and a hand-moved clock
 * covers the handlers. There, a pair request yields a token, the token authorises verb calls, and
 * the handlers share one state with the pair records and the memo of rate limits, declines and
 * hand-offs. The coroutine handlers run on one io_context and one thread, so their order is
 * repeatable.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/server/sibling.hpp"
#include "vorel/server/verb_args.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorel;
using namespace vorel::server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one coroutine to its end on the calling thread and returns its value; get() rethrows what
// it threw. run() leaves the context stopped once it is out of work, so without restart() a second
// call would return at once and get() would wait forever.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Plays the user: returns `answer` at once, whatever the wait, and an empty one stands for nobody
// answering in time. The wait is only recorded, so a timeout is tested without time passing.
struct ScriptedPrompt : PairPrompt {
  std::optional<PairAnswer> answer;
  int asked = 0;
  std::chrono::milliseconds last_wait{0};
  asio::awaitable<std::optional<PairAnswer>> ask(PairRequest, std::chrono::milliseconds wait) override {
    ++asked;
    last_wait = wait;
    co_return answer;
  }
};

// Counts runs; while `gate` is closed every run waits for it.
struct GatedAnswerer : SiblingVerbAnswerer {
  std::shared_ptr<runtime::Watch<bool>> gate = std::make_shared<runtime::Watch<bool>>(true);
  std::atomic<int> runs = 0;
  SiblingVerbOutcome outcome{SiblingVerbOutcome::Kind::Done, {}};
  std::string last_caller;
  // Version 1 alone is offered for every verb, so an envelope with v 0 passes the envelope check
  // but is refused for its version.
  std::vector<std::uint64_t> taqen_verb_versions(std::string_view) const override { return {1}; }
  asio::awaitable<SiblingVerbOutcome> answer_taqen_verb(std::string, std::string caller,
                                                        json::Value) override {
    ++runs;
    last_caller = caller;
    auto g = gate;
    co_await g->wait_until([](bool open) { return open; });
    co_return outcome;
  }
};

// The state's clock captures `this`, so the fixture must stay where it was built: a copy's state
// would still read the time of the original.
struct SiblingFixture {
  test_support::TempDir dir{"vorel-sibling"};
  std::shared_ptr<ScriptedPrompt> prompt = std::make_shared<ScriptedPrompt>();
  std::shared_ptr<GatedAnswerer> answerer = std::make_shared<GatedAnswerer>();
  // Time moves only when a test adds to it, so windows of a minute or a day are crossed without
  // waiting.
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::shared_ptr<TaqenHttpState> state;
  asio::io_context io;

  SiblingFixture() {
    state = *taqen_http_state_new(dir.path(), std::string(64, 'a'), prompt, answerer);
    state->clock = [this] { return now; };
  }

  // `id` and `send` are pasted in unescaped: `send` must be a whole JSON array, brackets included.
  std::string pair_body(std::string id = "com.example.tool",
                        std::string send = R"(["analysis.result"])") {
    return R"({"v":1,"from":{"id":")" + id +
           R"(","name":"Tool","version":"1.0.0","apiVersion":1,"exe":"/usr/bin/tool"},"verbs":{"send":)" +
           send + R"(},"nonce":"n"})";
  }
  SiblingReply pair(std::string body, std::string intro = std::string(64, 'a')) {
    return run_on(io, taqen_pair_handler(state, intro, std::move(body)));
  }
  // For a 200 reply only: an error body has no `data`, and find() would give a null pointer.
  std::string token_of(const SiblingReply& r) {
    return r.body.find("data")->find("token")->as_string();
  }
  SiblingReply verb(std::string token, std::string body, std::string name = "analysis.result") {
    return run_on(io, taqen_verb_handler(state, std::move(name), "Bearer " + token, std::move(body)));
  }
};

// `extra` goes in just before the closing brace. A single space there leaves the JSON value the
// same but changes the bytes, which is how tests make a second body for one hand-off.
std::string envelope(std::string handoff = "0f8fad5b-d9cb-469f-a165-70867728950e",
                     std::string extra = "") {
  return R"({"v":1,"handoffId":")" + handoff + R"(","sentAt":"2025-01-01T00:00:00Z")" + extra + "}";
}

std::string error_code(const SiblingReply& r) {
  const json::Value* c = r.body.find("code");
  return c ? c->as_string() : "";
}
std::string error_text(const SiblingReply& r) {
  const json::Value* c = r.body.find("error");
  return c ? c->as_string() : "";
}

}  // namespace

// The last case shows that codes are matched by exact case and that an unknown one gets 403.
TEST(SiblingStatus, CodesMapToStatuses) {
  std::vector<std::pair<std::string, int>> cases = {
      {"not_found", 404},         {"bad_request", 400},        {"unauthorized", 401},
      {"pair_expired", 410},      {"idempotency_conflict", 409}, {"resource_locked", 423},
      {"pair_rate_limited", 429}, {"api_version_unsupported", 400}, {"origin_denied", 403},
      {"scope_denied", 403},      {"Not_Found", 403}};
  for (auto& [code, status] : cases) EXPECT_EQ(sibling_error_status(code), status) << code;
  auto r = sibling_error_response({"unauthorized", "unauthorized"});
  EXPECT_EQ(json::to_compact_string(r.body),
            R"({"ok":false,"error":"unauthorized","code":"unauthorized"})");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second, "Bearer");
}

TEST(SiblingRecords, ReadersAndTheirTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Both an object and an array in field order are read. Unknown members such as `sentAt` are
  // passed over, but a repeated known one is an error. Integers must be written as integers: 1.0
  // is refused where 1 is accepted. In the second text the verbs array has one element, so its
  // second list may be left out.
  std::vector<Case> pair_bodies = {
      {R"({"v":1,"from":{"id":"a.b","name":"n","version":"1","apiVersion":1,"exe":"/x"},"verbs":{},"nonce":"n","sentAt":"x"})", ""},
      {R"([1,["a.b","n","1",1,"/x"],[["analysis.result"]],"n"])", ""},
      {R"([1,["a.b","n","1",1,"/x"],[]])", "invalid length 3, expected struct PairBody with 4 elements"},
      {R"({"v":1.0,"from":{},"verbs":{},"nonce":"n"})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"v":-1,"from":{},"verbs":{},"nonce":"n"})", "invalid value: integer `-1`, expected u64"},
      {R"({"v":1,"from":{"id":"a.b","name":"n","version":"1","apiVersion":1,"exe":"/x"},"nonce":"n"})", "missing field `verbs`"},
      {R"({"v":1,"from":{"id":"a.b","name":"n","version":"1","apiVersion":1},"verbs":{},"nonce":"n"})", "missing field `exe`"},
      {R"({"v":1,"from":3,"verbs":{},"nonce":"n"})", "invalid type: integer `3`, expected struct PairFrom"},
      {R"({"v":1,"from":{"id":"a.b","name":"n","version":"1","apiVersion":1,"exe":"/x"},"verbs":{"send":null},"nonce":"n"})", "invalid type: null"},
      {R"({"v":1,"from":{"id":"a.b","name":"n","version":"1","apiVersion":1,"exe":"/x"},"verbs":{},"nonce":"n","nonce":"m"})", "duplicate field `nonce`"},
      {R"({"v":1,"from":{"id":"a.b","name":"n","version":"1","apiVersion":1,"exe":"/x"},"verbs":{},"nonce":"n"} x)", "trailing characters"},
  };
  for (auto& c : pair_bodies) {
    auto r = read_pair_body(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
      EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos);
    }
  }
  // The reader takes any schema string; taqen_pairs_open is what turns away one it does not know.
  // A row written as an array may leave out its seventh element, `revoked`, so six elements pass
  // and five fail. A row written as an object may lack `revoked` too, but must not give it as
  // null.
  std::vector<Case> docs = {
      {R"({"schema":"anything","pairs":[]})", ""},
      {R"({"schema":"taqen-pairs/1"})", "missing field `pairs`"},
      {R"({"schema":"s","pairs":[["p","c","n","d",[],0]]})", ""},
      {R"({"schema":"s","pairs":[["p","c","n","d",[]]]})", "expected struct PairRow with 7 elements"},
      {R"({"schema":"s","pairs":[{"pairId":"p","callerId":"c","callerName":"n","tokenSha256":"d","scopes":[],"createdAt":-1}]})", "invalid value"},
      {R"({"schema":"s","pairs":[{"pairId":"p","callerId":"c","callerName":"n","tokenSha256":"d","scopes":[],"createdAt":1.5}]})", "invalid type"},
      {R"({"schema":"s","pairs":[{"pairId":"p","callerId":"c","callerName":"n","tokenSha256":"d","scopes":[],"createdAt":1,"revoked":null}]})", "invalid type: null"},
      {R"(7)", "expected struct PairsDoc"},
  };
  for (auto& c : docs) {
    auto r = read_pairs_doc(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
  auto row = read_pairs_doc(R"({"schema":"s","pairs":[{"pairId":"p","callerId":"c","callerName":"n","tokenSha256":"d","scopes":["x"],"createdAt":0,"note":{}}]})");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->pairs[0].revoked);
}

TEST(SiblingPairRequest, ChecksInOrder) {
  // `v` and `verbs` are pasted as raw JSON, so a case can send 1.0 as a number. The other parts go
  // inside quotes unescaped, so escapes in them are decoded by the JSON reader.
  auto body = [](std::string v, std::string id, std::string name, std::string nonce,
                 std::string verbs) {
    return R"({"v":)" + v + R"(,"from":{"id":")" + id + R"(","name":")" + name +
           R"(","version":"1","apiVersion":1,"exe":"/x"},"verbs":)" + verbs + R"(,"nonce":")" +
           nonce + R"("})";
  };
  // An empty code means the request is valid. `message` need only be the start of the real
  // message, since reader errors continue with details.
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  const std::string printable =
      "from.name, from.version, from.exe and nonce must be 1-512 printable characters";
  std::vector<Case> cases = {
      {body("1", "com.a.b", "N", "n", "{}"), "", ""},
      {body("2", "com.a.b", "N", "n", "{}"), "api_version_unsupported",
       "pair request v and from.apiVersion must be 1"},
      {body("1", "nodots", "N", "n", "{}"), "bad_request", "from.id is not a taqen id"},
      {body("1", "a..b", "N", "n", "{}"), "bad_request", "from.id is not a taqen id"},
      {body("1", "a.b", "N", std::string(513, 'x'), "{}"), "bad_request", printable},
      {body("1", "a.b", "N", std::string(512, 'x'), "{}"), "", ""},
      {body("1", "a.b", "a\\tb", "n", "{}"), "bad_request", printable},
      {body("1", "a.b", "a\\u0085b", "n", "{}"), "bad_request", printable},
      {body("1", "a.b", "<b>x</b>", "n", "{}"), "", ""},
      {body("1", "a.b", "N", "n", R"({"send":["analysis.result"],"receive":["track.close"]})"),
       "bad_request", "unknown verb track.close"},
      {body("1", "a.b", "N", "n", R"({"send":["Track.open"]})"), "bad_request",
       "unknown verb Track.open"},
      {body("1.0", "a.b", "N", "n", "{}"), "bad_request", "pair request: invalid type"},
  };
  // The length counts bytes, not characters: 200 signs of three bytes each make 600, over 512.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\xe2\x82\xac";
  cases.push_back({body("1", "a.b", long_name, "n", "{}"), "bad_request", printable});
  for (auto& c : cases) {
    auto r = validate_pair_request(c.body);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().code, c.code) << c.body;
      EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    }
  }
}

TEST(SiblingEnvelope, Table) {
  const std::string obj = "verb body must be a JSON object";
  const std::string v = "v must be a positive integer";
  const std::string h = "handoffId must be a lower-case UUIDv4";
  // v 0 passes at this stage. The id must have 4 as its version digit, so 169f fails, but the
  // second case shows that the variant digit (0 in 0165) is not checked. Ids of 35 and 37
  // characters fail as well. sentAt may be an empty string, so no time format is required.
  std::vector<std::pair<std::string, std::string>> cases = {
      {envelope(), ""},
      {R"({"v":0,"handoffId":"0f8fad5b-d9cb-469f-0165-70867728950e","sentAt":""})", ""},
      {"[]", obj},
      {"\"x\"", obj},
      {"", obj},
      {R"({"v":-1,"handoffId":"0f8fad5b-d9cb-469f-a165-70867728950e","sentAt":""})", v},
      {R"({"v":1.5,"handoffId":"0f8fad5b-d9cb-469f-a165-70867728950e","sentAt":""})", v},
      {R"({"v":1.0,"handoffId":"0f8fad5b-d9cb-469f-a165-70867728950e","sentAt":""})", v},
      {R"({"v":"1","handoffId":"0f8fad5b-d9cb-469f-a165-70867728950e","sentAt":""})", v},
      {R"({"handoffId":"0f8fad5b-d9cb-469f-a165-70867728950e","sentAt":""})", v},
      {R"({"v":1,"handoffId":"0F8FAD5B-D9CB-469F-A165-70867728950E","sentAt":""})", h},
      {R"({"v":1,"handoffId":"0f8fad5b-d9cb-169f-a165-70867728950e","sentAt":""})", h},
      {R"({"v":1,"handoffId":"0f8fad5b-d9cb-469f-a165-70867728950","sentAt":""})", h},
      {R"({"v":1,"handoffId":"0f8fad5b-d9cb-469f-a165-70867728950ee","sentAt":""})", h},
      {R"({"v":1,"handoffId":"0f8fad5b-d9cb-469f-a165-70867728950e","sentAt":1})",
       "sentAt must be a string"},
  };
  // 4 MB of empty arrays: over 50 MB once read.
  std::string pad;
  // Each turn adds 3 characters, 3.9 million in all. The cap is on memory after reading, not on
  // the text's length; the last [] follows the final comma and keeps the JSON valid.
  for (int i = 0; i < 1300000; ++i) pad += "[],";
  cases.push_back({R"({"v":1,"pad":[)" + pad + "[]]}", std::string(kHandoffMemoryMessage)});
  for (auto& [body, message] : cases) {
    auto r = validate_handoff_envelope(body);
    if (message.empty()) {
      EXPECT_TRUE(r) << body;
    } else {
      ASSERT_FALSE(r) << body;
      EXPECT_EQ(r.error().message, message) << body;
    }
  }
}

TEST(SiblingPairsStore, WritesReadsRevokesAndNeverLosesRows) {
  test_support::TempDir dir{"vorel-pairs"};
  PairsStore store = taqen_pairs_open(dir.path());
  EXPECT_TRUE(store.rows.empty());
  EXPECT_FALSE(store.blocked);
  auto first = taqen_create_pair(store, "a.b", "A", {"analysis.result"});
  ASSERT_TRUE(first);
  auto second = taqen_create_pair(store, "a.b", "A", {});
  ASSERT_TRUE(second);
  const fs::path file = dir.path() / "taqen" / "pairs.json";
  std::string text = slurp(file);
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"taqen-pairs/1\",\n  \"pairs\": [\n"));
  EXPECT_EQ(text.back(), '\n');
  // Only a digest of the token is stored, so the file must not contain the token itself.
  EXPECT_EQ(text.find(first->second), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PairsStore again = taqen_pairs_open(dir.path());
  ASSERT_EQ(again.rows.size(), 2u);
  // Pairing the same caller again revoked the first row but kept it, so its token is told apart
  // from one that was never issued.
  EXPECT_EQ(taqen_pair_by_token(again, first->second).kind, PairLookupKind::Revoked);
  EXPECT_EQ(taqen_pair_by_token(again, second->second).kind, PairLookupKind::Active);
  EXPECT_EQ(taqen_pair_by_token(again, "nope").kind, PairLookupKind::NotFound);
  EXPECT_EQ(*taqen_revoke_pair(again, second->first.pair_id), true);
  EXPECT_EQ(*taqen_revoke_pair(again, second->first.pair_id), false);

  // An unreadable document is set aside, not dropped; an earlier one is kept.
  for (int round = 0; round < 2; ++round) {
    { std::ofstream(file) << "{ broken"; }
    PairsStore damaged = taqen_pairs_open(dir.path());
    EXPECT_TRUE(damaged.rows.empty());
    EXPECT_FALSE(damaged.blocked);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(taqen_create_pair(damaged, "c.d", "C", {}));
  }
  { std::ofstream(file) << R"({"schema":"taqen-pairs/2","pairs":[]})"; }
  (void)taqen_pairs_open(dir.path());
  // Two broken texts and one document with an unknown schema make three, so each needs a name of
  // its own even when made in quick succession.
  int set_aside = 0;
  for (auto& e : fs::directory_iterator(dir.path() / "taqen")) {
    if (e.path().filename().string().starts_with("pairs.json.corrupt-")) ++set_aside;
  }
  EXPECT_EQ(set_aside, 3);

  // A folder in the file's place: left alone, writes refused.
  fs::remove(file);
  fs::create_directory(file);
  PairsStore blocked = taqen_pairs_open(dir.path());
  EXPECT_TRUE(blocked.blocked);
  EXPECT_FALSE(taqen_create_pair(blocked, "e.f", "E", {}));
  EXPECT_TRUE(fs::is_directory(file));
}

TEST(SiblingMemo, RateWindowDeclinesAndLifetime) {
  TaqenMemo memo;
  Clock::time_point t0 = Clock::time_point{} + 100h;
  // Admitted at 0, 1, 2, 3 and 4 s, which fills the window of 60 s.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(taqen_rate_limit_check(memo, "a", t0 + i * 1s));
  EXPECT_FALSE(taqen_rate_limit_check(memo, "a", t0 + 59s));
  EXPECT_TRUE(taqen_rate_limit_check(memo, "b", t0 + 59s));
  EXPECT_FALSE(taqen_rate_limit_check(memo, "a", t0 + 60s - 1ns));
  // Refused attempts are not counted: with those at 59 s and just before 60 s, the window would
  // still hold six and this call would fail.
  EXPECT_TRUE(taqen_rate_limit_check(memo, "a", t0 + 60s));  // the first one aged out

  taqen_record_decline(memo, "a", t0);
  EXPECT_TRUE(taqen_recently_declined(memo, "a", t0 + 86400s - 1ns));
  EXPECT_FALSE(taqen_recently_declined(memo, "b", t0));
  EXPECT_FALSE(taqen_recently_declined(memo, "a", t0 + 86400s));

  IdempotencyKey key{"sib:a", "analysis.result", "h"};
  Sha256Digest d1 = body_sha256("one"), d2 = body_sha256("two");
  // A miss also claims the key, so the same body now waits and a different one is a conflict.
  auto miss = taqen_idempotency_lookup(memo, key, d1, t0);
  ASSERT_EQ(miss.kind, IdempotencyLookup::Kind::Miss);
  EXPECT_EQ(taqen_idempotency_lookup(memo, key, d1, t0).kind, IdempotencyLookup::Kind::Wait);
  EXPECT_EQ(taqen_idempotency_lookup(memo, key, d2, t0).kind, IdempotencyLookup::Kind::Conflict);
  // A failed run leaves nothing.
  auto cell = taqen_idempotency_finish(memo, key, d1, VerbCallResult{std::nullopt, {"x", "y"}}, t0);
  EXPECT_EQ(cell, miss.wait);
  EXPECT_EQ(memo.calls.running_count(), 0u);
  ASSERT_EQ(taqen_idempotency_lookup(memo, key, d1, t0).kind, IdempotencyLookup::Kind::Miss);
  taqen_idempotency_finish(memo, key, d1, VerbCallResult{json::Value("data"), {}}, t0);
  EXPECT_EQ(taqen_idempotency_lookup(memo, key, d1, t0 + 86400s - 1ns).kind,
            IdempotencyLookup::Kind::Replay);
  // The caller is part of the key, so another app with the same hand-off and body starts afresh.
  EXPECT_EQ(taqen_idempotency_lookup(memo, {"sib:b", "analysis.result", "h"}, d1, t0).kind,
            IdempotencyLookup::Kind::Miss);
  EXPECT_EQ(taqen_idempotency_lookup(memo, key, d1, t0 + 86400s).kind,
            IdempotencyLookup::Kind::Miss);
}

TEST(SiblingRoutes, PairingAnswersAndMemory) {
  SiblingFixture f;
  // Wrong intro secret: refused before the body is looked at.
  EXPECT_EQ(f.pair("garbage", std::string(64, 'b')).status, 401);
  // Nobody answered: 410, nothing recorded, the user is asked again.
  auto expired = f.pair(f.pair_body());
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(error_text(expired), "the user did not answer within 60 s");
  EXPECT_EQ(f.prompt->last_wait, 60s);
  f.prompt->answer = PairAnswer::Decline;
  auto declined = f.pair(f.pair_body());
  EXPECT_EQ(declined.status, 403);
  EXPECT_EQ(error_text(declined), "the user declined the pairing");
  EXPECT_EQ(f.prompt->asked, 2);
  // One nanosecond short of a day the decline still holds: the request is refused and the prompt
  // is not shown, so `asked` stays 2.
  f.now += 86400s - 1ns;
  EXPECT_EQ(error_text(f.pair(f.pair_body())), "the user declined this app in the last 24 hours");
  EXPECT_EQ(f.prompt->asked, 2);
  f.now += 1ns;  // the decline is a day old; the earlier requests are too
  f.prompt->answer = PairAnswer::Approve;
  auto ok = f.pair(f.pair_body());
  ASSERT_EQ(ok.status, 200);
  const auto& data = *ok.body.find("data");
  EXPECT_EQ(data.find("pairId")->as_string().size(), 32u);
  EXPECT_EQ(data.find("token")->as_string().size(), 64u);
  EXPECT_EQ(json::to_compact_string(*data.find("scopes")), R"(["analysis.result"])");
  EXPECT_TRUE(is_sibling_token(*f.state, f.token_of(ok)));
  // Pairing again revokes the earlier token.
  auto again = f.pair(f.pair_body());
  ASSERT_EQ(again.status, 200);
  auto old_call = f.verb(f.token_of(ok), envelope());
  EXPECT_EQ(old_call.status, 403);
  EXPECT_EQ(error_code(old_call), "device_revoked");
  // Five admitted requests a minute (the refused one above counted); the
  // sixth is refused.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f.pair(f.pair_body()).status, 200);
  auto limited = f.pair(f.pair_body());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(error_text(limited), "too many pair requests; wait a minute");
}

TEST(SiblingRoutes, VerbCallsScopesAndIdempotency) {
  SiblingFixture f;
  f.prompt->answer = PairAnswer::Approve;
  std::string token = f.token_of(f.pair(f.pair_body()));

  EXPECT_EQ(run_on(f.io, taqen_verb_handler(f.state, "analysis.result", std::nullopt, envelope())).status, 401);
  EXPECT_EQ(run_on(f.io, taqen_verb_handler(f.state, "analysis.result", "Basic x", envelope())).status, 401);
  EXPECT_EQ(run_on(f.io, taqen_verb_handler(f.state, "analysis.result", "Bearer   ", envelope())).status, 401);
  auto scope = f.verb(token, envelope(), "track.open");
  EXPECT_EQ(scope.status, 403);
  EXPECT_EQ(error_text(scope), "track.open is not in this pairing's scopes");
  // The name is looked up before the scopes, so an unknown verb gives 404 where a known one
  // outside the scopes gives 403.
  auto unknown = f.verb(token, envelope(), "analysis.results");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_text(unknown), "unknown verb analysis.results");
  // An empty optional stands for a body that could not be read. The lower-case `bearer` gets as
  // far as the body check, so the scheme is matched without regard to case.
  auto too_large =
      run_on(f.io, taqen_verb_handler(f.state, "analysis.result", "bearer " + token, std::nullopt));
  EXPECT_EQ(error_text(too_large), "request body is too large or unreadable");
  auto v0 = f.verb(token, R"({"v":0,"handoffId":"0f8fad5b-d9cb-469f-a165-70867728950e","sentAt":""})");
  EXPECT_EQ(error_text(v0), "analysis.result v0 is not supported");

  auto first = f.verb(token, envelope());
  ASSERT_EQ(first.status, 202);
  EXPECT_EQ(json::to_compact_string(first.body),
            R"({"ok":true,"data":{"handoffId":"0f8fad5b-d9cb-469f-a165-70867728950e","state":"done"}})");
  EXPECT_EQ(f.answerer->last_caller, "com.example.tool");
  auto replay = f.verb(token, envelope());
  EXPECT_EQ(replay.status, 202);
  ASSERT_EQ(replay.headers.size(), 1u);
  EXPECT_EQ(replay.headers[0].first, "idempotency-replayed");
  EXPECT_EQ(replay.body, first.body);
  EXPECT_EQ(f.answerer->runs, 1);
  // Same hand-off and same JSON value, but the added space changes the digest of the body, so this
  // is a conflict, not a replay.
  EXPECT_EQ(f.verb(token, envelope("0f8fad5b-d9cb-469f-a165-70867728950e", " ")).status, 409);

  // A refusal of the answerer is not remembered.
  f.answerer->outcome = {SiblingVerbOutcome::Kind::Failed, {"resource_locked", "retry later"}};
  // A new hand-off, because the first one is remembered as done and would be replayed without
  // asking the answerer.
  const std::string other = "1f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(f.verb(token, envelope(other)).status, 423);
  EXPECT_EQ(f.verb(token, envelope(other)).status, 423);
  EXPECT_EQ(f.answerer->runs, 3);
  f.answerer->outcome = {SiblingVerbOutcome::Kind::NoHandler, {}};
  EXPECT_EQ(error_text(f.verb(token, envelope(other))), "no handler for analysis.result");
}

TEST(SiblingRoutes, ConcurrentDuplicatesRunOnce) {
  SiblingFixture f;
  f.prompt->answer = PairAnswer::Approve;
  std::string token = f.token_of(f.pair(f.pair_body()));
  // Closed only after pairing, which does not use the answerer, so that the first call stops
  // inside its run and the others find it unfinished.
  f.answerer->gate->set(false);
  std::vector<SiblingReply> replies;
  for (int i = 0; i < 8; ++i) {
    // Nothing runs until io.run(). On one thread the calls start in the order they are spawned, so
    // the first claims the hand-off and the other seven wait for it.
    asio::co_spawn(f.io, taqen_verb_handler(f.state, "analysis.result", "Bearer " + token, envelope()),
                   [&](std::exception_ptr, SiblingReply r) { replies.push_back(std::move(r)); });
  }
  // Another body for the same hand-off while the first runs: refused at once.
  asio::co_spawn(f.io, taqen_verb_handler(f.state, "analysis.result", "Bearer " + token,
                                          envelope("0f8fad5b-d9cb-469f-a165-70867728950e", " ")),
                 [&](std::exception_ptr, SiblingReply r) {
                   EXPECT_EQ(r.status, 409);
                   // Only this reply opens the gate, so had the conflict waited for the first run,
                   // the gate would stay shut and no reply would arrive.
                   f.answerer->gate->set(true);
                 });
  f.io.restart();
  f.io.run();
  ASSERT_EQ(replies.size(), 8u);
  EXPECT_EQ(f.answerer->runs, 1);
  int replayed = 0;
  for (auto& r : replies) {
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, replies[0].body);
    // Only a replayed reply has a header, and it has one, so the sum counts replays: eight calls
    // less the one that ran.
    replayed += r.headers.size();
  }
  EXPECT_EQ(replayed, 7);
  EXPECT_EQ(f.state->memo.calls.running_count(), 0u);
}

TEST(SiblingRoutes, UnpairAndStoreFailures) {
  SiblingFixture f;
  f.prompt->answer = PairAnswer::Approve;
  auto paired = f.pair(f.pair_body());
  std::string token = f.token_of(paired);
  auto un = taqen_unpair_handler(*f.state, "Bearer " + token);
  ASSERT_EQ(un.status, 200);
  EXPECT_EQ(un.body.find("data")->find("pairId")->as_string(),
            paired.body.find("data")->find("pairId")->as_string());
  auto again = taqen_unpair_handler(*f.state, "Bearer " + token);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(error_code(again), "device_revoked");
  EXPECT_FALSE(is_sibling_token(*f.state, token));
  // Unpairing marks the row and does not remove it, which is why the second call gets
  // device_revoked and not the answer for an unknown token.
  EXPECT_EQ(f.state->pairs.rows.size(), 1u);

  // The document cannot be written: 500 without a code, nothing changed.
  auto next = f.pair(f.pair_body());
  std::string live = f.token_of(next);
  // Set by hand, it makes the store refuse writes without touching the disk.
  f.state->pairs.blocked = "test";
  auto failed = f.pair(f.pair_body());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json::to_compact_string(failed.body), R"({"ok":false,"error":"could not store the pair"})");
  // A successful pairing would have revoked this app's earlier token. After the failed write it
  // still works, so the rows in memory must not change unless the file does.
  EXPECT_TRUE(is_sibling_token(*f.state, live));
  auto unpair_failed = taqen_unpair_handler(*f.state, "Bearer " + live);
  EXPECT_EQ(json::to_compact_string(unpair_failed.body),
            R"({"ok":false,"error":"could not store the unpair"})");
  EXPECT_TRUE(is_sibling_token(*f.state, live));
}

TEST(SiblingState, IntroSecretRule) {
  test_support::TempDir dir{"vorel-intro"};
  // At least 32 characters are needed, and the third case has 32 but fails for its `+`. With no
  // secret given, one of 64 is made. A null prompt and answerer are accepted, as building the
  // state does not need them.
  EXPECT_FALSE(taqen_http_state_new(dir.path(), std::string(31, 'a'), nullptr, nullptr));
  EXPECT_TRUE(taqen_http_state_new(dir.path(), std::string(32, 'a'), nullptr, nullptr));
  EXPECT_FALSE(taqen_http_state_new(dir.path(), std::string(31, 'a') + "+", nullptr, nullptr));
  auto fresh = taqen_http_state_new(dir.path(), std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->intro_secret.size(), 64u);
}
