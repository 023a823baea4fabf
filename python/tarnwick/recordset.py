"""Recordset: a record set received from tarnwick-server, read in place.

The server sends a loaded list as a sealed memory file. Recordset.FromFile()
checks that the file is sealed against writing, growing and shrinking (so
nobody can change it while it is read), maps it read-only and validates the
whole block before any field is read: it came from another process. Values
are read from the mapping through memoryviews; the block is never copied.

Navigation is that of an ADO record set (MoveFirst, MoveNext, IsEOF, Value,
...), and a Recordset is also a Python sequence of rows: iterate it for
tuples, index it, take len(). NULL is None.

Ownership: the Recordset owns its mapping and its own duplicate of the
descriptor (the caller keeps theirs). Close() -- or leaving a `with`
block -- unmaps it; reading afterwards raises. Not thread-safe.
"""

import fcntl
import mmap
import os

from .block import RecordBlock, type_name
from .errors import AutomationError, E_INVALIDARG, E_FAIL, to_signed32

_SOURCE = "Tarnwick.Recordset"
_FILE_SOURCE = "Tarnwick.Bus"  # what the C++ library names for file checks
_NO_CURRENT_RECORD = to_signed32(0x800A0BCD)
_NO_SUCH_FIELD = to_signed32(0x800A0CC1)
REQUIRED_SEALS = fcntl.F_SEAL_SEAL | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE


class Recordset:
    """A read-only, detached record set over a validated block."""

    def __init__(self, block, mapping=None, fd=-1):
        self._block = block
        self._mapping = mapping
        self._fd = fd
        self._pos = 0  # -1 = BOF, RecordCount() = EOF

    @classmethod
    def FromFile(cls, fd):
        """Maps and validates the sealed file behind `fd` (the caller keeps fd)."""
        try:
            seals = fcntl.fcntl(fd, fcntl.F_GET_SEALS)
        except OSError as e:
            raise AutomationError(E_INVALIDARG, _FILE_SOURCE,
                                  "The record-set file cannot be sealed: %s." % e.strerror) from None
        if seals & REQUIRED_SEALS != REQUIRED_SEALS:
            raise AutomationError(E_INVALIDARG, _FILE_SOURCE, "The record-set file is not sealed against changes.")
        size = os.fstat(fd).st_size
        if size <= 0:
            raise AutomationError(E_INVALIDARG, _FILE_SOURCE, "The record-set file is empty.")
        try:
            mapping = mmap.mmap(fd, size, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ)
        except OSError as e:
            raise AutomationError(E_FAIL, _FILE_SOURCE, "Cannot map the record-set file: %s." % e.strerror) from None
        try:
            block = RecordBlock.open(mapping)
            own_fd = os.dup(fd)
        except BaseException:
            mapping.close()
            raise
        return cls(block, mapping, own_fd)

    def FileDescriptor(self):
        """This record set's own descriptor of its file (for read-only use)."""
        self._live()
        return self._fd

    # Fields -----------------------------------------------------------
    @property
    def fields(self):
        """Tuple of Field(name, type, defined_size, nullable)."""
        return self._live().fields

    def FieldCount(self):
        return len(self._live().fields)

    def Field(self, index):
        return self._live().fields[index]

    @staticmethod
    def TypeName(type_code):
        """'adVarWChar' style name of a field type code."""
        return type_name(type_code)

    # Navigation -------------------------------------------------------
    def RecordCount(self):
        return self._live().row_count

    def IsBOF(self):
        return self._pos < 0 or self.RecordCount() == 0

    def IsEOF(self):
        return self._pos >= self.RecordCount()

    def MoveFirst(self):
        self._pos = 0

    def MoveLast(self):
        self._pos = self.RecordCount() - 1

    def MoveNext(self):
        if self.IsEOF():
            raise AutomationError(_NO_CURRENT_RECORD, _SOURCE, "Cannot move past the end of the record set.")
        self._pos += 1

    def MovePrevious(self):
        if self._pos < 0:
            raise AutomationError(_NO_CURRENT_RECORD, _SOURCE, "Cannot move before the start of the record set.")
        self._pos -= 1

    def AbsolutePosition(self):
        """1-based position of the current row; 0 on BOF or EOF."""
        return 0 if self.IsBOF() or self.IsEOF() else self._pos + 1

    def Value(self, field):
        """Value of a field (index or name) on the current row; NULL is None."""
        block = self._live()
        if self.IsBOF() or self.IsEOF():
            raise AutomationError(_NO_CURRENT_RECORD, _SOURCE,
                                  "Either BOF or EOF is True: there is no current record.")
        if isinstance(field, str):
            index = block.field_index(field)
            if index is None:
                raise AutomationError(_NO_SUCH_FIELD, _SOURCE, "The record set has no field of that name.")
        else:
            index = field
            if not 0 <= index < len(block.fields):
                raise AutomationError(_NO_SUCH_FIELD, _SOURCE, "The field index is out of range.")
        return block.value(index, self._pos)

    # Sequence of rows ---------------------------------------------------
    def __len__(self):
        return self.RecordCount()

    def __getitem__(self, row):
        block = self._live()
        if row < 0:
            row += block.row_count
        return block.row(row)

    def __iter__(self):
        block = self._live()
        for r in range(block.row_count):
            yield block.row(r)

    def column(self, field):
        """Every value of one field (index or name), as a list."""
        block = self._live()
        index = block.field_index(field) if isinstance(field, str) else field
        if index is None or not 0 <= index < len(block.fields):
            raise AutomationError(_NO_SUCH_FIELD, _SOURCE, "The record set has no field %r." % (field,))
        return [block.value(index, r) for r in range(block.row_count)]

    # Lifetime -----------------------------------------------------------
    def Close(self):
        """Unmaps the record set. Idempotent."""
        if self._block is not None:
            self._block.release()
            self._block = None
        if self._mapping is not None:
            self._mapping.close()
            self._mapping = None
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __del__(self):
        self.Close()

    close = Close

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.Close()
        return False

    def _live(self):
        if self._block is None:
            raise AutomationError(to_signed32(0x800A0E78), _SOURCE, "The record set is closed.")
        return self._block
