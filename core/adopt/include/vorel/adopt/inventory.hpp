#pragma once

// The inventory of the classic edition's folders: which files of the profile
// folder, the data folder and the override folders go into a backup, and how
// (copied, copied as a tail, or hard-linked). Only reads. Runs on its
// caller's thread; no locks, no state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vorel/adopt/host.hpp"
#include "vorel/adopt/records.hpp"

namespace vorel::adopt {

enum class EntryKind { Copy, Tail, Link, Skip };

struct InventoryEntry {
  std::string rel;
  std::uint64_t size = 0;
  EntryKind kind = EntryKind::Copy;
  RootKey root = RootKey::P;
};

struct InventoryOverride {
  RootKey root;
  fs::path folder;
};

struct Inventory {
  fs::path profile;
  fs::path data;
  std::vector<InventoryOverride> overrides;
  std::vector<InventoryEntry> entries;
};

// The classic data folder of a profile: the override text when set and not
// empty, else `dataPath` of the profile's "storage-location.json", else the
// profile folder. StorageUnavailable for an unreadable location document,
// StorageMovePending when it names a pending move.
AdoptResult<fs::path> resolve_classic_data_dir(const fs::path& profile,
                                               const std::optional<std::string>& override_text);

AdoptResult<Inventory> inventory_adopt_roots(const fs::path& profile, AdoptHost& host);
std::uint64_t bytes_needed_for_root(const Inventory& inv, RootKey root);
std::vector<RootKey> roots_present(const Inventory& inv);
fs::path root_folder(const Inventory& inv, RootKey root);

// c1..cn of a file below its root (with the family name as c1 for overrides).
EntryKind classify_path(const std::vector<std::string>& c);
bool is_skipped_folder(const std::vector<std::string>& c);

// Whether `inner` lies inside `outer` (a folder lies inside itself).
bool path_inside(const fs::path& inner, const fs::path& outer);

}  // namespace vorel::adopt
