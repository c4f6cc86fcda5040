// The HTTP transport against real peers: nginx on loopback with a test CA
// made by the openssl command, and a small Python server for slow and odd
// answers.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <fstream>
#include <random>

#include "peers.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/http_client.hpp"
#include "vorel/storage/http_test_hooks.hpp"
#include "vorel/storage/request.hpp"
#include "vorel/storage/stall.hpp"

namespace vorel::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testpeers::NginxPeer;
using testpeers::PythonPeer;

// 3 MiB and 17 bytes, 3145745 in all. The tail keeps the size off round buffer boundaries, and the
// total is well above the 1 MiB cap used by the byte-cap test.
constexpr std::size_t kBigSize = 3 * 1024 * 1024 + 17;

// One set of peers per test process, started on first use.
struct Peers {
  // nginx is declared first and so is constructed first; the constructor body then relies on its
  // www directory to hold big.bin.
  NginxPeer nginx;
  PythonPeer python;
  std::string big;  // the content of www/big.bin
  Peers() {
    std::mt19937 gen(42);
    big.resize(kBigSize);
    for (auto& c : big) c = static_cast<char>(gen());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test can ask for the file.
    std::ofstream(nginx.www() / "big.bin", std::ios::binary) << big;
  }
};

// Whether this process has already been given the test CA. The fixture uses it to add the root
// once, and the HttpTls test uses it to see whether the untrusted state can still be observed.
bool g_test_root_added = false;

// The static lives until the process exits and is shared by the tests, so a test must leave the
// served content as it found it.
Peers& peers() {
  static Peers p;
  return p;
}

class HttpSystem : public ::testing::Test {
 protected:
  // The skip comes before the first call of peers(), so nothing is started where nginx is missing.
  // The root is added before the client is built, the same order the HttpTls test keeps for its
  // trusted client.
  void SetUp() override {
    if (testpeers::nginx_program().empty()) GTEST_SKIP() << testpeers::nginx_missing();
    if (!g_test_root_added) {
      testing::add_test_root_certificates(peers().nginx.pki().ca_pem);
      g_test_root_added = true;
    }
    auto built = build_http_clients(rt_.executor());
    ASSERT_TRUE(built);
    client_ = *built;
  }

  // Drives the operation on the fixture's runtime and blocks the test's thread until it ends.
  // value() throws when there is no result, so a failure of the run itself is not mistaken for an
  // HttpError.
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime::block_on(rt_, std::move(op)).value();
  }

  // A GET without headers or body. The options are taken by value, so a test can keep changing one
  // RequestOptions object between calls.
  std::expected<HttpResponse, HttpError> fetch(const std::string& url, RequestOptions options) {
    return run(fetch_bounded(client_, std::move(options),
                             HttpRequest{url, {}, std::nullopt, HttpMethod::GET}));
  }

  static RequestOptions follow() { return presets::adapter_download(); }
  // The base most tests copy before changing a field: 20 seconds for the whole exchange and no
  // redirect followed. The limit also keeps a hanging peer from blocking the test run.
  static RequestOptions strict() {
    return {std::nullopt, HttpTimeout::total(20s), "test", {}, RedirectMode::Refuse};
  }

  // Declared before client_, so the fixture lets go of the client first, while the executor it was
  // built on still exists.
  runtime::Runtime rt_;
  std::shared_ptr<HttpClient> client_;
};

