/*
 * Builds the application menu as plain data: submenus whose entries are predefined actions,
 * separators, or items with an id, a label and an optional shortcut. build_app_menu fills the list
 * in display order, varying it by platform and backup availability, and takes its Help entries
 * from the same table that feedback_items exposes. Predefined actions are stored without text;
 * predefined_label supplies it separately.
 */
#include "vorel/shell/menu_model.hpp"

namespace vorel::shell {

namespace {

// Array order is the order of the Help entries; build_app_menu copies each id and label into an
// item that has no shortcut.
constexpr FeedbackItem kFeedback[] = {
    {"help.feedback-bug", "Report a Bug...", "bug"},
    {"help.feedback-feature", "Request a Feature...", "feature"},
    {"help.feedback-question", "Ask a Question...", "question"},
};

}  // namespace

// The span refers to a constant with static storage, so it stays valid after the call.
std::span<const FeedbackItem> feedback_items() {
  return kFeedback;
}

// The switch has no default, so a compiler that checks enum switches can report a new enumerator
// without a label. The product placeholder is returned as written.
std::string_view predefined_label(Predefined kind) {
  switch (kind) {
    case Predefined::About:
      return "About <product>";
    case Predefined::Services:
      return "Services";
    case Predefined::Hide:
      return "Hide <product>";
    case Predefined::HideOthers:
      return "Hide Others";
    case Predefined::ShowAll:
      return "Show All";
    case Predefined::Quit:
      return "Quit <product>";
    case Predefined::CloseWindow:
      return "Close Window";
    case Predefined::Undo:
      return "Undo";
    case Predefined::Redo:
      return "Redo";
    case Predefined::Cut:
      return "Cut";
    case Predefined::Copy:
      return "Copy";
    case Predefined::Paste:
      return "Paste";
    case Predefined::SelectAll:
      return "Select All";
    case Predefined::Minimize:
      return "Minimize";
    case Predefined::Zoom:
      return "Zoom";
    case Predefined::BringAllToFront:
      return "Bring All to Front";
  }
  // Reached only by a value outside the cases above.
  return "";
}

// macOS gets six submenus and other platforms five, since the first one is added only there.
std::vector<Submenu> build_app_menu(PlatformKind platform, bool backup_available) {
  const bool mac = platform == PlatformKind::MacOs;
  std::vector<Submenu> menu;
  if (mac) {
    menu.push_back(
        {SubmenuRole::None,
         "Vorel",
         {Predefined::About, Separator{}, Predefined::Services, Separator{}, Predefined::Hide,
          Predefined::HideOthers, Predefined::ShowAll, Separator{}, Predefined::Quit}});
  }
  Submenu file{SubmenuRole::None, "File", {}};
  // The separator goes in together with the backup item, so without a backup File holds a single
  // entry and no stray line.
  if (backup_available) {
    file.entries.push_back(MenuItem{std::nullopt, "file.backup", "Library Backup..."});
    file.entries.push_back(Separator{});
  }
  // On macOS Quit already sits in the first submenu, so File ends with Close Window. Any platform
  // that is neither macOS nor Linux gets Exit, without a shortcut.
  if (mac) {
    file.entries.push_back(Predefined::CloseWindow);
  } else if (platform == PlatformKind::Linux) {
    file.entries.push_back(MenuItem{"CmdOrCtrl+Q", "app.quit", "Quit"});
  } else {
    file.entries.push_back(MenuItem{std::nullopt, "app.quit", "Exit"});
  }
  menu.push_back(std::move(file));

  Submenu edit{SubmenuRole::None,
               "Edit",
               {Predefined::Undo, Predefined::Redo, Separator{}, Predefined::Cut, Predefined::Copy,
                Predefined::Paste}};
  if (!mac) edit.entries.push_back(Separator{});
  edit.entries.push_back(Predefined::SelectAll);
  menu.push_back(std::move(edit));

  menu.push_back(
      {SubmenuRole::None,
       "View",
       {MenuItem{"CmdOrCtrl+R", "view.reload", "Reload"},
        MenuItem{mac ? "Alt+Cmd+I" : "Ctrl+Shift+I", "view.toggle-devtools",
                 "Toggle Developer Tools"},
        Separator{}, MenuItem{"CmdOrCtrl+0", "view.reset-zoom", "Actual Size"},
        MenuItem{"CmdOrCtrl+=", "view.zoom-in", "Zoom In"},
        MenuItem{"CmdOrCtrl+-", "view.zoom-out", "Zoom Out"}, Separator{},
        MenuItem{mac ? "Ctrl+Cmd+F" : "F11", "view.toggle-fullscreen", "Toggle Full Screen"}}});
  if (mac) {
    menu.push_back(
        {SubmenuRole::Window,
         "Window",
         {Predefined::Minimize, Predefined::Zoom, Separator{}, Predefined::BringAllToFront}});
  } else {
    // Off macOS these are ordinary items with their own ids instead of predefined actions, and
    // closing the window is offered here because File has no entry for it.
    menu.push_back({SubmenuRole::Window,
                    "Window",
                    {MenuItem{"CmdOrCtrl+M", "window.minimize", "Minimize"},
                     MenuItem{std::nullopt, "window.zoom", "Zoom"},
                     MenuItem{"CmdOrCtrl+W", "window.close", "Close"}}});
  }
  Submenu help{SubmenuRole::Help, "Help", {}};
  for (const auto& f : kFeedback) help.entries.push_back(MenuItem{std::nullopt, f.id, f.label});
  menu.push_back(std::move(help));
  return menu;
}

}  // namespace vorel::shell
