"""The one way a foreign main loop serves a session; tarnwick.glib, .tk
and .asyncio only say how their loop watches a descriptor and runs a timer.

What serving means (the library's contract, python/tarnwick/session.py):
watch every descriptor of session.Fds() for reading, run Process() when one
is readable or TimeoutMs() milliseconds have passed (sd-bus may already
hold read messages, so a quiet descriptor does not mean nothing waits), and
after each Process() read Fds() and TimeoutMs() again: the direct
connection's descriptor leaves Fds() when the server has gone, and a new
one joins after an object is created on a new server.

A descriptor the session has closed must never stay watched: poll() reports
it invalid at once, every time (GLib then calls back for ever), and Tcl's
notifier thread retries a failing select() without pause. The session
closes the direct socket inside Process() or inside the call that finds the
server gone, and runs its disconnection handlers right there, before the
main loop polls again; the attachment is one of those handlers and stops
watching then.

Not thread-safe: the loop's thread only, which must be the session's.
"""

import collections
import os
import threading
from typing import Any, Callable, Protocol

from ._tarnwick import Session
from .errors import AutomationError


class Backend(Protocol):
    """How one main loop watches a descriptor and runs a one-shot timer."""

    def watch(self, fd: int, callback: Callable[[], None]) -> Any: ...
    def unwatch(self, fd: int, token: Any) -> None: ...
    def call_later(self, ms: int, callback: Callable[[], None]) -> Any: ...
    def cancel(self, token: Any) -> None: ...


class Attachment:
    """A session served from a main loop, until detach().

    `backend` has watch(fd, callback) -> token, unwatch(fd, token),
    call_later(ms, callback) -> token and cancel(token). With
    `detach_on_disconnect` (the default) the attachment detaches itself when
    the server goes away, after which the application attaches again once
    it has created new objects; otherwise it keeps serving what is left
    (the bus) and picks up new descriptors after each Process().
    """

    def __init__(self, session: Session, backend: Backend, detach_on_disconnect: bool = True) -> None:
        self.session = session
        self._backend = backend
        self._detach_on_disconnect = detach_on_disconnect
        self._watches: dict[int, Any] = {}  # fd -> the backend's token
        self._timer: Any = None
        self._attached = True
        self._handler = session.AddDisconnectedHandler(self._disconnected)
        self.update()

    @property
    def attached(self) -> bool:
        return self._attached

    def watched(self) -> list[int]:
        """The descriptors watched now (sorted)."""
        return sorted(self._watches)

    def update(self) -> None:
        """Reads Fds() and TimeoutMs() again: call it after CreateObject
        outside the loop's callbacks, so that a new connection's events do
        not wait for the next wake-up."""
        if not self._attached:
            return
        try:
            fds = set(self.session.Fds())
            timeout = self.session.TimeoutMs()
        except AutomationError:
            self.detach()  # the session was closed
            return
        for fd in [f for f in self._watches if f not in fds]:
            self._backend.unwatch(fd, self._watches.pop(fd))
        for fd in sorted(fds - self._watches.keys()):
            self._watches[fd] = self._backend.watch(fd, self._serve)
        if self._timer is not None:
            self._backend.cancel(self._timer)
            self._timer = None
        if timeout >= 0:
            self._timer = self._backend.call_later(timeout, self._timer_due)

    def detach(self) -> None:
        """Stops watching and drops the timer. Idempotent."""
        if not self._attached:
            return
        self._attached = False
        for fd, token in self._watches.items():
            self._backend.unwatch(fd, token)
        self._watches.clear()
        if self._timer is not None:
            self._backend.cancel(self._timer)
            self._timer = None
        try:
            self.session.RemoveHandler(self._handler)
        except AutomationError:
            pass  # closed: its handlers are gone already

    def _timer_due(self) -> None:
        self._timer = None  # fired: nothing left to cancel
        self._serve()

    def _serve(self) -> None:
        if not self._attached:
            return
        try:
            self.session.Process()
        finally:
            self.update()

    def _disconnected(self) -> None:
        # Runs inside Process() or a call, before the loop polls again.
        if self._detach_on_disconnect:
            self.detach()
        else:
            self.update()


class Inbox:
    """Tasks posted from any thread (post(task)), run on the loop's thread
    in the order they were posted: a pipe the loop watches wakes it. A
    model's worker thread hands its results to the GUI thread so."""

    def __init__(self, backend: Backend) -> None:
        self._backend = backend
        self._r, self._w = os.pipe()
        os.set_blocking(self._r, False)
        os.set_blocking(self._w, False)
        self._lock = threading.Lock()
        self._tasks: collections.deque[Callable[[], object]] = collections.deque()
        self._token = backend.watch(self._r, self._drain)
        self._open = True

    def post(self, task: Callable[[], object]) -> None:
        with self._lock:
            if not self._open:
                return
            self._tasks.append(task)
            try:
                os.write(self._w, b"x")
            except BlockingIOError:
                pass  # the pipe is full: the loop is woken already

    def _drain(self) -> None:
        try:
            while os.read(self._r, 4096):
                pass
        except BlockingIOError:
            pass
        while True:
            with self._lock:
                if not self._tasks:
                    return
                task = self._tasks.popleft()
            task()

    def close(self) -> None:
        """Stops watching; later posts are dropped. Idempotent."""
        with self._lock:
            if not self._open:
                return
            self._open = False
            self._tasks.clear()
        self._backend.unwatch(self._r, self._token)
        os.close(self._r)
        os.close(self._w)
