/*
 * Tests how media addresses become Core paths and what the local proxy lets through in each
 * direction. A page address is reduced to a scheme and pieces, each piece is checked against a
 * narrow alphabet, and a path under the Core's media root is built from them. The proxy puts a
 * secret in front as the first path segment and then applies the same mapping. One test starts a
 * real proxy; the others call the pure rules.
 */
#include "vorel/shell/media.hpp"

#include <gtest/gtest.h>

#include "vorel/runtime/runtime.hpp"
#include "vorel/shell/media_proxy.hpp"
#include "vorel/storage/diag_redact.hpp"

namespace vorel::shell {
namespace {

// The proxy's path secret is blanked from log lines and diagnostics while
// the proxy lives.
TEST(MediaProxy, SecretIsRegisteredWhileRunning) {
  // Declared before the proxy, so it is destroyed after it and outlives everything that runs on
  // it.
  runtime::Runtime rt;
  auto proxy = MediaProxy::start(rt, {"http://127.0.0.1:9", std::string(64, 'c')});
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  const std::string base = (*proxy)->base_url();
  // The secret is the last segment of the base address, which has no trailing slash. The length
  // check below would catch a change in that layout before the scrub test compares the wrong text.
  const std::string secret = base.substr(base.rfind('/') + 1);
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(storage::SecretRegistry::scrub("GET /" + secret + "/x"), "GET /<redacted>/x");
  (*proxy)->stop();
}

TEST(Media, SchemeUriToCorePath) {
  struct Case {
    const char* scheme;
    const char* uri;
    const char* path;  // "" for none
  };
  // The first piece may stand in the host place or after localhost, and the query is dropped. Ids
  // are lower-cased, but the last stem piece keeps its case, as "Mix" shows. Empty pieces are
  // skipped. A track ignores what follows its id, whereas a stem needs exactly three pieces.
  const Case cases[] = {
      {"vorel-track", "vorel-track://ABC", "/v1/media/track/abc"},
      {"vorel-track", "vorel-track://localhost/ABC?load=3", "/v1/media/track/abc"},
      {"vorel-track", "http://vorel-track.localhost/abc", "/v1/media/track/abc"},
      {"vorel-track", "vorel-track://t1/extra", "/v1/media/track/t1"},
      {"vorel-track", "vorel-track://localhost/", ""},
      {"vorel-track", "vorel-track:abc", ""},
      {"vorel-stem", "vorel-stem://t1/s1/vocals", "/v1/media/stem/t1/s1/vocals"},
      {"vorel-stem", "vorel-stem://t1//s1/Mix", "/v1/media/stem/t1/s1/Mix"},
      {"vorel-stem", "vorel-stem://t1/s1", ""},
      {"vorel-stem", "vorel-stem://t1/s1/vocals/x", ""},
      {"vorel-probe", "vorel-probe://localhost/Preview", "/v1/media/probe/preview"},
      {"vorel-other", "vorel-other://abc", ""},
      // Pieces travel undecoded: anything outside the alphabet stops here.
      {"vorel-stem", "vorel-stem://t1/../admin", ""},
      {"vorel-stem", "vorel-stem://t1/s1/%2e%2e", ""},
      {"vorel-track", "vorel-track://localhost/..", ""},
      {"vorel-track", "vorel-track://localhost/a%2Fb", ""},
  };
  for (const auto& c : cases) {
    auto got = media_scheme_to_core_path(c.scheme, c.uri);
    // A refusal is an empty optional, which value_or turns into the "" used in the table.
    EXPECT_EQ(got.value_or(""), c.path) << c.uri;
  }
  EXPECT_TRUE(is_media_piece(std::string(128, 'a')));
  EXPECT_FALSE(is_media_piece(std::string(129, 'a')));
}

TEST(Media, ProxyPaths) {
  const std::string secret(64, 'c');
  auto target = parse_proxy_path(secret, "/" + secret + "/vorel-track/abc?load=3");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->scheme, "vorel-track");
  EXPECT_EQ(target->core_path, "/v1/media/track/abc");
  auto stem = parse_proxy_path(secret, "/" + secret + "/vorel-stem/T1/s1/vocals");
  ASSERT_TRUE(stem);
  EXPECT_EQ(stem->core_path, "/v1/media/stem/t1/s1/vocals");
  std::string wrong = secret;
  wrong.back() = 'd';
  EXPECT_FALSE(parse_proxy_path(secret, "/" + wrong + "/vorel-track/abc"));
  EXPECT_FALSE(parse_proxy_path(secret, "/" + secret.substr(1) + "/vorel-track/abc"));
  EXPECT_FALSE(parse_proxy_path(secret, "/" + secret + "/vorel-adopt/abc"));
  EXPECT_FALSE(parse_proxy_path(secret, "/" + secret + "/vorel-track/"));
  EXPECT_FALSE(parse_proxy_path(secret, "/" + secret + "/vorel-stem/t1/../x"));
  // An empty secret must match nothing, although the empty first segment of this path would equal
  // it.
  EXPECT_FALSE(parse_proxy_path("", "//vorel-track/abc"));
  // Looks just at the secret segment and the slash that closes it, so it holds for paths that
  // parse_proxy_path refuses. The list below covers a wrong secret, a missing closing slash, an
  // extra character and a missing leading slash.
  EXPECT_TRUE(shows_proxy_secret(secret, "/" + secret + "/vorel-adopt/abc"));
  EXPECT_TRUE(shows_proxy_secret(secret, "/" + secret + "/?x"));
  for (const std::string& t : {"/" + wrong + "/vorel-track/abc", "/" + secret, "/" + secret + "x/",
                               secret + "/vorel-track/abc", std::string("/")}) {
    EXPECT_FALSE(shows_proxy_secret(secret, t)) << t;
  }
}

TEST(Media, AnswerRules) {
  EXPECT_TRUE(is_forwardable_range("bytes=0-99"));
  EXPECT_TRUE(is_forwardable_range("bytes=0-\t99"));
  EXPECT_FALSE(is_forwardable_range("bytes=0-99\xc3\xa9"));
  // A line break inside the value could start a header of its own, here "x", so it is refused; a
  // tab is allowed in both header checks.
  EXPECT_FALSE(is_forwardable_range("bytes=0-99\r\nx: y"));
  for (unsigned s : {200u, 206u, 404u, 405u, 416u}) EXPECT_TRUE(is_passed_media_status(s)) << s;
  for (unsigned s : {301u, 401u, 403u, 500u}) EXPECT_FALSE(is_passed_media_status(s)) << s;
  EXPECT_EQ(copied_media_headers().size(), 8u);
  EXPECT_FALSE(is_copyable_header_value("a\nb"));
  EXPECT_TRUE(is_copyable_header_value("a\tb"));
  // Asserted, since the next line reads the first element.
  ASSERT_EQ(media_cors_headers().size(), 4u);
  EXPECT_EQ(media_cors_headers()[0].name, "access-control-allow-origin");
}

}  // namespace
}  // namespace vorel::shell
