"""A form of three combo boxes in each toolkit, as a user meets it: the
example windows (examples/qt_combo_box.cc, gtk_combo_box.cc, gtk_combo_box.py,
tk_combo_box.py) on the X display that CTest starts with xvfb-run, the real
server on a private bus, a database this test writes.

Each window runs with TARNWICK_EXAMPLE_SELF_TEST=1 and TARNWICK_EXAMPLE_LISTS
(the lists to show); it prints what happens (states, fills, the selection
notifications its toolkit gives the application, lost items) and obeys
commands on standard input (examples/self_test.txt). Every toolkit must
behave the same: the selection stays on the same item data through a
refill with no notification naming another item, a failing list fails
alone, a slow list holds up no other, a stopped server leaves the window
responsive, a killed one is recovered from, and typing finds rows.

CTest passes TARNWICK_SERVER, TARNWICK_EXAMPLE_QT / TARNWICK_EXAMPLE_GTK,
TARNWICK_SCREENSHOT_DIR and, in a sanitizer build, TARNWICK_LSAN_TOOLKITS.
"""

import os
import queue
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))
from private_bus import PrivateBus  # noqa: E402

WAIT = 60  # seconds any one step may take, at most


def programs():
    found = {}
    for name in ("qt", "gtk"):
        path = os.environ.get("TARNWICK_EXAMPLE_" + name.upper())
        if path:
            found[name] = [path]
    try:
        import tkinter  # noqa: F401
        found["tk"] = [sys.executable, os.path.join(ROOT, "examples", "tk_combo_box.py")]
    except ImportError:
        pass
    try:
        import gi
        gi.require_version("Gtk", "4.0")
        found["pygtk"] = [sys.executable, os.path.join(ROOT, "examples", "gtk_combo_box.py")]
    except (ImportError, ValueError):
        pass
    return found


PROGRAMS = programs()
TOOLKITS = sorted(PROGRAMS)
needs_display = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (CTest runs xvfb-run)")

CUSTOMERS = [(1000 + i, "Customer %02d Ltd" % i) for i in range(1, 13)]
CUSTOMERS[4] = (1005, "Falcon Trading Ltd")
CUSTOMERS[5] = (1006, "Global Trading Ltd")
BIG = 100000
# A where part that keeps the server's query busy for a while (a counting
# recursion), whatever the table.
SLOW_WHERE = ("(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 6000000) "
              "SELECT count(*) FROM c) > 0")


def lists(*entries):
    return "\n".join("\t".join(e) for e in entries)


CUSTOMERS_LIST = ("Customer", "Customers", "Name", "ID", "")
COUNTRIES_LIST = ("Country", "Countries", "Name", "Code", "")
UNITS_LIST = ("Unit", "Units", "Label", "Code", "")
FORM = lists(CUSTOMERS_LIST, COUNTRIES_LIST, UNITS_LIST)


@pytest.fixture
def database(tmp_path):
    return write_database(str(tmp_path / "form.db"))


def write_database(path):
    """The form's database (also the benchmark's, bench/gui_combo_bench.py)."""
    con = sqlite3.connect(path)
    with con:
        con.execute("CREATE TABLE Customers(ID INTEGER, Name TEXT)")
        con.executemany("INSERT INTO Customers VALUES (?, ?)", CUSTOMERS)
        con.execute("CREATE TABLE Countries(Code TEXT, Name TEXT)")
        con.executemany("INSERT INTO Countries VALUES (?, ?)", [("DE", "Germany"), ("FR", "France"), ("NO", "Norway")])
        con.execute("CREATE TABLE Units(Code TEXT, Label TEXT)")
        con.executemany("INSERT INTO Units VALUES (?, ?)", [("pc", "Piece"), ("kg", "Kilogram")])
        con.execute("CREATE TABLE Big(ID INTEGER, Name TEXT)")
        con.executemany("INSERT INTO Big VALUES (?, ?)", ((i, "Item %06d" % i) for i in range(BIG)))
    con.close()
    return path


def execute(path, sql, *args):
    con = sqlite3.connect(path)
    with con:
        con.execute(sql, args)
    con.close()


@pytest.fixture
def bus(tmp_path):
    b = PrivateBus(str(tmp_path / "bus"), os.path.abspath(os.environ["TARNWICK_SERVER"]))
    yield b
    pid = b.server_pid() if b else None
    if pid:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
    b.stop()


