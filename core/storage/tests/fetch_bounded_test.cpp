// The bounded read over a scripted transport: declared lengths that curl
// itself would never let through (1e9, "abc", padded values) still have to be
// judged as the bounded read says.

#include <gtest/gtest.h>

#include <deque>

#include "vorel/runtime/block_on.hpp"
#include "vorel/storage/request.hpp"
#include "vorel/storage/secret_store_async.hpp"

namespace vorel::storage {
namespace {

namespace asio = boost::asio;

// Hands out one chunk per call, then an empty optional as the end of the body on each further
// call.
class ScriptedBody final : public BodySource {
 public:
  ScriptedBody(std::deque<std::string> chunks, int* reads)
      : chunks_(std::move(chunks)), reads_(reads) {}
  asio::awaitable<BodyChunk> next_chunk() override {
    // Counted before the check for an empty queue, so a body without chunks still shows as read;
    // the "0" row of the table depends on this.
    ++*reads_;
    if (chunks_.empty()) co_return std::optional<std::string>();
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    co_return std::optional<std::string>(std::move(c));
  }

 private:
  std::deque<std::string> chunks_;
  // Points at the counter in the transport that made this body, so that transport has to outlive
  // it.
  int* reads_;
};

// Answers every request with the given declared length and body chunks, and
// remembers the request it saw.
class ScriptedTransport final : public HttpTransport {
 public:
  std::optional<std::string> content_length;
  std::deque<std::string> chunks;
  int reads = 0;
  HttpRequest seen;

  asio::awaitable<std::expected<StreamingResponse, HttpError>> send(RedirectMode,
                                                                    HttpRequest request) override {
    seen = std::move(request);
    StreamingResponse r;
    r.status = 200;
    r.status_text = "OK";
    // With no content_length set, the header is left out altogether, which is the case of a
    // response that declares nothing.
    if (content_length) r.headers.emplace_back("content-length", *content_length);
    // The chunks are copied, so the transport keeps its script and would answer a second request
    // with the same body.
    r.body = BodyStream(std::make_unique<ScriptedBody>(chunks, &reads));
    co_return r;
  }
};

RequestOptions capped(std::optional<std::uint64_t> cap) {
  return {cap, HttpTimeout::none(), "test", {}, RedirectMode::Refuse};
}

// The cap is inclusive: 10 bytes pass a cap of 10, while a declared 11 is refused. "1e9" counts as
// a number, refused at 999999999 and let through at 1000000000. "abc" decides nothing by itself,
// so the bytes that arrive are counted: 4 pass, 11 do not.
TEST(FetchBounded, DeclaredLengthTable) {
  struct Case {
    std::optional<std::string> declared;
    std::deque<std::string> chunks;
    std::optional<std::uint64_t> cap;
    bool too_large;
    // False means the declared length alone was enough to refuse, before next_chunk was called
    // even once.
    bool body_read;
  } cases[] = {
      {"11", {"01234567890"}, 10, true, false},
      {"10", {"01234", "56789"}, 10, false, true},
      {std::nullopt, {"01234", "567890"}, 10, true, true},
      {" 10 ", {"0123456789"}, 10, false, true},
      {"\t11 ", {"0"}, 10, true, false},
      {"1e9", {"x"}, 999999999, true, false},
      {"1e9", {"x"}, 1000000000, false, true},
      {"abc", {"0123"}, 10, false, true},
      {"abc", {"0123456789A"}, 10, true, true},
      {"inf", {"x"}, 10, false, true},
      {"99999999999999999999999", {"x"}, std::nullopt, false, true},
      {"0", {}, 0, false, true},
  };
  for (const auto& c : cases) {
    runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    auto t = std::make_shared<ScriptedTransport>();
    t->content_length = c.declared;
    t->chunks = c.chunks;
    // The outer value() unwraps what block_on returns; r keeps the fetch's own result or error.
    auto r = runtime::block_on(rt, fetch_bounded(t, capped(c.cap), HttpRequest{})).value();
    std::string label = c.declared.value_or("<none>");
    if (c.too_large) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().text(), "response too large") << label;
    } else {
      ASSERT_TRUE(r) << label << ": " << r.error().text();
      std::string whole;
      for (const auto& part : c.chunks) whole += part;
      EXPECT_EQ(r->body, whole) << label;
    }
    // Tells a refusal by header from one by counting: with no declared length, 5 + 6 bytes pass
    // the cap of 10 only after reading has begun.
    EXPECT_EQ(t->reads > 0, c.body_read) << label;
  }
}

TEST(RunSecretStoreCall, RunsOnThePoolAndTurnsEscapesIntoCredentialErrors) {
  runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  std::shared_ptr<SecretStore> store = std::make_shared<KeyringSecretStore>();
  auto refused =
      runtime::block_on(rt, run_secret_store_call<std::optional<std::string>>(
                                rt, store, [](SecretStore& s) { return s.get("Not Valid"); }))
          .value();
  // The store's own refusal comes back through the pool with its text unchanged.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid secret name");

  auto escaped =
      runtime::block_on(rt, run_secret_store_call<bool>(
                                rt, store,
                                [](SecretStore&) -> std::expected<bool, SecretStoreError> {
                                  // An exception on the pool does not reach the awaiting caller;
                                  // it becomes an error with a fixed text, and "worker lost" does
                                  // not appear in it.
                                  throw std::runtime_error("worker lost");
                                }))
          .value();
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().text(),
            "credential store error: the credential store call did not finish");
}

}  // namespace
}  // namespace vorel::storage
