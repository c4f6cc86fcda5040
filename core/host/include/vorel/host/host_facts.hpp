#pragma once

#include <string>

namespace vorel::host {

// The operating system's version text for feedback facts: the kernel's name
// and release ("Linux 6.1.0-18-amd64"); empty when the system does not say.
std::string os_version_string();

// The kernel's release alone ("6.1.0-18-amd64"), the diagnostics bundle's
// OS release; empty when the system does not say.
std::string os_release_string();

}  // namespace vorel::host
