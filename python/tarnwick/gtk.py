"""GTK 4 (PyGObject): a Gtk.DropDown filled from a list that follows its
object's events. Serve the session with tarnwick.glib.attach(session).

    dropdown = Gtk.DropDown()
    articles = tarnwick.gtk.DropDownModel(dropdown, db, "Articles")
    ...
    handle = tarnwick.glib.attach(session)

The drop-down shows a Gtk.StringList of the display texts (NULL as ""),
refilled after every load pass of the list (see tarnwick.models); the item
data stays in Python with its type: selected_item_data(). A refill keeps
the selection on the same item data when the new rows still hold it.

Needs python3-gi and gir1.2-gtk-4.0, and a display.
"""

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gtk  # noqa: E402

from .models import ListModel  # noqa: E402


class DropDownModel(ListModel):
    """The list `name` of `db` in `dropdown` (see ListModel for on_change
    and on_error)."""

    def __init__(self, dropdown, db, name, on_change=None, on_error=None):
        self.dropdown = dropdown
        self.strings = Gtk.StringList()
        dropdown.set_model(self.strings)
        self._user_change = on_change
        self._shown = []  # the rows the drop-down shows
        super().__init__(db, name, on_change=self._show, on_error=on_error)

    def selected_item_data(self):
        """The item data of the selected row, with its type; None when
        nothing is selected."""
        index = self.dropdown.get_selected()
        return self._shown[index][1] if index < len(self._shown) else None

    def _show(self, _model):
        index = self.dropdown.get_selected()
        selected = index < len(self._shown)
        keep = self._shown[index][1] if selected else None
        self._shown = list(self.rows)
        self.strings.splice(0, self.strings.get_n_items(), [text for text, _ in self._shown])
        position = self.position_of(keep) if selected else None
        self.dropdown.set_selected(Gtk.INVALID_LIST_POSITION if position is None else position)
        if self._user_change is not None:
            self._user_change(self)


__all__ = ["DropDownModel"]
