#!/usr/bin/python3
"""A GTK window that prints each line typed into it. Argument: seconds of work per key event,
so that the window falls behind the keys sent to it as a busy application does."""
import sys
import time

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

lag = float(sys.argv[1]) if len(sys.argv) > 1 else 0.0
window = Gtk.Window(title='vvd-gtk-reader')
entry = Gtk.Entry()
window.add(entry)


def on_key(_widget, _event):
    if lag:
        time.sleep(lag)
    return False


def on_activate(_entry):
    print(entry.get_text(), flush=True)
    entry.set_text('')


entry.connect('key-press-event', on_key)
entry.connect('activate', on_activate)
window.connect('destroy', Gtk.main_quit)
window.show_all()


def ready():
    window.present()
    # Without a window manager nobody else gives the window the focus.
    window.get_window().focus(Gdk.CURRENT_TIME)
    entry.grab_focus()
    print('ready', flush=True)
    return False


GLib.timeout_add(200, ready)
Gtk.main()
