"""Recordset: a record set received from tarnwick-server, read in place.

The C++ library maps the sealed memory file the server sends, checks its
seals and validates the whole block before any field is read. Rows become
tuples in C, one pass per row: NULL is None, integers int, Booleans bool,
dates and timestamps UTC-aware datetime, floats float, binary bytes,
everything else str (numerics and GUIDs in their text form).

A Recordset is a sequence of rows (iterate, index, len()), has the
navigation of an automation record set (MoveFirst, MoveNext, IsEOF,
Value, ...), the DB-API 2.0 reading subset (description, rowcount,
fetchone, fetchmany, fetchall) and whole columns: column(field) as a list,
column_view(field) as a read-only memoryview of an integer ('q') or float
('d') column, without copying.

Ownership: every object that reads the rows -- the record set, an
iterator, a column view -- keeps the mapping alive. Close() (or leaving a
`with` block) drops the record set's own hold; reading through it
afterwards raises. Not thread-safe.
"""

from typing import NamedTuple

from ._tarnwick import Recordset, type_name


class Field(NamedTuple):
    """A field of a record set: name, ADO type code, declared width (0: unknown), nullable."""
    name: str
    type: int
    defined_size: int
    nullable: bool


__all__ = ["Field", "Recordset", "type_name"]
