"""AutomationError: the one exception of the tarnwick package.

It carries the five fields an automation client expects -- number, source,
description, help file and help context -- exactly as the server raised
them. Failures of the bus itself (no server, timeout, disconnect) arrive as
the C++ client library turns them into AutomationError: the nearest
automation number, the D-Bus error name as source and its message as
description.

The numbers Tarnwick raises and its sources come from the one list the C++
code uses (<tarnwick/errors.h>, read through the binding), under the C++
names in capitals: tarnwick::errors::kComboListTimeout is
COMBO_LIST_TIMEOUT, tarnwick::errors::source::kBus is SOURCE_BUS.

    except tarnwick.AutomationError as e:
        if e.number == tarnwick.errors.COMBO_LIST_TIMEOUT: ...
"""

import re

from ._tarnwick import error_numbers as _numbers, error_sources as _sources


def _constant_name(name: str) -> str:
    """'ComboListTimeout' -> 'COMBO_LIST_TIMEOUT'; capitals in a run stay one word ('PostgreSQL' -> 'POSTGRESQL')."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z][a-z])", "_", name).upper()


#: Every number, by constant name, as the signed 32-bit value the server sends.
NUMBERS = {_constant_name(name): number for name, number in _numbers}
#: Every source, by constant name without the SOURCE_ prefix.
SOURCES = {_constant_name(name): text for name, text in _sources}
globals().update(NUMBERS)
globals().update({"SOURCE_" + name: text for name, text in SOURCES.items()})

# The same names declared for type checkers, which cannot see the two lines
# above; a test holds these declarations to the list.
UNEXPECTED: int
FAIL: int
INVALID_ARG: int
OUT_OF_MEMORY: int
QUOTA_EXCEEDED: int
ACCESS_DENIED: int
STATEMENT_ERROR: int
PERMISSION_DENIED: int
QUERY_TIMEOUT: int
CANCELLED: int
NO_SUCH_TABLE: int
LOGIN_FAILED: int
NOT_ALLOWED: int
OBJECT_CLOSED: int
NO_CURRENT_RECORD: int
NO_SUCH_FIELD: int
COMBO_LIST_TIMEOUT: int
NO_CONNECTION: int
ADVISE_LIMIT: int
DISCONNECTED: int
SERVER_UNAVAILABLE: int
TIMEOUT: int
NESTED_TOO_DEEP: int
WRONG_THREAD: int
MEMBER_NOT_FOUND: int
PARAM_NOT_FOUND: int
TYPE_MISMATCH: int
UNKNOWN_NAME: int
OVERFLOW: int
BAD_PARAM_COUNT: int
PARAM_NOT_OPTIONAL: int
SOURCE_COMBO: str
SOURCE_COMBO_LIST_TIMEOUT: str
SOURCE_DATA_ACCESS: str
SOURCE_SQLITE: str
SOURCE_POSTGRESQL: str
SOURCE_ODBC: str
SOURCE_RECORDSET: str
SOURCE_BUS: str
SOURCE_CLIENT: str
SOURCE_SERVER: str
SOURCE_REGISTRATION: str
SOURCE_LOOP: str
SOURCE_PYTHON: str

# The names this module has always had, for the numbers applications meet most.
E_FAIL = NUMBERS["FAIL"]
E_UNEXPECTED = NUMBERS["UNEXPECTED"]
E_INVALIDARG = NUMBERS["INVALID_ARG"]
E_ACCESSDENIED = NUMBERS["ACCESS_DENIED"]
RPC_E_DISCONNECTED = NUMBERS["DISCONNECTED"]
RPC_S_SERVER_UNAVAILABLE = NUMBERS["SERVER_UNAVAILABLE"]
ERROR_TIMEOUT = NUMBERS["TIMEOUT"]
DISP_E_MEMBERNOTFOUND = NUMBERS["MEMBER_NOT_FOUND"]
COMBOLIST_TIMEOUT = NUMBERS["COMBO_LIST_TIMEOUT"]  # ComboList gave up waiting for a load


def to_signed32(value: int) -> int:
    """An HRESULT written as 0x8xxxxxxx, as the signed 32-bit number on the bus."""
    value &= 0xFFFFFFFF
    return value - 0x100000000 if value & 0x80000000 else value


def hex_number(number: int) -> str:
    """'0x80040E14' style rendering of a signed 32-bit number."""
    return "0x%08X" % (number & 0xFFFFFFFF)


class AutomationError(Exception):
    """A failure with number, source, description, help_file, help_context."""

    def __init__(self, number: int, source: str, description: str, help_file: str = "",
                 help_context: int = 0) -> None:
        self.number = to_signed32(int(number))
        self.source = source
        self.description = description
        self.help_file = help_file
        self.help_context = int(help_context)
        super().__init__(number, source, description, help_file, help_context)

    @property
    def hex_number(self) -> str:
        return hex_number(self.number)

    def __str__(self) -> str:
        return "%s (%s): %s" % (self.hex_number, self.source, self.description)

    def __repr__(self) -> str:
        return "AutomationError(%s, %r, %r, %r, %d)" % (
            self.hex_number, self.source, self.description, self.help_file, self.help_context)