// A plain TEST, because the HttpSystem fixture would add the root before the body runs. It is
// defined ahead of those tests, so in googletest's default order it still finds the root absent.
// The same address is asked twice, first without and then with the root, so the added root
// explains the change.
TEST(HttpTls, OnlyTheBuiltInRootsAndTheTestHookAreTrusted) {
  if (testpeers::nginx_program().empty()) GTEST_SKIP() << testpeers::nginx_missing();
  if (g_test_root_added) GTEST_SKIP() << "the test root is already trusted in this process";
  auto& p = peers();
  runtime::Runtime rt;
  // The system's own store (which OpenSSL would read from SSL_CERT_FILE) is
  // never consulted.
  ::setenv("SSL_CERT_FILE", p.nginx.pki().ca_cert.c_str(), 1);
  // The variable stays set both while the client is built and while the request runs, so reading
  // the store at either moment would make the request succeed and the test fail.
  auto client = build_http_clients(rt.executor()).value();
  auto untrusted =
      runtime::block_on(
          rt, fetch_bounded(client, presets::catalog(),
                            HttpRequest{p.nginx.https("/ok"), {}, std::nullopt, HttpMethod::GET}))
          .value();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(untrusted);
  // The certificate failure comes out as the general sending error; the text does not mention the
  // certificate.
  EXPECT_EQ(untrusted.error().text(), "error sending request");

  testing::add_test_root_certificates(p.nginx.pki().ca_pem);
  g_test_root_added = true;
  // A new client is built after the root is added. The test says nothing about whether a client
  // built earlier would pick the root up.
  auto trusted_client = build_http_clients(rt.executor()).value();
  auto trusted =
      runtime::block_on(
          rt, fetch_bounded(trusted_client, presets::catalog(),
                            HttpRequest{p.nginx.https("/ok"), {}, std::nullopt, HttpMethod::GET}))
          .value();
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->body, "hello over tls");
}

TEST_F(HttpSystem, VerifiedTlsAnswer) {
  auto r = fetch(peers().nginx.https("/ok"), strict());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_text, "OK");
  EXPECT_EQ(r->body, "hello over tls");
  EXPECT_FALSE(r->redirected);
  // 14 is the length of "hello over tls". The lookup takes the name in mixed case here and in
  // lower case in the byte-cap test.
  EXPECT_EQ(response_header_get(*r, "Content-Length"), "14");
  // The server certificate names localhost too.
  auto by_name =
      fetch("https://localhost:" + std::to_string(peers().nginx.tls_port()) + "/ok", strict());
  ASSERT_TRUE(by_name) << by_name.error().text();
}

// Checks both sides of the limit: 20 hops still reach the final page, while one more gives a
// RedirectRefused error instead of the last redirect answer.
TEST_F(HttpSystem, RedirectChainOf20IsFollowedAnd21Refused) {
  auto twenty = fetch(peers().nginx.https("/r/20"), follow());
  ASSERT_TRUE(twenty) << twenty.error().text();
  EXPECT_EQ(twenty->body, "end of chain");
  EXPECT_TRUE(twenty->redirected);

  auto twenty_one = fetch(peers().nginx.https("/r/21"), follow());
  ASSERT_FALSE(twenty_one);
  EXPECT_EQ(twenty_one.error().kind, HttpError::Kind::RedirectRefused);
  EXPECT_EQ(twenty_one.error().text(), "redirect refused");
}

TEST_F(HttpSystem, StrictClientRefusesEveryRedirect) {
  for (const char* path : {"/moved", "/r/1", "/see-other"}) {
    auto r = fetch(peers().nginx.https(path), strict());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "redirect refused") << path;
  }
  // The same path under the following options gives the page, which shows that the refusals above
  // come from the redirect mode and not from a broken address.
  auto followed = fetch(peers().nginx.https("/moved"), follow());
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "hello over tls");
  EXPECT_TRUE(followed->redirected);
}

// The options follow redirects here, so each refusal is due to the scheme of the target: https to
// http and https to ftp fail, http to https passes.
TEST_F(HttpSystem, RedirectsStayOnHttpAndHttpsAndNeverDowngrade) {
  auto down = fetch(peers().nginx.https("/to-http"), follow());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "redirect refused");

  auto ftp = fetch(peers().nginx.https("/to-ftp"), follow());
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().text(), "redirect refused");

  auto up = fetch(peers().nginx.http("/to-https"), follow());
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->body, "hello over tls");
  EXPECT_TRUE(up->redirected);
}

