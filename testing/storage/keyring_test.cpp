// The secret store against a real Secret Service: gnome-keyring in a private
// D-Bus session (with_keyring.sh), checked both ways with secret-tool; and a
// session bus where no Secret Service answers (no_services_bus.conf).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "vorel/storage/secret_store.hpp"

namespace vorel::storage {
namespace {

// Returns everything the command prints to standard output. The exit status is dropped, so a test
// notices a failed command only by its output or its effect on the store.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::array<char, 512> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

// The name goes into the command line unquoted, so pass only names without spaces or shell
// characters. The tool's error output is discarded, and a missing entry reads as an empty string.
std::string tool_lookup(const std::string& name) {
  return shell("secret-tool lookup service com.taqentaqen.vorel account " + name + " 2>/dev/null");
}

TEST(Keyring, ServiceIsAvailable) {
  KeyringSecretStore store;
  EXPECT_TRUE(store.is_available());
}

TEST(Keyring, WhatWeStoreSecretToolFinds) {
  KeyringSecretStore store;
  ASSERT_TRUE(store.set("tq.vorel.cloud.openrouter", "sk-first"));
  // Setting the same name again must replace the first value. The two escaped bytes are one UTF-8
  // character, which shows that text beyond ASCII comes back unchanged.
  ASSERT_TRUE(store.set("tq.vorel.cloud.openrouter", "sk-second \xC3\xA9"));
  EXPECT_EQ(tool_lookup("tq.vorel.cloud.openrouter"), "sk-second \xC3\xA9");
  auto got = store.get("tq.vorel.cloud.openrouter");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "sk-second \xC3\xA9");
  EXPECT_EQ(store.has("tq.vorel.cloud.openrouter").value(), true);
}

TEST(Keyring, WhatSecretToolStoresWeFind) {
  // printf %s adds no newline, so the stored secret is exactly the nine bytes of from-tool.
  shell(
      "printf %s 'from-tool' | secret-tool store --label=x service com.taqentaqen.vorel account "
      "pair.tls.key.v1");
  KeyringSecretStore store;
  auto got = store.get("pair.tls.key.v1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "from-tool");
  // Other services' entries under the same account are not ours.
  shell(
      "printf %s 'other' | secret-tool store --label=y service com.example.other account "
      "shared-name");
  EXPECT_EQ(store.get("shared-name").value(), std::nullopt);
}

TEST(Keyring, DeleteAndHasBothWays) {
  KeyringSecretStore store;
  ASSERT_TRUE(store.set("tq.vorel.cloud.imagerouter", "key"));
  ASSERT_TRUE(store.delete_secret("tq.vorel.cloud.imagerouter"));
  EXPECT_EQ(store.has("tq.vorel.cloud.imagerouter").value(), false);
  EXPECT_EQ(tool_lookup("tq.vorel.cloud.imagerouter"), "");

  // The other direction: the tool adds and clears the entry while the same store object lives on,
  // so an answer remembered from the first has() would fail the last check.
  shell(
      "printf %s 'v' | secret-tool store --label=z service com.taqentaqen.vorel account "
      "gone-by-tool");
  EXPECT_EQ(store.has("gone-by-tool").value(), true);
  shell("secret-tool clear service com.taqentaqen.vorel account gone-by-tool");
  EXPECT_EQ(store.has("gone-by-tool").value(), false);
}

TEST(Keyring, MissingEntriesAreNotErrors) {
  KeyringSecretStore store;
  auto got = store.get("never-stored");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(store.has("never-stored").value(), false);
  EXPECT_TRUE(store.delete_secret("never-stored"));
}

TEST(Keyring, ValueWithNulIsRefusedNotCut) {
  KeyringSecretStore store;
  // The explicit length 5 keeps the NUL and what follows; built from the literal alone, the string
  // would end at "ab".
  auto r = store.set("nul-value", std::string("ab\0cd", 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretStoreError::Kind::Credential);
  // Not even the part before the NUL may have been stored.
  EXPECT_EQ(store.has("nul-value").value(), false);
}

// Needs a session without a Secret Service, so it cannot pass in the same session as
// Keyring.ServiceIsAvailable.
TEST(NoSecretService, UnavailableAndOperationsFailWithTheStoreError) {
  KeyringSecretStore store;
  EXPECT_FALSE(store.is_available());
  auto got = store.get("tq.vorel.cloud.openrouter");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SecretStoreError::Kind::Credential);
  EXPECT_TRUE(got.error().text().starts_with("credential store error: keychain error: "))
      << got.error().text();
  // The check below looks for the value in quotes, because a bare v also occurs in ordinary words.
  for (auto r : {store.set("a", "v"), store.delete_secret("a")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("credential store error: keychain error: "))
        << r.error().text();
    // The value never shows in an error text.
    EXPECT_EQ(r.error().text().find("\"v\""), std::string::npos);
  }
  // This tests the result itself, not its value(): has() must report an error here, and a
  // successful "false" would fail the test.
  EXPECT_FALSE(store.has("a"));
}

}  // namespace
}  // namespace vorel::storage
