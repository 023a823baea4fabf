"""A small writer of record-set blocks for the reader's tests, so that each
test can build a valid block and then damage exactly one field of it."""

import struct

HEADER = struct.Struct("<IHHQQIIQ24x")
COLUMN = struct.Struct("<QIHBBIIQQQQQ")
FLAGS_NULLABLE, FLAGS_HAS_NULLS = 1, 2
INT64, FLOAT64, BYTES = 1, 2, 3


def _pad(buf):
    buf.extend(b"\0" * (-len(buf) % 8))


def build(columns, rows):
    """columns: [(name, type, storage, defined_size)]; rows: list of tuples
    (None = NULL; int/bool for INT64, float for FLOAT64, str/bytes for BYTES).
    Returns (bytearray, column_offsets) where column_offsets[i] is where the
    i-th column descriptor starts."""
    n = len(rows)
    buf = bytearray(HEADER.size)
    columns_offset = len(buf)
    buf.extend(b"\0" * (COLUMN.size * len(columns)))
    descs = []
    for c, (name, type_code, storage, defined_size) in enumerate(columns):
        values = [r[c] for r in rows]
        name_offset = len(buf)
        encoded = name.encode()
        buf.extend(encoded)
        _pad(buf)
        flags = FLAGS_NULLABLE
        nulls_offset = 0
        if any(v is None for v in values):
            flags |= FLAGS_HAS_NULLS
            nulls_offset = len(buf)
            bitmap = bytearray((n + 7) // 8)
            for r, v in enumerate(values):
                if v is None:
                    bitmap[r // 8] |= 1 << (r % 8)
            buf.extend(bitmap)
            _pad(buf)
        values_offset = len(buf)
        data_offset = data_size = 0
        if storage == BYTES:
            heap = bytearray()
            offsets = [0]
            for v in values:
                heap.extend(b"" if v is None else (v.encode() if isinstance(v, str) else v))
                offsets.append(len(heap))
            buf.extend(struct.pack("<%dQ" % len(offsets), *offsets))
            data_offset = len(buf)
            data_size = len(heap)
            buf.extend(heap)
            _pad(buf)
        else:
            code = "q" if storage == INT64 else "d"
            zero = 0 if storage == INT64 else 0.0
            buf.extend(struct.pack("<%d%s" % (n, code), *[zero if v is None else v for v in values]))
        descs.append((name_offset, len(encoded), type_code, storage, flags, defined_size, 0, nulls_offset,
                      values_offset, data_offset, data_size, 0))
    offsets = []
    for i, d in enumerate(descs):
        at = columns_offset + i * COLUMN.size
        COLUMN.pack_into(buf, at, *d)
        offsets.append(at)
    HEADER.pack_into(buf, 0, 0x53525754, 1, 0, len(buf), n, len(columns), HEADER.size, columns_offset)
    return buf, offsets


# Where each field sits, for damaging it: (struct format, offset in its record).
HEADER_FIELDS = {"magic": ("<I", 0), "version_major": ("<H", 4), "total_size": ("<Q", 8),
                 "row_count": ("<Q", 16), "column_count": ("<I", 24), "header_size": ("<I", 28),
                 "columns_offset": ("<Q", 32)}
COLUMN_FIELDS = {"name_offset": ("<Q", 0), "name_length": ("<I", 8), "type": ("<H", 12),
                 "storage": ("<B", 14), "flags": ("<B", 15), "nulls_offset": ("<Q", 24),
                 "values_offset": ("<Q", 32), "data_offset": ("<Q", 40), "data_size": ("<Q", 48)}
