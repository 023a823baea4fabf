"""The Python client against the real tarnwick-server on a private bus
(over the direct connection, the default, unless a test says otherwise)."""

import os
import select
import sqlite3
import sys
import threading
import weakref

import pytest

import tarnwick
from conftest import make_database

ARTICLES = [("Bolt", 1), ("Nut", 2), ("Washer", 3), (None, 4)]


def test_typed_calls_return_the_list_read_in_place(db, sample):
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    db.AddComboList(sample, "Units", "Label", "Code", "Code = 'kg'")
    with db.ComboList("Articles") as rs:
        assert [(f.name, f.type, f.nullable) for f in rs.fields] == [("Name", 202, True), ("ID", 20, True)]
        assert rs.fields[0].defined_size == 40
        assert list(rs) == ARTICLES
    assert list(db.ComboList("Units")) == [("Kilogram", "kg")]
    assert db.ComboList("NotRegistered") is None


def test_events_are_served_while_a_call_waits(db, sample):
    events = []
    db.OnDataSourceReady(lambda name: events.append(("DataSourceReady", name)))
    db.OnReady(lambda: events.append(("Ready",)))
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    db.AddComboList(sample, "Units", "Label", "Code")
    # ComboList runs the pending load; the events reach this client before it returns.
    assert len(db.ComboList("Units")) == 2
    assert sorted(events[:2]) == [("DataSourceReady", "Articles"), ("DataSourceReady", "Units")]
    assert events[2:] == [("Ready",)]


def test_lists_added_together_load_and_announce_in_their_order(db, sample):
    events = []
    db.OnDataSourceReady(lambda name: events.append(name))
    db.Init(0)
    db.AddComboLists([(sample, "Units", "Label", "Code", "Code = 'kg'"), (sample, "Articles", "Name", "ID")])
    assert list(db.ComboList("Articles")) == ARTICLES
    assert list(db.ComboList("Units")) == [("Kilogram", "kg")]
    assert events == ["Units", "Articles"]


@pytest.mark.parametrize("lists, error", [
    ([("cs", "Articles", "Name")], ValueError),  # a list short of its columns: nothing is sent
    ([("cs", "Articles", "Name", "ID"), ("cs", "Units", "Label", "Code")], tarnwick.AutomationError),  # before Init
])
def test_lists_added_together_raise_what_single_registrations_raise(db, lists, error):
    with pytest.raises(error) as batch:
        db.AddComboLists(lists)
    if error is tarnwick.AutomationError:
        with pytest.raises(tarnwick.AutomationError) as alone:
            db.AddComboList(*lists[0])
        assert (batch.value.number, batch.value.description) == (alone.value.number, alone.value.description)
    db.Init(0)
    assert db.ComboList("Articles") is None, "a failed batch registered nothing here"


def test_refresh_raises_the_events_again_and_old_record_sets_stay_valid(session, db, tmp_path):
    connect = make_database(str(tmp_path / "r.db"), {"T": ("CREATE TABLE T (N TEXT, I INTEGER)", [("a", 1)])})
    db.Init(0)
    db.AddComboList(connect, "T", "N", "I")
    before = db.ComboList("T")
    assert list(before) == [("a", 1)]
    with sqlite3.connect(str(tmp_path / "r.db")) as con:
        con.execute("INSERT INTO T VALUES ('b', 2)")
    names, ready = [], []
    db.OnDataSourceReady(names.append)
    db.OnReady(lambda: ready.append(True))
    db.Refresh("T")
    assert session.RunUntil(lambda: ready, 30)
    assert names == ["T"] and ready == [True]
    assert list(db.ComboList("T")) == [("a", 1), ("b", 2)]
    assert list(before) == [("a", 1)]  # the replaced record set is unchanged


def test_handler_may_call_the_server_from_ready(db, sample):
    seen = []
    db.OnReady(lambda: seen.append(list(db.ComboList("Articles"))))
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    db.ComboList("Articles")
    assert seen == [ARTICLES]


