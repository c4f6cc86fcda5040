#pragma once

// The host's short-lived child processes (the Node version probe, system
// tools, bounded proof runs) go through the runtime's process layer, the one
// fork path of the program; these names keep the host's callers unchanged.

#include "vorel/runtime/process.hpp"

namespace vorel::host {

using runtime::Capture;
using runtime::ChildLimits;
using runtime::ChildOutcome;
using runtime::ChildSpec;
using runtime::ProcessGroups;
using runtime::run_child;

}  // namespace vorel::host
