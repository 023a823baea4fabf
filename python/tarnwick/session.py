"""Session: a client's connection to the bus, shared by its ComboDB objects.

Calls are blocking: a call sends its message and then reads the connection
until its reply arrives. While it waits, the server's calls to this client's
event sinks are served and their handlers run on the calling thread -- the
server raises an event by calling the sink and waiting for the answer, so a
handler may call the server again (the nested call is answered while the
event is being raised). Replies that arrive for an outer call during a
nested one are kept until the outer call asks for them.

Between calls, a GUI main loop watches Fd() for reading and calls Process()
when it becomes readable; Process() handles what has arrived without
blocking. RunUntil() serves events until a condition holds.

Sink calls are accepted only from the bus connection of the server that
created this session's objects; any other caller gets AccessDenied.

Ownership: the Session owns the socket; Close() (or leaving a `with` block)
closes it, and the server then releases every object and sink of this
connection. Not thread-safe: use one thread.
"""

import sys
import time
import traceback

from jeepney import DBusAddress, HeaderFields, MessageFlag, MessageType, new_error, new_method_call, new_method_return
from jeepney.fds import FileDescriptor
from jeepney.io.blocking import DBusConnection, open_dbus_connection, prep_socket
from jeepney.bus import get_bus

from .errors import (AUTOMATION_ERROR_NAME, AutomationError, E_FAIL, ERROR_TIMEOUT, RPC_E_DISCONNECTED,
                     RPC_S_SERVER_UNAVAILABLE, error_from_reply)

BUS_NAME = "Tarnwick.ADComboDB"
FACTORY_PATH = "/Tarnwick/ADComboDB"
FACTORY_INTERFACE = "Tarnwick.ClassFactory"
SINK_PATH_PREFIX = "/Tarnwick/Client/Sink"

_BUS_SOURCE = "Tarnwick.Bus"


def close_fds(value):
    """Closes every received descriptor inside a message body."""
    if isinstance(value, FileDescriptor):
        value.close()
    elif isinstance(value, (tuple, list)):
        for v in value:
            close_fds(v)
    elif isinstance(value, dict):
        for v in value.values():
            close_fds(v)


def _disconnected(why):
    return AutomationError(RPC_E_DISCONNECTED, _BUS_SOURCE, "The bus connection is closed: %s." % why)


