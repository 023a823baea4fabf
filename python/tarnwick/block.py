"""Reading a record-set block (format version 1) in place.

A block is one contiguous, little-endian, position-independent byte region
(see docs/recordset-format.md). RecordBlock.open() validates every offset and
length against the block's size before anything is read -- a block may come
from another process -- and refuses a damaged one with AutomationError. After
that, values are read straight from the buffer: the block is never copied;
only the value asked for becomes a Python object.

Ownership: a RecordBlock holds memoryviews into the buffer it was opened on,
so the buffer (e.g. an mmap) stays alive and cannot be closed while the
block or its views exist; release() drops them. Not thread-safe.
"""

import datetime
import struct
import sys
from collections import namedtuple

from .errors import AutomationError, E_FAIL

MAGIC = 0x53525754  # "TWRS" read as little-endian
VERSION_MAJOR = 1
MAX_COLUMNS = 4096
HEADER_SIZE = 64
COLUMN_DESC_SIZE = 64

COLUMN_NULLABLE = 1
COLUMN_HAS_NULLS = 2

STORAGE_INT64 = 1
STORAGE_FLOAT64 = 2
STORAGE_BYTES = 3
# As stored: text and binary with 32-bit offsets (format 1.1, heaps under
# 4 GiB). Read as STORAGE_BYTES.
STORAGE_BYTES32 = 4

# ADO DataTypeEnum codes a block may carry, with their names.
TYPE_NAMES = {
    0: "adEmpty", 2: "adSmallInt", 3: "adInteger", 4: "adSingle", 5: "adDouble",
    6: "adCurrency", 7: "adDate", 11: "adBoolean", 14: "adDecimal", 16: "adTinyInt",
    20: "adBigInt", 72: "adGUID", 128: "adBinary", 129: "adChar", 130: "adWChar",
    131: "adNumeric", 133: "adDBDate", 134: "adDBTime", 135: "adDBTimeStamp",
    200: "adVarChar", 201: "adLongVarChar", 202: "adVarWChar", 203: "adLongVarWChar",
    204: "adVarBinary", 205: "adLongVarBinary",
}
AD_BOOLEAN = 11
TIMESTAMP_TYPES = frozenset((7, 133, 135))
BINARY_TYPES = frozenset((128, 204, 205))

# Header: magic, major, minor, total_size, row_count, column_count,
# header_size, columns_offset (reserved words follow).
_HEADER = struct.Struct("<IHHQQIIQ")
# Column: name_offset, name_length, type, storage, flags, defined_size,
# reserved0, nulls_offset, values_offset, data_offset, data_size, reserved1.
_COLUMN = struct.Struct("<QIHBBIIQQQQQ")
assert _COLUMN.size == COLUMN_DESC_SIZE

_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_NATIVE_LITTLE = sys.byteorder == "little"
# datetime's range, in microseconds since the epoch. A stored value beyond
# it (PostgreSQL's 'infinity' is the largest 64-bit value) reads as the
# nearest end of the range instead of failing.
_MIN_TIMESTAMP = datetime.datetime.min.replace(tzinfo=datetime.timezone.utc)
_MAX_TIMESTAMP = datetime.datetime.max.replace(tzinfo=datetime.timezone.utc)
_MIN_MICROS = (_MIN_TIMESTAMP - _EPOCH) // datetime.timedelta(microseconds=1)
_MAX_MICROS = (_MAX_TIMESTAMP - _EPOCH) // datetime.timedelta(microseconds=1)


def _timestamp(micros):
    if micros <= _MIN_MICROS:
        return _MIN_TIMESTAMP
    if micros >= _MAX_MICROS:
        return _MAX_TIMESTAMP
    return _EPOCH + datetime.timedelta(microseconds=micros)

Field = namedtuple("Field", "name type defined_size nullable")
Field.__doc__ = "A field of a record set: name, ADO type code, declared width (0: unknown), nullable."


def type_name(code):
    """'adVarWChar' style name of a type code."""
    return TYPE_NAMES.get(code, "adUnknown")


def _in_range(offset, length, size):
    return offset <= size and length <= size - offset


class _Column:
    __slots__ = ("field", "storage", "nulls", "values", "offsets", "heap")


def _damaged(why):
    return AutomationError(E_FAIL, "Tarnwick.Recordset", "The record set's data is damaged: %s." % why)