// Two kinds of failure are kept apart: an answer with an error status carries the number, its text
// and the requested address, while a failed exchange carries the transport's message in http_text.
TEST_F(HttpSystem, CatalogGetReportsStatusAndRefusedRedirects) {
  std::string missing = peers().nginx.https("/no-such-catalog.json");
  auto r = run(catalog_get(client_, missing, {{"Accept", "application/json"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CatalogFetchError::Kind::Status);
  EXPECT_EQ(r.error().status, 404);
  EXPECT_EQ(r.error().status_text, "Not Found");
  EXPECT_EQ(r.error().url, missing);

  auto moved = run(catalog_get(client_, peers().nginx.https("/moved"), {}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, CatalogFetchError::Kind::Http);
  EXPECT_EQ(moved.error().http_text, "redirect refused");

  auto ok = run(catalog_get(client_, peers().nginx.https("/ok"), {}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(response_text_lossy(*ok), "hello over tls");
}

// Covers three ways a body's end is known: chunked framing, a declared length and a closed
// connection. The cap is inclusive in those tested at the exact size, so a body of 3145745 bytes
// passes under a cap of 3145745.
TEST_F(HttpSystem, ByteCapIsHitMidBodyAndExactSizeAccepted) {
  auto& p = peers();
  RequestOptions capped = strict();
  // Without a declared length (chunked), the cap is found while reading.
  capped.max_bytes = 1024 * 1024;
  auto chunked = fetch(p.nginx.https("/chunked/big.bin"), capped);
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().text(), "response too large");

  capped.max_bytes = kBigSize;
  auto exact = fetch(p.nginx.https("/chunked/big.bin"), capped);
  ASSERT_TRUE(exact) << exact.error().text();
  // The missing header proves that the size was not known beforehand, so the cap was held by
  // counting the bytes as they came.
  EXPECT_FALSE(response_header_get(*exact, "content-length"));
  EXPECT_EQ(exact->body.size(), kBigSize);
  EXPECT_EQ(exact->body, p.big);

  // A declared length above the cap is refused before the body is read.
  capped.max_bytes = kBigSize - 1;
  // The cap is now 3145744, one byte less than the declared 3145745.
  auto declared = fetch(p.nginx.https("/big.bin"), capped);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().kind, HttpError::Kind::TooLarge);

  // A body that ends the connection: exactly the cap passes, one more fails.
  capped.max_bytes = 10;
  auto ten = fetch(p.python.url("/nolength?n=10"), capped);
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->body, std::string(10, 'n'));
  auto eleven = fetch(p.python.url("/nolength?n=11"), capped);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text(), "response too large");
}

TEST_F(HttpSystem, StreamingReadsTheWholeBodyInChunks) {
  auto& p = peers();
  // The client and the address are parameters, not captures, so they are copied into the
  // coroutine's frame and live as long as it does.
  auto digest = run([](std::shared_ptr<HttpClient> c,
                       std::string url) -> asio::awaitable<std::pair<std::string, std::size_t>> {
    // Named, not a braced temporary: g++ 12 destroys braced temporaries in a
    // co_await expression twice.
    HttpRequest req{url, {}, std::nullopt, HttpMethod::GET};
    auto r = co_await send_streaming(c, presets::adapter_download(), std::move(req));
    if (!r) co_return std::pair<std::string, std::size_t>{r.error().text(), 0};
    Sha256 h;
    std::size_t total = 0, chunks = 0;
    for (;;) {
      // A read has three outcomes: an error, an empty optional at the end of the body, or a chunk.
      // The error has to be tested first, since the optional exists only when there is none.
      auto chunk = co_await r->body.next_chunk();
      if (!chunk) co_return std::pair<std::string, std::size_t>{chunk.error().text(), 0};
      if (!*chunk) break;
      h.update(**chunk);
      total += (*chunk)->size();
      ++chunks;
    }
    // More than one chunk shows that the body was handed over in pieces and not collected first.
    EXPECT_GT(chunks, 1u);
    co_return std::pair<std::string, std::size_t>{h.finish_hex(), total};
  }(client_, p.nginx.https("/big.bin")));
  EXPECT_EQ(digest.first, sha256_hex(p.big));
  EXPECT_EQ(digest.second, kBigSize);
}

// A sink takes the body where it arrives, after whatever chunk was read
// first; a sink that says stop ends the exchange with its error.
TEST_F(HttpSystem, SinkTakesTheRestOfTheBodyInOrder) {
  auto& p = peers();
  // Four cases: http and https, each with and without a chunk read first. A byte lost, repeated or
  // swapped at the change from next_chunk to the sink would alter the digest.
  for (const std::string& url : {p.nginx.http("/big.bin"), p.nginx.https("/big.bin")}) {
    for (bool chunk_first : {false, true}) {
      SCOPED_TRACE(url + (chunk_first ? ", one chunk read first" : ""));
      auto got =
          run([](std::shared_ptr<HttpClient> c, std::string url,
                 bool chunk_first) -> asio::awaitable<std::pair<std::string, std::uint64_t>> {
            HttpRequest req{url, {}, std::nullopt, HttpMethod::GET};
            auto r = co_await send_streaming(c, presets::adapter_download(), std::move(req));
            if (!r) co_return std::pair<std::string, std::uint64_t>{r.error().text(), 0};
            // Shared, because the sink is moved into drain_into while the coroutine still needs
            // the hash state afterwards to finish the digest.
            auto h = std::make_shared<Sha256>();
            std::uint64_t first = 0;
            if (chunk_first) {
              auto chunk = co_await r->body.next_chunk();
              // A read error and a body that ends at once both end up here; the text can never
              // equal the expected digest, so the case fails.
              if (!chunk || !*chunk) co_return std::pair<std::string, std::uint64_t>{"no chunk", 0};
              h->update(**chunk);
              first = (*chunk)->size();
            }
            // Named: g++ 12 destroys a temporary of a co_await expression twice.
            BodySink sink = [h](const char* data, std::size_t n) {
              h->update(data, n);
              return true;
            };
            auto drained = co_await r->body.drain_into(std::move(sink));
            if (!drained)
              co_return std::pair<std::string, std::uint64_t>{drained.error().text(), 0};
            // drain_into counts only what went through the sink, so the chunk read before it is
            // added to reach the full size.
            co_return std::pair<std::string, std::uint64_t>{h->finish_hex(), first + *drained};
          }(client_, url, chunk_first));
      EXPECT_EQ(got.first, sha256_hex(p.big));
      EXPECT_EQ(got.second, kBigSize);
    }
  }
  auto stopped =
      run([](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<std::string> {
        HttpRequest req{url, {}, std::nullopt, HttpMethod::GET};
        auto r = co_await send_streaming(c, presets::adapter_download(), std::move(req));
        if (!r) co_return r.error().text();
        // Refuses the first piece it is given, which leaves the exchange unfinished.
        BodySink sink = [](const char*, std::size_t) { return false; };
        auto drained = co_await r->body.drain_into(std::move(sink));
        co_return drained ? std::string("no error") : drained.error().text();
      }(client_, p.nginx.https("/big.bin")));
  EXPECT_EQ(stopped, kSinkStoppedText);
  // The abandoned exchange must not spoil the client: a new request on it still gets its answer.
  auto after = fetch(p.nginx.https("/ok"), strict());
  ASSERT_TRUE(after) << after.error().text();
}

TEST_F(HttpSystem, HeadLimitAllowsASlowBodyButTotalDoesNot) {
  auto& p = peers();
  // Three pieces 0.4 seconds apart need at least 0.8 seconds, which is past the total limit of 700
  // ms below. The head limit stops counting once the headers are in, so there the body may take
  // its time.
  std::string slow = p.python.url("/slow?chunks=3&delay=0.4&size=10");
  RequestOptions head = strict();
  head.timeout = HttpTimeout::head(1s);
  auto r = fetch(slow, head);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, std::string(30, 's'));

  RequestOptions total = strict();
  total.timeout = HttpTimeout::total(700ms);
  auto timed_out = fetch(slow, total);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpError::Kind::TimedOut);
  EXPECT_EQ(timed_out.error().text(), "timed out");

  // A peer that never answers runs into the head limit.
  RequestOptions quick_head = strict();
  quick_head.timeout = HttpTimeout::head(300ms);
  // send_streaming returns as soon as the head has arrived, so a timeout here can only belong to
  // the wait for the head.
  auto stalled = run(send_streaming(
      client_, quick_head, HttpRequest{p.python.url("/stall"), {}, std::nullopt, HttpMethod::GET}));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "timed out");

  // A limit that cannot be represented is no limit.
  RequestOptions endless = strict();
  // Adding the largest duration to the current time would overflow the clock. A deadline wrapped
  // into the past would make this request time out at once.
  endless.timeout = HttpTimeout::total(std::chrono::steady_clock::duration::max());
  auto unlimited = fetch(p.python.url("/slow?chunks=1&delay=0.1&size=5"), endless);
  ASSERT_TRUE(unlimited) << unlimited.error().text();
}

