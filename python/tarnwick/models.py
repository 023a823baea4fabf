"""ListModel: the rows of one lookup list, kept current, for a combo box of
any toolkit (tarnwick.tk, tarnwick.gtk build on it).

A model follows its list in one of two ways:

- from a ListSpec (the list's registration), on a thread and server
  object of its own (ListSource): nothing the model asks of the server
  waits on the GUI thread, a list that fails or loads slowly holds up no
  other, the list fills as soon as its own pass has ended, and after the
  server is lost the model registers again and refills by itself
  (recover=True). Results reach the GUI thread through `post(task)`,
  which the toolkit modules provide.
- from an object and a list name the application registered itself: it
  notes DataSourceReady for its list and fetches the rows when the pass
  ends (Ready), on the GUI thread.

Why not fetch from DataSourceReady: the server raises it in the middle of a
load pass, and while a pass that follows a registration runs, ComboList
waits until the whole pass has ended -- which cannot happen while the
server waits in that ComboList (0x80041388 after about ten seconds).

Each row is (text, item_data): the display column as text (NULL shows as
""; a number as its decimal text), the item-data column as it came, with
its type (int, float, str, bytes, datetime or None).

A refill changes only the rows that changed (splice(position, removed,
rows) for each block, which a toolkit model passes on to its widget) and
keeps the selection on the same item data wherever it moved; when the
item is gone the selection is none and on_lost(model, item_data) runs
once. The state is "loading", "filled", "failed" (error holds the
description) or "lost"; placeholder() is what a widget shows while nothing
is selected.

Not thread-safe: the GUI thread only (ListSource's thread is its own).
"""

import atexit
import difflib
import os
import select
import threading
import weakref
from typing import Any, Callable, NamedTuple, Optional

from ._tarnwick import ComboDB, Session
from .errors import AutomationError

Row = tuple[str, Any]

LOADING, FILLED, FAILED, LOST = "loading", "filled", "failed", "lost"


class ListSpec(NamedTuple):
    """One list as AddComboList registers it; known by `tableorquery`."""
    connectstring: str
    tableorquery: str
    columnvisible: str
    columnItemData: str
    wherepart: str = ""


def _text(value: Any) -> str:
    if value is None:
        return ""
    return value if isinstance(value, str) else str(value)


def _key(row: Row) -> tuple[str, type, Any]:
    # Item data compare by type and value: 1, 1.0, True and "1" differ.
    return (row[0], type(row[1]), row[1])


def _same(a: Any, b: Any) -> bool:
    return type(a) is type(b) and a == b


def rows_of(rs: Any, sort_by_text: bool = False) -> list[Row]:
    """The record set's rows as (text, item_data); with sort_by_text in the
    order of their text, case folded (None: no rows)."""
    rows: list[Row] = []
    if rs is not None:
        with rs:
            for row in rs:
                rows.append((_text(row[0]), row[1] if len(row) > 1 else row[0]))
    if sort_by_text:
        rows.sort(key=lambda r: (r[0].casefold(), r[0]))
    return rows


def diff(before: list[Row], after: list[Row]) -> list[tuple[int, int, int]]:
    """The blocks (position, removed, added) that turn `before` into
    `after`, in order; position is in the list as the blocks before it left
    it, which is where the block's rows are in `after`. Rows that stay are
    never in a block."""
    head = 0
    while head < len(before) and head < len(after) and _key(before[head]) == _key(after[head]):
        head += 1
    tail = 0
    while (tail < len(before) - head and tail < len(after) - head
           and _key(before[-1 - tail]) == _key(after[-1 - tail])):
        tail += 1
    a = [_key(r) for r in before[head:len(before) - tail]]
    b = [_key(r) for r in after[head:len(after) - tail]]
    if not a and not b:
        return []
    if not a or not b:
        return [(head, len(a), len(b))]
    blocks = []
    for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes():
        if tag != "equal":
            blocks.append((head + j1, i2 - i1, j2 - j1))
    return blocks


_live_sources: "weakref.WeakSet[ListSource]" = weakref.WeakSet()


