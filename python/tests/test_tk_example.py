"""examples/tk_combo_box.py on a real display (CTest runs this file under
xvfb-run) against the real server on a private bus, with the sample
database of tarnwick-demo --create-sample: the program starts and fills its
window; its combo boxes hold exactly the database's rows in order, with
their item data and its type; a change plus Refresh shows the new rows; a
screenshot of the filled window; and the server killed: one notice, no CPU
spent over two seconds of Tk's loop (a wide bound)."""

import importlib.util
import os
import select
import sqlite3
import subprocess
import sys
import time
import tkinter

import pytest

import tarnwick

from conftest import ROOT, demo_program

EXAMPLE = os.path.join(ROOT, "examples", "tk_combo_box.py")
IDLE_CPU = 0.5


def load_example():
    spec = importlib.util.spec_from_file_location("tk_combo_box", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


example = load_example()


@pytest.fixture
def sample_db(tmp_path):
    path = str(tmp_path / "sample.db")
    subprocess.run([demo_program(), "--create-sample", path], check=True, timeout=60)
    return path


def expected(path, name):
    """The list `name` as the database holds it: (text, item data) in order."""
    _, table, display, item_data, where = next(entry for entry in example.LISTS if entry[1] == name)
    sql = "SELECT %s, %s FROM %s%s" % (display, item_data, table, " WHERE " + where if where else "")
    con = sqlite3.connect(path)
    try:
        return [("" if text is None else str(text), data) for text, data in con.execute(sql)]
    finally:
        con.close()


def run_tk_until(root, done, seconds):
    """Runs Tk's loop until done() holds (checked every 10 ms) or `seconds`
    pass; returns done()."""
    end = time.monotonic() + seconds

    def check():
        if done() or time.monotonic() > end:
            root.quit()
        else:
            root.after(10, check)
    root.after(10, check)
    root.mainloop()
    return done()


def shown(model):
    """What the combo box shows, and the item data behind each entry as the
    model reports it for a selection."""
    box = model.combobox
    texts = list(box.tk.splitlist(box.cget("values")))
    data = []
    for i in range(len(texts)):
        box.current(i)
        data.append(model.selected_item_data())
    box.set("")
    return list(zip(texts, data))


def test_the_program_starts_and_fills_its_window(bus, sample_db):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
    proc = subprocess.Popen([sys.executable, EXAMPLE, sample_db], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    filled, seen = {}, b""
    try:
        end = time.monotonic() + 60
        while len(filled) < len(example.LISTS) and time.monotonic() < end:
            ready, _, _ = select.select([proc.stdout], [], [], max(0, end - time.monotonic()))
            chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                break
            seen += chunk
            for line in seen.decode().splitlines(keepends=True):
                if line.endswith("\n"):
                    word, name, count = line.split()
                    assert word == "filled"
                    filled[name] = int(count)
        running = proc.poll() is None
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=30)
    assert filled == {name: len(expected(sample_db, name)) for _, name, _, _, _ in example.LISTS}, err.decode()
    assert running, "the window still ran: " + err.decode()


@pytest.fixture
def window(bus, sample_db):
    root = tkinter.Tk()
    try:
        with tarnwick.Session.ConnectTo(bus.address) as session:
            app = example.App(root, session, sample_db)
            yield app
            app.attachment.detach()
    finally:
        root.destroy()


def screenshot(app, path):
    """The window, an entry chosen in each combo box and the last one open,
    as PNG (ImageMagick's import of the screen, cut to the window and the
    open list)."""
    root = app.root
    app.models["Articles"].combobox.current(0)
    app.models["Countries"].combobox.current(2)
    box = app.models["Units"].combobox
    box.current(1)
    root.tk.call("ttk::combobox::Post", box)
    root.update()
    time.sleep(0.3)  # the X server draws what Tk sent; only the picture depends on it
    root.update()
    popdown = str(root.tk.call("ttk::combobox::PopdownWindow", box))

    def info(what):
        return int(root.tk.call("winfo", what, popdown))
    left, top = root.winfo_rootx(), root.winfo_rooty()
    right = max(left + root.winfo_width(), info("rootx") + info("width"))
    bottom = max(top + root.winfo_height(), info("rooty") + info("height"))
    subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (right - left, bottom - top, left, top),
                    "+repage", path], check=True, timeout=60)
    root.tk.call("ttk::combobox::Unpost", box)
    for model in app.models.values():
        model.combobox.set("")


def test_the_window_shows_the_lists_follows_refresh_and_reports_a_killed_server(window, sample_db, bus, tmp_path):
    app = window
    models = app.models
    assert run_tk_until(app.root, lambda: all(m.fills for m in models.values()), 60)
    for name, model in models.items():
        assert shown(model) == expected(sample_db, name), name
    # Item data keeps its type: integers for the articles, text for the codes.
    assert {type(data) for _, data in shown(models["Articles"])} == {int}
    assert {type(data) for _, data in shown(models["Units"])} == {str}

    directory = os.environ.get("TARNWICK_SCREENSHOT_DIR") or str(tmp_path)
    os.makedirs(directory, exist_ok=True)
    picture = os.path.join(directory, "tk-example.png")
    screenshot(app, picture)
    colours = subprocess.run(["identify", "-format", "%k", picture], check=True, capture_output=True, text=True,
                             timeout=60).stdout
    assert int(colours) > 16, "a blank picture"

    # A change in the database, then the Refresh button.
    articles = models["Articles"]
    articles.combobox.current(2)
    chosen = articles.selected_item_data()
    assert chosen == expected(sample_db, "Articles")[2][1]
    con = sqlite3.connect(sample_db)
    with con:
        con.execute("INSERT INTO Countries VALUES ('NZ', 'New Zealand', 'Oceania')")
        con.execute("UPDATE Articles SET Active = 0 WHERE ID = 1002")
    con.close()
    before = {name: m.fills for name, m in models.items()}
    app.refresh_button.invoke()
    assert run_tk_until(app.root, lambda: all(m.fills > before[n] for n, m in models.items()), 60)
    # The selection stays on the same item data, which moved up a row.
    assert articles.selected_item_data() == chosen and articles.combobox.current() == 1
    for name, model in models.items():
        assert shown(model) == expected(sample_db, name), name
    assert ("New Zealand", "NZ") in shown(models["Countries"])
    assert 1002 not in [data for _, data in shown(models["Articles"])]

    bus.kill_server()
    cpu = time.process_time()
    run_tk_until(app.root, lambda: False, 2)
    assert time.process_time() - cpu < IDLE_CPU, "the loop spins"
    assert app.disconnections == 1
    assert app.status.cget("text").startswith("The server has gone")
    assert not app.attachment.attached
    assert "disabled" in app.refresh_button.state()
