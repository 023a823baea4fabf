"""Serving a session from a GLib main loop (PyGObject: GTK, Gio
applications), on the default main context.

    import tarnwick, tarnwick.glib
    session = tarnwick.Session.Connect()
    db = session.CreateObject()
    ...register lists, set handlers...
    handle = tarnwick.glib.attach(session)
    GLib.MainLoop().run()          # or Gtk.Application.run()

Each descriptor of session.Fds() gets a GLib.unix_fd_add watch and the
session's TimeoutMs() a GLib.timeout_add timer, re-armed after every
Process(); see tarnwick._mainloop for the rules. When the server goes away
the session's disconnection handlers run (inside Process(), from the
watch) and the attachment detaches itself, so nothing is left to spin;
attach again once new objects exist. handle.detach() ends it earlier.

Needs python3-gi (GLib only; no display).
"""

from gi.repository import GLib

from ._mainloop import Attachment

_WATCHED = GLib.IOCondition.IN | GLib.IOCondition.HUP | GLib.IOCondition.ERR


class _GLibBackend:
    def __init__(self, priority):
        self._priority = priority

    def watch(self, fd, callback):
        def ready(_fd, _condition):
            callback()
            return GLib.SOURCE_CONTINUE  # removed by unwatch when it must go
        return GLib.unix_fd_add_full(self._priority, fd, _WATCHED, ready)

    def unwatch(self, fd, token):
        GLib.source_remove(token)

    def call_later(self, ms, callback):
        def due():
            callback()
            return GLib.SOURCE_REMOVE  # one-shot: the attachment re-arms it
        return GLib.timeout_add(ms, due, priority=self._priority)

    def cancel(self, token):
        GLib.source_remove(token)


def attach(session, priority=GLib.PRIORITY_DEFAULT, detach_on_disconnect=True):
    """Serves `session` from the default GLib main context; returns the
    attachment (detach(), update(), attached)."""
    return Attachment(session, _GLibBackend(priority), detach_on_disconnect)


__all__ = ["attach"]
