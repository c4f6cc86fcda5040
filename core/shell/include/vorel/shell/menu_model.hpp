#pragma once

// The application menu as plain data (ids, labels, accelerators, standard
// items), built for the platform kind; the desktop program turns it into
// its native menu. Pure; any thread.

#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace vorel::shell {

enum class PlatformKind { MacOs, Windows, Linux };

enum class Predefined {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  Zoom,
  BringAllToFront
};

enum class SubmenuRole { None, Window, Help };

struct Separator {};
struct MenuItem {
  std::optional<std::string_view> accelerator;  // "CmdOrCtrl+Q", "F11"
  std::string_view id;
  std::string_view label;
};
struct Submenu;
using MenuEntry = std::variant<Separator, Predefined, MenuItem, Submenu>;
struct Submenu {
  SubmenuRole role = SubmenuRole::None;
  std::string_view label;
  std::vector<MenuEntry> entries;
};

struct FeedbackItem {
  std::string_view id;
  std::string_view label;
  std::string_view kind;  // "bug", "feature", "question"
};
std::span<const FeedbackItem> feedback_items();

// The top-level submenus in display order; "Library Backup..." and its
// separator head File only when `backup_available`.
std::vector<Submenu> build_app_menu(PlatformKind platform, bool backup_available);

// The label of a standard item; "<product>" is replaced by `product`.
std::string_view predefined_label(Predefined kind);

}  // namespace vorel::shell