def test_handler_failure_goes_back_to_the_server_which_goes_on(session, db, sample):
    failures, ready = [], []
    session.handler_error = failures.append

    def fail(name):
        raise tarnwick.AutomationError(0x80004005, "Test", "handler failed")
    db.OnDataSourceReady(fail)
    db.OnReady(lambda: ready.append(True))
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    assert list(db.ComboList("Articles")) == ARTICLES
    assert [f.description for f in failures] == ["handler failed"] and ready == [True]


def test_handler_exception_goes_to_unraisablehook_by_default_and_the_call_goes_on(db, sample, monkeypatch):
    reported, ready = [], []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def fail(name):
        raise ValueError("not a list I know: " + name)
    db.OnDataSourceReady(fail)
    db.OnReady(lambda: ready.append(True))
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    assert list(db.ComboList("Articles")) == ARTICLES
    assert [(r.exc_type, str(r.exc_value)) for r in reported] == [(ValueError, "not a list I know: Articles")]
    assert ready == [True]


def test_a_failing_error_handler_is_reported_too(session, db, sample, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def broken(exc):
        raise RuntimeError("the error handler broke")
    session.handler_error = broken
    db.OnReady(lambda: 1 / 0)
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    assert list(db.ComboList("Articles")) == ARTICLES
    assert [r.exc_type for r in reported] == [RuntimeError]


def test_a_raising_condition_ends_run_until_with_its_exception(session, db, sample):
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    with pytest.raises(KeyError):
        session.RunUntil(lambda: {}["missing"], 30)


def test_repeated_combolist_hands_out_the_rows_held_and_every_holder_reads_them(db, sample):
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    first = db.ComboList("Articles")
    second = db.ComboList("Articles")
    assert first is not second
    second.MoveLast()
    assert first.AbsolutePosition() == 1  # each holder has its own cursor
    assert list(first) == list(second) == ARTICLES


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("Articles", "Units"), {}),
    ((7,), {}),
    ((b"Articles",), {}),
    ((), {"name": "Articles"}),
    (("Articles",), {"tableorquery": "Articles"}),
])
def test_combolist_takes_one_str_by_position_or_keyword(db, sample, args, kwargs):
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    with pytest.raises(TypeError):
        db.ComboList(*args, **kwargs)
    assert list(db.ComboList(tableorquery="Articles")) == ARTICLES
    assert list(db.ComboList("Articles")) == ARTICLES


def test_record_sets_come_only_from_the_library_and_each_reads_on_its_own(db, sample):
    with pytest.raises(TypeError):
        tarnwick.Recordset()
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    first, second = db.ComboList("Articles"), db.ComboList("Articles")  # the second from the list cache
    assert first.fetchone() == ARTICLES[0]
    first.arraysize = 2
    assert first.fetchmany() == ARTICLES[1:3]
    assert second.fetchmany(size=3) == ARTICLES[:3]  # its own position
    assert first.fetchall() == ARTICLES[3:] and second.fetchall() == ARTICLES[3:]
    assert (first[-1], first[0]) == (ARTICLES[-1], ARTICLES[0])
    with pytest.raises(IndexError):
        first[len(ARTICLES)]
    with pytest.raises(TypeError):
        first["Name"]
    assert (first.AbsolutePosition(), first.Value(field="Name")) == (1, "Bolt")  # fetch* leave the cursor
    ref = weakref.ref(first)
    assert ref() is first
    del first
    assert ref() is None  # no cycle keeps a record set alive
    second.Close()
    with pytest.raises(tarnwick.AutomationError):
        len(second)


def test_gui_loop_serves_events_from_fd_and_process(session, db, sample):
    ready = []
    db.OnReady(lambda: ready.append(True))
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    assert session.TimeoutMs() == -1
    # The background load raises the events; serve them as a GUI loop would.
    for _ in range(300):
        if ready:
            break
        readable, _, _ = select.select([session.Fd()], [], [], 0.1)
        if readable:
            session.Process()
    assert ready == [True]


