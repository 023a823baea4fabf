"""The direct connection as the Python module sees it: which transport a
session uses, objects and events over it, and a new server after the old
one ended. Who may call an object, the checks before the handshake and the
fallback to the bus belong to the C++ library and are tested there
(tests/server/direct_test.cc)."""

import pytest

import tarnwick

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


def test_the_next_object_reaches_a_new_server_after_the_old_one_ended(bus, sample):
    with tarnwick.Session.ConnectTo(bus.address) as session:
        first = session.CreateObject()
        first.Release()
        # The last object gone, the server exits and closes the direct socket.
        assert session.RunUntil(lambda: len(session.Fds()) == 1, 30)
        with session.CreateObject() as db:
            assert db.Direct() and session.CurrentTransport() == "direct"
            db.Init(0)
            db.AddComboList(sample, "Articles", "Name", "ID")
            assert list(db.ComboList("Articles")) == ARTICLES
