#include "vorel/storage/secret_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>

#include "vorel/storage/diag_redact.hpp"

namespace vorel::storage {

namespace {

// The generic schema that secret-tool also uses; entries are found by their
// attributes alone, so entries made by other tools under the same service
// and account are the same secrets.
const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

KeychainError store_error(GError* error) {
  std::string message =
      error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return KeychainError{KeychainError::Kind::Store, std::move(message)};
}

// The session bus connection that libsecret shares. By default GLib ends the
// whole process when that bus goes away; the Core must outlive a dying
// session bus, so that is turned off before any call is made.
void keep_process_when_bus_closes() {
  static std::once_flag once;
  std::call_once(once, [] {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
    if (error != nullptr) g_error_free(error);
  });
}

}  // namespace

std::string SecretStoreError::code() const {
  switch (kind) {
    case Kind::Unavailable:
      return "secret_store_unavailable";
    case Kind::InvalidName:
      return "invalid_secret_name";
    case Kind::TooLong:
      return "secret_too_long";
    case Kind::Credential:
      return "credential_store_error";
    case Kind::Io:
      return "io";
    case Kind::CorruptFile:
      return "secret_store_file_corrupt";
  }
  return "credential_store_error";
}

std::string SecretStoreError::text() const {
  switch (kind) {
    case Kind::Unavailable:
      return "secret storage is unavailable: " + detail;
    case Kind::InvalidName:
      return "invalid secret name";
    case Kind::TooLong:
      return "secret is too long to store (1280 characters at most)";
    case Kind::Credential:
      return "credential store error: " + detail;
    case Kind::Io:
      return detail;
    case Kind::CorruptFile:
      return "secret store file is corrupt: " + detail;
  }
  return detail;
}

std::string KeychainError::text() const {
  if (kind == Kind::InvalidName) return "invalid secret name";
  return "keychain error: " + store_message;
}

SecretStoreError KeychainError::to_secret_store_error() const {
  if (kind == Kind::InvalidName) return SecretStoreError::invalid_name();
  return SecretStoreError::credential(text());
}

bool is_valid_secret_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return false;
  for (char c : name)
    if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::expected<std::optional<std::string>, KeychainError> secret_get(std::string_view service,
                                                                    std::string_view name) {
  if (!is_valid_secret_name(name))
    return std::unexpected(KeychainError{KeychainError::Kind::InvalidName, {}});
  keep_process_when_bus_closes();
  const std::string svc(service), account(name);
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", svc.c_str(),
                                                "account", account.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(store_error(error));
  if (password == nullptr) return std::optional<std::string>();
  std::string value(password);
  secret_password_free(password);  // wipes the copy libsecret made
  // A value read from the store is a secret wherever it shows up later.
  (void)SecretRegistry::hold(value);
  return std::optional<std::string>(std::move(value));
}

std::expected<void, KeychainError> secret_set(std::string_view service, std::string_view name,
                                              std::string_view value) {
  if (!is_valid_secret_name(name))
    return std::unexpected(KeychainError{KeychainError::Kind::InvalidName, {}});
  // The store keeps text up to the first NUL; a value it would cut short is
  // refused rather than stored damaged.
  if (value.find('\0') != std::string_view::npos)
    return std::unexpected(KeychainError{KeychainError::Kind::Store,
                                         "the credential store cannot keep a NUL character"});
  keep_process_when_bus_closes();
  const std::string svc(service), account(name), secret(value);
  (void)SecretRegistry::hold(value);
  const std::string label = std::string(service) + " " + account;
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.c_str(), nullptr, &error, "service", svc.c_str(),
                                           "account", account.c_str(), nullptr);
  if (error != nullptr || !ok) return std::unexpected(store_error(error));
  return {};
}

std::expected<void, KeychainError> secret_delete(std::string_view service, std::string_view name) {
  if (!is_valid_secret_name(name))
    return std::unexpected(KeychainError{KeychainError::Kind::InvalidName, {}});
  keep_process_when_bus_closes();
  const std::string svc(service), account(name);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to delete.
  secret_password_clear_sync(&kSchema, nullptr, &error, "service", svc.c_str(), "account",
                             account.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(store_error(error));
  return {};
}

bool KeyringSecretStore::is_available() {
  keep_process_when_bus_closes();
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // Reading the service's collections proves that a Secret Service answers;
  // the bus may start one by activation. Bounded, so a stuck service cannot
  // hang the caller.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::expected<std::optional<std::string>, SecretStoreError> KeyringSecretStore::get(
    std::string_view name) {
  auto r = secret_get(kSecretService, name);
  if (!r) return std::unexpected(r.error().to_secret_store_error());
  return std::move(*r);
}

std::expected<void, SecretStoreError> KeyringSecretStore::set(std::string_view name,
                                                              std::string_view value) {
  auto r = secret_set(kSecretService, name, value);
  if (!r) return std::unexpected(r.error().to_secret_store_error());
  return {};
}

std::expected<void, SecretStoreError> KeyringSecretStore::delete_secret(std::string_view name) {
  auto r = secret_delete(kSecretService, name);
  if (!r) return std::unexpected(r.error().to_secret_store_error());
  return {};
}

std::expected<bool, SecretStoreError> KeyringSecretStore::has(std::string_view name) {
  auto r = secret_get(kSecretService, name);
  if (!r) return std::unexpected(r.error().to_secret_store_error());
  return r->has_value();  // the value itself is dropped at once
}

}  // namespace vorel::storage
