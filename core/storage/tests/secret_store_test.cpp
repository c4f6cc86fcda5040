/*
 * Pins down the rule for secret names, the exact texts of the store's errors, and the refusal of
 * bad names by the keyring store. The rule is tested first on its own, then through each store
 * operation, which must report InvalidName itself. No test here stores or reads a real secret.
 */
#include "vorel/storage/secret_store.hpp"

#include <gtest/gtest.h>

namespace vorel::storage {
namespace {

// The rows together describe the rule: 1 to 64 characters, starting with a lowercase letter or
// digit, with dots, underscores and hyphens allowed after that. The lengths 64 and 65 sit on
// either side of the limit.
TEST(SecretName, Rule) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"7", true},
      {std::string(64, 'k'), true},
      {"tq.vorel.cloud.openrouter", true},
      {"pair.tls.key.v1", true},
      {"a1._-z", true},
      {"", false},
      {std::string(65, 'k'), false},
      {"Abc", false},
      {"abC", false},
      {".abc", false},
      {"_abc", false},
      {"-abc", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_secret_name(c.name), c.valid) << c.name;
}

TEST(SecretStoreError, Texts) {
  EXPECT_EQ(SecretStoreError::not_injected().text(),
            "secret storage is unavailable: no secret store was injected");
  EXPECT_EQ(SecretStoreError::invalid_name().text(), "invalid secret name");
  EXPECT_EQ((SecretStoreError{SecretStoreError::Kind::TooLong, {}}.text()),
            "secret is too long to store (1280 characters at most)");
  EXPECT_EQ(
      (SecretStoreError{SecretStoreError::Kind::CorruptFile, "EOF at line 1 column 2"}.text()),
      "secret store file is corrupt: EOF at line 1 column 2");

  KeychainError store{KeychainError::Kind::Store, "Cannot autolaunch D-Bus"};
  EXPECT_EQ(store.text(), "keychain error: Cannot autolaunch D-Bus");
  // Converting wraps the whole keychain text, so both prefixes appear in front of the message.
  EXPECT_EQ(store.to_secret_store_error().text(),
            "credential store error: keychain error: Cannot autolaunch D-Bus");
  EXPECT_EQ(store.to_secret_store_error().code(), "credential_store_error");
  KeychainError invalid{KeychainError::Kind::InvalidName, {}};
  EXPECT_EQ(invalid.text(), "invalid secret name");
  // A bad name keeps its kind through the conversion instead of becoming a general credential
  // store error.
  EXPECT_EQ(invalid.to_secret_store_error().kind, SecretStoreError::Kind::InvalidName);
}

// Invalid names never reach the credential store, whatever the session.
TEST(KeyringSecretStore, InvalidNamesAreRefusedBeforeTheStore) {
  KeyringSecretStore store;
  for (const char* name : {"", "Upper", ".dot", "has space"}) {
    auto g = store.get(name);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), "invalid secret name");
    EXPECT_EQ(store.set(name, "v").error().kind, SecretStoreError::Kind::InvalidName);
    EXPECT_EQ(store.delete_secret(name).error().kind, SecretStoreError::Kind::InvalidName);
    EXPECT_EQ(store.has(name).error().kind, SecretStoreError::Kind::InvalidName);
  }
  // The free function applies the same name rule as the store's methods.
  EXPECT_EQ(secret_get(kSecretService, "Bad").error().text(), "invalid secret name");
}

}  // namespace
}  // namespace vorel::storage