def test_data_access_failure_reaches_the_client_with_all_fields(db, tmp_path):
    db.Init(0)
    db.AddComboList("Provider=SQLite;Data Source=" + str(tmp_path / "empty.db"), "Missing", "A", "B")
    with pytest.raises(tarnwick.AutomationError) as e:
        db.ComboList("Missing")
    err = e.value
    assert err.source == "Tarnwick.SQLite" and err.number < 0 and err.description
    assert isinstance(err.help_file, str) and isinstance(err.help_context, int)
    assert str(err).startswith(err.hex_number + " (Tarnwick.SQLite): ")


def test_late_binding_by_dispid_with_named_and_omitted_arguments(db, sample):
    assert db.GetIDsOfNames(["addcombolist", "WherePart", "connectstring"]) == [tarnwick.DISPID_ADDCOMBOLIST, 4, 0]
    db.Invoke(tarnwick.DISPID_INIT, tarnwick.METHOD, [0])
    # Positional connectstring and tableorquery, then named in another order; wherepart omitted.
    db.Invoke(tarnwick.DISPID_ADDCOMBOLIST, tarnwick.METHOD, [sample, "Articles", "ID", "Name"], [3, 2])
    (rs,) = db.Invoke(tarnwick.DISPID_COMBOLIST, tarnwick.PROPERTY_GET, ["Articles"])
    assert list(rs) == ARTICLES
    assert db.Invoke(tarnwick.DISPID_REFRESH, tarnwick.METHOD, []) == []
    assert db.Invoke(tarnwick.DISPID_COMBOLIST, tarnwick.PROPERTY_GET, ["Nothing"]) == [None]


DISPATCH_ERRORS = [
    ("unknown name", lambda db: db.GetIDsOfNames(["NoSuchMember"]), 0x80020006),
    ("unknown dispid", lambda db: db.Invoke(0x1234, 1, []), 0x80020003),
    ("wrong flags", lambda db: db.Invoke(tarnwick.DISPID_INIT, 2, [0]), 0x80020003),
    ("too many arguments", lambda db: db.Invoke(tarnwick.DISPID_REFRESH, 1, ["a", "b"]), 0x8002000E),
    ("missing required", lambda db: db.Invoke(tarnwick.DISPID_ADDCOMBOLIST, 1, ["c", "t"]), 0x8002000F),
    ("unknown named", lambda db: db.Invoke(tarnwick.DISPID_REFRESH, 1, ["a"], [7]), 0x80020004),
    ("type mismatch", lambda db: db.Invoke(tarnwick.DISPID_COMBOLIST, 2, [["a", "b"]]), 0x80020005),
]


@pytest.mark.parametrize("what,call,number", DISPATCH_ERRORS, ids=[d[0] for d in DISPATCH_ERRORS])
def test_dispatch_errors_carry_their_numbers(db, what, call, number):
    with pytest.raises(tarnwick.AutomationError) as e:
        call(db)
    assert e.value.number == tarnwick.errors.to_signed32(number)
    assert e.value.source == tarnwick.errors.SOURCE_COMBO


WRITES = [
    ("write", lambda fd: os.pwrite(fd, b"x", 0)),
    ("grow", lambda fd: os.ftruncate(fd, 1 << 20)),
    ("shrink", lambda fd: os.ftruncate(fd, 8)),
    ("writable reopen", lambda fd: os.pwrite(os.open("/proc/self/fd/%d" % fd, os.O_RDWR), b"x", 0)),
]


@pytest.mark.parametrize("what,change", WRITES, ids=[w[0] for w in WRITES])
def test_record_set_file_cannot_be_changed(db, sample, what, change):
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    rs = db.ComboList("Articles")
    with pytest.raises(OSError):
        change(rs.FileDescriptor())
    assert list(rs) == ARTICLES


