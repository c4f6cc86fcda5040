/*
 * Holds who Core is and which versions it reports. The shell and webview versions arrive
 * separately, through a slot that its mutex guards.
 */
#include "vorel/host/identity.hpp"

namespace vorel::host {

CoreIdentity core_identity_new(std::string product_name, std::string version, bool packaged) {
  CoreIdentity id;
  id.product_name = std::move(product_name);
  id.version = std::move(version);
  id.packaged = packaged;
  return id;
}

void store_shell_versions(IdentitySlot& slot, std::string shell_version, std::string webview) {
  std::lock_guard lock(slot.mu);
  // Both versions are stored as one pair, so a reader sees neither or both.
  slot.value = std::make_pair(std::move(shell_version), std::move(webview));
}

HostVersions read_host_versions(const CoreIdentity& identity) {
  HostVersions v{identity.electron_version, identity.chrome_version, identity.node_version};
  // Without a slot, or before anything is stored, shell and webview keep their defaults.
  if (identity.slot) {
    std::lock_guard lock(identity.slot->mu);
    if (identity.slot->value) {
      v.shell = identity.slot->value->first;
      v.webview = identity.slot->value->second;
    }
  }
  return v;
}

}  // namespace vorel::host
