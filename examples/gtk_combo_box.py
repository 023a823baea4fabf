#!/usr/bin/python3
"""gtk_combo_box.py: a GTK 4 (PyGObject) window with three drop-downs
filled from the sample database, and a Refresh button.

    gtk_combo_box.py DATABASE

DATABASE is an SQLite file made by `tarnwick-demo --create-sample PATH`
(Articles, Countries, Units). Uses the session bus; the bus starts
tarnwick-server when none runs. Needs python3-gi, gir1.2-gtk-4.0 and the
package (PYTHONPATH=build/python in a built tree).

Each drop-down is a tarnwick.gtk.DropDownModel of its own list, which loads
on a thread of its own, keeps the user's selection through every refill,
shows its state (loading, failed, server lost) as the tooltip and in the
status line, searches as the user types in its popup, and comes back by
itself after the server was lost.

With TARNWICK_EXAMPLE_SELF_TEST=1 it also reports what happens and obeys
commands on standard input (examples/self_test.txt); tests drive it so.
"""

import os
import sys

import gi
gi.require_version("Gtk", "4.0")
from gi.repository import GLib, Gtk  # noqa: E402

import tarnwick.gtk  # noqa: E402
from tarnwick.models import ListSpec  # noqa: E402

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
    def __init__(self, database, loop, report=None):
        self.loop = loop
        self.report = report
        connect = "Provider=SQLite;Data Source=" + os.path.abspath(database)
        grid = Gtk.Grid(row_spacing=6, column_spacing=12, margin_top=12, margin_bottom=12, margin_start=12,
                        margin_end=12)
        self.models = []
        self.boxes = {}
        for row, (label, name, display, item_data, where) in enumerate(lists()):
            box = Gtk.DropDown()
            box.set_size_request(260, -1)
            model = tarnwick.gtk.DropDownModel(
                box, ListSpec(connect, name, display, item_data, where),
                on_state=self.show_state, on_change=report and report.filled, on_lost=report and report.lost)
            model.set_placeholder_text("Choose…")
            if report:
                box.connect("notify::selected", lambda d, _p, m=model: report.selected(
                    m, None if d.get_selected() == Gtk.INVALID_LIST_POSITION else d.get_selected()))
            grid.attach(Gtk.Label(label=label), 0, row, 1, 1)
            grid.attach(box, 1, row, 1, 1)
            self.models.append(model)
            self.boxes[name] = box
        refresh = Gtk.Button(label="Refresh")
        refresh.connect("clicked", lambda _b: self.refresh())
        grid.attach(refresh, 1, len(self.models), 1, 1)
        self.status = Gtk.Label(label="Loading…", xalign=0)
        grid.attach(self.status, 0, len(self.models) + 1, 2, 1)
        self.window = Gtk.Window(title="Tarnwick combo boxes (GTK, Python)", child=grid)
        self.window.connect("close-request", lambda _w: loop.quit())
        self.window.present()

    def refresh(self):
        for model in self.models:
            model.refresh()

    def show_state(self, model):
        waiting = ["%s: %s" % (m.name, m.placeholder()) for m in self.models if m.state != "filled"]
        self.status.set_text("\n".join(waiting) or "Ready")
        if self.report:
            self.report.state(model)

    def close(self):
        for model in self.models:
            model.close()
        self.window.destroy()


def widgets_in(widget, kind):
    if isinstance(widget, kind):
        yield widget
    child = widget.get_first_child()
    while child is not None:
        yield from widgets_in(child, kind)
        child = child.get_next_sibling()


class GtkSelfTest:
    """What examples/self_test.py needs of this window."""

    def __init__(self, loop):
        self.loop = loop
        self.app = None

    @property
    def models(self):
        return self.app.models

    def refresh(self):
        self.app.refresh()

    def select(self, model, row):
        self.app.boxes[model.name].set_selected(Gtk.INVALID_LIST_POSITION if row < 0 else row)

    def shown(self, model):
        box = self.app.boxes[model.name]
        item = box.get_selected_item()
        row = box.get_selected()
        return (-1, "") if item is None else (row, item.get_string())

    def items(self, model):
        # The texts from the widget's list, the item data from the model.
        shown = self.app.boxes[model.name].get_model()
        return [(shown.get_string(i), model.item_data(i)) for i in range(shown.get_n_items())]

    def focus(self, model, then):
        # GTK's search is in the popup: open it, its search entry takes the keys.
        box = self.app.boxes[model.name]
        box.grab_focus()
        box.emit("activate")
        for entry in widgets_in(box, Gtk.SearchEntry):
            entry.grab_focus()
            break
        GLib.timeout_add(300, lambda: then() and False)

    def matches(self, model):
        for view in widgets_in(self.app.boxes[model.name], Gtk.ListView):
            shown = view.get_model()
            return [shown.get_item(i).get_string() for i in range(shown.get_n_items())]
        return []

    def popup(self, model, then):
        self.app.boxes[model.name].emit("activate")
        GLib.timeout_add(500, lambda: then() and False)

    def quit(self):
        self.loop.quit()

    def watch_stdin(self, callback):
        GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, 0, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                              lambda _fd, _c: callback() or True)

    def every_10ms(self, callback):
        GLib.timeout_add(10, lambda: callback() or True)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: gtk_combo_box.py DATABASE\n")
        return 2
    loop = GLib.MainLoop()
    report = None
    if os.environ.get("TARNWICK_EXAMPLE_SELF_TEST") == "1":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from self_test import SelfTest
        toolkit = GtkSelfTest(loop)
        report = SelfTest(toolkit)
    app = App(argv[1], loop, report)
    if report:
        toolkit.app = app
    loop.run()
    app.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