class Window:
    """An example process; its standard output read line by line."""

    def __init__(self, toolkit, database, address, form):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, TARNWICK_EXAMPLE_SELF_TEST="1",
                   TARNWICK_EXAMPLE_LISTS=form, GTK_A11Y="none")
        suppressions = os.environ.get("TARNWICK_LSAN_TOOLKITS")
        if suppressions and toolkit in ("qt", "gtk"):
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=1"
            env["LSAN_OPTIONS"] = "print_suppressions=0:suppressions=" + suppressions
            env["GDK_DEBUG"] = "gl-disable"  # see test_example_windows.py
        self.toolkit = toolkit
        self.proc = subprocess.Popen(PROGRAMS[toolkit] + [database], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n").split("\t"))
        self.lines.put(None)

    def next(self):
        line = self.lines.get(timeout=WAIT)
        assert line is not None, "the window ended; it printed %r" % self.seen
        self.seen.append(line)
        return line

    def until(self, *head):
        """The lines before the first that starts with `head`, and that line."""
        got = []
        while True:
            line = self.next()
            if tuple(line[:len(head)]) == head:
                return got, line
            got.append(line)

    def filled(self, names):
        """Waits until each list of `names` has been filled once more."""
        waiting = set(names)
        got = []
        while waiting:
            line = self.next()
            got.append(line)
            if line[0] == "filled":
                waiting.discard(line[1])
        return got

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def show(self, name):
        """(row, text, item data, placeholder) as the widget shows them."""
        self.send("show " + name)
        _, line = self.until("shown", name)
        return int(line[2]), line[3], line[4], line[5] if len(line) > 5 else ""

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=20)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
        self.proc.wait(timeout=WAIT)


@pytest.fixture
def open_window(bus, database):
    windows = []

    def start(toolkit, form=FORM):
        w = Window(toolkit, database, bus.address, form)
        windows.append(w)
        return w
    yield start
    for w in windows:
        w.close()
        assert w.proc.returncode == 0, "%s ended with %s" % (w.toolkit, w.proc.returncode)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def screenshot(name):
    folder = os.environ.get("TARNWICK_SCREENSHOT_DIR", ".")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".png")
    time.sleep(0.3)  # what the window was last told is painted by the next frame
    subprocess.run(["import", "-window", "root", "-trim", "+repage", path], check=True, timeout=WAIT)
    return path


def selections_of(lines, name):
    return [line for line in lines if line[0] == "selected" and line[1] == name]


@needs_display
@pytest.mark.parametrize("toolkit", TOOLKITS)
def test_selection_stays_on_its_item_data_through_refills(toolkit, open_window, database):
    w = open_window(toolkit)
    w.filled(["Customers", "Countries", "Units"])
    # Nothing is selected at first; the application's placeholder shows.
    row, _, data, placeholder = w.show("Customers")
    assert (row, data) == (-1, "none:")
    assert placeholder == "Choose…"

    w.send("select Customers 4")
    assert w.show("Customers")[:3] == (4, "Falcon Trading Ltd", "integer:1005")

    # An earlier customer goes: the same customer stays selected, one row up.
    execute(database, "DELETE FROM Customers WHERE ID = 1002")
    w.send("refresh")
    during = w.filled(["Customers", "Countries", "Units"])
    assert w.show("Customers")[:3] == (3, "Falcon Trading Ltd", "integer:1005")
    wrong = [s for s in selections_of(during, "Customers") if s[4] != "integer:1005"]
    assert wrong == [], "a refill notified another item: %r" % wrong
    assert [line for line in during if line[0] == "lost"] == []
    screenshot(toolkit + "-kept-selection")

    # The customer itself goes: nothing is selected, and the application is
    # told once which item data was lost.
    execute(database, "DELETE FROM Customers WHERE ID = 1005")
    w.send("refresh")
    during = w.filled(["Customers", "Countries", "Units"])
    assert [line for line in during if line[0] == "lost"] == [["lost", "Customers", "integer:1005"]]
    assert [s for s in selections_of(during, "Customers") if s[2] != "-1"] == []
    row, _, data, _ = w.show("Customers")
    assert (row, data) == (-1, "none:")


@needs_display
@pytest.mark.parametrize("toolkit", TOOLKITS)
def test_selection_near_the_end_of_a_big_list_stays(toolkit, open_window):
    w = open_window(toolkit, lists(("Item", "Big", "Name", "ID", ""), UNITS_LIST))
    w.filled(["Big", "Units"])
    pick = BIG - 96
    w.send("select Big %d" % pick)
    assert w.show("Big")[2] == "integer:%d" % pick
    for _ in range(2):
        w.send("refresh")
        during = w.filled(["Big", "Units"])
        assert [s for s in selections_of(during, "Big") if s[4] != "integer:%d" % pick] == []
        assert w.show("Big")[:3] == (pick, "Item %06d" % pick, "integer:%d" % pick)


