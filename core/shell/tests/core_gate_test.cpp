/*
 * Tests the comparison of the handshake the page was given with the one Core ended up with, and
 * the page redirect that follows from it. core_gate_check yields one of three outcomes, and a
 * CoreGate stores the first one installed and later applies it to page addresses. Before a
 * decision, or after a confirmation, there is nothing to redirect; a move or a failure adds one
 * query key to the address.
 */
#include "vorel/shell/core_gate.hpp"

#include <gtest/gtest.h>

namespace vorel::shell {
namespace {

using host::CoreHandshake;

// Flattens the variant into one string so the table can compare outcome and payload at once. The
// last std::get would throw on an alternative not handled above.
std::string describe(const GateDecision& d) {
  if (std::holds_alternative<Confirmed>(d)) return "Confirmed";
  if (auto* m = std::get_if<Moved>(&d)) return "Moved " + m->url;
  return "Failed " + std::get<Failed>(d).message;
}

TEST(CoreGate, Check) {
  const std::string gate_failure = "Failed Core did not start at the address the page was given";
  CoreHandshake page{"http://127.0.0.1:5000", "tok", std::nullopt};
  struct Case {
    CoreHandshake page;
    CoreHandshake final_;
    std::string expected;
  };
  // An error in the final handshake wins even when address and token match, as in the "E" row.
  // With equal tokens a different address means Moved, also when the page had no address at all; a
  // different token or a missing final address fails with the general message.
  const Case cases[] = {
      {page, {"http://127.0.0.1:5000", "tok", std::nullopt}, "Confirmed"},
      {page, {"http://127.0.0.1:6000", "tok", std::nullopt}, "Moved http://127.0.0.1:6000"},
      {page, {"http://127.0.0.1:5000", "other", std::nullopt}, gate_failure},
      {page, {std::nullopt, "tok", std::nullopt}, gate_failure},
      {page, {"http://127.0.0.1:5000", "tok", "E"}, "Failed E"},
      {page, {std::nullopt, std::nullopt, "boom"}, "Failed boom"},
      {page, {std::nullopt, std::nullopt, std::nullopt}, gate_failure},
      {{std::nullopt, std::nullopt, "early"},
       {std::nullopt, std::nullopt, "early"},
       "Failed early"},
      {{std::nullopt, "tok", std::nullopt},
       {"http://127.0.0.1:5000", "tok", std::nullopt},
       "Moved http://127.0.0.1:5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(core_gate_check(c.page, c.final_)), c.expected);
}

TEST(CoreGate, RedirectAddsTheKeyOnceAndOnlyAfterADecision) {
  CoreGate gate(host::kShellConfig);
  CoreHandshake page{"http://127.0.0.1:5000", "tok", std::nullopt};
  EXPECT_FALSE(gate.redirect("vorel-app://localhost/index.html"));
  gate.install(page, {std::nullopt, std::nullopt, "no core & more"});
  // The first decision stays.
  gate.install(page, {"http://127.0.0.1:5000", "tok", std::nullopt});
  // The value is form-encoded: spaces become "+" and the ampersand "%26", which would otherwise
  // end the value and start a new parameter.
  EXPECT_EQ(gate.redirect("vorel-app://localhost/index.html"),
            "vorel-app://localhost/index.html?vorel-core-error=no+core+%26+more");
  // An existing query is extended with "&", and the key goes before "#top", since text after the
  // hash is not part of the query.
  EXPECT_EQ(gate.redirect("vorel-app://localhost/index.html?x=1#top"),
            "vorel-app://localhost/index.html?x=1&vorel-core-error=no+core+%26+more#top");
  // An address that already carries one of the two keys is left alone, which keeps a redirected
  // page from being redirected again. Key names are compared after decoding: "%2D" counts as "-".
  // The key need not belong to the stored decision, as the gate holds an error and the next line
  // carries the url key.
  EXPECT_FALSE(gate.redirect("vorel-app://localhost/?vorel-core-error=a"));
  EXPECT_FALSE(gate.redirect("vorel-app://localhost/?x=1&vorel%2Dcore%2Durl=b"));

  CoreGate moved(host::kShellConfig);
  moved.install(page, {"http://127.0.0.1:6001", "tok", std::nullopt});
  EXPECT_EQ(moved.redirect("vorel-app://localhost/"),
            "vorel-app://localhost/?vorel-core-url=http%3A%2F%2F127.0.0.1%3A6001");

  CoreGate confirmed(host::kShellConfig);
  confirmed.install(page, page);
  EXPECT_FALSE(confirmed.redirect("vorel-app://localhost/"));
}

TEST(CoreGate, PageAddresses) {
  EXPECT_TRUE(is_page_address("vorel-app://localhost/index.html"));
  EXPECT_TRUE(is_page_address("vorel-app://localhost"));
  // Scheme and host are compared without regard to case, but the host must match as a whole, so a
  // longer name that begins with it is refused.
  EXPECT_TRUE(is_page_address("VOREL-APP://LOCALHOST/x"));
  EXPECT_FALSE(is_page_address("http://vorel-app.localhost/"));
  EXPECT_FALSE(is_page_address("https://vorel-app.localhost/"));
  EXPECT_FALSE(is_page_address("vorel-app://localhost.example/"));
  EXPECT_FALSE(is_page_address("vorel-track://localhost/abc"));
  EXPECT_FALSE(is_page_address("about:blank"));
  EXPECT_FALSE(is_page_address("file:///etc/passwd"));
}

}  // namespace
}  // namespace vorel::shell