TEST_F(HttpSystem, StallLimitFailsOnlyWhenNoByteMoves) {
  auto& p = peers();
  RequestOptions stalling = strict();
  // Without an overall limit, the stall limit is the only one that can end the first four
  // requests.
  stalling.timeout = HttpTimeout::none();
  stalling.stall = 1500ms;

  // An answer slower in all than the limit, but never idle that long.
  auto slow = fetch(p.python.url("/slow?chunks=5&delay=0.4&size=10"), stalling);
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(slow->body, std::string(50, 's'));

  // No answer at all; a peer that stops reading the body; a body that stops.
  stalling.stall = 500ms;
  auto silent = fetch(p.python.url("/stall"), stalling);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, HttpError::Kind::TimedOut);
  // 12 MiB is meant to overfill the socket buffers, so that sending itself comes to a halt. A
  // small body would fit into them and only repeat the wait for an answer tested above.
  std::string big(12 * 1024 * 1024, 'b');
  auto unread = run(fetch_bounded(
      client_, stalling, HttpRequest{p.python.url("/stallread"), {}, big, HttpMethod::POST}));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "timed out");
  auto stopped = fetch(p.python.url("/slow?chunks=2&delay=5&size=10"), stalling);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpError::Kind::TimedOut);

  // The overall limit still holds beside it.
  RequestOptions both = stalling;
  both.stall = 1500ms;
  both.timeout = HttpTimeout::total(700ms);
  // The gaps of 0.4 seconds stay below the stall limit of 1.5, so the timeout comes from the total
  // of 700 ms.
  auto capped = fetch(p.python.url("/slow?chunks=5&delay=0.4&size=10"), both);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, HttpError::Kind::TimedOut);
}

