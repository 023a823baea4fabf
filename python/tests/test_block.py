"""Record sets through the binding: values of every storage as Python
objects, NULL apart from empty, the DB-API reading subset, whole columns,
the mapping's lifetime, and a damaged block refused by the library's one
block validation (platform/records) before anything is read."""

import datetime
import fcntl
import gc
import os
import struct

import pytest

import blocks
import tarnwick
from tarnwick import Recordset

UTC = datetime.timezone.utc
COLUMNS = [("ID", 3, blocks.INT64, 0), ("Name", 202, blocks.BYTES, 40), ("Price", 5, blocks.FLOAT64, 0),
           ("Active", 11, blocks.INT64, 0), ("Since", 135, blocks.INT64, 0), ("Blob", 204, blocks.BYTES, 0)]
ROWS = [(1, "Bolt", 0.25, 1, 0, b"\x00\x01"),
        (2, "", None, 0, 1_700_000_000_123_456, None),
        (None, None, -1.5, None, -1, b""),
        (4, "Ünïcode", 3.0, 1, None, b"\xff")]
EXPECTED = [(1, "Bolt", 0.25, True, datetime.datetime(1970, 1, 1, tzinfo=UTC), b"\x00\x01"),
            (2, "", None, False, datetime.datetime(2023, 11, 14, 22, 13, 20, 123456, tzinfo=UTC), None),
            (None, None, -1.5, None, datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), b""),
            (4, "Ünïcode", 3.0, True, None, b"\xff")]


def good_block():
    return blocks.build(COLUMNS, ROWS)


ALL_SEALS = fcntl.F_SEAL_SEAL | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE


def _memfd(data, seals):
    fd = os.memfd_create("test", os.MFD_ALLOW_SEALING)
    os.write(fd, data)
    if seals:
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, seals)
    return fd


def open_block(buf):
    """The record set of a block, the way the library receives one: a sealed memory file."""
    fd = _memfd(bytes(buf), ALL_SEALS)
    try:
        return Recordset.FromFile(fd)
    finally:
        os.close(fd)


def test_values_by_storage_and_type_with_null_distinct_from_empty():
    buf, _ = good_block()
    rs = open_block(buf)
    assert [f.name for f in rs.fields] == ["ID", "Name", "Price", "Active", "Since", "Blob"]
    assert rs.Field(1) == tarnwick.Field("Name", 202, 40, True)
    assert tarnwick.type_name(rs.Field(1).type) == "adVarWChar"
    assert list(rs) == EXPECTED
    assert rs[-1] == EXPECTED[-1]
    # Rows of atoms cannot form cycles: the collector need not walk them.
    assert not any(gc.is_tracked(row) for row in rs.fetchall() + list(rs))
    assert rs.column("name") == [r[1] for r in EXPECTED]


def test_cursor_navigation_like_a_record_set():
    buf, _ = good_block()
    rs = open_block(buf)
    assert (rs.RecordCount(), rs.AbsolutePosition(), rs.IsBOF(), rs.IsEOF()) == (4, 1, False, False)
    seen = []
    for _ in range(10):  # bounded: four rows
        if rs.IsEOF():
            break
        seen.append((rs.Value("id"), rs.Value(1)))
        rs.MoveNext()
    assert seen == [(r[0], r[1]) for r in EXPECTED]
    with pytest.raises(tarnwick.AutomationError) as e:
        rs.Value(0)
    assert e.value.hex_number == "0x800A0BCD"
    with pytest.raises(tarnwick.AutomationError):
        rs.MoveNext()
    rs.MoveLast()
    assert rs.AbsolutePosition() == 4
    rs.MoveFirst()
    rs.MovePrevious()
    assert rs.IsBOF() and rs.AbsolutePosition() == 0
    rs.MoveFirst()
    for bad in ("NoSuchField", 6, -1):
        with pytest.raises(tarnwick.AutomationError) as e:
            rs.Value(bad)
        assert e.value.hex_number == "0x800A0CC1"


def test_empty_record_set_is_bof_and_eof():
    buf, _ = blocks.build(COLUMNS, [])
    rs = open_block(buf)
    assert rs.IsBOF() and rs.IsEOF() and list(rs) == [] and len(rs) == 0


def _header(name, value):
    def damage(buf, cols):
        fmt, at = blocks.HEADER_FIELDS[name]
        struct.pack_into(fmt, buf, at, value(buf, cols) if callable(value) else value)
    return damage


