"""The direct connection: which transport a session uses, objects and events
over it, who may call such an object, the checks made before the handshake,
and the fallback to the bus."""

import os
import socket
import threading

import pytest

import tarnwick
import tarnwick.session
from tarnwick import direct
from tarnwick.errors import E_ACCESSDENIED, E_INVALIDARG, RPC_S_SERVER_UNAVAILABLE, to_signed32

ARTICLES = [("Bolt", 1), ("Nut", 2), ("Washer", 3), (None, 4)]


@pytest.fixture(autouse=True)
def direct_allowed(monkeypatch):
    """These tests are about the direct connection, whatever the caller's environment."""
    monkeypatch.delenv("TARNWICK_NO_DIRECT", raising=False)

# (TARNWICK_NO_DIRECT, Connect's direct=, the transport that results)
TRANSPORTS = [
    ("default", None, None, "direct"),
    ("option on", None, True, "direct"),
    ("environment 0", "0", None, "direct"),
    ("environment 1", "1", None, "bus"),
    ("option off", None, False, "bus"),
    ("environment wins over option", "1", True, "bus"),
]


@pytest.mark.parametrize("what,env,option,transport", TRANSPORTS, ids=[t[0] for t in TRANSPORTS])
def test_transport_is_chosen_by_option_and_environment(bus, sample, monkeypatch, what, env, option, transport):
    if env is None:
        monkeypatch.delenv("TARNWICK_NO_DIRECT", raising=False)
    else:
        monkeypatch.setenv("TARNWICK_NO_DIRECT", env)
    with tarnwick.Session.ConnectTo(bus.address, direct=option) as session:
        assert session.CurrentTransport() == transport  # before the first object: the one to try
        with session.CreateObject() as db:
            assert session.CurrentTransport() == transport
            assert db.Direct() == (transport == "direct")
            assert len(session.Fds()) == (2 if transport == "direct" else 1)
            names, ready = [], []
            db.OnDataSourceReady(names.append)
            db.OnReady(lambda: ready.append(True))
            db.Init(0)
            db.AddComboList(sample, "Articles", "Name", "ID")
            assert list(db.ComboList("Articles")) == ARTICLES
            assert names == ["Articles"] and ready == [True]


def test_events_and_lists_over_direct_with_a_reentrant_handler(bus, sample):
    with tarnwick.Session.ConnectTo(bus.address) as session, session.CreateObject() as db:
        assert db.Direct()
        seen, events = [], []
        db.OnDataSourceReady(lambda name: events.append(name))
        db.OnReady(lambda: seen.append(list(db.ComboList("Units"))))
        db.Init(0)
        db.AddComboList(sample, "Articles", "Name", "ID")
        db.AddComboList(sample, "Units", "Label", "Code", "Code = 'm'")
        assert list(db.ComboList("Articles")) == ARTICLES
        assert sorted(events) == ["Articles", "Units"] and seen == [[("Metre", "m")]]
        db.Refresh("Units")
        assert session.RunUntil(lambda: len(seen) == 2, 30)
        assert seen[1] == [("Metre", "m")] and sorted(events) == ["Articles", "Units", "Units"]


def test_a_direct_object_answers_only_its_own_connection(bus):
    with tarnwick.Session.ConnectTo(bus.address) as session, session.CreateObject() as db:
        assert db.Direct()
        # The same session's bus connection is not the owner.
        through_bus = tarnwick.ComboDB(session, db.Server, db.Path)
        assert not through_bus.Direct()
        with tarnwick.Session.ConnectTo(bus.address) as other, other.CreateObject() as own:
            assert own.Direct()
            # Another client's direct connection is not the owner either.
            through_other = tarnwick.ComboDB(other, db.Server, db.Path, connection=other._direct)
            for intruder in (through_bus, through_other):
                with pytest.raises(tarnwick.AutomationError) as e:
                    intruder.Init(0)
                assert e.value.hex_number == "0x80070005"
                intruder._released = True  # nothing of ours to release
        db.Init(0)  # the owner still may


