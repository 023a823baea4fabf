#!/usr/bin/python3
"""tk_combo_box.py: a Tkinter window with three combo boxes filled from
the sample database, and a Refresh button.

    tk_combo_box.py DATABASE

DATABASE is an SQLite file made by `tarnwick-demo --create-sample PATH`
(Articles, Countries, Units). Uses the session bus; the bus starts
tarnwick-server when none runs. Needs python3-tk and the package
(pip install ./python, or PYTHONPATH=build/python in a built tree).

Each combo box is a tarnwick.tk.ComboboxModel: it fills itself when its
list's load pass has ended and again after every Refresh. When the server
goes away the window says so once and disables Refresh.
"""

import os
import sys
import tkinter
from tkinter import ttk

import tarnwick
import tarnwick.tk

# (label, list, display column, item-data column, filter)
LISTS = (
    ("Article", "Articles", "Name", "ID", "Active=1"),
    ("Country", "Countries", "Name", "Code", ""),
    ("Unit", "Units", "Label", "Code", ""),
)


class App:
    """The window's contents, on `root`, served from `session`."""

    def __init__(self, root, session, database):
        self.root = root
        self.session = session
        self.disconnections = 0
        root.title("Tarnwick combo boxes")
        frame = ttk.Frame(root, padding=12)
        frame.grid(sticky="nsew")
        self.db = session.CreateObject()
        self.models = {}
        for row, (label, name, _, _, _) in enumerate(LISTS):
            ttk.Label(frame, text=label + ":").grid(row=row, column=0, sticky="w", padx=4, pady=4)
            box = ttk.Combobox(frame, state="readonly", width=30)
            box.grid(row=row, column=1, padx=4, pady=4)
            box.bind("<<ComboboxSelected>>", lambda _event, n=name: self.selected(n))
            self.models[name] = tarnwick.tk.ComboboxModel(box, self.db, name, on_change=self.filled,
                                                         on_error=self.failed)
        self.refresh_button = ttk.Button(frame, text="Refresh", command=self.refresh)
        self.refresh_button.grid(row=len(LISTS), column=1, sticky="e", padx=4, pady=8)
        self.status = ttk.Label(frame, text="Loading...")
        self.status.grid(row=len(LISTS) + 1, column=0, columnspan=2, sticky="w", padx=4)
        session.OnDisconnected(self.disconnected)

        connect = "Provider=SQLite;Data Source=" + os.path.abspath(database)
        self.db.Init(0)
        for _, name, display, item_data, where in LISTS:
            self.db.AddComboList(connect, name, display, item_data, where)
        # After the object exists: its connection is among Fds() now.
        self.attachment = tarnwick.tk.attach(root, session)

    def filled(self, model):
        self.status.configure(text="%s: %d entries" % (model.name, len(model.rows)))
        print("filled %s %d" % (model.name, len(model.rows)), flush=True)

    def failed(self, model, error):
        self.status.configure(text="%s: error %s %s" % (model.name, error.hex_number, error.description))

    def selected(self, name):
        self.status.configure(text="%s: item data %r" % (name, self.models[name].selected_item_data()))

    def refresh(self):
        try:
            self.db.Refresh()
        except tarnwick.AutomationError as e:
            self.status.configure(text="Refresh failed: %s %s" % (e.hex_number, e.description))

    def disconnected(self):
        self.disconnections += 1
        self.status.configure(text="The server has gone: restart the application.")
        self.refresh_button.state(["disabled"])
        print("disconnected", flush=True)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: tk_combo_box.py DATABASE\n")
        return 2
    root = tkinter.Tk()
    try:
        with tarnwick.Session.Connect() as session:
            app = App(root, session, argv[1])
            root.mainloop()
            app.attachment.detach()
    except tarnwick.AutomationError as e:
        sys.stderr.write("error %s (%s): %s\n" % (e.hex_number, e.source, e.description))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
