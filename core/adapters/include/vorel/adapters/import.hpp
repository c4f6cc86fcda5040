#pragma once

// The one road into the adapter library: a single ".safetensors" file or a
// PEFT folder is opened without following links, copied and hashed into a
// private staging folder, its weights checked, named by a digest of its
// content and moved under "items" before `library.json` lists it.
//
// Threading: `import_adapter` waits for the root's lock on the runtime and
// runs its file work as one job on the blocking pool; a caller that goes
// away leaves the job to finish, and the job removes its own staging folder
// on every failure. The other functions are pure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorel/adapters/error.hpp"
#include "vorel/contract/adapter_records.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::adapters {

struct AdapterLibrary;

// Trimmed, sized, optional texts made absent when empty; the failure text.
std::expected<contract::AdapterImportDetails, std::string> validate_import_details(
    const contract::AdapterImportDetails& details, std::int64_t acknowledged_at);
// format + "-" + SHA-256 over "vorel-adapter-v1:", the format and each
// file's name, digest and size.
std::string hash_adapter_source(contract::ImportedAdapterFormat format,
                                const std::vector<contract::ImportedAdapterFile>& files);
bool is_valid_adapter_id(std::string_view id);
// 2n lower-case hexadecimal digits from the system's random generator.
std::string random_hex_text(std::size_t n);

// The whole import, blocking; the caller holds the root's lock.
std::expected<contract::ImportedAdapterRecord, AdapterError> import_adapter_locked(
    const AdapterLibrary& lib, const std::filesystem::path& source,
    const contract::AdapterImportDetails& details, std::int64_t acknowledged_at);

// Waits for the lock, then runs import_adapter_locked on the blocking pool.
boost::asio::awaitable<std::expected<contract::ImportedAdapterRecord, AdapterError>> import_adapter(
    runtime::Runtime& rt, AdapterLibrary lib, std::filesystem::path source,
    contract::AdapterImportDetails details, std::int64_t acknowledged_at);

// "style disclosure must be acknowledged" unless `acknowledged`, else the import.
boost::asio::awaitable<std::expected<contract::ImportedAdapterRecord, AdapterError>>
import_with_acknowledgement(runtime::Runtime& rt, AdapterLibrary lib, std::filesystem::path source,
                            contract::AdapterImportDetails details, bool acknowledged,
                            std::int64_t acknowledged_at);

// The training side's install: a fresh handle on `adapters_root`, the
// import, and only the error's text handed back.
boost::asio::awaitable<std::expected<void, std::string>> install_trained_adapter(
    runtime::Runtime& rt, std::filesystem::path adapters_root, std::filesystem::path source,
    contract::AdapterImportDetails details, std::int64_t acknowledged_at);

// `adapters:remove`: the lock, then remove_adapter_locked on the blocking pool.
boost::asio::awaitable<std::expected<void, AdapterError>> remove_adapter(runtime::Runtime& rt,
                                                                        AdapterLibrary lib,
                                                                        std::string id);

}  // namespace vorel::adapters
