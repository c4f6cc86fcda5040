#include "vorel/host/identity.hpp"

namespace vorel::host {

CoreIdentity core_identity_new(std::string product_name, std::string version, bool packaged) {
  CoreIdentity id;
  id.product_name = std::move(product_name);
  id.version = std::move(version);
  id.packaged = packaged;
  return id;
}

}  // namespace vorel::host