@needs_display
@pytest.mark.parametrize("toolkit", TOOLKITS)
def test_a_list_that_fails_fails_alone(toolkit, open_window):
    w = open_window(toolkit, lists(CUSTOMERS_LIST, ("Missing", "NoSuchTable", "Name", "ID", ""), UNITS_LIST))
    states = {}
    while set(states) != {"Customers", "NoSuchTable", "Units"} or "loading" in states.values():
        line = w.next()
        if line[0] == "state":
            states[line[1]] = (line[2], line[3]) if line[2] == "failed" else line[2]
        elif line[0] == "filled":
            states[line[1]] = "filled"
    assert states["Customers"] == "filled" and states["Units"] == "filled"
    assert states["NoSuchTable"][0] == "failed"
    assert "no such table" in states["NoSuchTable"][1].lower()
    _, _, _, placeholder = w.show("NoSuchTable")
    assert placeholder.startswith("Failed: ") and "NoSuchTable" in placeholder
    screenshot(toolkit + "-failed-list")


@needs_display
@pytest.mark.parametrize("toolkit", TOOLKITS)
def test_a_slow_list_holds_up_no_other(toolkit, open_window):
    w = open_window(toolkit, lists(CUSTOMERS_LIST, ("Slow", "Countries", "Name", "Code", SLOW_WHERE), UNITS_LIST))
    got = w.filled(["Customers", "Units"])
    assert not any(line[:2] == ["filled", "Countries"] for line in got), "the slow list came first: %r" % got
    assert w.show("Countries")[3] == "Loading…"
    w.filled(["Countries"])
    assert w.show("Countries")[3] == "Choose…"


@needs_display
@pytest.mark.parametrize("toolkit", TOOLKITS)
def test_a_stopped_server_leaves_the_window_responsive(toolkit, open_window, bus):
    w = open_window(toolkit)
    w.filled(["Customers", "Countries", "Units"])
    w.send("select Customers 5")
    pid = bus.server_pid()
    w.send("stall")
    w.until("stall")
    os.kill(pid, signal.SIGSTOP)
    try:
        w.send("refresh")
        time.sleep(1.5)  # the server stays stopped this long, whatever the window does
        # The window answers while the server is stopped, each list loading.
        assert w.show("Customers")[3] == "Loading…"
        assert w.show("Customers")[2] == "integer:1006"
        w.send("stall")
        _, line = w.until("stall")
        # A window that waits for the server stalls for the whole stop; a
        # responsive one for a frame or two (wide margin; figures in the
        # benchmark).
        assert int(line[1]) < 500, "the main loop stalled %s ms" % line[1]
    finally:
        os.kill(pid, signal.SIGCONT)
    w.filled(["Customers", "Countries", "Units"])
    assert w.show("Customers")[2] == "integer:1006"


@needs_display
@pytest.mark.parametrize("toolkit", TOOLKITS)
def test_lists_come_back_after_the_server_is_killed(toolkit, open_window, bus):
    w = open_window(toolkit)
    w.filled(["Customers", "Countries", "Units"])
    w.send("select Customers 4")
    w.send("select Countries 2")
    bus.kill_server()
    seen = []
    # Each list says it has lost the server, then (the bus starts a new one
    # on the next object) fills again.
    while not all(("lost" in s and "filled" in s) for s in [[l[2] if l[0] == "state" else l[0] for l in seen
                                                              if l[1] == n] for n in ("Customers", "Countries", "Units")]):
        seen.append(w.next())
    for name in ("Customers", "Countries", "Units"):
        mine = [line[2] if line[0] == "state" else line[0] for line in seen if line[1] == name and line[0] in ("state", "filled")]
        assert mine.index("lost") < len(mine) - 1 - mine[::-1].index("filled"), (name, mine)
    assert w.show("Customers")[:3] == (4, "Falcon Trading Ltd", "integer:1005")
    assert w.show("Countries")[2] == "text:NO"
    # Nothing is left watching the dead server's connection: an idle window
    # uses next to no CPU (one that spins on it burns most of the span).
    start = cpu_seconds(w.proc.pid)
    time.sleep(1)
    used = cpu_seconds(w.proc.pid) - start
    assert used < 0.5, "%.2f s of CPU in 1 s after the recovery" % used