TEST_F(HttpSystem, StreamedBodyDrainsWithinTheStallLimit) {
  auto& p = peers();
  RequestOptions options = follow();
  options.stall = 1500ms;
  // Fetches the head under the options' own limits, then drains the body under the limit passed
  // in, which is separate from options.stall.
  auto drain = [&](std::string path, std::chrono::milliseconds limit) {
    return run([](std::shared_ptr<HttpClient> c, RequestOptions o, std::string url,
                  std::chrono::milliseconds limit) -> asio::awaitable<DrainResult> {
      HttpRequest request{url, {}, std::nullopt, HttpMethod::GET};
      auto sent = send_streaming(c, o, std::move(request));
      // An asio awaitable can be moved but not copied, so a named one has to be moved into
      // co_await.
      auto head = co_await std::move(sent);
      if (!head) co_return std::unexpected(head.error());
      BodySink sink = [](const char*, std::size_t) { return true; };
      auto drained = drain_within_stall(head->body, sink, limit);
      co_return co_await std::move(drained);
    }(client_, options, p.python.url(path), limit));
  };
  auto whole = drain("/slow?chunks=4&delay=0.4&size=10", 1500ms);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, 40u);
  // The 5-second gap between the two pieces is far longer than the 500 ms given to the drain.
  auto stopped = drain("/slow?chunks=2&delay=5&size=10", 500ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "timed out");
}

