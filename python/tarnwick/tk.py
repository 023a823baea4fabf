"""Tkinter: serving a session from Tk's event loop, and ttk.Combobox
filled from a list that follows its object's events.

    import tkinter
    from tkinter import ttk
    import tarnwick, tarnwick.tk

    root = tkinter.Tk()
    session = tarnwick.Session.Connect()
    db = session.CreateObject()
    box = ttk.Combobox(root, state="readonly")
    articles = tarnwick.tk.ComboboxModel(box, db, "Articles")
    db.Init(0)
    db.AddComboList(connect, "Articles", "Name", "ID")
    handle = tarnwick.tk.attach(root, session)
    root.mainloop()

attach() watches each descriptor of session.Fds() with Tk's
createfilehandler and re-arms an `after` timer for TimeoutMs() after every
Process(); see tarnwick._mainloop for the rules. When the server goes away
the session's disconnection handlers run and the attachment detaches
itself (a closed descriptor left with Tk would keep its notifier busy);
attach again once new objects exist. Call handle.detach() before
session.Close().

Unix only (createfilehandler). Needs python3-tk.
"""

import tkinter

from ._mainloop import Attachment
from .models import ListModel


class _TkBackend:
    def __init__(self, widget):
        self._widget = widget

    def watch(self, fd, callback):
        self._widget.tk.createfilehandler(fd, tkinter.READABLE, lambda _fd, _mask: callback())
        return fd

    def unwatch(self, fd, token):
        self._widget.tk.deletefilehandler(fd)

    def call_later(self, ms, callback):
        return self._widget.after(ms, callback)

    def cancel(self, token):
        self._widget.after_cancel(token)


def attach(root, session, detach_on_disconnect=True):
    """Serves `session` from the Tk event loop of `root` (any widget);
    returns the attachment (detach(), update(), attached)."""
    return Attachment(session, _TkBackend(root), detach_on_disconnect)


class ComboboxModel(ListModel):
    """A ttk.Combobox showing the list `name` of `db`, refilled after every
    load pass of that list (see ListModel). The selection stays on the same
    item data when the refilled list still holds it; otherwise it is
    cleared. Call fill() once for a list that has loaded already."""

    def __init__(self, combobox, db, name, on_change=None, on_error=None):
        self.combobox = combobox
        self._user_change = on_change
        self._shown = []  # the rows the combo box shows
        super().__init__(db, name, on_change=self._show, on_error=on_error)

    def selected_item_data(self):
        """The item data of the selected row, with its type; None when
        nothing is selected."""
        index = self.combobox.current()
        return self._shown[index][1] if 0 <= index < len(self._shown) else None

    def _show(self, _model):
        index = self.combobox.current()
        selected = 0 <= index < len(self._shown)
        keep = self._shown[index][1] if selected else None
        self._shown = list(self.rows)
        self.combobox.configure(values=tuple(text for text, _ in self._shown))
        self.combobox.set("")
        position = self.position_of(keep) if selected else None
        if position is not None:
            self.combobox.current(position)
        if self._user_change is not None:
            self._user_change(self)


__all__ = ["attach", "ComboboxModel"]
