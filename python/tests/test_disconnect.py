"""The loss of the server as the binding reports it: the server is killed
(SIGKILL) on a private bus, on either transport, while a poll() loop serves
the session. One notification, no spinning (wake-ups over two seconds, a
wide bound), and the next call fails with 0x80010108. The main-loop
integrations meet the same loss in test_mainloop.py."""

import select
import time

import pytest

import tarnwick

from conftest import assert_calls_fail_as_disconnected

TRANSPORTS = pytest.mark.parametrize("direct", [True, False], ids=["direct", "bus"])


def early_wake_ups(session, seconds):
    """Serves the session as a main loop would for `seconds`: poll() on
    Fds() (asked again each turn) for at most TimeoutMs(), then Process().
    Counts the turns that woke before their wait was over."""
    end = time.monotonic() + seconds
    early = 0
    for _ in range(1000000):
        left = end - time.monotonic()
        if left <= 0:
            break
        poller = select.poll()
        for fd in session.Fds():
            poller.register(fd, select.POLLIN)
        timeout = session.TimeoutMs()
        wait = left * 1000 if timeout < 0 else min(timeout, left * 1000)
        before = time.monotonic()
        if poller.poll(wait) or (time.monotonic() - before) * 1000 < wait:
            early += 1
        session.Process()
    return early


@TRANSPORTS
def test_the_binding_reports_a_killed_server_once(bus, shop, direct):
    with tarnwick.Session.ConnectTo(bus.address, direct=direct) as session:
        notices = []
        session.AddDisconnectedHandler(lambda: notices.append("added"))
        session.OnDisconnected(lambda: notices.append("sole"))
        db = session.CreateObject()
        db.Init(0)
        db.AddComboList(shop.connect, "Articles", "Name", "ID")
        assert len(db.ComboList("Articles")) == 3
        assert session.Connected()
        bus.kill_server()
        assert early_wake_ups(session, 2) < 50
        assert notices == ["added", "sole"]
        assert not session.Connected()
        assert len(session.Fds()) == 1, "the closed direct socket is not watched"
        assert_calls_fail_as_disconnected(db)
        session.Process()
        assert notices == ["added", "sole"]
        # A new object starts a new server.
        db = session.CreateObject()
        assert session.Connected()
        db.Release()
    assert not session.Connected(), "closed"


def test_a_raising_disconnection_handler_goes_to_handler_error(bus, shop):
    with tarnwick.Session.ConnectTo(bus.address) as session:
        reported, later = [], []

        def fails():
            raise ValueError("broken handler")
        session.handler_error = reported.append
        session.AddDisconnectedHandler(fails)
        session.AddDisconnectedHandler(lambda: later.append(1))
        db = session.CreateObject()
        bus.kill_server()
        assert session.RunUntil(lambda: later, 20)
        assert [type(e) for e in reported] == [ValueError]
        assert later == [1], "the handlers after it still ran"
        del db