class RecordBlock:
    """A validated block: fields, row count and values by (column, row)."""

    def __init__(self, view, rows, columns, views=()):
        self._view = view
        self._views = list(views)
        self._rows = rows
        self._columns = columns
        self.fields = tuple(c.field for c in columns)

    @classmethod
    def open(cls, buffer):
        """Validates `buffer` (any bytes-like object) and reads it in place."""
        view = memoryview(buffer).cast("B")
        views = [view]  # every view taken, released again if the block is refused
        try:
            return cls._open(view, views)
        except BaseException:
            for v in reversed(views):
                v.release()
            raise

    @classmethod
    def _open(cls, view, views):
        def take(v):
            views.append(v)
            return v

        size = len(view)
        if size < HEADER_SIZE:
            raise _damaged("block shorter than its header")
        (magic, major, _minor, total_size, row_count, column_count, header_size,
         columns_offset) = _HEADER.unpack_from(view, 0)
        if magic != MAGIC:
            raise _damaged("not a record-set block")
        if major != VERSION_MAJOR:
            raise _damaged("unsupported block version")
        if total_size != size:
            raise _damaged("block size does not match its header")
        if header_size < HEADER_SIZE or header_size > size:
            raise _damaged("bad header size")
        if column_count > MAX_COLUMNS:
            raise _damaged("too many columns")
        # Rows are bounded by the columns' sizes; without columns there are none.
        if column_count == 0 and row_count != 0:
            raise _damaged("rows without columns")
        if columns_offset % 8 or not _in_range(columns_offset, column_count * COLUMN_DESC_SIZE, size):
            raise _damaged("column table out of range")
        # The row count is 64-bit; every per-row region must still fit the block.
        if row_count >= 2**64 - 1 or (row_count + 1) * 8 >= 2**64:
            raise _damaged("row count out of range")
        fixed_bytes = row_count * 8
        offsets_bytes = (row_count + 1) * 8
        bitmap_bytes = (row_count + 7) // 8

        columns = []
        for i in range(column_count):
            (name_offset, name_length, type_code, storage, flags, defined_size, _r0,
             nulls_offset, values_offset, data_offset, data_size, _r1) = _COLUMN.unpack_from(
                 view, columns_offset + i * COLUMN_DESC_SIZE)
            if not _in_range(name_offset, name_length, size):
                raise _damaged("column name out of range")
            if type_code not in TYPE_NAMES:
                raise _damaged("unknown field type")
            if storage not in (STORAGE_INT64, STORAGE_FLOAT64, STORAGE_BYTES, STORAGE_BYTES32):
                raise _damaged("unknown column storage")
            narrow = storage == STORAGE_BYTES32
            if narrow:
                storage = STORAGE_BYTES
            col = _Column()
            col.storage = storage
            col.nulls = None
            col.offsets = None
            col.heap = None
            if flags & COLUMN_HAS_NULLS:
                if not _in_range(nulls_offset, bitmap_bytes, size):
                    raise _damaged("null bitmap out of range")
                col.nulls = take(view[nulls_offset:nulls_offset + bitmap_bytes])
            if values_offset % 8:
                raise _damaged("column values misaligned")
            if storage == STORAGE_BYTES:
                length = offsets_bytes // 2 if narrow else offsets_bytes
                if not _in_range(values_offset, length, size):
                    raise _damaged("column offsets out of range")
                if not _in_range(data_offset, data_size, size):
                    raise _damaged("column data out of range")
                raw = take(view[values_offset:values_offset + length])
                offsets = take(_u32_view(raw) if narrow else _u64_view(raw))
                # Offsets start at 0, never decrease and end at the heap's
                # size, so every value lies inside the heap.
                previous = 0
                for r, off in enumerate(offsets):
                    if (r == 0 and off != 0) or off < previous:
                        raise _damaged("column offsets not ascending")
                    previous = off
                if previous != data_size:
                    raise _damaged("column offsets do not end at the data size")
                col.offsets = offsets
                col.heap = take(view[data_offset:data_offset + data_size])
                col.values = None
            else:
                if not _in_range(values_offset, fixed_bytes, size):
                    raise _damaged("column values out of range")
                raw = take(view[values_offset:values_offset + fixed_bytes])
                col.values = take(_i64_view(raw) if storage == STORAGE_INT64 else _f64_view(raw))
            name = bytes(view[name_offset:name_offset + name_length]).decode("utf-8", "replace")
            col.field = Field(name, type_code, defined_size, bool(flags & COLUMN_NULLABLE))
            columns.append(col)
        return cls(view, row_count, columns, views)

    @property
    def row_count(self):
        return self._rows

    def field_index(self, name):
        """Index of the field called `name` (ASCII case-insensitive), or None."""
        wanted = name.lower()
        for i, f in enumerate(self.fields):
            if f.name.lower() == wanted:
                return i
        return None

    def is_null(self, column, row):
        nulls = self._columns[column].nulls
        return nulls is not None and bool((nulls[row >> 3] >> (row & 7)) & 1)

    def value(self, column, row):
        """The value at (column, row) as a Python object; NULL is None.

        Integers are int, Booleans bool, dates and timestamps aware datetime
        (UTC), floating point float, binary bytes, everything else str.
        """
        if not 0 <= row < self._rows:
            raise IndexError("row out of range")
        col = self._columns[column]
        if col.nulls is not None and (col.nulls[row >> 3] >> (row & 7)) & 1:
            return None
        type_code = col.field.type
        if col.storage == STORAGE_INT64:
            v = col.values[row]
            if type_code == AD_BOOLEAN:
                return v != 0
            if type_code in TIMESTAMP_TYPES:
                return _timestamp(v)
            return v
        if col.storage == STORAGE_FLOAT64:
            return col.values[row]
        raw = col.heap[col.offsets[row]:col.offsets[row + 1]]
        if type_code in BINARY_TYPES:
            return bytes(raw)
        return str(raw, "utf-8", "replace")

    def row(self, row):
        """The whole row as a tuple."""
        return tuple(self.value(c, row) for c in range(len(self._columns)))

    def release(self):
        """Drops every view into the buffer, so that its owner may close it."""
        self._columns = []
        self.fields = ()
        self._rows = 0
        for v in reversed(self._views):
            if isinstance(v, memoryview):
                v.release()
        self._views = []
        self._view.release()


# Typed views of aligned slices. memoryview.cast reads in host order;
# on a big-endian host the values are decoded (copied) with struct instead.
def _typed(raw, code, width=8):
    if _NATIVE_LITTLE:
        return raw.cast(code)
    return struct.unpack_from("<%d%s" % (len(raw) // width, code), raw)  # a tuple: nothing to release


def _u32_view(raw):
    return _typed(raw, "I", 4)


def _u64_view(raw):
    return _typed(raw, "Q")


def _i64_view(raw):
    return _typed(raw, "q")


def _f64_view(raw):
    return _typed(raw, "d")
