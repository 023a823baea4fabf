"""ListModel: the rows of one registered list of one object, kept current
by the object's events, for a combo box of any toolkit.

A model names its object and list. It notes DataSourceReady for its list
and fetches the rows when the pass ends (Ready), so it refills itself after
every Refresh or reload without the application writing event code.

Why not fetch from DataSourceReady: the server raises DataSourceReady in
the middle of a load pass. While a pass that follows a registration runs,
ComboList does not answer from the list that has just loaded; it waits
until the whole pass has ended -- and the pass cannot go on while the
server waits in that ComboList, so the call blocks about ten seconds and
fails with 0x80041388 (COMBOLIST_TIMEOUT). Deferring the call to an idle
callback of the main loop fails the same way, since the pass is still
running then. Ready says the pass has ended: from then on ComboList
answers at once.

Each row is (text, item_data): the display column as text (NULL shows as
""; a number as its decimal text), the item-data column as it came, with
its type (int, float, str, bytes, datetime or None).

Not thread-safe: the session's thread only.
"""

from .errors import AutomationError


def _text(value):
    if value is None:
        return ""
    return value if isinstance(value, str) else str(value)


class ListModel:
    """The list `name` of `db`, as [(text, item_data)].

    `on_change(model)` runs after every refill. A failed fetch calls
    `on_error(model, error)` when given; otherwise the AutomationError goes
    up from the Ready handler (to session.handler_error, and the server
    skips this client's sink for that event).
    """

    def __init__(self, db, name, on_change=None, on_error=None):
        self.db = db
        self.name = name
        self.rows = []
        self._on_change = on_change
        self._on_error = on_error
        self._pending = False
        self.fills = 0  # refills done, for callers that wait for one
        self._handlers = [db.AddDataSourceReadyHandler(self._data_source_ready),
                          db.AddReadyHandler(self._ready)]

    def texts(self):
        return [text for text, _ in self.rows]

    def item_data(self, index):
        """The item data of row `index` (None for a negative index)."""
        return None if index < 0 else self.rows[index][1]

    def position_of(self, item_data):
        """The first row whose item data is `item_data` (same value and
        type: 1 is not "1" nor True), or None: a refilled combo box keeps
        its selection there."""
        for i, (_, data) in enumerate(self.rows):
            if data == item_data and type(data) is type(item_data):
                return i
        return None

    def fill(self):
        """Fetches the rows now. For a list that loaded before the model was
        made; never call it from a DataSourceReady handler (see above)."""
        try:
            rs = self.db.ComboList(self.name)
        except AutomationError as e:
            if self._on_error is None:
                raise
            self._on_error(self, e)
            return
        rows = []
        if rs is not None:
            with rs:
                for row in rs:
                    rows.append((_text(row[0]), row[1] if len(row) > 1 else row[0]))
        self.rows = rows
        self.fills += 1
        if self._on_change is not None:
            self._on_change(self)

    def close(self):
        """Stops following the object's events. Idempotent."""
        handlers, self._handlers = self._handlers, []
        for h in handlers:
            try:
                self.db.RemoveHandler(h)
            except AutomationError:
                pass  # released: its handlers are gone already

    def _data_source_ready(self, name):
        if name == self.name:
            self._pending = True

    def _ready(self):
        if self._pending:
            self._pending = False
            self.fill()


__all__ = ["ListModel"]
