// The generated handshake script run in node with a stand-in window, over
// the address and handshake cases of the core gate's query keys.

#include "vorel/shell/page_scripts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "vorel/json/json.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::shell {
namespace {

// Prints one JSON object describing what the script left behind. The script sees only `window`,
// `URLSearchParams` and `Object` besides the language's own globals, so reaching for anything else
// throws and nothing is printed. The same happens if `__VOREL_CORE__` was never defined, because
// `d` is then undefined.
constexpr const char* kHarness = R"JS(
const fs = require("fs");
const vm = require("vm");
const [script, href] = [fs.readFileSync(process.argv[2], "utf8"), process.argv[3]];
const url = new URL(href);
const replaced = [];
const window = {
  location: { search: url.search, pathname: url.pathname, hash: url.hash },
  history: { state: { kept: true }, replaceState: (s, t, u) => replaced.push([s, u]) },
};
vm.runInNewContext(script, { window, URLSearchParams, Object });
const d = Object.getOwnPropertyDescriptor(window, "__VOREL_CORE__");
process.stdout.write(JSON.stringify({
  info: window.__VOREL_CORE__, frozen: Object.isFrozen(d.value),
  writable: d.writable, configurable: d.configurable, replaced,
}));
)JS";

// Goes through a shell, so `href` stands in single quotes to keep its `&` and `?` literal; it must
// not contain a single quote itself. Output that doesn't parse comes back as a value holding the
// raw text, which callers can show in a failure.
json::Value run_script(const std::string& script, const std::string& href) {
  test_support::TempDir tmp("vorel-shell-script");
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete before node reads them.
  std::ofstream(tmp / "script.js") << script;
  std::ofstream(tmp / "harness.js") << kHarness;
  std::string cmd = "node '" + (tmp / "harness.js").string() + "' '" +
                    (tmp / "script.js").string() + "' '" + href + "'";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f) ::pclose(f);
  auto v = json::parse(out);
  return v ? *v : json::Value(out);
}

// The 64-character token matches the one the expected texts build; the last member is the error,
// absent here.
host::CoreHandshake started() {
  return {"http://127.0.0.1:5000", std::string(64, 'a'), std::nullopt};
}

TEST(PageScripts, HandshakeQueryKeys) {
  const std::string token(64, 'a');
  const std::string media = "http://127.0.0.1:7000/" + std::string(64, 'b');
  struct Case {
    const char* href;
    const char* info;      // expected page global, compact JSON
    const char* replaced;  // expected address after the keys went, or ""
  };
  const std::string ok_info = R"({"url":"http://127.0.0.1:5000","token":")" + token +
                              R"(","error":null,"media":")" + media + R"("})";
  // Only the address differs from `ok_info`: a `vorel-core-url` key replaces the url while token
  // and media stay as injected.
  const std::string moved_info = R"({"url":"http://127.0.0.1:6000","token":")" + token +
                                 R"(","error":null,"media":")" + media + R"("})";
  const std::string refused =
      R"({"url":null,"token":null,"error":"Core address refused","media":null})";
  const std::string boom = R"({"url":null,"token":null,"error":"boom","media":null})";
  const Case cases[] = {
      {"vorel-app://localhost/index.html", ok_info.c_str(), ""},
      {"vorel-app://localhost/index.html?x=1", ok_info.c_str(), ""},
      {"vorel-app://localhost/index.html?vorel-core-error=boom&x=1#h", boom.c_str(),
       "/index.html?x=1#h"},
      {"vorel-app://localhost/index.html?vorel-core-url=http%3A%2F%2F127.0.0.1%3A6000",
       moved_info.c_str(), "/index.html"},
      {"vorel-app://localhost/index.html?vorel-core-url=http://localhost:6000", refused.c_str(),
       "/index.html"},
      {"vorel-app://localhost/index.html?vorel-core-url=http://127.0.0.1:123456", refused.c_str(),
       "/index.html"},
      {"vorel-app://localhost/?vorel-core-url=http://127.0.0.1:6000&vorel-core-error=a+b",
       R"({"url":null,"token":null,"error":"a b","media":null})", "/"},
  };
  std::string script = inject_core_handshake(host::kShellConfig, started(), media);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    auto out = run_script(script, c.href);
    // Stops here on a harness failure, since the lookups below dereference what `find` returns.
    ASSERT_TRUE(out.is_object()) << json::to_compact_string(out);
    EXPECT_EQ(json::to_compact_string(*out.find("info")), c.info);
    EXPECT_EQ(*out.find("frozen"), json::Value(true));
    EXPECT_EQ(*out.find("writable"), json::Value(false));
    EXPECT_EQ(*out.find("configurable"), json::Value(false));
    const auto& replaced = out.find("replaced")->as_array();
    if (*c.replaced == '\0') {
      EXPECT_TRUE(replaced.empty());
    } else {
      ASSERT_EQ(replaced.size(), 1u);
      EXPECT_EQ(replaced[0].as_array()[1].as_string(), c.replaced);
      // The page's existing history state must be passed through, not reset, when the address is
      // rewritten.
      EXPECT_EQ(json::to_compact_string(replaced[0].as_array()[0]), R"({"kept":true})");
    }
  }
}

TEST(PageScripts, TextThatWouldEndAScriptElement) {
  host::CoreHandshake failed{std::nullopt, std::nullopt, "bad </script><b>"};
  std::string script = inject_core_handshake(host::kShellConfig, failed, std::nullopt);
  EXPECT_EQ(script.find("</"), std::string::npos);
  EXPECT_NE(script.find("\\u003c/script>"), std::string::npos);
  auto out = run_script(script, "vorel-app://localhost/");
  EXPECT_EQ(json::to_compact_string(*out.find("info")),
            R"({"url":null,"token":null,"error":"bad </script><b>","media":null})");
}

// The media key stays present with null instead of being left out.
TEST(PageScripts, CoreInfoKeepsMediaNullWithoutCore) {
  EXPECT_EQ(page_core_info_json(started(), std::nullopt),
            R"({"url":"http://127.0.0.1:5000","token":")" + std::string(64, 'a') +
                R"(","error":null,"media":null})");
}

}  // namespace
}  // namespace vorel::shell
