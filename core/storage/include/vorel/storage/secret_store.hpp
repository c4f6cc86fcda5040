#pragma once

// Named secrets (provider API keys, the pairing certificate key) kept in the
// system credential store, never in the data folder. On Linux the store is
// the Secret Service (gnome-keyring, KeePassXC, ...) reached through
// libsecret; entries carry the attributes service = "com.taqentaqen.vorel"
// and account = the secret's name.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::storage {

inline constexpr std::string_view kSecretService = "com.taqentaqen.vorel";

struct SecretStoreError {
  enum class Kind { Unavailable, InvalidName, TooLong, Credential, Io, CorruptFile };
  Kind kind = Kind::Credential;
  // Unavailable and Credential: the reason; Io and CorruptFile: the complete
  // text of the underlying error.
  std::string detail;

  static SecretStoreError unavailable(std::string reason) {
    return {Kind::Unavailable, std::move(reason)};
  }
  static SecretStoreError invalid_name() { return {Kind::InvalidName, {}}; }
  static SecretStoreError credential(std::string reason) {
    return {Kind::Credential, std::move(reason)};
  }
  // The Core was started without a store.
  static SecretStoreError not_injected() { return unavailable("no secret store was injected"); }

  // "secret_store_unavailable", "invalid_secret_name", "secret_too_long",
  // "credential_store_error", "io", "secret_store_file_corrupt".
  std::string code() const;
  std::string text() const;
};

// The error of the direct credential store operations.
struct KeychainError {
  enum class Kind { InvalidName, Store };
  Kind kind = Kind::Store;
  std::string store_message;

  // "invalid secret name" or "keychain error: <the store's message>".
  std::string text() const;
  // InvalidName stays InvalidName; a store failure becomes Credential with
  // this error's full text.
  SecretStoreError to_secret_store_error() const;
};

// 1 to 64 bytes of a-z, 0-9, ".", "_", "-", starting with a letter or digit.
bool is_valid_secret_name(std::string_view name);

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual bool is_available() = 0;
  virtual std::expected<std::optional<std::string>, SecretStoreError> get(
      std::string_view name) = 0;
  // Creates or replaces the entry.
  virtual std::expected<void, SecretStoreError> set(std::string_view name,
                                                    std::string_view value) = 0;
  // Succeeds also when no entry exists. (`delete` is a C++ keyword.)
  virtual std::expected<void, SecretStoreError> delete_secret(std::string_view name) = 0;
  virtual std::expected<bool, SecretStoreError> has(std::string_view name) = 0;
};

// The Secret Service implementation; stateless and cheap to share. Each call
// blocks its thread for the D-Bus round trip: async code goes through
// run_secret_store_call.
class KeyringSecretStore final : public SecretStore {
 public:
  // True when a Secret Service answers on the session bus (starting one by
  // D-Bus activation where the session offers it).
  bool is_available() override;
  std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view name) override;
  std::expected<void, SecretStoreError> set(std::string_view name, std::string_view value) override;
  std::expected<void, SecretStoreError> delete_secret(std::string_view name) override;
  std::expected<bool, SecretStoreError> has(std::string_view name) override;
};

// The direct operations (the shell's native commands use these).
std::expected<std::optional<std::string>, KeychainError> secret_get(std::string_view service,
                                                                    std::string_view name);
std::expected<void, KeychainError> secret_set(std::string_view service, std::string_view name,
                                              std::string_view value);
std::expected<void, KeychainError> secret_delete(std::string_view service, std::string_view name);

}  // namespace vorel::storage
