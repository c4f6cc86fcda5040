/*
 * Checks folder names, orders folders, and creates, renames, removes and loads the records that
 * group tracks. Its functions change the caller's vectors in place and save nothing themselves. A
 * name given to a new or renamed folder goes through trimming and length, then the reserved names,
 * then uniqueness, and the list is changed after these checks have passed. Position is a number in
 * each record, with name and creation time breaking ties, while nesting is a parent id that
 * loading cleans of unknown parents and loops.
 */
#include "vorel/library/folders.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "vorel/json/ecma.hpp"

namespace vorel::library {

namespace {

constexpr std::size_t kMaxFolderName = 80;

LibraryError unknown_folder(std::string_view id) {
  return LibraryError::msg("unknown folder " + std::string(id));
}

int compare_numbers(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;  // equal, or a NaN on either side
}

// The pointer leads into the vector, so it stops being valid once a folder is added to or erased
// from the list.
FolderRecord* find_folder(std::vector<FolderRecord>& folders, std::string_view id) {
  for (FolderRecord& f : folders) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

}  // namespace

// Length is measured after trimming, so 80 characters with spaces around them pass and 81 do not.
std::expected<std::string, LibraryError> check_folder_name(std::string_view name) {
  const std::string_view trimmed = json::js_trim(name);
  if (trimmed.empty()) return std::unexpected(LibraryError::msg("folder name is required"));
  if (json::js_string_length(trimmed) > kMaxFolderName) {
    return std::unexpected(LibraryError::msg(
        "folder name must be " + std::to_string(kMaxFolderName) + " characters or fewer"));
  }
  return std::string(trimmed);
}

// Reserved names are refused whatever their case, so "ALL Tracks" fails too. Loading uses
// check_folder_name instead, which lets a stored folder with such a name through.
std::expected<std::string, LibraryError> check_new_folder_name(std::string_view name) {
  auto trimmed = check_folder_name(name);
  if (!trimmed) return trimmed;
  const std::string lower = json::js_to_lower_case(*trimmed);
  if (lower == "all tracks" || lower == "no folder") {
    return std::unexpected(LibraryError::msg("\"" + *trimmed + "\" is reserved by the Library"));
  }
  return trimmed;
}

// Expects a name that is already trimmed. Case is ignored, so "rock" clashes with "Rock"; skip_id
// leaves out the folder being renamed, which may therefore change the case of its own name.
std::expected<void, LibraryError> ensure_unique_folder_name(
    const std::vector<FolderRecord>& folders, std::string_view trimmed,
    std::optional<std::string_view> skip_id) {
  const std::string lower = json::js_to_lower_case(trimmed);
  for (const FolderRecord& f : folders) {
    if (skip_id && f.id == *skip_id) continue;
    if (json::js_to_lower_case(f.name) == lower) {
      return std::unexpected(
          LibraryError::msg("a folder named \"" + std::string(trimmed) + "\" already exists"));
    }
  }
  return {};
}

// Sort order decides first, then the lower-cased name, then the creation time. With equal sort
// orders, "Alpha" comes before "beta". Zero means a tie on all three, and the stable sorts below
// then keep list order.
int folder_order(const FolderRecord& a, const FolderRecord& b) {
  if (int c = compare_numbers(a.sort_order, b.sort_order); c != 0) return c;
  const std::string la = json::js_to_lower_case(a.name);
  const std::string lb = json::js_to_lower_case(b.name);
  if (int c = la.compare(lb); c != 0) return c < 0 ? -1 : 1;
  return compare_numbers(a.created_at, b.created_at);
}

std::vector<FolderRecord> sorted_folders(const std::vector<FolderRecord>& folders) {
  std::vector<FolderRecord> out = folders;
  std::stable_sort(out.begin(), out.end(), [](const FolderRecord& a, const FolderRecord& b) {
    return folder_order(a, b) < 0;
  });
  return out;
}

// Sorts indexes instead of records, so each record keeps its place in the vector and just its
// number changes: sort orders 5, 2, 9 become 1, 0, 2.
void renumber_folders(std::vector<FolderRecord>& folders) {
  std::vector<std::size_t> order(folders.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return folder_order(folders[a], folders[b]) < 0;
  });
  for (std::size_t k = 0; k < order.size(); ++k)
    folders[order[k]].sort_order = static_cast<double>(k);
}

// A new folder goes last, one past the highest sort order, or at 0 in an empty list.
std::expected<FolderRecord, LibraryError> create_folder(std::vector<FolderRecord>& folders,
                                                        std::string_view name, std::string id,
                                                        double now) {
  auto trimmed = check_new_folder_name(name);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  if (auto unique = ensure_unique_folder_name(folders, *trimmed, std::nullopt); !unique)
    return std::unexpected(std::move(unique.error()));
  double sort_order = 0;
  if (!folders.empty()) {
    const double last = sorted_folders(folders).back().sort_order;
    // One more than the maximum would be refused by read_folder_records. The folders are therefore
    // renumbered from 0 first: three folders become 0, 1, 2 and the new one gets 3.
    if (last == kMaxSortOrder) {
      const double count = static_cast<double>(folders.size());
      renumber_folders(folders);
      sort_order = count;
    } else {
      sort_order = last + 1;
    }
  }
  folders.push_back(
      FolderRecord{std::move(id), std::move(*trimmed), now, sort_order, std::nullopt});
  return folders.back();
}

// An unknown id is reported before the name is looked at. The flag tells whether the stored text
// changed: "rock" to "Rock" counts, while the same name with extra spaces around it does not.
std::expected<std::pair<FolderRecord, bool>, LibraryError> rename_folder(
    std::vector<FolderRecord>& folders, std::string_view id, std::string_view name) {
  FolderRecord* folder = find_folder(folders, id);
  if (folder == nullptr) return std::unexpected(unknown_folder(id));
  auto trimmed = check_new_folder_name(name);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  if (auto unique = ensure_unique_folder_name(folders, *trimmed, id); !unique)
    return std::unexpected(std::move(unique.error()));
  const bool changed = folder->name != *trimmed;
  if (changed) folder->name = std::move(*trimmed);
  return std::pair<FolderRecord, bool>(*folder, changed);
}

// Subfolders move up to the removed folder's own parent, but its tracks end up in no folder. With
// B inside A and C inside B, removing B puts C directly under A.
std::expected<FolderRecord, LibraryError> remove_folder(std::vector<FolderRecord>& folders,
                                                        std::vector<TrackRecord>& tracks,
                                                        std::string_view id, double now) {
  auto it = std::find_if(folders.begin(), folders.end(),
                         [&](const FolderRecord& f) { return f.id == id; });
  if (it == folders.end()) return std::unexpected(unknown_folder(id));
  // Taken out before the erase because its id and parent are still needed. The loops compare with
  // removed.id, since the id argument could be a view into the erased record.
  FolderRecord removed = std::move(*it);
  folders.erase(it);
  std::optional<std::string> new_parent = removed.parent_id;
  if (new_parent && new_parent->empty()) new_parent.reset();
  for (FolderRecord& f : folders) {
    if (f.parent_id && *f.parent_id == removed.id) f.parent_id = new_parent;
  }
  for (TrackRecord& t : tracks) {
    if (t.folder_id && *t.folder_id == removed.id) {
      t.folder_id.reset();
      t.updated_at = now;
    }
  }
  return removed;
}

// A missing or empty target means no folder. An unknown one is an error that leaves the track as
// it was, and false means it was already there, so its update time stays.
std::expected<bool, LibraryError> file_track_into_folder(const std::vector<FolderRecord>& folders,
                                                         TrackRecord& track,
                                                         const std::optional<std::string>& target,
                                                         double now) {
  std::optional<std::string> wanted;
  if (target && !target->empty()) {
    const bool known = std::any_of(folders.begin(), folders.end(),
                                   [&](const FolderRecord& f) { return f.id == *target; });
    if (!known) return std::unexpected(unknown_folder(*target));
    wanted = *target;
  }
  if (wanted == track.folder_id) return false;
  track.folder_id = std::move(wanted);
  track.updated_at = now;
  return true;
}

// Bad entries are dropped one by one and the rest kept. Parents are checked in a second pass,
// because a folder may be listed before its parent.
std::vector<FolderRecord> read_folder_records(const json::Value* stored) {
  std::vector<FolderRecord> out;
  if (stored == nullptr || !stored->is_array()) return out;
  std::unordered_set<std::string> ids;
  for (const json::Value& e : stored->as_array()) {
    if (!e.is_object() || e.as_object().empty()) continue;
    const json::Value* created = e.find("createdAt");
    if (created == nullptr || !created->is_number() || !std::isfinite(created->to_double()))
      continue;
    const json::Value* id = e.find("id");
    if (id == nullptr || !id->is_string()) continue;
    const std::string_view trimmed_id = json::js_trim(id->as_string());
    // The first accepted record with an id wins; later ones are skipped.
    if (trimmed_id.empty() || ids.contains(std::string(trimmed_id))) continue;
    const json::Value* sort = e.find("sortOrder");
    if (sort == nullptr || !sort->is_number()) continue;
    const double s = sort->to_double();
    // Whole numbers from 0 to the maximum pass; 1.5 and -1 drop the record.
    if (!std::isfinite(s) || std::trunc(s) != s || s < 0 || s > kMaxSortOrder) continue;
    const json::Value* name = e.find("name");
    auto checked = check_folder_name(name != nullptr && name->is_string() ? name->as_string() : "");
    if (!checked) continue;
    FolderRecord f;
    f.id = std::string(trimmed_id);
    f.name = std::move(*checked);
    f.created_at = created->to_double();
    f.sort_order = s == 0 ? 0.0 : s;
    if (const json::Value* parent = e.find("parentId"); parent != nullptr && parent->is_string()) {
      const std::string_view p = json::js_trim(parent->as_string());
      if (!p.empty()) f.parent_id = std::string(p);
    }
    // Added after the checks, so a dropped record cannot count as a parent.
    ids.insert(f.id);
    out.push_back(std::move(f));
  }
  // Parent links as they stand at each step, cleared ones included.
  for (FolderRecord& f : out) {
    if (!f.parent_id) continue;
    if (*f.parent_id == f.id || !ids.contains(*f.parent_id)) {
      f.parent_id.reset();
      continue;
    }
    // Walks up until the top or a folder already passed. If A and B name each other and A is
    // listed first, A loses its link and B stays under A.
    std::unordered_set<std::string> passed{f.id};
    std::optional<std::string> at = f.parent_id;
    while (at) {
      if (passed.contains(*at)) {
        f.parent_id.reset();
        break;
      }
      passed.insert(*at);
      FolderRecord* up = find_folder(out, *at);
      // A higher folder may still name an unknown parent; that link is cleared on its own turn.
      if (up == nullptr) break;
      at = up->parent_id;
    }
  }
  renumber_folders(out);
  return sorted_folders(out);
}

}  // namespace vorel::library
