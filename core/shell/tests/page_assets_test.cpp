/*
 * Compares the assets compiled into the shell with the files of the page build, and pins the rule
 * that maps a request path to an asset. Content is checked by two routes: the served body against
 * the source file, and the stored stream through the external brotli tool. Script hashes are
 * recomputed with openssl, so the policy is not tested against its own code. The tests need those
 * tools and a POSIX shell.
 */
#include "vorel/shell/page_assets.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vorel/test_support/temp_dir.hpp"

namespace vorel::shell {
namespace {

// A file that cannot be opened gives an empty string, so a missing source shows up as a content
// mismatch.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns what the command wrote to standard output. Neither a failed start nor the exit status is
// reported, so a missing tool appears as empty or wrong output in the caller's comparison.
std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(PageAssets, ConfiguredPolicyText) {
  std::string policy = content_security_policy();
  // The exact length pins the whole text, including parts not quoted below; a deliberate policy
  // change has to update it.
  EXPECT_EQ(policy.size(), 339u);
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self'; "));
  EXPECT_NE(policy.find("media-src http://127.0.0.1:* vorel-track: vorel-stem: vorel-probe: "
                        "http://vorel-track.localhost http://vorel-stem.localhost "
                        "http://vorel-probe.localhost"),
            std::string::npos);
}

// Every served asset equals the page build's file; the stored stream decodes
// with the brotli tool; the document's policy names each script's hash as
// openssl computes it.
TEST(PageAssets, TableMatchesThePageBuild) {
  const std::filesystem::path page_dir = VOREL_PAGE_DIR;
  const auto& table = page_assets();
  // Without this an empty table would skip the loop and pass.
  ASSERT_FALSE(table.assets.empty());
  test_support::TempDir tmp("vorel-shell-assets");
  std::string policy = document_policy(table);
  for (const auto& asset : table.assets) {
    SCOPED_TRACE(std::string(asset.key));
    // The key's leading slash is cut off, because joining an absolute path would replace page_dir
    // instead of extending it.
    std::filesystem::path source = page_dir / std::string(asset.key.substr(1));
    std::string expected = read_file(source);
    auto served = serve_page_asset(table, asset.key);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, asset.key);
    EXPECT_EQ(served->body, expected);
    auto stored = tmp / "stored.br";
    // The temporary stream closes at the end of this statement, so the file is complete when
    // brotli reads it. The same file is overwritten for each asset.
    std::ofstream(stored, std::ios::binary)
        .write(reinterpret_cast<const char*>(asset.stored.data()),
               static_cast<std::streamsize>(asset.stored.size()));
    EXPECT_EQ(run("brotli -d -c '" + stored.string() + "'"), expected);
    if (asset.key.ends_with(".js")) {
      // The raw digest is encoded in base64, the form a policy source uses, and tr removes the
      // line end that would spoil the search.
      std::string hash =
          run("openssl dgst -sha256 -binary '" + source.string() + "' | base64 | tr -d '\\n'");
      EXPECT_NE(policy.find("'sha256-" + hash + "'"), std::string::npos) << policy;
    }
  }
}

TEST(PageAssets, ServingRule) {
  const auto& table = page_assets();
  // The style sheet's name carries the page build's content hash.
  std::string css;
  for (const auto& asset : table.assets)
    if (asset.key.ends_with(".css")) css = std::string(asset.key);
  ASSERT_TRUE(css.starts_with("/assets/index")) << css;
  // "%69" is the letter "i", so this spells the same name with one character escaped and must find
  // the same asset.
  const std::string css_encoded = "/assets/%69" + css.substr(std::string("/assets/i").size());
  const std::string css_slash = css + "/";
  struct Case {
    const char* path;
    const char* key;
  };
  // Unknown paths fall back to the document, and so do a lone "%" and "%FF", a byte that never
  // occurs in valid UTF-8. A trailing slash after an asset name is tolerated.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/library", "/index.html"},
      {"/library/", "/index.html"},
      {css.c_str(), css.c_str()},
      {css_encoded.c_str(), css.c_str()},
      {css_slash.c_str(), css.c_str()},
      {"/assets/%FF", "/index.html"},
      {"/%", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = serve_page_asset(table, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
  }
  auto doc = serve_page_asset(table, "/");
  EXPECT_EQ(doc->content_type, "text/html");
  ASSERT_TRUE(doc->policy);
  // Builds the expected directive with the hashes in table order; the ";" added in the search
  // shows that nothing follows them.
  std::string script_src = "script-src 'self'";
  for (auto h : table.script_hashes) script_src += " " + std::string(h);
  EXPECT_NE(doc->policy->find(script_src + ";"), std::string::npos) << *doc->policy;
  auto sheet = serve_page_asset(table, css);
  EXPECT_EQ(sheet->content_type, "text/css");
  // The policy comes with the document and not with the style sheet.
  EXPECT_FALSE(sheet->policy);
}

}  // namespace
}  // namespace vorel::shell
