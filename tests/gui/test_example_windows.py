"""The example windows (examples/qt_combo_box.cc, examples/gtk_combo_box.cc)
as a user meets them: real widgets on the X display that CTest starts with
xvfb-run, the real server on a private bus, the sample database.

Each example runs with TARNWICK_EXAMPLE_SELF_TEST=1, printing what its combo
boxes hold as read back from the widgets after each fill, and obeying
commands on standard input. The test checks the rows against the database
itself, changes the database and presses Refresh, takes a screenshot with
the last drop-down open, then kills the server: the window must say so once
and use next to no CPU afterwards.

CTest passes TARNWICK_SERVER, TARNWICK_DEMO (which writes the sample
database), TARNWICK_EXAMPLE_QT / TARNWICK_EXAMPLE_GTK,
TARNWICK_SCREENSHOT_DIR (where the pictures go) and, in a sanitizer build,
TARNWICK_LSAN_TOOLKITS (the leak suppressions for the toolkits).
"""

import os
import queue
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "python", "tests"))
from private_bus import PrivateBus  # noqa: E402

# What each example shows: (list, display column, item data column, where),
# the same as examples/sample_lookups.h.
LOOKUPS = [("Countries", "Name", "Code", ""), ("Units", "Label", "Factor", ""), ("Articles", "Name", "ID", "Active=1")]
EXAMPLES = [name for name in ("qt", "gtk") if os.environ.get("TARNWICK_EXAMPLE_" + name.upper())]
WAIT = 60  # seconds any one step may take, at most


def expected_lines(path):
    """The item lines a correct window prints, straight from the database."""
    lines = []
    con = sqlite3.connect(path)
    try:
        for table, display, data, where in LOOKUPS:
            sql = "SELECT %s, %s FROM %s" % (display, data, table) + (" WHERE " + where if where else "")
            for i, (text, value) in enumerate(con.execute(sql)):
                if value is None:
                    kind, shown = "null", ""
                elif isinstance(value, int):
                    kind, shown = "integer", str(value)
                elif isinstance(value, float):
                    kind, shown = "real", "%.17g" % value
                else:
                    kind, shown = "text", value
                lines.append("\t".join(["item", table, str(i), "" if text is None else text, kind, shown]))
    finally:
        con.close()
    return lines


def change_database(path):
    con = sqlite3.connect(path)
    with con:
        con.execute("DELETE FROM Countries WHERE Code = 'FR'")
        con.execute("INSERT INTO Countries VALUES ('NO', 'Norway', 'Europe')")
        con.execute("UPDATE Units SET Label = 'Metre (m)', Factor = 1 WHERE Code = 'm'")
        con.execute("UPDATE Articles SET Active = 0 WHERE ID = 1001")
        con.execute("INSERT INTO Articles VALUES (1007, 'Lock nut M8', 0.07, 1)")
    con.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Window:
    """An example process; its standard output read line by line."""

    def __init__(self, program, database, address):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, TARNWICK_EXAMPLE_SELF_TEST="1", GTK_A11Y="none")
        suppressions = os.environ.get("TARNWICK_LSAN_TOOLKITS")
        if suppressions:
            # A sanitizer build: the Python test environment turns leak
            # checks off for the interpreter; the windows get them back,
            # less the toolkits' own caches.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=1"
            env["LSAN_OPTIONS"] = "print_suppressions=0:suppressions=" + suppressions
            # GTK draws with Mesa's software GL driver under Xvfb, which
            # leaks a small allocation and is unloaded before the leak check
            # runs, so no suppression can name it ("<unknown module>"). The
            # sanitizer build's windows draw without GL; the normal build's
            # keep it.
            env["GDK_DEBUG"] = "gl-disable"
        self.proc = subprocess.Popen([program, database], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def until(self, last):
        """The lines up to the one equal to `last` (excluded)."""
        got = []
        while True:
            line = self.lines.get(timeout=WAIT)
            assert line is not None, "the window ended; it printed %r" % (self.seen + got)
            if line == last:
                self.seen += got + [line]
                return got
            got.append(line)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT)


@pytest.fixture
def bus(tmp_path):
    b = PrivateBus(str(tmp_path / "bus"), os.path.abspath(os.environ["TARNWICK_SERVER"]))
    yield b
    b.stop()


@pytest.fixture
def database(tmp_path):
    path = str(tmp_path / "sample.db")
    subprocess.run([os.environ["TARNWICK_DEMO"], "--create-sample", path], check=True, timeout=WAIT)
    return path


def screenshot(name):
    folder = os.environ.get("TARNWICK_SCREENSHOT_DIR", ".")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + "-example.png")
    # The whole screen, trimmed to the window and its open drop-down.
    subprocess.run(["import", "-window", "root", "-trim", "+repage", path], check=True, timeout=WAIT)
    return path


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (CTest runs this under xvfb-run)")
@pytest.mark.parametrize("toolkit", EXAMPLES)
def test_window_shows_the_database_follows_refresh_and_reports_the_servers_end(bus, database, toolkit):
    window = Window(os.environ["TARNWICK_EXAMPLE_" + toolkit.upper()], database, bus.address)
    try:
        first = window.until("filled 1")
        assert first == expected_lines(database)

        before = expected_lines(database)
        change_database(database)
        after = expected_lines(database)
        assert after != before
        window.send("refresh")
        assert window.until("filled 2") == after

        window.send("popup")
        window.until("popup")
        picture = screenshot(toolkit)
        assert os.path.getsize(picture) > 1000

        bus.kill_server()
        assert window.until("disconnected") == []
        start = cpu_seconds(window.proc.pid)
        time.sleep(2)  # the span over which the CPU time is measured
        used = cpu_seconds(window.proc.pid) - start
        # A window that spins on the dead connection burns most of the two
        # seconds even on a busy machine; an idle one next to none.
        assert used < 0.5, "%.2f s of CPU in 2 s after the server ended" % used

        window.send("quit")
        assert window.proc.wait(timeout=WAIT) == 0
        rest = []
        while True:
            line = window.lines.get(timeout=WAIT)
            if line is None:
                break
            rest.append(line)
        assert "disconnected" not in rest, "the server's end was reported more than once"
    finally:
        window.close()


def test_every_built_example_is_tested():
    """CTest passes each example it built; without them nothing here runs."""
    if not EXAMPLES:
        pytest.skip("run through CTest, which passes the built examples")
    for name in EXAMPLES:
        assert os.access(os.environ["TARNWICK_EXAMPLE_" + name.upper()], os.X_OK)
