"""Tkinter: serving a session from Tk's event loop, and ttk.Combobox
filled from a list.

    import tkinter
    from tkinter import ttk
    import tarnwick.tk
    from tarnwick.models import ListSpec

    root = tkinter.Tk()
    box = ttk.Combobox(root)
    articles = tarnwick.tk.ComboboxModel(box, ListSpec(connect, "Articles", "Name", "ID"))
    root.mainloop()

A model of a ListSpec follows its list on a thread of its own (see
tarnwick.models) and needs no session on the GUI thread. The older form,
ComboboxModel(box, db, name), follows a list the application registered
on `db`; the session is then served with attach(root, session), which
watches each descriptor of session.Fds() with Tk's createfilehandler and
re-arms an `after` timer for TimeoutMs() after every Process() (see
tarnwick._mainloop). When the server goes away the attachment detaches
itself; call handle.detach() before session.Close().

Unix only (createfilehandler). Needs python3-tk.
"""

import tkinter
from tkinter import ttk
from typing import Any, Callable, Optional

from ._mainloop import Attachment, Inbox
from ._tarnwick import Session
from .models import ListModel, ListSpec, Row


class _TkBackend:
    def __init__(self, widget: tkinter.Misc) -> None:
        self._widget = widget

    def watch(self, fd: int, callback: Callable[[], None]) -> int:
        self._widget.tk.createfilehandler(fd, tkinter.READABLE, lambda _fd, _mask: callback())  # type: ignore[no-untyped-call]
        return fd

    def unwatch(self, fd: int, token: Any) -> None:
        self._widget.tk.deletefilehandler(fd)  # type: ignore[no-untyped-call]

    def call_later(self, ms: int, callback: Callable[[], None]) -> str:
        return self._widget.after(ms, callback)

    def cancel(self, token: str) -> None:
        self._widget.after_cancel(token)


def attach(root: tkinter.Misc, session: Session, detach_on_disconnect: bool = True) -> Attachment:
    """Serves `session` from the Tk event loop of `root` (any widget);
    returns the attachment (detach(), update(), attached)."""
    return Attachment(session, _TkBackend(root), detach_on_disconnect)


# At most this many rows are offered while the user's text filters the list.
SHOWN_MATCHES = 200


class ComboboxModel(ListModel):
    """A ttk.Combobox showing a list (see ListModel for the arguments after
    the combo box and the options of a ListSpec).

    The combo box shows the placeholder (the state, or the application's
    text once filled) while nothing is selected. The selection is the
    model's: a refill keeps it on the same item data, without a
    <<ComboboxSelected>> for the refill; a lost item runs on_lost. With
    `search` (the default) the user types into the combo box and the list
    offers the rows whose text holds what was typed, ignoring case; a row
    is chosen from the list, never typed in."""

    def __init__(self, combobox: ttk.Combobox, source: Any, name: Optional[str] = None,
                 search: bool = True, **kwargs: Any) -> None:
        self.combobox = combobox
        self._search = search
        self._view: Optional[list[int]] = None  # the rows offered while filtering
        self._changed = False  # a refill changed rows
        self._inbox: Optional[Inbox] = None
        if isinstance(source, ListSpec) and "post" not in kwargs:
            self._inbox = Inbox(_TkBackend(combobox))
            kwargs["post"] = self._inbox.post
        combobox.configure(state="normal" if search else "readonly", values=())
        combobox.bind("<<ComboboxSelected>>", self._picked, add="+")
        if search:
            combobox.bind("<KeyRelease>", self._typed, add="+")
            combobox.bind("<FocusIn>", self._focus_in, add="+")
            combobox.bind("<FocusOut>", lambda _e: self.state_changed(), add="+")
        super().__init__(source, name, **kwargs)
        self._show_placeholder()

    def close(self) -> None:
        super().close()
        if self._inbox is not None:
            self._inbox.close()

    # ---- ListModel's hooks

    def splice(self, position: int, removed: int, rows: list[Row]) -> None:
        # Tk takes the values as one tuple: set once the refill is done.
        self._changed = True

    def selection_settled(self, row: Optional[int]) -> None:
        # A long tuple costs Tk a visible moment: only when rows changed.
        if self._changed or self._view is not None:
            self._view = None
            self.combobox.configure(values=tuple(self.texts()))
        self._changed = False
        if row is None:
            self._show_placeholder()
        else:
            self.combobox.current(row)

    def state_changed(self) -> None:
        # Not while the user types into an empty selection.
        if self._selected is None and not (self._search and self._has_focus()):
            self._show_placeholder()

    # ---- inside

    def _show_placeholder(self) -> None:
        self.combobox.set(self.placeholder())

    def _has_focus(self) -> bool:
        try:
            return self.combobox.focus_get() is self.combobox
        except (KeyError, tkinter.TclError):
            return False  # the focus is in a popup Tk cannot name

    def _focus_in(self, _event: Any) -> None:
        if self._selected is None and self.combobox.get() == self.placeholder():
            self.combobox.set("")

    def _picked(self, _event: Any = None) -> None:
        index = self.combobox.current()
        if self._view is not None and 0 <= index < len(self._view):
            index = self._view[index]
        self.select(index if index >= 0 else None)
        if self._view is not None:
            # Back to every row, the chosen one selected.
            self._view = None
            self.combobox.configure(values=tuple(self.texts()))
            if self._selected is not None:
                self.combobox.current(self._selected)

    def _typed(self, event: Any) -> None:
        if event.keysym in ("Return", "Escape", "Up", "Down", "Tab"):
            return
        typed = self.combobox.get().casefold()
        if not typed:
            self._view = None
            self.combobox.configure(values=tuple(self.texts()))
            return
        view = [i for i, (text, _) in enumerate(self.rows) if typed in text.casefold()][:SHOWN_MATCHES]
        self._view = view
        self.combobox.configure(values=tuple(self.rows[i][0] for i in view))


__all__ = ["attach", "ComboboxModel", "SHOWN_MATCHES"]
