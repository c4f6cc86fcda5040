#pragma once

// Who the running Core is: product, version and runtime versions. Copies
// share one slot, so a value stored through one copy is seen by all.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vorel::host {

struct IdentitySlot {
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> value;
};

struct CoreIdentity {
  std::string product_name;
  std::string version;
  std::string update_source;  // empty: this build does not update itself
  std::optional<std::string> electron_version;
  std::optional<std::string> chrome_version;
  std::optional<std::string> node_version;
  std::shared_ptr<IdentitySlot> slot = std::make_shared<IdentitySlot>();
  bool packaged = true;
};

CoreIdentity core_identity_new(std::string product_name, std::string version, bool packaged = true);

// Replaces the shell's reported (shell version, webview version) pair; each
// shell introduction calls it.
void store_shell_versions(IdentitySlot& slot, std::string shell_version, std::string webview);

// The runtime version texts the application information reports: the start
// values, with the last shell's pair in place of the first two.
struct HostVersions {
  std::optional<std::string> shell;    // reported as "electron"
  std::optional<std::string> webview;  // reported as "chrome"
  std::optional<std::string> node;
};
HostVersions read_host_versions(const CoreIdentity& identity);

}  // namespace vorel::host
