"""tarnwick.gtk.DropDownModel in a GTK 4 window on a real display (CTest
runs this file under xvfb-run), served by tarnwick.glib, against the real
server: the drop-down holds exactly the table's rows in order with their
item data, follows a change plus Refresh keeping the selection on the same
item data, follows a change with no Refresh at all when its list follows its
database (a screenshot shows the kept selection), and the killed server
gives one notice."""

import os
import subprocess
import sys
import time

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import GLib, Gtk  # noqa: E402

import tarnwick  # noqa: E402
import tarnwick.glib  # noqa: E402
import tarnwick.gtk  # noqa: E402

IDLE_CPU = 0.5


def run_until(done, seconds):
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while not done() and time.monotonic() < end:
        context.iteration(False) or time.sleep(0.005)
    return done()


def shown(model):
    """The drop-down's texts, with the item data the model gives for each
    selected position."""
    out = []
    for i in range(model.strings.get_n_items()):
        model.dropdown.set_selected(i)
        out.append((model.strings.get_string(i), model.selected_item_data()))
    return out


def test_a_drop_down_follows_its_list_and_the_loss_of_the_server(bus, shop):
    assert Gtk.init_check()
    window = Gtk.Window(title="Articles")
    dropdown = Gtk.DropDown()
    window.set_child(dropdown)
    window.present()
    with tarnwick.Session.ConnectTo(bus.address) as session:
        notices = []
        session.OnDisconnected(lambda: notices.append("gone"))
        db = session.CreateObject()
        model = tarnwick.gtk.DropDownModel(dropdown, db, "Articles")
        db.Init(0)
        db.AddComboList(shop.connect, "Articles", "Name", "ID")
        handle = tarnwick.glib.attach(session)
        assert run_until(lambda: model.fills >= 1, 30)
        assert shown(model) == shop.rows() == [("Bolt", 7), ("", 3), ("Nut", 5)]

        dropdown.set_selected(2)  # Nut, 5
        shop.execute("INSERT INTO Articles VALUES (1, 'Washer')")
        shop.execute("DELETE FROM Articles WHERE ID = 7")
        db.Refresh()
        assert run_until(lambda: model.fills >= 2, 30)
        assert model.selected_item_data() == 5, "the selection stays on the same item data"
        assert dropdown.get_selected() == 1
        assert shown(model) == shop.rows()

        bus.kill_server()
        assert run_until(lambda: notices, 30)
        before = time.process_time()
        run_until(lambda: False, 2)
        assert time.process_time() - before < IDLE_CPU, "the loop spins"
        assert notices == ["gone"] and not handle.attached
    window.destroy()


def test_a_drop_down_of_a_list_that_follows_its_database_refills_on_a_commit(bus, shop, tmp_path):
    assert Gtk.init_check()
    window = Gtk.Window(title="Articles")
    dropdown = Gtk.DropDown()
    window.set_child(dropdown)
    window.set_default_size(320, 60)
    window.present()
    with tarnwick.Session.ConnectTo(bus.address) as session:
        db = session.CreateObject()
        model = tarnwick.gtk.DropDownModel(dropdown, db, "Articles")
        db.Init(0)
        db.AddComboList(shop.connect + ";Refresh On Change=Yes", "Articles", "Name", "ID")
        tarnwick.glib.attach(session)
        assert run_until(lambda: model.fills >= 1, 30)
        dropdown.set_selected(2)  # Nut, 5
        assert model.selected_item_data() == 5

        # Another process commits; the application calls nothing.
        subprocess.run([sys.executable, "-c",
                        "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]);"
                        "c.execute(\"UPDATE Articles SET Name = 'Hex bolt' WHERE ID = 7\");"
                        "c.execute('DELETE FROM Articles WHERE ID = 3'); c.commit()", shop.path],
                       check=True, timeout=30)
        assert run_until(lambda: model.fills >= 2, 30), "the change did not reach the drop-down"
        assert model.selected_item_data() == 5, "the selection stays on the same item data"
        assert dropdown.get_selected() == 1
        assert model.strings.get_string(0) == "Hex bolt"
        run_until(lambda: False, 0.3)  # painted
        folder = os.environ.get("TARNWICK_SCREENSHOT_DIR", str(tmp_path))
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["import", "-window", "root", "-trim", "+repage",
                        os.path.join(folder, "gtk-followed-change.png")], check=True, timeout=30)
        assert shown(model) == shop.rows() == [("Hex bolt", 7), ("Nut", 5)]
    window.destroy()
