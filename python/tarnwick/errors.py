"""AutomationError: the one exception of the tarnwick package.

It carries the five fields an automation client expects -- number, source,
description, help file and help context -- exactly as the server raised
them. Failures of the bus itself (no server, timeout, disconnect) arrive as
the C++ client library turns them into AutomationError: the nearest
automation number, the D-Bus error name as source and its message as
description.
"""

def to_signed32(value: int) -> int:
    """An HRESULT written as 0x8xxxxxxx, as the signed 32-bit number on the bus."""
    value &= 0xFFFFFFFF
    return value - 0x100000000 if value & 0x80000000 else value


# Numbers, as the signed 32-bit values the server sends.
E_FAIL = to_signed32(0x80004005)
E_UNEXPECTED = to_signed32(0x8000FFFF)
E_INVALIDARG = to_signed32(0x80070057)
E_ACCESSDENIED = to_signed32(0x80070005)
RPC_E_DISCONNECTED = to_signed32(0x80010108)
RPC_S_SERVER_UNAVAILABLE = to_signed32(0x800706BA)
ERROR_TIMEOUT = to_signed32(0x800705B4)
DISP_E_MEMBERNOTFOUND = to_signed32(0x80020003)
COMBOLIST_TIMEOUT = to_signed32(0x80041388)  # ComboList gave up waiting for a load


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