def test_the_next_object_reaches_a_new_server_after_the_old_one_ended(bus, sample):
    with tarnwick.Session.ConnectTo(bus.address) as session:
        first = session.CreateObject()
        first.Release()
        # The last object gone, the server exits and closes the direct socket.
        assert session.RunUntil(lambda: session._direct is None, 30)
        with session.CreateObject() as db:
            assert db.Direct() and session.CurrentTransport() == "direct"
            db.Init(0)
            db.AddComboList(sample, "Articles", "Name", "ID")
            assert list(db.ComboList("Articles")) == ARTICLES


def test_a_failing_direct_route_is_tried_twice_then_the_bus_serves(bus, sample, monkeypatch):
    attempts = []

    def refuse(address):
        attempts.append(address)
        raise tarnwick.AutomationError(RPC_S_SERVER_UNAVAILABLE, "Test", "no direct route")
    monkeypatch.setattr(tarnwick.session, "open_peer", refuse)
    with tarnwick.Session.ConnectTo(bus.address) as session, session.CreateObject() as db:
        assert len(attempts) == 2 and all(a.startswith("unix:path=/") for a in attempts)
        assert session.CurrentTransport() == "bus" and not db.Direct()
        db.Init(0)
        db.AddComboList(sample, "Articles", "Name", "ID")
        assert list(db.ComboList("Articles")) == ARTICLES


ADDRESSES = [
    ("unix:path=/run/user/1000/tarnwick-x/direct", "/run/user/1000/tarnwick-x/direct"),
    ("unix:path=relative/socket", None),
    ("unix:path=", None),
    ("unix:abstract=tarnwick", None),
    ("tcp:host=127.0.0.1,port=4000", None),
    ("unix:path=/tmp/a,guid=0123", None),
    ("unix:path=/tmp/a;unix:path=/tmp/b", None),
    ("unix:path=/tmp/a\0b", None),
    ("unix:path=/" + "a" * 200, None),
    ("UNIX:PATH=/tmp/a", None),
]


@pytest.mark.parametrize("address,path", ADDRESSES)
def test_only_unix_path_addresses_are_accepted(address, path):
    if path is not None:
        assert direct.socket_path(address) == path
        return
    with pytest.raises(tarnwick.AutomationError) as e:
        direct.socket_path(address)
    assert e.value.number == E_INVALIDARG


def test_peer_uid_is_checked():
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    with a, b:
        assert direct.peer_uid(a) == os.geteuid()
        direct.check_peer(a, os.geteuid())
        with pytest.raises(tarnwick.AutomationError) as e:
            direct.check_peer(a, os.geteuid() + 1)
        assert e.value.number == to_signed32(E_ACCESSDENIED)


@pytest.fixture
def listener(tmp_path):
    path = str(tmp_path / "peer")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    sock.listen(1)
    sock.settimeout(30)
    with sock:
        yield "unix:path=" + path, sock


def test_a_peer_of_another_user_gets_no_byte(listener):
    address, server = listener
    with pytest.raises(tarnwick.AutomationError) as e:
        direct.open_peer(address, uid=os.geteuid() + 1)  # as if the server ran under another user
    assert e.value.number == E_ACCESSDENIED
    conn, _ = server.accept()
    with conn:
        conn.settimeout(30)
        assert conn.recv(64) == b""  # closed without sending the handshake


def test_a_refused_handshake_is_an_automation_error(listener):
    address, server = listener
    received = []

    def refuse():
        conn, _ = server.accept()
        with conn:
            conn.settimeout(30)
            received.append(conn.recv(256))
            conn.sendall(b"REJECTED ANONYMOUS\r\n")
    thread = threading.Thread(target=refuse)
    thread.start()
    try:
        with pytest.raises(tarnwick.AutomationError) as e:
            direct.open_peer(address, timeout=30)
    finally:
        thread.join(60)
    assert e.value.number == RPC_S_SERVER_UNAVAILABLE
    assert received and received[0].startswith(b"\0AUTH EXTERNAL ")
