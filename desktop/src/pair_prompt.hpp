#pragma once

// The question a sibling application's pair request puts to the user: a
// dialog over the main window, one at a time. Later requests wait their
// turn, each within its own time limit; a request whose time ran out closes
// its dialog (or never opens one) and answers nothing. Everything the
// application says of itself is shown as plain text, never as markup.
//
// Threading: `ask` runs on the Core's threads and hands every GTK call to the
// main loop; the prompt must outlive no main loop (the window program keeps
// both until the process ends).

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace vorel::server {
class PairPrompt;
struct PairRequest;
}  // namespace vorel::server

namespace vorel::desktop {

// `parent` is read on the main thread when a dialog opens (null: none);
// `title` is the dialogs' window title.
std::shared_ptr<server::PairPrompt> make_gtk_pair_prompt(std::function<GtkWindow*()> parent,
                                                         std::string title);

// The dialog's two texts: the question, and the application's own account of
// itself (name, id, version, program and the verbs it would send).
std::string pair_prompt_question(const server::PairRequest& request);
std::string pair_prompt_details(const server::PairRequest& request);

}  // namespace vorel::desktop