def type_keys(text, *keys, focus=True):
    """Types into the example's window (given the X input focus first: no
    window manager runs under Xvfb)."""
    if focus:
        subprocess.run(["xdotool", "search", "--sync", "--name", "Tarnwick combo boxes", "windowfocus", "--sync"],
                       check=True, timeout=WAIT)
    if text:
        subprocess.run(["xdotool", "type", "--delay", "50", text], check=True, timeout=WAIT)
    for key in keys:
        subprocess.run(["xdotool", "key", key], check=True, timeout=WAIT)


@needs_display
@pytest.mark.parametrize("toolkit", TOOLKITS)
def test_typing_finds_rows(toolkit, open_window):
    if not shutil.which("xdotool"):
        pytest.skip("needs xdotool")
    w = open_window(toolkit, lists(("Item", "Big", "Name", "ID", ""), CUSTOMERS_LIST))
    w.filled(["Big", "Customers"])
    w.send("focus Customers")
    w.until("focused", "Customers")
    # Qt and Tk find rows by any part of their text; GTK 4's drop-down
    # search by its start.
    gtk = toolkit in ("gtk", "pygtk")
    type_keys("Fal" if gtk else "trad")
    want = ["Falcon Trading Ltd"] if gtk else ["Falcon Trading Ltd", "Global Trading Ltd"]
    assert matches(w, "Customers", want) == want
    if gtk:
        screenshot(toolkit + "-search")
        type_keys("", "Escape", focus=False)
    # And in the 100,000 rows.
    w.send("focus Big")
    w.until("focused", "Big")
    type_keys("Item 09990" if gtk else "099904")
    want = ["Item %06d" % i for i in range(99900, 99910)] if gtk else ["Item 099904"]
    assert matches(w, "Big", want) == want


def matches(w, name, want):
    """What the search offers once it offers `want`, or after 10 s (the
    toolkits filter a moment after the last key)."""
    deadline = time.monotonic() + 10
    while True:
        w.send("matches " + name)
        _, line = w.until("matches", name)
        if line[2:] == want or time.monotonic() > deadline:
            return line[2:]
        time.sleep(0.2)


SAMPLE_LISTS = [("Countries", "Name", "Code", ""), ("Units", "Label", "Factor", ""), ("Articles", "Name", "ID", "Active=1")]


def sample_rows(path, table, display, data, where):
    """The list as the database holds it, in the lines a window prints."""
    con = sqlite3.connect(path)
    try:
        sql = "SELECT %s, %s FROM %s" % (display, data, table) + (" WHERE " + where if where else "")
        lines = []
        for i, (text, value) in enumerate(con.execute(sql)):
            if value is None:
                shown = "null:"
            elif isinstance(value, int):
                shown = "integer:%d" % value
            elif isinstance(value, float):
                shown = "real:%.17g" % value
            else:
                shown = "text:" + value
            lines.append(["item", table, str(i), "" if text is None else text, shown])
        return lines
    finally:
        con.close()


@needs_display
@pytest.mark.parametrize("toolkit", TOOLKITS)
def test_the_sample_lists_show_the_databases_rows_and_follow_a_change(toolkit, bus, tmp_path):
    """The example as shipped, on the sample database: each widget holds the
    database's rows in order with their item data and its type."""
    path = str(tmp_path / "sample.db")
    subprocess.run([os.environ["TARNWICK_DEMO"], "--create-sample", path], check=True, timeout=WAIT)
    w = Window(toolkit, path, bus.address, lists(*[(t, t, d, i, wh) for t, d, i, wh in SAMPLE_LISTS]))
    try:
        w.filled([t for t, _, _, _ in SAMPLE_LISTS])
        for entry in SAMPLE_LISTS:
            w.send("dump " + entry[0])
            got, _ = w.until("dumped", entry[0])
            assert [line for line in got if line[0] == "item"] == sample_rows(path, *entry)
        execute(path, "DELETE FROM Countries WHERE Code = 'FR'")
        execute(path, "INSERT INTO Countries VALUES ('NO', 'Norway', 'Europe')")
        w.send("refresh")
        w.filled([t for t, _, _, _ in SAMPLE_LISTS])
        w.send("dump Countries")
        got, _ = w.until("dumped", "Countries")
        got = [line for line in got if line[0] == "item"]
        assert got == sample_rows(path, *SAMPLE_LISTS[0])
        assert ["item", "Countries", str(len(got) - 1), "Norway", "text:NO"] in got
    finally:
        w.close()
    assert w.proc.returncode == 0


def test_every_toolkit_is_tested():
    """CTest passes each example it built; without them little runs here."""
    if not os.environ.get("TARNWICK_SERVER"):
        pytest.skip("run through CTest")
    assert "tk" in PROGRAMS or "qt" in PROGRAMS or "gtk" in PROGRAMS
