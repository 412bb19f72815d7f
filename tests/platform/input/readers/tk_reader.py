#!/usr/bin/env python3
"""A Tk window that prints each line typed into it. Argument: seconds of work per key event,
so that the window falls behind the keys sent to it as a busy application does."""
import sys
import time
import tkinter as tk

lag = float(sys.argv[1]) if len(sys.argv) > 1 else 0.0
root = tk.Tk()
root.title('vvd-tk-reader')
entry = tk.Entry(root, width=80)
entry.pack()


def on_key(_event):
    if lag:
        time.sleep(lag)


def on_return(_event):
    print(entry.get(), flush=True)
    entry.delete(0, 'end')
    return 'break'


entry.bind('<Key>', on_key, add='+')
entry.bind('<Return>', on_return)


def ready():
    entry.focus_force()
    root.update()
    print('ready', flush=True)


root.after(200, ready)
root.mainloop()
