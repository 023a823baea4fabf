"""The Python module where no session bus exists: Session.Connect() reaches
the user's own server at its private socket, starting tarnwick-server there
(TARNWICK_SERVER, set by the test run), and serves the same lists and errors;
route= allows one way only."""
import os
import sqlite3

import pytest

import tarnwick


@pytest.fixture
def no_bus(tmp_path, monkeypatch):
    if not os.environ.get("TARNWICK_SERVER"):
        pytest.skip("TARNWICK_SERVER names no built server")
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    monkeypatch.delenv("DBUS_SESSION_BUS_ADDRESS", raising=False)
    monkeypatch.delenv("TARNWICK_ROUTE", raising=False)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    db = tmp_path / "lists.db"
    c = sqlite3.connect(str(db))
    c.execute("CREATE TABLE Units (Code TEXT, Label TEXT)")
    c.executemany("INSERT INTO Units VALUES (?, ?)", [("kg", "Kilogram"), ("m", "Metre")])
    c.commit()
    c.close()
    return "Data Source=" + str(db), runtime / "tarnwick" / "socket"


def test_lists_and_errors_come_from_the_server_at_the_users_socket(no_bus):
    connect, socket = no_bus
    with tarnwick.Session.Connect() as session:
        assert session.CurrentTransport() == "socket"
        with session.CreateObject() as db:
            assert socket.is_socket()
            db.Init(0)
            db.AddComboList(connect, "Units", "Label", "Code")
            with db.ComboList("Units") as rs:
                assert [tuple(r) for r in rs] == [("Kilogram", "kg"), ("Metre", "m")]
            db.AddComboList(connect, "Missing", "Label", "Code")
            with pytest.raises(tarnwick.AutomationError) as e:
                db.ComboList("Missing")
            assert e.value.hex_number == "0x80040E37" and "Missing" in e.value.description


def test_route_chooses_one_way_and_names_what_failed(no_bus):
    with pytest.raises(tarnwick.AutomationError) as e:
        tarnwick.Session.Connect(route="bus")
    assert "dbus-run-session" in e.value.description
    with pytest.raises(ValueError):
        tarnwick.Session.Connect(route="sideways")
    with tarnwick.Session.Connect(route="socket") as session:
        assert session.CurrentTransport() == "socket"