class Session:
    """A connection to the bus with its own re-entrant message loop."""

    def __init__(self, connection):
        self._conn = connection
        self._replies = {}        # reply_serial -> message, for calls still waiting
        self._waiting = set()     # serials of calls on the stack
        self._sinks = {}          # object path -> (server unique name, callable(message))
        self._next_sink = 1
        self.call_timeout = 120.0
        # Called with the exception when an event handler raises; the server
        # gets an error reply either way. Replace to log elsewhere.
        self.handler_error = lambda exc: traceback.print_exception(type(exc), exc, exc.__traceback__,
                                                                  file=sys.stderr)

    @classmethod
    def Connect(cls):
        """The session bus (DBUS_SESSION_BUS_ADDRESS)."""
        try:
            return cls(open_dbus_connection("SESSION", enable_fds=True))
        except (KeyError, OSError, RuntimeError, TimeoutError) as e:
            raise AutomationError(RPC_S_SERVER_UNAVAILABLE, _BUS_SOURCE,
                                  "Cannot connect to the session bus: %s." % (e,)) from None

    @classmethod
    def ConnectTo(cls, address):
        """The bus daemon at a D-Bus address such as 'unix:path=/run/...'."""
        try:
            sock = prep_socket(get_bus(address), enable_fds=True)
            return cls(DBusConnection(sock, enable_fds=True))
        except (ValueError, OSError, RuntimeError, TimeoutError) as e:
            raise AutomationError(RPC_S_SERVER_UNAVAILABLE, _BUS_SOURCE,
                                  "Cannot connect to the bus at that address: %s." % (e,)) from None

    def CreateObject(self):
        """A new ADComboDB object in the server (started by the bus if none runs)."""
        from .combo_db import ComboDB
        reply = self.call(new_method_call(DBusAddress(FACTORY_PATH, BUS_NAME, FACTORY_INTERFACE),
                                          "CreateInstance"))
        server = reply.header.fields.get(HeaderFields.sender, BUS_NAME)
        return ComboDB(self, server, reply.body[0])

    def UniqueName(self):
        return self._conn.unique_name

    def SetCallTimeout(self, seconds):
        """The longest a call waits for its reply (default 120 s)."""
        self.call_timeout = float(seconds)

    # For GUI main loops ----------------------------------------------
    def Fd(self):
        """The descriptor to watch for reading."""
        return self._conn.sock.fileno()

    def TimeoutMs(self):
        """The longest wait before Process should run anyway (-1: none)."""
        # With descriptor passing on, jeepney reads at most up to the end of
        # the next message, so no whole message ever waits in its buffer:
        # readiness of Fd() is the only signal needed.
        return -1

    def Process(self):
        """Handles every message that has arrived, without blocking."""
        while True:
            msg = self._receive(0)
            if msg is None:
                return
            self._dispatch(msg)

    def RunUntil(self, done, timeout):
        """Serves events until done() holds or `timeout` seconds pass; returns done()."""
        deadline = time.monotonic() + timeout
        while not done():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            msg = self._receive(remaining)
            if msg is not None:
                self._dispatch(msg)
        return bool(done())

    # Lifetime -----------------------------------------------------------
    def Close(self):
        if self._conn is not None:
            for reply in self._replies.values():
                close_fds(reply.body)
            self._replies.clear()
            self._conn.close()
            self._conn = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.Close()
        return False

    # For ComboDB ----------------------------------------------------------
    def call(self, message, timeout=None):
        """Sends a method call and serves the connection until its reply.

        Returns the reply message; an error reply raises AutomationError.
        """
        conn = self._live()
        serial = next(conn.outgoing_serial)
        try:
            conn.send(message, serial=serial)
        except OSError as e:
            raise _disconnected(e.strerror or e) from None
        self._waiting.add(serial)
        deadline = time.monotonic() + (self.call_timeout if timeout is None else timeout)
        try:
            while serial not in self._replies:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AutomationError(ERROR_TIMEOUT, _BUS_SOURCE,
                                          "The server did not answer %s within %g seconds." %
                                          (message.header.fields.get(HeaderFields.member, "the call"),
                                           self.call_timeout if timeout is None else timeout))
                msg = self._receive(remaining)
                if msg is not None:
                    self._dispatch(msg)
        finally:
            self._waiting.discard(serial)
        reply = self._replies.pop(serial)
        if reply.header.message_type == MessageType.error:
            close_fds(reply.body)
            raise error_from_reply(reply.header.fields.get(HeaderFields.error_name, ""),
                                   reply.header.fields.get(HeaderFields.signature, ""), reply.body)
        return reply

    def send_no_reply(self, message):
        """Sends a call whose answer nobody waits for (best effort)."""
        if self._conn is None:
            return
        message.header.flags |= MessageFlag.no_reply_expected
        try:
            self._conn.send(message)
        except OSError:
            pass

    def add_sink(self, server, handler):
        """Exports a sink object that only `server` may call; returns its path."""
        path = "%s%d" % (SINK_PATH_PREFIX, self._next_sink)
        self._next_sink += 1
        self._sinks[path] = (server, handler)
        return path

    def remove_sink(self, path):
        self._sinks.pop(path, None)

    # Inside -----------------------------------------------------------
    def _live(self):
        if self._conn is None:
            raise _disconnected("the session was closed")
        return self._conn

    def _receive(self, timeout):
        """The next message, or None when none arrives within `timeout` seconds."""
        conn = self._live()
        try:
            return conn.receive(timeout=timeout)
        except TimeoutError:
            return None
        except (ConnectionError, OSError, RuntimeError) as e:
            self.Close()
            raise _disconnected(e) from None

    def _dispatch(self, msg):
        kind = msg.header.message_type
        if kind in (MessageType.method_return, MessageType.error):
            serial = msg.header.fields.get(HeaderFields.reply_serial)
            if serial in self._waiting:
                self._replies[serial] = msg
            else:
                close_fds(msg.body)
        elif kind == MessageType.method_call:
            self._serve_call(msg)
        else:
            close_fds(msg.body)  # signals: none subscribed

    def _serve_call(self, msg):
        fields = msg.header.fields
        path = fields.get(HeaderFields.path)
        wants_reply = not msg.header.flags & MessageFlag.no_reply_expected
        sink = self._sinks.get(path)
        if sink is None:
            close_fds(msg.body)
            if wants_reply:
                self._reply(new_error(msg, "org.freedesktop.DBus.Error.UnknownObject", "s",
                                      ("No object at %s." % path,)))
            return
        server, handler = sink
        if fields.get(HeaderFields.sender) != server:
            close_fds(msg.body)
            if wants_reply:
                self._reply(new_error(msg, "org.freedesktop.DBus.Error.AccessDenied", "s",
                                      ("Only the server that owns this sink may call it.",)))
            return
        try:
            answered = handler(msg)
        except Exception as exc:  # the handler's failure goes back to the server
            if wants_reply:
                self._reply(_error_reply(msg, exc))
            self.handler_error(exc)
            return
        if not wants_reply:
            return
        if answered:
            self._reply(new_method_return(msg))
        else:
            self._reply(new_error(msg, "org.freedesktop.DBus.Error.UnknownMethod", "s",
                                  ("No method %s.%s here." % (fields.get(HeaderFields.interface),
                                                               fields.get(HeaderFields.member)),)))

    def _reply(self, message):
        if self._conn is None:
            return
        try:
            self._conn.send(message)
        except OSError:
            pass  # the peer's loss shows at the next call


def _error_reply(msg, exc):
    if isinstance(exc, AutomationError):
        body = (exc.description, exc.number, exc.source, exc.help_file, exc.help_context)
    else:
        body = ("%s: %s" % (type(exc).__name__, exc), E_FAIL, "Python", "", 0)
    return new_error(msg, AUTOMATION_ERROR_NAME, "sissu", body)
