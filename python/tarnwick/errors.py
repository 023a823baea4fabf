"""AutomationError: the one exception of the tarnwick package.

It carries the five fields an automation client expects -- number, source,
description, help file and help context -- exactly as the server raised
them. Failures of the bus itself (no server, timeout, disconnect) are turned
into an AutomationError with the nearest automation number, the D-Bus error
name as source and its message as description, the same way the C++ client
library does.
"""

AUTOMATION_ERROR_NAME = "Tarnwick.AutomationError"

def to_signed32(value):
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


def hex_number(number):
    """'0x80040E14' style rendering of a signed 32-bit number."""
    return "0x%08X" % (number & 0xFFFFFFFF)


class AutomationError(Exception):
    """A failure with number, source, description, help_file, help_context."""

    def __init__(self, number, source, description, help_file="", help_context=0):
        self.number = to_signed32(int(number))
        self.source = source
        self.description = description
        self.help_file = help_file
        self.help_context = int(help_context)
        super().__init__(number, source, description, help_file, help_context)

    @property
    def hex_number(self):
        return hex_number(self.number)

    def __str__(self):
        return "%s (%s): %s" % (self.hex_number, self.source, self.description)

    def __repr__(self):
        return "AutomationError(%s, %r, %r, %r, %d)" % (
            self.hex_number, self.source, self.description, self.help_file, self.help_context)


_BUS_ERROR_NUMBERS = {
    "org.freedesktop.DBus.Error.ServiceUnknown": RPC_S_SERVER_UNAVAILABLE,
    "org.freedesktop.DBus.Error.NameHasNoOwner": RPC_S_SERVER_UNAVAILABLE,
    "org.freedesktop.DBus.Error.Spawn.ChildExited": RPC_S_SERVER_UNAVAILABLE,
    "org.freedesktop.DBus.Error.Spawn.ExecFailed": RPC_S_SERVER_UNAVAILABLE,
    "org.freedesktop.DBus.Error.NoReply": ERROR_TIMEOUT,
    "org.freedesktop.DBus.Error.Timeout": ERROR_TIMEOUT,
    "org.freedesktop.DBus.Error.TimedOut": ERROR_TIMEOUT,
    "org.freedesktop.DBus.Error.UnknownObject": RPC_E_DISCONNECTED,
    "org.freedesktop.DBus.Error.Disconnected": RPC_E_DISCONNECTED,
    "org.freedesktop.DBus.Error.AccessDenied": E_ACCESSDENIED,
    "org.freedesktop.DBus.Error.UnknownMethod": DISP_E_MEMBERNOTFOUND,
    "org.freedesktop.DBus.Error.UnknownInterface": DISP_E_MEMBERNOTFOUND,
    "org.freedesktop.DBus.Error.InvalidArgs": E_INVALIDARG,
}


def error_from_reply(name, signature, body):
    """The AutomationError that a D-Bus error reply stands for."""
    if name == AUTOMATION_ERROR_NAME:
        if signature == "sissu" and len(body) == 5:
            description, number, source, help_file, help_context = body
            return AutomationError(number, source, description, help_file, help_context)
        # A malformed body still is an error: keep what the header says.
        message = body[0] if body and isinstance(body[0], str) else ""
        return AutomationError(E_UNEXPECTED, name, message)
    message = body[0] if signature.startswith("s") and body else ""
    return AutomationError(_BUS_ERROR_NUMBERS.get(name, E_FAIL), name, message)