TEST_F(HttpSystem, CancellationWhileTheBodyIsReadDropsTheExchange) {
  auto& p = peers();
  // The cancel signal is an awaitable that simply completes, here after 300 ms. The answer's four
  // pieces are 0.3 seconds apart and need at least 0.9 seconds, so the signal comes before the
  // body is complete.
  auto cancelled = []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto r = run(fetch_bounded_until(
      client_, strict(),
      HttpRequest{
          p.python.url("/slow?chunks=4&delay=0.3&size=10"), {}, std::nullopt, HttpMethod::GET},
      cancelled()));
  EXPECT_FALSE(r.has_value());
  // The client goes on working afterwards.
  auto after = fetch(p.nginx.https("/ok"), strict());
  ASSERT_TRUE(after) << after.error().text();
}

// Each round reads one chunk and returns, which destroys the stream with the rest of the body
// unread. The request after the three rounds must get its own answer and not leftovers of big.bin.
TEST_F(HttpSystem, DroppingAStreamHalfwayLeavesTheClientUsable) {
  auto& p = peers();
  for (int i = 0; i < 3; ++i) {
    auto first =
        run([](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<std::size_t> {
          HttpRequest req{url, {}, std::nullopt, HttpMethod::GET};
          auto r = co_await send_streaming(c, presets::plugin_asset(), std::move(req));
          if (!r) co_return 0;
          auto chunk = co_await r->body.next_chunk();
          // An error and an immediate end both become 0, which the check below rejects.
          co_return chunk&&* chunk ? (*chunk)->size() : 0;
        }(client_, p.nginx.https("/big.bin")));
    EXPECT_GT(first, 0u);
  }
  auto after = fetch(p.nginx.https("/ok"), strict());
  ASSERT_TRUE(after) << after.error().text();
}

// A body longer than its declared length leaves stray bytes on a kept-alive
// connection. The answer stands at its declared length; the connection is
// never reused, so those bytes are not read as the next request's answer.
TEST_F(HttpSystem, StrayBytesAfterAnAnswerRetireItsConnection) {
  auto& p = peers();
  auto other = build_http_clients(rt_.executor()).value();
  // The follow-up request is tried without a body and with one of 100000 bytes, so the rule is
  // also checked for a request that has a body to send before it reads its answer.
  for (HttpMethod next : {HttpMethod::GET, HttpMethod::POST}) {
    auto first = fetch(p.python.url("/excess"), strict());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->body, "hello");
    // The stray bytes go out once the exchange is over: the release answer
    // comes after them, on a connection of another client.
    auto released = run(fetch_bounded(other, strict(), HttpRequest{p.python.url("/release"), {},
                                                                   std::nullopt, HttpMethod::GET}));
    ASSERT_TRUE(released) << released.error().text();
    EXPECT_EQ(released->body, "1");
    std::optional<std::string> body;
    if (next == HttpMethod::POST) body = std::string(100000, 'p');
    auto again =
        run(fetch_bounded(client_, strict(), HttpRequest{p.python.url("/again"), {}, body, next}));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, "ok");
  }
}

// A value with bytes outside visible ASCII is dropped, while a tab inside a value is kept. Names
// are stored in lower case, and a repeated name stays as separate pairs next to each other, in
// order.
TEST_F(HttpSystem, ResponseHeadersKeepOnlyVisibleValuesGroupedByName) {
  auto r = fetch(peers().python.url("/headers"), strict());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(response_header_get(*r, "x-latin"));
  EXPECT_EQ(response_header_get(*r, "X-Tab"), "a\tb");
  std::vector<std::pair<std::string, std::string>> custom;
  // Leaves out the headers the server adds on its own. The prefix test is case-sensitive and works
  // because the stored names are in lower case.
  for (const auto& h : r->headers)
    if (h.first.starts_with("x-")) custom.push_back(h);
  EXPECT_EQ(custom,
            (HeaderPairs{{"x-tab", "a\tb"}, {"x-multi", "1"}, {"x-multi", "2"}, {"x-other", "z"}}));
}

