"""The example programs in examples/ (C++ and Python) against the real
server on a private bus: both fill the same combo box from the same list."""

import os
import subprocess
import sys

import pytest

from conftest import HERE, make_database

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "examples")
EXPECTED = ("event: DataSourceReady(Articles)\n"
            "Articles: 3 entries\n"
            "  [0] Bolt                     item data 1\n"
            "  [1] Nut                      item data 2\n"
            "  [2]                          item data NULL\n")


def programs():
    found = [("python", [sys.executable, os.path.join(EXAMPLES, "combo_box.py")])]
    cpp = os.environ.get("TARNWICK_EXAMPLE_CPP")
    if cpp:
        found.append(("c++", [cpp]))
    return found


@pytest.fixture
def connect(tmp_path):
    return make_database(str(tmp_path / "shop.db"), {
        "Articles": ("CREATE TABLE Articles (ID INTEGER, Name TEXT, Active INTEGER)",
                     [(1, "Bolt", 1), (2, "Nut", 1), (3, "Washer", 0), (None, None, 1)])})


@pytest.mark.parametrize("language,command", programs(), ids=[p[0] for p in programs()])
def test_example_fills_a_combo_box(bus, connect, language, command):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
    r = subprocess.run(command + [connect, "Articles", "Name", "ID", "Active=1"], env=env, capture_output=True,
                       text=True, timeout=120)
    assert (r.returncode, r.stdout, r.stderr) == (0, EXPECTED, "")


@pytest.mark.parametrize("language,command", programs(), ids=[p[0] for p in programs()])
def test_example_reports_errors_with_number_and_source(bus, connect, language, command):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
    r = subprocess.run(command + [connect, "Nowhere", "Name", "ID"], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 1
    assert r.stderr == "error 0x80040E37 (Tarnwick.SQLite): no such table: Nowhere\n"


def test_cpp_example_is_tested():
    """CTest passes the built C++ example; without it only half is tested."""
    if "TARNWICK_EXAMPLE_CPP" not in os.environ:
        pytest.skip("run through CTest to include the C++ example")
    assert os.access(os.environ["TARNWICK_EXAMPLE_CPP"], os.X_OK)