@atexit.register
def _close_live_sources() -> None:
    # The threads end before the interpreter does, not inside its teardown.
    for source in list(_live_sources):
        source.close()


class ListSource:
    """One list followed on a thread with a session and object of its own.

    `on_state(state, error)` and `on_rows(rows)` run on the GUI thread via
    `post(task)` (callable from any thread). refresh() loads again; close()
    stops the thread (waiting for a call in flight, at most the call
    timeout)."""

    def __init__(self, spec: ListSpec, post: Callable[[Callable[[], None]], None],
                 on_state: Callable[[str, str], None], on_rows: Callable[[list[Row]], None],
                 address: Optional[str] = None, recover: bool = True, retry_interval: float = 0.5,
                 call_timeout: float = 30.0, sort_by_text: bool = False) -> None:
        self.spec = spec
        self._post = post
        self._on_state = on_state
        self._on_rows = on_rows
        self._address = address
        self._recover = recover
        self._retry = retry_interval
        self._call_timeout = call_timeout
        self._sort = sort_by_text
        self._lock = threading.Lock()
        self._stop = False
        self._refreshes = 0
        self._alive = True  # GUI thread only
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        self._thread = threading.Thread(target=self._run, name="tarnwick list " + spec.tableorquery, daemon=True)
        self._thread.start()
        _live_sources.add(self)

    def refresh(self) -> None:
        self._on_state(LOADING, "")
        with self._lock:
            self._refreshes += 1
        self._wake()

    def close(self) -> None:
        """Stops the thread. Idempotent."""
        if not self._alive:
            return
        self._alive = False
        with self._lock:
            self._stop = True
        self._wake()
        self._thread.join(self._call_timeout + 5)
        if not self._thread.is_alive():
            os.close(self._wake_r)
            os.close(self._wake_w)

    # ---- the worker's side

    def _wake(self) -> None:
        try:
            os.write(self._wake_w, b"x")
        except BlockingIOError:
            pass  # already woken

    def _stopping(self) -> bool:
        with self._lock:
            return self._stop

    def _take_refresh(self) -> bool:
        with self._lock:
            any_ = self._refreshes > 0
            self._refreshes = 0
            return any_

    def _wait(self, fds: list[int], timeout: Optional[float]) -> None:
        readable, _, _ = select.select([self._wake_r] + fds, [], [], timeout)
        if self._wake_r in readable:
            try:
                os.read(self._wake_r, 512)
            except BlockingIOError:
                pass

    def _send_state(self, state: str, error: str = "") -> None:
        self._post(lambda: self._alive and self._on_state(state, error))

    def _send_rows(self, rows: list[Row]) -> None:
        self._post(lambda: self._alive and self._on_rows(rows))

    def _cycle(self, holder: list) -> tuple[str, str]:
        """Registers on a new object and follows it: ("stopped"|"lost"|"failed", why)."""
        lost = [False]
        session = holder[0] if holder else None
        handler = None
        try:
            if session is None:
                session = Session.ConnectTo(self._address) if self._address else Session.Connect()
                session.SetCallTimeout(self._call_timeout)
                holder.append(session)
            handler = session.AddDisconnectedHandler(lambda: lost.__setitem__(0, True))
            db = session.CreateObject()
            state = {"loaded": False, "fetch": False, "failed": None}
            name = self.spec.tableorquery

            def loaded(n: str) -> None:
                if n == name:
                    state["loaded"] = True

            def ready() -> None:
                # Fetched once the handler has returned: the server is still
                # inside its pass while it raises the event.
                state["fetch"] = state["loaded"]
                state["loaded"] = False

            def failed(_list: str, error: AutomationError) -> None:
                state["failed"] = error.description

            db.AddDataSourceReadyHandler(loaded)
            db.AddReadyHandler(ready)
            db.AddLoadFailedHandler(failed)
            db.Init(0)
            db.AddComboList(*self.spec)
            while True:
                if self._stopping():
                    return "stopped", ""
                if lost[0]:
                    return "lost", "The server has gone away."
                if state["failed"] is not None:
                    self._send_state(FAILED, state["failed"])
                    state["failed"] = None
                if state["fetch"]:
                    state["fetch"] = False
                    self._send_rows(rows_of(db.ComboList(name), self._sort))
                if self._take_refresh():
                    db.Refresh(name)
                    continue
                if state["fetch"] or state["failed"] is not None or lost[0]:
                    continue
                timeout = session.TimeoutMs()
                self._wait(session.Fds(), None if timeout < 0 else timeout / 1000.0)
                session.Process()
        except AutomationError as e:
            if lost[0] or session is None or not session.Connected():
                return "lost", e.description
            self._send_state(FAILED, e.description)
            return "failed", e.description
        finally:
            if session is not None and handler is not None:
                try:
                    session.RemoveHandler(handler)
                except AutomationError:
                    pass

    def _run(self) -> None:
        import time
        holder: list = []
        attempt = True
        retry_at: Optional[float] = None
        while not self._stopping():
            if not attempt:
                timeout = None if retry_at is None else max(retry_at - time.monotonic(), 0.0)
                self._wait([], timeout)
                if self._take_refresh() or (retry_at is not None and time.monotonic() >= retry_at):
                    attempt = True
                continue
            attempt = False
            retry_at = None
            end, why = self._cycle(holder)
            if end == "stopped":
                break
            if end == "lost":
                self._send_state(LOST, why)
                if self._recover:
                    retry_at = time.monotonic() + self._retry
        for session in holder:
            session.Close()