def _column(index, name, value):
    def damage(buf, cols):
        fmt, at = blocks.COLUMN_FIELDS[name]
        struct.pack_into(fmt, buf, cols[index] + at, value(buf, cols) if callable(value) else value)
    return damage


def _offset(index, row, value):
    """Overwrites offset `row` of bytes column `index`."""
    def damage(buf, cols):
        values_offset = struct.unpack_from("<Q", buf, cols[index] + 32)[0]
        struct.pack_into("<Q", buf, values_offset + 8 * row, value)
    return damage


def _truncate(buf, cols):
    del buf[-8:]


DAMAGE = [
    ("shorter than its header", lambda buf, cols: buf.__delitem__(slice(10, None)), "shorter than its header"),
    ("wrong magic", _header("magic", 0x12345678), "not a record-set block"),
    ("another major version", _header("version_major", 2), "unsupported block version"),
    ("size differs from header", _truncate, "block size does not match"),
    ("header size too small", _header("header_size", 8), "bad header size"),
    ("header size past the end", _header("header_size", 1 << 30), "bad header size"),
    ("too many columns", _header("column_count", 5000), "too many columns"),
    ("rows without columns", _header("column_count", 0), "rows without columns"),
    ("column table past the end", _header("columns_offset", lambda b, c: len(b) - 8), "column table out of range"),
    ("column table misaligned", _header("columns_offset", 68), "column table out of range"),
    ("row count beyond the block", _header("row_count", 1 << 40), "out of range"),
    ("row count at the limit", _header("row_count", (1 << 64) - 1), "row count out of range"),
    ("name past the end", _column(0, "name_offset", lambda b, c: len(b)), "column name out of range"),
    ("name too long", _column(1, "name_length", 1 << 31), "column name out of range"),
    ("unknown type", _column(0, "type", 9999), "unknown field type"),
    ("unknown storage", _column(0, "storage", 7), "unknown column storage"),
    ("null bitmap past the end", _column(0, "nulls_offset", lambda b, c: len(b)), "null bitmap out of range"),
    ("bitmap claimed where none is", _column(0, "flags", 3), None),  # nulls_offset 0 is in range: accepted
    ("values misaligned", _column(0, "values_offset", 12), "column values misaligned"),
    ("int values past the end", _column(0, "values_offset", lambda b, c: len(b) - 8), "column values out of range"),
    ("float values past the end", _column(2, "values_offset", lambda b, c: len(b) - 8), "column values out of range"),
    ("offsets past the end", _column(1, "values_offset", lambda b, c: len(b) - 8), "column offsets out of range"),
    ("heap past the end", _column(1, "data_offset", lambda b, c: len(b)), "column data out of range"),
    ("first offset not zero", _offset(1, 0, 1), "not ascending"),
    ("offsets decrease", _offset(1, 2, 0), "not ascending"),
    ("last offset short of the heap", _column(1, "data_size", 1), "do not end at the data size"),
]