// The peer answers with the request head it received, so the checks see what went over the wire:
// names keep their case, the byte e9 is not re-encoded, and repeated headers stay separate and in
// order.
TEST_F(HttpSystem, RequestHeadersGoOutAsGiven) {
  HttpRequest req{peers().python.url("/echo"),
                  {{"X-Latin", "caf\xe9"}, {"X-Rep", "1"}, {"X-Rep", "2"}, {"x-Empty", ""}},
                  std::string(2 * 1024 * 1024, 'b'),
                  HttpMethod::POST};
  auto r = run(fetch_bounded(client_, strict(), std::move(req)));
  ASSERT_TRUE(r) << r.error().text();
  const std::string& head = r->body;
  EXPECT_TRUE(head.starts_with("POST /echo HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nX-Latin: caf\xe9\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Rep: 1\r\nX-Rep: 2\r\n"), std::string::npos) << head;
  // An empty value must still send the header. The search stops at the colon, so a space after it
  // makes no difference.
  EXPECT_NE(head.find("\r\nx-Empty:"), std::string::npos) << head;
  // 2097152 is 2 MiB, the size of the body above. Some HTTP libraries add an Expect header on
  // their own for bodies this large, which is why its absence is checked below.
  EXPECT_NE(head.find("Content-Length: 2097152"), std::string::npos) << head;
  // Nothing the caller did not ask for.
  EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
}

// The gzip type and encoding are defaults, and a type given by the caller replaces the default
// even when its name is in lower case. The encoding header stays in that case, as the second
// upload shows.
TEST_F(HttpSystem, DiagnosticsUploadCarriesGzipHeadersUnlessGiven) {
  auto& p = peers();
  auto plain =
      run(diag_upload(client_, "\x1f\x8b-bundle", p.nginx.https("/echo"), {{"X-Test", "1"}}));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "ct=application/gzip ce=gzip x=1");

  auto own_type = run(diag_upload(client_, "x", p.nginx.https("/echo"),
                                  {{"content-type", "application/x-custom"}}));
  ASSERT_TRUE(own_type);
  // x= is empty because this upload sends no X-Test header.
  EXPECT_EQ(own_type->body, "ct=application/x-custom ce=gzip x=");

  auto missing = run(diag_upload(client_, "x", p.nginx.https("/nope"), {}));
  ASSERT_TRUE(missing);  // the status is the caller's to judge
  EXPECT_EQ(missing->status, 404);

  // A redirect is a failure of the exchange, unlike the 404 above, and is reported as plain text.
  auto refused = run(diag_upload(client_, "x", p.nginx.https("/moved"), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "redirect refused");
}

TEST_F(HttpSystem, ManyExchangesAtOnceOnOneClient) {
  auto& p = peers();
  std::vector<std::future<std::expected<HttpResponse, HttpError>>> pending;
  for (int i = 0; i < 16; ++i) {
    std::string url = i % 2 ? p.nginx.https("/ok") : p.nginx.http("/ok");
    // The async policy gives each fetch a thread of its own, so 16 threads block on one runtime
    // and one client, eight over https and eight over http. Capturing this is fine even if an
    // assertion returns early, since the futures wait for their threads when destroyed.
    pending.push_back(std::async(std::launch::async, [this, url] { return fetch(url, strict()); }));
  }
  for (auto& f : pending) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().text();
    // Either greeting is accepted, because the future does not tell which address it belongs to.
    EXPECT_TRUE(r->body == "hello over tls" || r->body == "hello over http");
  }
}

}  // namespace
}  // namespace vorel::storage
