"""Serving a session from an asyncio event loop.

    import asyncio, tarnwick, tarnwick.asyncio

    async def main():
        session = tarnwick.Session.Connect()
        db = session.CreateObject()
        ...register lists, set handlers...
        handle = tarnwick.asyncio.attach(session)
        ...

Each descriptor of session.Fds() is watched with loop.add_reader and the
session's TimeoutMs() with loop.call_later, re-armed after every
Process(); see tarnwick._mainloop for the rules. When the server goes away
the session's disconnection handlers run and the attachment detaches
itself; handle.detach() ends it earlier.

Calls to the server (ComboList, Refresh, ...) still wait inside the
library, blocking the loop while they wait: they are short, but keep them
out of latency-critical coroutines.
"""

import asyncio as _asyncio

from ._mainloop import Attachment


class _AsyncioBackend:
    def __init__(self, loop):
        self._loop = loop

    def watch(self, fd, callback):
        self._loop.add_reader(fd, callback)
        return fd

    def unwatch(self, fd, token):
        self._loop.remove_reader(fd)

    def call_later(self, ms, callback):
        return self._loop.call_later(ms / 1000.0, callback)

    def cancel(self, token):
        token.cancel()


def attach(session, loop=None, detach_on_disconnect=True):
    """Serves `session` from `loop` (default: the running loop, or the
    current thread's loop when none runs yet); returns the attachment."""
    if loop is None:
        try:
            loop = _asyncio.get_running_loop()
        except RuntimeError:
            loop = _asyncio.get_event_loop_policy().get_event_loop()
    return Attachment(session, _AsyncioBackend(loop), detach_on_disconnect)


__all__ = ["attach"]