class ListModel:
    """The list of a ListSpec (on a thread of its own; `post` is required)
    or the list `name` of `db`, as [(text, item_data)].

    `on_change(model)` runs after every refill, `on_lost(model, item_data)`
    when a refill removed the selected item, `on_state(model)` on each
    change of state. A failed fetch also calls `on_error(model, error)`
    when given (an AutomationError with a db, the description with a spec);
    without it, with a db, the AutomationError goes up from the Ready
    handler (to session.handler_error).
    """

    def __init__(self, source: Any, name: Optional[str] = None,
                 on_change: Optional[Callable[["ListModel"], object]] = None,
                 on_error: Optional[Callable[["ListModel", Any], object]] = None,
                 on_lost: Optional[Callable[["ListModel", Any], object]] = None,
                 on_state: Optional[Callable[["ListModel"], object]] = None,
                 post: Optional[Callable[[Callable[[], None]], None]] = None,
                 **options: Any) -> None:
        self.rows: list[Row] = []
        self._on_change = on_change
        self._on_error = on_error
        self._on_lost = on_lost
        self._on_state = on_state
        self._selected: Optional[int] = None
        self.state = LOADING
        self.error = ""
        self._placeholder = ""
        self.fills = 0  # refills done, for callers that wait for one
        self._pending = False
        self._handlers: list[int] = []
        self.source: Optional[ListSource] = None
        self.db: Optional[ComboDB] = None
        if isinstance(source, ListSpec):
            if post is None:
                raise TypeError("a model of a ListSpec needs post (the toolkit's: tarnwick.tk, tarnwick.gtk)")
            self.name = source.tableorquery
            self.source = ListSource(source, post, self._source_state, self._fill, **options)
        else:
            if name is None:
                raise TypeError("a model of an object needs the list's name")
            self.db = source
            self.name = name
            self._handlers = [source.AddDataSourceReadyHandler(self._data_source_ready),
                              source.AddReadyHandler(self._ready)]

    # ---- what a widget shows

    def texts(self) -> list[str]:
        return [text for text, _ in self.rows]

    def item_data(self, index: int) -> Any:
        """The item data of row `index` (None for a negative index)."""
        return None if index < 0 else self.rows[index][1]

    def position_of(self, item_data: Any) -> Optional[int]:
        """The first row whose item data is `item_data` (same value and
        type: 1 is not "1" nor True), or None."""
        for i, (_, data) in enumerate(self.rows):
            if _same(data, item_data):
                return i
        return None

    def placeholder(self) -> str:
        if self.state == LOADING:
            return "Loading…"
        if self.state == FAILED:
            return "Failed: " + self.error
        if self.state == LOST:
            return "Server lost"
        return self._placeholder

    def set_placeholder_text(self, text: str) -> None:
        """The application's text for an empty selection once filled."""
        self._placeholder = text
        self._show_state()

    # ---- the selection

    def select(self, row: Optional[int]) -> None:
        """The user's selection (None or -1: none)."""
        self._selected = row if row is not None and 0 <= row < len(self.rows) else None

    def selected_row(self) -> Optional[int]:
        return self._selected

    def selected_item_data(self) -> Any:
        """The item data of the selected row, with its type; None when
        nothing is selected."""
        return None if self._selected is None else self.rows[self._selected][1]

    # ---- loading

    def refresh(self) -> None:
        """Loads the list again: with a spec without waiting (the state
        turns loading now); with a db, its Refresh of the list (a call)."""
        if self.source is not None:
            self.source.refresh()
            return
        assert self.db is not None
        self._set_state(LOADING, "")
        try:
            self.db.Refresh(self.name)
        except AutomationError as e:
            self._failed(e)

    def fill(self) -> None:
        """With a db: fetches the rows now, for a list that loaded before the
        model was made; never from a DataSourceReady handler (see above)."""
        assert self.db is not None
        try:
            rs = self.db.ComboList(self.name)
        except AutomationError as e:
            self._failed(e)
            return
        self._fill(rows_of(rs))

    def close(self) -> None:
        """Stops following the list. Idempotent."""
        if self.source is not None:
            self.source.close()
        handlers, self._handlers = self._handlers, []
        for h in handlers:
            try:
                assert self.db is not None
                self.db.RemoveHandler(h)
            except AutomationError:
                pass  # released: its handlers are gone already

    # ---- what a toolkit model overrides

    def splice(self, position: int, removed: int, rows: list[Row]) -> None:
        """Block by block, as the rows change (self.rows is already new)."""

    def selection_settled(self, row: Optional[int]) -> None:
        """After a refill: the selection is `row` (None: none)."""

    def state_changed(self) -> None:
        """After a change of state or placeholder."""

    # ---- inside

    def _fill(self, fresh: list[Row]) -> None:
        kept = None if self._selected is None else self.rows[self._selected][1]
        had = self._selected is not None
        tracked = self._selected
        for position, removed, added in diff(self.rows, fresh):
            if tracked is not None and tracked >= position:
                tracked = None if tracked < position + removed else tracked - removed + added
            self.rows[position:position + removed] = fresh[position:position + added]
            self.splice(position, removed, fresh[position:position + added])
        self.rows = fresh
        if had:
            self._selected = tracked if tracked is not None else self.position_of(kept)
        self.fills += 1
        self.selection_settled(self._selected)
        self._set_state(FILLED, "")
        if had and self._selected is None and self._on_lost is not None:
            self._on_lost(self, kept)
        if self._on_change is not None:
            self._on_change(self)

    def _set_state(self, state: str, error: str) -> None:
        error = error if state in (FAILED, LOST) else ""
        if (state, error) == (self.state, self.error):
            return
        self.state, self.error = state, error
        self._show_state()
        if self._on_state is not None:
            self._on_state(self)

    def _show_state(self) -> None:
        self.state_changed()

    def _source_state(self, state: str, error: str) -> None:
        self._set_state(state, error)
        if state == FAILED and self._on_error is not None:
            self._on_error(self, error)

    def _failed(self, e: AutomationError) -> None:
        self._set_state(FAILED, e.description)
        if self._on_error is None:
            raise e
        self._on_error(self, e)

    def _data_source_ready(self, name: str) -> None:
        if name == self.name:
            self._pending = True

    def _ready(self) -> None:
        if self._pending:
            self._pending = False
            self.fill()


__all__ = ["ListModel", "ListSource", "ListSpec", "rows_of", "diff", "LOADING", "FILLED", "FAILED", "LOST"]
