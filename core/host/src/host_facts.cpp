/*
 * Describes the operating system through uname; both functions answer a failed call with an empty
 * string.
 */
#include "vorel/host/host_facts.hpp"

#include <sys/utsname.h>

namespace vorel::host {

std::string os_version_string() {
  utsname u{};
  if (::uname(&u) != 0 || u.release[0] == '\0') return {};
  return std::string(u.sysname) + " " + u.release;
}

std::string os_release_string() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.release;
}

}  // namespace vorel::host
