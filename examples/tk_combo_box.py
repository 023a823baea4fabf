#!/usr/bin/python3
"""tk_combo_box.py: a Tkinter window with three combo boxes filled from
the sample database, and a Refresh button.

    tk_combo_box.py DATABASE

DATABASE is an SQLite file made by `tarnwick-demo --create-sample PATH`
(Articles, Countries, Units). Uses the session bus; the bus starts
tarnwick-server when none runs. Needs python3-tk and the package
(pip install ./python, or PYTHONPATH=build/python in a built tree).

Each combo box is a tarnwick.tk.ComboboxModel of its own list, which loads
on a thread of its own, keeps the user's selection through every refill,
shows its state (loading, failed, server lost) until something is chosen,
offers the rows holding what the user types, and comes back by itself
after the server was lost.

With TARNWICK_EXAMPLE_SELF_TEST=1 it also reports what happens and obeys
commands on standard input (examples/self_test.txt); tests drive it so.
"""

import os
import sys
import tkinter
from tkinter import ttk

import tarnwick.tk
from tarnwick.models import ListSpec

# (caption, list, display column, item-data column, filter)
LISTS = (
    ("Article", "Articles", "Name", "ID", "Active=1"),
    ("Country", "Countries", "Name", "Code", ""),
    ("Unit", "Units", "Label", "Code", ""),
)


def lists():
    given = os.environ.get("TARNWICK_EXAMPLE_LISTS")
    if not given:
        return LISTS
    return [tuple((line.split("\t") + [""] * 5)[:5]) for line in given.split("\n") if line]


class App:
    """The window's contents, on `root`."""

    def __init__(self, root, database, report=None):
        self.root = root
        root.title("Tarnwick combo boxes (Tk)")
        frame = ttk.Frame(root, padding=12)
        frame.grid(sticky="nsew")
        connect = "Provider=SQLite;Data Source=" + os.path.abspath(database)
        self.models = []
        self.boxes = {}
        for row, (label, name, display, item_data, where) in enumerate(lists()):
            ttk.Label(frame, text=label + ":").grid(row=row, column=0, sticky="w", padx=4, pady=4)
            box = ttk.Combobox(frame, width=30)
            box.grid(row=row, column=1, padx=4, pady=4)
            model = tarnwick.tk.ComboboxModel(
                box, ListSpec(connect, name, display, item_data, where),
                on_state=self.show_state, on_change=report and report.filled,
                on_lost=report and report.lost)
            model.set_placeholder_text("Choose…")
            if report:
                box.bind("<<ComboboxSelected>>", lambda _e, m=model: report.selected(m, m.selected_row()), add="+")
            self.models.append(model)
            self.boxes[name] = box
        ttk.Button(frame, text="Refresh", command=self.refresh).grid(row=len(self.models), column=1, sticky="e",
                                                                     padx=4, pady=8)
        self.status = ttk.Label(frame, text="Loading…")
        self.status.grid(row=len(self.models) + 1, column=0, columnspan=2, sticky="w", padx=4)
        self.report = report

    def refresh(self):
        for model in self.models:
            model.refresh()

    def show_state(self, model):
        waiting = ["%s: %s" % (m.name, m.placeholder()) for m in self.models if m.state != "filled"]
        self.status.configure(text="\n".join(waiting) or "Ready")
        if self.report:
            self.report.state(model)

    def close(self):
        for model in self.models:
            model.close()


class TkSelfTest:
    """What examples/self_test.py needs of this window."""

    def __init__(self, root):
        self.root = root
        self.app = None

    @property
    def models(self):
        return self.app.models

    def refresh(self):
        self.app.refresh()

    def select(self, model, row):
        box = self.app.boxes[model.name]
        box.current(row)
        box.event_generate("<<ComboboxSelected>>")

    def shown(self, model):
        box = self.app.boxes[model.name]
        return model.selected_row() if model.selected_row() is not None else -1, box.get()

    def items(self, model):
        # The texts from the widget, the item data from the model.
        texts = self.app.boxes[model.name].cget("values")
        return [(text, model.item_data(i)) for i, text in enumerate(texts)]

    def focus(self, model, then):
        self.root.focus_force()
        self.app.boxes[model.name].focus_set()
        self.root.after(300, then)

    def matches(self, model):
        return list(self.app.boxes[model.name].cget("values"))

    def popup(self, model, then):
        self.app.boxes[model.name].event_generate("<Down>")
        self.root.after(500, then)

    def quit(self):
        self.root.quit()

    def watch_stdin(self, callback):
        self.root.tk.createfilehandler(0, tkinter.READABLE, lambda _fd, _mask: callback())

    def every_10ms(self, callback):
        def tick():
            callback()
            self.root.after(10, tick)
        self.root.after(10, tick)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: tk_combo_box.py DATABASE\n")
        return 2
    root = tkinter.Tk()
    report = None
    if os.environ.get("TARNWICK_EXAMPLE_SELF_TEST") == "1":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from self_test import SelfTest
        toolkit = TkSelfTest(root)
        report = SelfTest(toolkit)
    app = App(root, argv[1], report)
    if report:
        toolkit.app = app
    root.mainloop()
    app.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
