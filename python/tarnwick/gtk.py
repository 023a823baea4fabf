"""GTK 4 (PyGObject): a Gtk.DropDown filled from a list.

    dropdown = Gtk.DropDown()
    articles = tarnwick.gtk.DropDownModel(dropdown, ListSpec(connect, "Articles", "Name", "ID"))

A model of a ListSpec follows its list on a thread of its own (see
tarnwick.models); results reach the GUI thread through the default GLib
main context. The older form, DropDownModel(dropdown, db, name), follows a
list the application registered on `db`, whose session is served with
tarnwick.glib.attach(session).

The drop-down shows a Gtk.StringList of the display texts (NULL as ""),
changed block by block on each refill, so rows that stay keep their place;
its search is on (type to find a row: GTK 4 matches the start of the
text). The selection stays on the same item data, the drop-down's
notify::selected held until the refill is done (one at most); a lost item
runs on_lost. The tooltip shows the placeholder (the state, or the
application's text once filled). The item data stays in Python with its
type: selected_item_data().

Needs python3-gi and gir1.2-gtk-4.0, and a display.
"""

import gi  # type: ignore

gi.require_version("Gtk", "4.0")
from gi.repository import GLib, Gtk  # type: ignore # noqa: E402

import ctypes  # noqa: E402

from typing import Any, Optional  # noqa: E402

from ._mainloop import Inbox  # noqa: E402
from .glib import _GLibBackend  # noqa: E402
from .models import ListModel, ListSpec, Row  # noqa: E402


def _gtk_library() -> Any:
    lib = ctypes.CDLL("libgtk-4.so.1")
    lib.gtk_string_object_get_type.restype = ctypes.c_size_t
    lib.gtk_property_expression_new.restype = ctypes.c_void_p
    lib.gtk_property_expression_new.argtypes = [ctypes.c_size_t, ctypes.c_void_p, ctypes.c_char_p]
    lib.gtk_drop_down_set_expression.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.gtk_expression_unref.argtypes = [ctypes.c_void_p]
    return lib


def use_text_search(dropdown: Any) -> None:
    """Gives `dropdown` the expression its search and default factory need
    for a Gtk.StringList (each item's "string") and turns its search on.

    PyGObject has no conversion for a Gtk.Expression (a fundamental type),
    so the expression is made and set through GTK's C functions."""
    lib = _gtk_library()
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    widget = get(dropdown.__gpointer__, None)
    expression = lib.gtk_property_expression_new(lib.gtk_string_object_get_type(), None, b"string")
    lib.gtk_drop_down_set_expression(widget, expression)  # takes its own reference
    lib.gtk_expression_unref(expression)
    dropdown.set_enable_search(True)


class DropDownModel(ListModel):
    """The list in `dropdown` (see ListModel for the arguments after the
    drop-down and the options of a ListSpec)."""

    def __init__(self, dropdown: Any, source: Any, name: Optional[str] = None, **kwargs: Any) -> None:
        self.dropdown = dropdown
        self.strings = Gtk.StringList()
        dropdown.set_model(self.strings)
        use_text_search(dropdown)
        dropdown.set_selected(Gtk.INVALID_LIST_POSITION)
        self._inbox: Optional[Inbox] = None
        if isinstance(source, ListSpec) and "post" not in kwargs:
            self._inbox = Inbox(_GLibBackend(GLib.PRIORITY_DEFAULT))
            kwargs["post"] = self._inbox.post
        self._refilling = False
        super().__init__(source, name, **kwargs)
        dropdown.connect("notify::selected", self._picked)
        self.state_changed()

    def close(self) -> None:
        super().close()
        if self._inbox is not None:
            self._inbox.close()

    def _fill(self, fresh: list[Row]) -> None:
        self._refilling = True
        self.dropdown.freeze_notify()
        try:
            super()._fill(fresh)
        finally:
            self._refilling = False
            self.dropdown.thaw_notify()

    def splice(self, position: int, removed: int, rows: list[Row]) -> None:
        self.strings.splice(position, removed, [text for text, _ in rows])

    def selection_settled(self, row: Optional[int]) -> None:
        want = Gtk.INVALID_LIST_POSITION if row is None else row
        if self.dropdown.get_selected() != want:
            self.dropdown.set_selected(want)

    def state_changed(self) -> None:
        self.dropdown.set_tooltip_text(self.placeholder() or None)

    def _picked(self, dropdown: Any, _pspec: Any) -> None:
        if self._refilling:
            return
        index = dropdown.get_selected()
        self.select(None if index == Gtk.INVALID_LIST_POSITION else index)


__all__ = ["DropDownModel", "use_text_search"]
