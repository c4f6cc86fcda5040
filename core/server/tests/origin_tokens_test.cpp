/*
 * Pins down how a server decides whom to answer, by where a request comes from and by its bearer
 * token. The origin side normalises an allow list, then weighs host, origin and site value in a
 * fixed order. The token side pulls a token out of a header or a WebSocket protocol list, makes or
 * validates the server's own, and compares or hashes it. The tests share no state and may run in
 * any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "vorel/server/origin_policy.hpp"
#include "vorel/server/tokens.hpp"

using namespace vorel::server;

TEST(OriginPolicy, DefaultsAndNormalisation) {
  EXPECT_EQ(default_allowed_origins().origins(),
            (std::vector<std::string>{"vorel-app://localhost", "http://vorel-app.localhost",
                                      "https://vorel-app.localhost"}));
  OriginPolicy p({"  HTTP://Example.Test//  ", "http://example.test", "*", "null", "",
                  "\xc2\xa0http://b.test\xe3\x80\x80"});
  EXPECT_EQ(p.origins(), (std::vector<std::string>{"http://example.test", "http://b.test"}));
}

TEST(OriginPolicy, Classify) {
  auto p = default_allowed_origins();
  using O = std::optional<std::string_view>;
  struct Case {
    O host, origin, site;
    OriginCheck want;
  };
  const std::uint16_t port = 4321;
  // Host is judged first: localhost:1 beside an allowed origin still ends as HostNotAllowed. A
  // present origin then decides alone, which is why an allowed one passes even with cross-site.
  // The site value counts only without an origin. Hosts match by spelling, so a trailing dot, the
  // long form of ::1 and port 04321 are refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, OriginCheck::HostMissing},
      {"LOCALHOST:4321", std::nullopt, std::nullopt, OriginCheck::Allowed},
      {" 127.0.0.1:4321 ", std::nullopt, std::nullopt, OriginCheck::Allowed},
      {"[::1]:4321", std::nullopt, std::nullopt, OriginCheck::Allowed},
      {"localhost", std::nullopt, std::nullopt, OriginCheck::HostNotAllowed},
      {"localhost:4322", std::nullopt, std::nullopt, OriginCheck::HostNotAllowed},
      {"localhost.:4321", std::nullopt, std::nullopt, OriginCheck::HostNotAllowed},
      {"[0:0:0:0:0:0:0:1]:4321", std::nullopt, std::nullopt, OriginCheck::HostNotAllowed},
      {"example.test:4321", std::nullopt, std::nullopt, OriginCheck::HostNotAllowed},
      {"localhost:04321", std::nullopt, std::nullopt, OriginCheck::HostNotAllowed},
      {"localhost:1", "http://vorel-app.localhost", std::nullopt, OriginCheck::HostNotAllowed},
      {"localhost:4321", "http://vorel-app.localhost/", "cross-site", OriginCheck::Allowed},
      {"localhost:4321", "vorel-app://localhost", std::nullopt, OriginCheck::Allowed},
      {"localhost:4321", "http://evil.test", std::nullopt, OriginCheck::OriginNotAllowed},
      {"localhost:4321", "null", std::nullopt, OriginCheck::OriginNotAllowed},
      {"localhost:4321", std::nullopt, " Same-Origin ", OriginCheck::Allowed},
      {"localhost:4321", std::nullopt, "none", OriginCheck::Allowed},
      {"localhost:4321", std::nullopt, "same-site", OriginCheck::CrossSite},
      {"localhost:4321", std::nullopt, "cross-site", OriginCheck::CrossSite},
      {"localhost:4321", std::nullopt, "", OriginCheck::CrossSite},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_request_origin(p, c.host, port, c.origin, c.site), c.want)
        << c.host.value_or("-") << " " << c.origin.value_or("-") << " " << c.site.value_or("-");
  }
  EXPECT_EQ(fmt_origin_rejection(OriginCheck::CrossSite), "cross-site request is not allowed");
}

TEST(Tokens, BearerHeader) {
  EXPECT_EQ(parse_bearer_header("Bearer abc"), "abc");
  EXPECT_EQ(parse_bearer_header("BEARER    abc  "), "abc");
  EXPECT_EQ(parse_bearer_header("bearer\tabc"), std::nullopt);  // split at a space only
  EXPECT_EQ(parse_bearer_header("Bearer"), std::nullopt);
  EXPECT_EQ(parse_bearer_header("Bearer    "), std::nullopt);
  EXPECT_EQ(parse_bearer_header("Token abc"), std::nullopt);
}

TEST(Tokens, WebSocketProtocols) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(bearer_from_ws_protocols(V{"vorel.v1, vorel.bearer.tok"}), "tok");
  EXPECT_EQ(bearer_from_ws_protocols(V{"vorel.v1", " vorel.bearer.a ", "vorel.bearer.b"}), "a");
  // An empty token still ends the search: the result is an empty string, not x and not nullopt, so
  // has_value alone does not mean a usable token.
  EXPECT_EQ(bearer_from_ws_protocols(V{"vorel.bearer., vorel.bearer.x"}), "");
  EXPECT_EQ(bearer_from_ws_protocols(V{"Vorel.Bearer.x"}), std::nullopt);
  EXPECT_EQ(bearer_from_ws_protocols(V{"vorel.bearer.a\xc3\xa9", "vorel.bearer.b"}), "b");
  EXPECT_EQ(bearer_from_ws_protocols(V{"vorel.v1"}), std::nullopt);
}

TEST(Tokens, ResolveAndCompare) {
  auto a = resolve_core_token(std::nullopt);
  auto b = resolve_core_token(std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& t : {*a, *b}) {
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Exactly 32 characters: 26 letters, 4 signs and 2 digits. Dropping one leaves 31, just under
  // the minimum.
  std::string ok32 = "abcdefghijklmnopqrstuvwxyz-._~09";
  EXPECT_EQ(resolve_core_token(ok32).value(), ok32);
  EXPECT_FALSE(resolve_core_token(ok32.substr(1)));
  // Overwriting one character keeps the length at 32, so only the character set can cause the
  // refusal.
  for (char bad : {'+', '/', '=', ' '}) {
    auto t = ok32;
    t[3] = bad;
    auto r = resolve_core_token(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "token must be at least 32 characters of [A-Za-z0-9._~-]");
  }
  EXPECT_TRUE(token_eq_constant_time("same", "same"));
  EXPECT_FALSE(token_eq_constant_time("same", "samf"));
  EXPECT_EQ(token_sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
