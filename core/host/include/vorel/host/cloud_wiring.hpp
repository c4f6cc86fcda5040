#pragma once

// The cloud providers, the local model endpoint and text assist wired into
// the Core: the services over the default data folder, the Core's secret
// store and one shared HTTP client, and their sixteen verbs in order.
//
// Runs once on the start-up thread; the services live as long as the verb
// handlers that share them.

#include <expected>
#include <set>
#include <string>

#include "vorel/contract/cloud_providers.hpp"
#include "vorel/storage/data_dir.hpp"

namespace vorel::host {

class VerbRegistrar;
struct CoreHandles;
struct CoreIdentity;

// The providers whose adapter plugin is installed and fits this host (the
// current manifest, with a cloud-provider section, by the adapter rule).
// Blocking (file reads); any failure gives the empty set.
std::set<contract::CloudProviderId> installed_cloud_providers(const CoreIdentity& identity,
                                                              const storage::DataDirConfig& data_dir);

std::expected<void, std::string> register_cloud_and_assist_channels(VerbRegistrar& verbs,
                                                                    const CoreHandles& core);

}  // namespace vorel::host
