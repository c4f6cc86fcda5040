#pragma once

// The engine adapter root: "engine-root" inside the adapters root, a flat
// folder of hard links, one "<slug>-<8 digits>.safetensors" per single-file
// adapter of the library, handed to classic engines (kind engine, no
// `engine` section) as "--adapters <folder>".
//
// Threading: the synchronisation is blocking (run it on the blocking pool);
// synchronisations of one root run one at a time (a process-wide mutex per
// root). It takes no library lock: it only reads the document.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorel/adapters/error.hpp"
#include "vorel/contract/adapter_records.hpp"
#include "vorel/sdk/manifest.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::storage {
struct DataDirConfig;
}

namespace vorel::adapters {

struct AdapterLibrary;

std::filesystem::path engine_root_dir(const std::filesystem::path& folder);
// The first listed file whose name ends with ".safetensors" (case-sensitive).
std::optional<std::string> find_safetensors_asset(const contract::ImportedAdapterRecord& r);
// style_slug of the display name keyed by the record's digest.
std::string engine_adapter_slug(const contract::ImportedAdapterRecord& r);
// A copy whose executable args end with "--adapters" and `root`, for kind
// engine with an executable section and no "--adapters" yet; else unchanged.
sdk::PluginManifest engine_args_with_adapters(const sdk::PluginManifest& manifest,
                                              const std::filesystem::path& root);
// True for the engines that take the adapter root: kind engine, no `engine` section.
bool takes_engine_adapter_root(const sdk::PluginManifest& manifest);
// Brings `root` in step with the library; gives the root path.
std::expected<std::filesystem::path, AdapterError> sync_engine_adapter_root(
    const AdapterLibrary& lib, const std::filesystem::path& root);
// Open, synchronise, and give the launch manifest; or the failure's text.
boost::asio::awaitable<std::expected<sdk::PluginManifest, std::string>>
engine_manifest_with_adapter_root(runtime::Runtime& rt, storage::DataDirConfig config,
                                  sdk::PluginManifest manifest);

}  // namespace vorel::adapters
