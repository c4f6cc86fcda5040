// run_on_main and run_on_main_while_alive (declared in desktop.hpp): the one
// hand-over to the main loop.

#include <glib-object.h>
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

// A task and the object it works on; `object` is cleared when the object is
// disposed (a weak reference, notified on the main thread that disposes it).
struct GuardedTask {
  GObject* object;
  std::function<void()> task;
};

void object_disposed(gpointer data, GObject*) {
  static_cast<GuardedTask*>(data)->object = nullptr;
}

gboolean run_guarded(gpointer data) {
  auto* g = static_cast<GuardedTask*>(data);
  GObject* object = g->object;
  if (!object) return G_SOURCE_REMOVE;
  g_object_ref(object);
  g_object_weak_unref(object, object_disposed, g);
  g->object = nullptr;
  g->task();
  g_object_unref(object);
  return G_SOURCE_REMOVE;
}

void free_guarded(gpointer data) {
  auto* g = static_cast<GuardedTask*>(data);
  if (g->object) g_object_weak_unref(g->object, object_disposed, g);
  delete g;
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

// A raw pointer held across main loop iterations may outlive its object:
// the navigation policy's redirect, for one, is loaded from an idle source,
// and the window can be destroyed before that source runs.
void run_on_main_while_alive(GObject* object, std::function<void()> task) {
  auto* g = new GuardedTask{object, std::move(task)};
  g_object_weak_ref(object, object_disposed, g);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_guarded, g, free_guarded);
}

}  // namespace vorel::desktop
