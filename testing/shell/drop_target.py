"""A small GTK window that accepts dropped URI lists, for the drag-out check.

Usage: drop_target.py   (window title "Vorel drop target", 240x240 at 1340,700, clear of the main window)
Prints "ready" once shown, "over" the first time each drag moves over it, and
one line per drop: "drop <action> <uri>..." where action is the drag's chosen
action ("copy", "move", "link").
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

ACTIONS = {Gdk.DragAction.COPY: "copy", Gdk.DragAction.MOVE: "move", Gdk.DragAction.LINK: "link"}


def received(widget, context, x, y, data, info, time):
    action = ACTIONS.get(context.get_selected_action(), str(context.get_selected_action()))
    print("drop", action, *data.get_uris(), flush=True)
    Gtk.drag_finish(context, True, False, time)


seen = set()


def motion(widget, context, x, y, time):
    # Tells the test the drag has begun and reached this window, so it lets
    # go only then, however late the drag started.
    if hash(context) not in seen:
        seen.add(hash(context))
        print("over", flush=True)
    return False


window = Gtk.Window(title="Vorel drop target")
window.set_default_size(240, 240)
window.move(1340, 700)
area = Gtk.EventBox()
window.add(area)
area.drag_dest_set(Gtk.DestDefaults.ALL, [], Gdk.DragAction.COPY | Gdk.DragAction.MOVE)
area.drag_dest_add_uri_targets()
area.connect("drag-data-received", received)
area.connect("drag-motion", motion)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *a: print("ready", flush=True))
window.show_all()
Gtk.main()
sys.exit(0)