@pytest.mark.parametrize("what,damage,problem", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damaged_block_is_refused(what, damage, problem):
    buf, cols = good_block()
    damage(buf, cols)
    if problem is None:
        open_block(buf)
        return
    with pytest.raises(tarnwick.AutomationError) as e:
        open_block(buf)
    assert e.value.source == "Tarnwick.Recordset"
    assert e.value.hex_number == "0x80004005"
    assert problem in e.value.description


FILES = [
    ("sealed block", lambda: bytes(good_block()[0]), ALL_SEALS, None),
    ("not sealed against writing", lambda: bytes(good_block()[0]), ALL_SEALS & ~fcntl.F_SEAL_WRITE, "not sealed"),
    ("no seals", lambda: bytes(good_block()[0]), 0, "not sealed"),
    ("empty", lambda: b"", ALL_SEALS, "empty"),
    ("sealed garbage", lambda: b"\x01" * 128, ALL_SEALS, "damaged"),
]


@pytest.mark.parametrize("what,data,seals,problem", FILES, ids=[f[0] for f in FILES])
def test_record_set_file_checks(what, data, seals, problem):
    fd = _memfd(data(), seals)
    try:
        if problem is None:
            with Recordset.FromFile(fd) as rs:
                assert list(rs) == EXPECTED
            with pytest.raises(tarnwick.AutomationError):
                rs.RecordCount()  # closed
        else:
            with pytest.raises(tarnwick.AutomationError) as e:
                Recordset.FromFile(fd)
            assert problem in e.value.description
    finally:
        os.close(fd)


def test_mapping_outlives_callers_descriptor():
    fd = _memfd(bytes(good_block()[0]), ALL_SEALS)
    rs = Recordset.FromFile(fd)
    os.close(fd)
    assert list(rs) == EXPECTED
    rs.Close()


def test_db_api_reading_continues_where_the_last_fetch_ended():
    rs = open_block(good_block()[0])
    assert rs.rowcount == 4
    assert [d[0] for d in rs.description] == ["ID", "Name", "Price", "Active", "Since", "Blob"]
    assert rs.description[1] == ("Name", 202, None, 40, None, None, True)
    assert rs.description[0][3] is None  # no declared width
    assert rs.fetchone() == EXPECTED[0]
    assert rs.fetchmany() == [EXPECTED[1]]  # arraysize 1
    rs.arraysize = 5
    assert rs.fetchmany() == EXPECTED[2:]
    assert rs.fetchmany(3) == [] and rs.fetchone() is None and rs.fetchall() == []
    other = open_block(good_block()[0])
    assert other.fetchmany(2) == EXPECTED[:2] and other.fetchall() == EXPECTED[2:]
    # Neither fetching nor iterating moves the navigation cursor.
    assert other.AbsolutePosition() == 1 and list(other) == EXPECTED


# (field, list, typecode of the view or None when the field has no view)
COLUMN_CASES = [
    ("ID", [1, 2, None, 4], "q"),
    (2, [0.25, None, -1.5, 3.0], "d"),
    ("since", [r[4] for r in EXPECTED], "q"),
    ("Name", [r[1] for r in EXPECTED], None),
    ("Blob", [r[5] for r in EXPECTED], None),
]


@pytest.mark.parametrize("field,values,typecode", COLUMN_CASES, ids=[str(c[0]) for c in COLUMN_CASES])
def test_whole_columns_as_lists_and_views(field, values, typecode):
    rs = open_block(good_block()[0])
    assert rs.column(field) == values
    if typecode is None:
        with pytest.raises(TypeError):
            rs.column_view(field)
        return
    view = rs.column_view(field)
    assert view.readonly and view.format == typecode and len(view) == 4
    index = field if isinstance(field, int) else [c[0].lower() for c in COLUMNS].index(field.lower())
    assert list(view) == [0 if v is None else v for v in (r[index] for r in ROWS)]  # NULL rows hold 0
    with pytest.raises(TypeError):
        view[0] = 7


def test_views_and_iterators_keep_the_mapping_after_the_record_set_is_gone():
    rs = open_block(good_block()[0])
    view = rs.column_view("Price")
    rows = iter(rs)
    first = next(rows)
    rs.Close()
    del rs
    gc.collect()
    assert first == EXPECTED[0] and list(rows) == EXPECTED[1:]
    assert list(view) == [0.25, 0.0, -1.5, 3.0]


def test_closed_record_set_refuses_every_read():
    rs = open_block(good_block()[0])
    rs.Close()
    for read in (len, list, lambda r: r.fetchall(), lambda r: r.column(0), lambda r: r.fields, lambda r: r[0]):
        with pytest.raises(tarnwick.AutomationError) as e:
            read(rs)
        assert e.value.hex_number == "0x800A0E78"


UTC_EDGES = [
    ("largest value reads as the end of datetime's range", 2**63 - 1, datetime.datetime.max.replace(tzinfo=UTC)),
    ("smallest value reads as its start", -2**63, datetime.datetime.min.replace(tzinfo=UTC)),
    ("leap day", 951782400000000, datetime.datetime(2000, 2, 29, tzinfo=UTC)),
    ("before 1900", -2208988800000001, datetime.datetime(1899, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
]


@pytest.mark.parametrize("what,micros,expected", UTC_EDGES, ids=[e[0] for e in UTC_EDGES])
def test_timestamps_at_the_edges(what, micros, expected):
    buf, _ = blocks.build([("At", 135, blocks.INT64, 0)], [(micros,)])
    assert list(open_block(buf)) == [(expected,)]


def test_invalid_utf8_text_reads_with_replacement_characters():
    buf, _ = blocks.build([("T", 202, blocks.BYTES, 0)], [(b"ok\xff",)])
    assert list(open_block(buf)) == [("ok\ufffd",)]
