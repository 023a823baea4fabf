"""The main-loop integrations (tarnwick.glib, tarnwick.asyncio) serving a
ListModel against the real server on a private bus: the rows of a pass
that only the loop can deliver, a refill after a change and Refresh, and
the server killed (SIGKILL): one notification, the attachment detached,
no CPU spent over two idle seconds (a wide bound; a spinning loop uses about
two), and later calls failing with 0x80010108. GLib needs no display."""

import asyncio
import time

import pytest

import tarnwick
import tarnwick.asyncio
import tarnwick.glib
from tarnwick.models import ListModel

from conftest import assert_calls_fail_as_disconnected

TRANSPORTS = pytest.mark.parametrize("direct", [True, False], ids=["direct", "bus"])
IDLE_CPU = 0.5


def run_glib_until(done, seconds):
    """Runs the default GLib main context until done() holds (checked every
    10 ms) or `seconds` pass; returns done()."""
    from gi.repository import GLib
    loop = GLib.MainLoop()
    end = time.monotonic() + seconds

    def check():
        if done() or time.monotonic() > end:
            loop.quit()
            return GLib.SOURCE_REMOVE
        return GLib.SOURCE_CONTINUE
    GLib.timeout_add(10, check)
    loop.run()
    return done()


@TRANSPORTS
def test_glib_serves_the_model_and_stops_watching_a_killed_server(bus, shop, direct):
    with tarnwick.Session.ConnectTo(bus.address, direct=direct) as session:
        notices = []
        session.OnDisconnected(lambda: notices.append("gone"))
        db = session.CreateObject()
        model = ListModel(db, "Articles")
        handle = tarnwick.glib.attach(session)
        assert handle.watched() == sorted(session.Fds())
        db.Init(0)
        db.AddComboList(shop.connect, "Articles", "Name", "ID")
        # The pass after the registration runs in the server's time: only
        # the main loop delivers its events.
        assert run_glib_until(lambda: model.fills >= 1, 30)
        assert model.rows == shop.rows() == [("Bolt", 7), ("", 3), ("Nut", 5)]

        shop.execute("INSERT INTO Articles VALUES (1, 'Washer')")
        db.Refresh()
        assert run_glib_until(lambda: model.fills >= 2, 30)
        assert model.rows == shop.rows()

        bus.kill_server()
        before = time.process_time()
        run_glib_until(lambda: False, 2)
        assert time.process_time() - before < IDLE_CPU, "the loop spins"
        assert notices == ["gone"]
        assert not handle.attached and handle.watched() == []
        assert_calls_fail_as_disconnected(db)


def test_an_attachment_that_stays_picks_up_the_new_server(bus, shop):
    """detach_on_disconnect=False: the attachment keeps serving the bus and
    watches the new direct connection an object made in the handler opens."""
    with tarnwick.Session.ConnectTo(bus.address, direct=True) as session:
        objects = [session.CreateObject()]
        models = []

        def reconnect():
            db = session.CreateObject()
            models.append(ListModel(db, "Articles"))
            db.Init(0)
            db.AddComboList(shop.connect, "Articles", "Name", "ID")
            objects.append(db)
        session.OnDisconnected(reconnect)
        handle = tarnwick.glib.attach(session, detach_on_disconnect=False)
        first = handle.watched()
        assert len(first) == 2
        bus.kill_server()
        # The rows reach the model only through the new connection's watch.
        assert run_glib_until(lambda: models and models[0].fills >= 1, 30)
        assert models[0].rows == shop.rows()
        assert handle.attached and handle.watched() == sorted(session.Fds())
        handle.detach()
        assert handle.watched() == []


@TRANSPORTS
def test_asyncio_serves_the_model_and_stops_watching_a_killed_server(bus, shop, direct):
    async def scenario():
        with tarnwick.Session.ConnectTo(bus.address, direct=direct) as session:
            gone = asyncio.Event()
            notices = []

            def disconnected():
                notices.append("gone")
                gone.set()
            session.OnDisconnected(disconnected)
            db = session.CreateObject()
            filled = asyncio.Event()
            model = ListModel(db, "Articles", on_change=lambda m: filled.set())
            handle = tarnwick.asyncio.attach(session)
            db.Init(0)
            db.AddComboList(shop.connect, "Articles", "Name", "ID")
            await asyncio.wait_for(filled.wait(), 30)
            assert model.rows == shop.rows()

            bus.kill_server()
            await asyncio.wait_for(gone.wait(), 30)
            before = time.process_time()
            await asyncio.sleep(2)
            assert time.process_time() - before < IDLE_CPU, "the loop spins"
            assert notices == ["gone"]
            assert not handle.attached
            assert_calls_fail_as_disconnected(db)

    asyncio.run(scenario())