def test_lists_sharing_a_file_are_slices_a_reader_can_open(db, sample):
    """The server packs a client's small lists into shared files: each record
    set names its slice, and FromFile opens that slice alone."""
    db.Init(0)
    # More lists than the server keeps files for before it packs them (128).
    names = ["(SELECT Name, ID FROM Articles WHERE ID >= %d)" % (i % 4 + 1) + " " * (i // 4) for i in range(200)]
    for name in names:
        db.AddComboList(sample, name, "Name", "ID")
    sets = [db.ComboList(name) for name in names]
    files = {}
    for i, rs in enumerate(sets):
        assert list(rs) == ARTICLES[i % 4:]
        assert rs.FileOffset() % os.sysconf("SC_PAGE_SIZE") == 0
        again = tarnwick.Recordset.FromFile(rs.FileDescriptor(), rs.FileOffset(), rs.FileSize())
        assert list(again) == ARTICLES[i % 4:]
        st = os.fstat(rs.FileDescriptor())
        files.setdefault((st.st_dev, st.st_ino), []).append(rs)
    shared = [group for group in files.values() if len(group) > 1]
    assert shared, "no two lists share a file"
    # The whole of a shared file is not one record set.
    with pytest.raises(tarnwick.AutomationError):
        tarnwick.Recordset.FromFile(shared[0][0].FileDescriptor())


def test_two_objects_are_independent(session, sample, tmp_path):
    other_db = make_database(str(tmp_path / "o.db"), {"Articles": ("CREATE TABLE Articles (N TEXT, I INT)",
                                                                   [("only", 9)])})
    with session.CreateObject() as a, session.CreateObject() as b:
        assert a.Path != b.Path
        for obj, connect in ((a, sample), (b, other_db)):
            obj.Init(0)
            obj.AddComboList(connect, "Articles", obj is a and "Name" or "N", obj is a and "ID" or "I")
        assert list(a.ComboList("Articles")) == ARTICLES
        assert list(b.ComboList("Articles")) == [("only", 9)]


def test_released_object_refuses_calls(session):
    obj = session.CreateObject()
    obj.Release()
    with pytest.raises(tarnwick.AutomationError):
        obj.Init(0)


def test_combolist_inside_a_load_times_out_with_the_documented_error(db, sample):
    """A handler that registers a list and asks for it while the load pass
    that raised the event is still running: the server gives up after its
    ten bounded waits."""
    errors = []

    def on_loaded(name):
        if name != "Articles":
            return
        db.AddComboList(sample, "Units", "Label", "Code")
        try:
            db.ComboList("Units")
        except tarnwick.AutomationError as e:
            errors.append(e)
    db.OnDataSourceReady(on_loaded)
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    db.ComboList("Articles")
    assert len(errors) == 1
    assert errors[0].number == tarnwick.COMBOLIST_TIMEOUT == -2147216504
    assert errors[0].source and errors[0].description


def test_an_object_released_by_its_own_handler_ends_after_the_waiting_call(db, sample):
    db.OnDataSourceReady(lambda name: db.Release())
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    try:
        db.ComboList("Articles")  # the handler runs while this call waits
    except tarnwick.AutomationError:
        pass  # the server may already have ended the object
    with pytest.raises(tarnwick.AutomationError) as e:
        db.Init(0)
    assert e.value.hex_number == "0x8000FFFF"


def test_the_gil_is_released_while_the_loop_waits(bus, session):
    """Another thread runs only if the wait lets go of the GIL: it wakes the
    loop after the wait began, and the condition sees what it did."""
    from jeepney import DBusAddress, new_method_call
    from jeepney.io.blocking import open_dbus_connection
    entered, woken = threading.Event(), threading.Event()
    name = session.UniqueName()  # the session belongs to this thread
    with open_dbus_connection(bus.address) as other:
        def wake():
            if entered.wait(30):
                woken.set()
                other.send(new_method_call(DBusAddress("/Nowhere", name, "Test.Wake"), "Wake"))
        thread = threading.Thread(target=wake)
        thread.start()

        def done():
            entered.set()
            return woken.is_set()
        try:
            assert session.RunUntil(done, 30)
        finally:
            entered.set()
            thread.join(30)


def test_another_thread_is_refused_while_a_call_waits_and_served_after(bus, session, db, sample):
    """A session and its objects belong to one thread at a time: while one
    thread waits inside the library (the GIL given up), another thread's
    call is refused with RPC_E_WRONG_THREAD instead of entering the library
    beside it."""
    db.Init(0)
    db.AddComboList(sample, "Articles", "Name", "ID")
    db.ComboList("Articles")
    from jeepney import DBusAddress, new_method_call
    from jeepney.io.blocking import open_dbus_connection
    name = session.UniqueName()
    inside, tried = threading.Event(), threading.Event()
    outcomes = {}

    def other():
        if not inside.wait(30):
            return
        for what, call in [("UniqueName", session.UniqueName), ("Process", session.Process),
                           ("Refresh", lambda: db.Refresh("Articles")), ("Close", session.Close),
                           ("ComboList", lambda: db.ComboList("Articles"))]:
            try:
                call()
                outcomes[what] = "entered"
            except tarnwick.AutomationError as e:
                outcomes[what] = hex(e.number & 0xFFFFFFFF)
        tried.set()
        # Wake the owner's loop so that its condition sees the result.
        with open_dbus_connection(bus.address) as waker:
            waker.send(new_method_call(DBusAddress("/Nowhere", name, "Test.Wake"), "Wake"))

    thread = threading.Thread(target=other)
    thread.start()

    def done():
        inside.set()
        return tried.is_set()
    try:
        assert session.RunUntil(done, 30)
    finally:
        inside.set()
        thread.join(30)
    assert outcomes == dict.fromkeys(["UniqueName", "Process", "Refresh", "Close", "ComboList"], "0x8001010e")
    # Once the owner is out of the library, another thread may use the session.
    result = []
    thread = threading.Thread(target=lambda: result.append(list(db.ComboList("Articles"))))
    thread.start()
    thread.join(30)
    assert result == [ARTICLES]


@pytest.mark.parametrize("direct", [False, True], ids=["bus", "direct"])
def test_a_failed_pass_reaches_the_owner_that_asked(bus, sample, direct):
    # The timer's pass loads Articles, then fails on a table that is not
    # there: no Ready, and no caller to raise to; only LoadFailed tells.
    with tarnwick.Session.ConnectTo(bus.address, direct=direct) as session:
        db = session.CreateObject()
        failures, loaded, ready = [], [], []
        db.OnLoadFailed(lambda name, error: failures.append((name, error)))
        db.OnDataSourceReady(loaded.append)
        db.OnReady(lambda: ready.append(True))
        db.Init(0)
        db.AddComboList(sample, "Articles", "Name", "ID")
        db.AddComboList(sample, "Missing", "Name", "ID")
        assert session.RunUntil(lambda: failures, 30)
        name, error = failures[0]
        assert name == "Missing"
        assert isinstance(error, tarnwick.AutomationError)
        assert error.number == tarnwick.errors.to_signed32(0x80040E37)
        assert "Missing" in error.description
        assert loaded == ["Articles"] and ready == []
        # A handler that raises is reported, never fatal; the call that ran
        # the failing pass still fails with the pass's error.
        reported = []
        session.handler_error = reported.append
        db.OnLoadFailed(lambda name, error: 1 / 0)
        with pytest.raises(tarnwick.AutomationError) as raised:
            db.ComboList("Missing")
        assert raised.value.number == error.number
        session.Process()
        assert [type(e) for e in reported] == [ZeroDivisionError]
        db.Release()
