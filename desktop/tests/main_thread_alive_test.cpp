// run_on_main_while_alive: a task that works on a view or a window runs only
// while that object lives, and the wait keeps nothing alive. The objects here
// are plain GObjects: a destroyed GTK widget is disposed the same way
// (gtk_widget_destroy runs the dispose, whoever else still holds it).

#include <glib-object.h>
#include <gtest/gtest.h>

#include <string>

#include "desktop.hpp"
#include "vorel/test_support/time_scale.hpp"

namespace {

using vorel::desktop::run_on_main;
using vorel::desktop::run_on_main_while_alive;

// Runs the main loop until every task queued before this call had its turn
// (a task queued last runs after them), or fails after a deadline.
void run_queued_tasks() {
  const gint64 deadline =
      g_get_monotonic_time() +
      static_cast<gint64>(10 * G_USEC_PER_SEC * vorel::test_support::test_time_scale());
  bool reached = false;
  run_on_main([&] { reached = true; });
  while (!reached && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(reached) << "the main loop did not reach the last queued task in time";
}

TEST(RunOnMainWhileAlive, RunsWhileTheObjectLivesAndKeepsNothingAlive) {
  GObject* view = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  int ran = 0;
  run_on_main_while_alive(view, [&] {
    ++ran;
    // The task holds the object while it runs.
    EXPECT_EQ(view->ref_count, 2u);
  });
  EXPECT_EQ(ran, 0) << "the task ran inside the call";
  EXPECT_EQ(view->ref_count, 1u) << "the wait took a reference";
  run_queued_tasks();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(view->ref_count, 1u);
  g_object_unref(view);
}

// The navigation policy's redirect: the window, and its view with it, is
// destroyed after the task was queued and before it runs.
TEST(RunOnMainWhileAlive, AViewFreedBeforeTheTaskRunsIsNotTouched) {
  GObject* view = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  bool ran = false;
  run_on_main_while_alive(view, [&] { ran = true; });
  g_object_unref(view);
  run_queued_tasks();
  EXPECT_FALSE(ran) << "the task ran on a freed object";
}

// Destroyed while someone else still holds it: disposed, not yet freed.
TEST(RunOnMainWhileAlive, AViewDisposedButStillHeldIsNotTouched) {
  GObject* view = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  bool ran = false;
  run_on_main_while_alive(view, [&] { ran = true; });
  g_object_run_dispose(view);
  run_queued_tasks();
  EXPECT_FALSE(ran) << "the task ran on a disposed object";
  g_object_unref(view);
}

// Two tasks on one object: the first, which disposes it, stops the second.
TEST(RunOnMainWhileAlive, ATaskThatDisposesItsObjectStopsTheNextOne) {
  GObject* view = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  std::string order;
  run_on_main_while_alive(view, [&] {
    order += "first ";
    g_object_run_dispose(view);
  });
  run_on_main_while_alive(view, [&] { order += "second "; });
  run_queued_tasks();
  EXPECT_EQ(order, "first ");
  g_object_unref(view);
}

}  // namespace
