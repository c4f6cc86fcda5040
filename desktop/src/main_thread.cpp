// run_on_main (declared in desktop.hpp): the one hand-over to the main loop.

#include <glib.h>

#include <functional>
#include <utility>

#include "desktop.hpp"

namespace vorel::desktop {

namespace {

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

// Always queued on the default context, which only the main thread
// iterates. g_main_context_invoke would run the task at once on the calling
// thread whenever that thread can take the context: any thread can before
// the main loop runs and once it has stopped (the exit steps, a relaunch),
// so GTK and WebKit were then called from pool and control threads beside
// the main thread's own exit work; and the main thread always can, so a
// task ran inside its caller, before the caller's answer went out.
void run_on_main(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                  free_task);
}

}  // namespace vorel::desktop
