"""Fixtures: a private bus daemon whose service directory activates the
built tarnwick-server, and small SQLite databases made with the standard
library.

The server is found through TARNWICK_SERVER (CTest sets it) or, failing
that, in build*/server/ of the source tree; the package (with its compiled
module) on PYTHONPATH (CTest sets it) or, failing that, in build*/python.
Nothing here touches the user's own session bus.
"""

import glob
import importlib.util
import os
import sqlite3
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def _built_package():
    """The newest build's package folder, for runs outside CTest."""
    found = sorted(glob.glob(os.path.join(ROOT, "build*", "python", "tarnwick", "_tarnwick*.so")), key=os.path.getmtime)
    return os.path.dirname(os.path.dirname(found[-1])) if found else None


if importlib.util.find_spec("tarnwick") is None and _built_package():
    sys.path.insert(0, _built_package())

import tarnwick  # noqa: E402
from private_bus import PrivateBus  # noqa: E402

def find_server():
    path = os.environ.get("TARNWICK_SERVER")
    if path:
        return os.path.abspath(path)
    found = sorted(glob.glob(os.path.join(ROOT, "build*", "server", "tarnwick-server")), key=os.path.getmtime)
    if not found:
        pytest.fail("tarnwick-server not found: build it or set TARNWICK_SERVER")
    return found[-1]


def demo_program():
    """tarnwick-demo, which makes the sample database (--create-sample)."""
    path = os.environ.get("TARNWICK_DEMO")
    if path:
        return path
    found = sorted(glob.glob(os.path.join(ROOT, "build*", "tools", "tarnwick-demo")), key=os.path.getmtime)
    if not found:
        pytest.fail("tarnwick-demo not found: build it or set TARNWICK_DEMO")
    return found[-1]


@pytest.fixture(scope="session")
def bus(tmp_path_factory):
    b = PrivateBus(str(tmp_path_factory.mktemp("bus")), find_server())
    yield b
    b.stop()


@pytest.fixture
def session(bus):
    with tarnwick.Session.ConnectTo(bus.address) as s:
        yield s


@pytest.fixture
def db(session):
    with session.CreateObject() as obj:
        yield obj


def make_database(path, tables):
    """Creates an SQLite file from {table: (create_sql, rows)}."""
    con = sqlite3.connect(path)
    with con:
        for name, (create, rows) in tables.items():
            con.execute(create)
            if rows:
                marks = ",".join("?" * len(rows[0]))
                con.executemany("INSERT INTO %s VALUES (%s)" % (name, marks), rows)
    con.close()
    return "Provider=SQLite;Data Source=" + path


SAMPLE = {
    "Articles": ("CREATE TABLE Articles (ID INTEGER PRIMARY KEY, Name VARCHAR(40), Price DOUBLE, Active BOOLEAN)",
                 [(1, "Bolt", 0.25, 1), (2, "Nut", 0.1, 1), (3, "Washer", None, 0), (4, None, 1.5, 1)]),
    "Units": ("CREATE TABLE Units (Code TEXT, Label TEXT)", [("kg", "Kilogram"), ("m", "Metre")]),
}


@pytest.fixture(scope="session")
def sample(tmp_path_factory):
    """Connection string of a small sample database."""
    return make_database(str(tmp_path_factory.mktemp("db") / "sample.db"), SAMPLE)


class Shop:
    """A small database whose Articles list a test changes: its path, its
    connection string, and the rows the list must hold, read from the
    table itself in the database's order."""

    def __init__(self, path):
        self.path = path
        self.connect = make_database(path, {
            "Articles": ("CREATE TABLE Articles (ID INTEGER, Name TEXT)", [(7, "Bolt"), (3, None), (5, "Nut")])})

    def execute(self, sql, args=()):
        con = sqlite3.connect(self.path)
        with con:
            con.execute(sql, args)
        con.close()

    def rows(self):
        con = sqlite3.connect(self.path)
        try:
            return [("" if name is None else name, item) for name, item in con.execute("SELECT Name, ID FROM Articles")]
        finally:
            con.close()


@pytest.fixture
def shop(tmp_path):
    return Shop(str(tmp_path / "shop.db"))


def assert_calls_fail_as_disconnected(db):
    """Every call of an object whose server has gone raises 0x80010108."""
    for call in (lambda: db.ComboList("Articles"), lambda: db.Refresh(), lambda: db.Init(0)):
        with pytest.raises(tarnwick.AutomationError) as e:
            call()
        assert e.value.number == tarnwick.errors.RPC_E_DISCONNECTED
        assert "server has gone" in e.value.description
