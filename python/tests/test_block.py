"""The record-set reader: values of every storage, NULL apart from empty,
and a damaged block refused before anything is read."""

import datetime
import fcntl
import os
import struct

import pytest

import blocks
import tarnwick
from tarnwick.recordset import Recordset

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


def test_values_by_storage_and_type_with_null_distinct_from_empty():
    buf, _ = good_block()
    rs = Recordset(tarnwick.RecordBlock.open(buf))
    assert [f.name for f in rs.fields] == ["ID", "Name", "Price", "Active", "Since", "Blob"]
    assert rs.Field(1) == tarnwick.Field("Name", 202, 40, True)
    assert tarnwick.type_name(rs.Field(1).type) == "adVarWChar"
    assert list(rs) == EXPECTED
    assert rs[-1] == EXPECTED[-1]
    assert rs.column("name") == [r[1] for r in EXPECTED]


def test_cursor_navigation_like_a_record_set():
    buf, _ = good_block()
    rs = Recordset(tarnwick.RecordBlock.open(buf))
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
    rs = Recordset(tarnwick.RecordBlock.open(buf))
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
        tarnwick.RecordBlock.open(buf)
        return
    with pytest.raises(tarnwick.AutomationError) as e:
        tarnwick.RecordBlock.open(buf)
    assert e.value.source == "Tarnwick.Recordset"
    assert e.value.hex_number == "0x80004005"
    assert problem in e.value.description


def _memfd(data, seals):
    fd = os.memfd_create("test", os.MFD_ALLOW_SEALING)
    os.write(fd, data)
    if seals:
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, seals)
    return fd


ALL_SEALS = fcntl.F_SEAL_SEAL | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE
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
