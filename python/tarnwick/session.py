"""Session: a client's connections to the server, shared by its ComboDB objects.

Transport: the session opens the bus, and by default uses it only to start
the server (activation) and read the address of the server's private
socket (DirectAddress); every object is then created and called over a
direct peer-to-peer connection to that socket (see direct.py). With
TARNWICK_NO_DIRECT=1 in the environment or Connect(direct=False) every
object lives on the bus. If the direct route fails (an older server, a
server that is just ending), CreateObject tries once more and then uses the
bus. CurrentTransport() tells which one the latest object got.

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

A sink lives on the connection of its object. On the direct connection
every incoming call comes from the server (its uid was checked before the
handshake); on the bus a sink accepts calls only from the unique name of
the server that created its object, any other caller gets AccessDenied.

Ownership: the Session owns both sockets; Close() (or leaving a `with`
block) closes them, and the server then releases every object and sink of
this session. Not thread-safe: use one thread.
"""

import os
import select
import sys
import time
import traceback

from jeepney import DBusAddress, HeaderFields, MessageFlag, MessageType, new_error, new_method_call, new_method_return
from jeepney.fds import FileDescriptor
from jeepney.io.blocking import DBusConnection, open_dbus_connection, prep_socket
from jeepney.bus import get_bus

from .direct import open_peer
from .errors import (AUTOMATION_ERROR_NAME, AutomationError, E_FAIL, ERROR_TIMEOUT, RPC_E_DISCONNECTED,
                     RPC_S_SERVER_UNAVAILABLE, error_from_reply)

BUS_NAME = "Tarnwick.ADComboDB"
FACTORY_PATH = "/Tarnwick/ADComboDB"
FACTORY_INTERFACE = "Tarnwick.ClassFactory"
SINK_PATH_PREFIX = "/Tarnwick/Client/Sink"

_BUS_SOURCE = "Tarnwick.Bus"

TRANSPORT_DIRECT = "direct"
TRANSPORT_BUS = "bus"


def direct_disabled_by_environment():
    """TARNWICK_NO_DIRECT=1 keeps every client on the bus."""
    return os.environ.get("TARNWICK_NO_DIRECT") == "1"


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


def method_call(path, destination, interface, member, signature=None, body=()):
    """A method call; destination None leaves the field out, as a call on a
    peer connection (no bus daemon to route it) must."""
    msg = new_method_call(DBusAddress(path, destination or BUS_NAME, interface), member, signature, body)
    if destination is None:
        del msg.header.fields[HeaderFields.destination]
    return msg


def _disconnected(why):
    return AutomationError(RPC_E_DISCONNECTED, _BUS_SOURCE, "The bus connection is closed: %s." % why)


class Session:
    """The bus, the direct connection to the server, and one re-entrant message loop."""

    def __init__(self, connection, direct=None):
        self._conn = connection   # the bus
        self._direct = None       # the direct connection, once opened
        self._direct_server = None  # the server's unique name on the bus
        self._use_direct = (True if direct is None else bool(direct)) and not direct_disabled_by_environment()
        self._transport = TRANSPORT_DIRECT if self._use_direct else TRANSPORT_BUS
        self._replies = {}        # (connection, reply_serial) -> message, for calls still waiting
        self._waiting = set()     # (connection, serial) of calls on the stack
        self._sinks = {}          # object path -> (connection, server unique name, callable(message))
        self._next_sink = 1
        self.call_timeout = 120.0
        # Called with the exception when an event handler raises; the server
        # gets an error reply either way. Replace to log elsewhere.
        self.handler_error = lambda exc: traceback.print_exception(type(exc), exc, exc.__traceback__,
                                                                  file=sys.stderr)

    @classmethod
    def Connect(cls, direct=None):
        """The session bus (DBUS_SESSION_BUS_ADDRESS).

        direct=False (or TARNWICK_NO_DIRECT=1) keeps every object on the bus."""
        try:
            return cls(open_dbus_connection("SESSION", enable_fds=True), direct)
        except (KeyError, OSError, RuntimeError, TimeoutError) as e:
            raise AutomationError(RPC_S_SERVER_UNAVAILABLE, _BUS_SOURCE,
                                  "Cannot connect to the session bus: %s." % (e,)) from None

    @classmethod
    def ConnectTo(cls, address, direct=None):
        """The bus daemon at a D-Bus address such as 'unix:path=/run/...'."""
        try:
            sock = prep_socket(get_bus(address), enable_fds=True)
            return cls(DBusConnection(sock, enable_fds=True), direct)
        except (ValueError, OSError, RuntimeError, TimeoutError) as e:
            raise AutomationError(RPC_S_SERVER_UNAVAILABLE, _BUS_SOURCE,
                                  "Cannot connect to the bus at that address: %s." % (e,)) from None

    def CreateObject(self):
        """A new ADComboDB object in the server (started by the bus if none runs)."""
        if self._use_direct:
            # A second try covers a server that ended between giving its
            # address and our first call; after that the bus serves.
            for _ in range(2):
                fresh = self._direct is None
                try:
                    obj = self._create_direct()
                except AutomationError:
                    if fresh:
                        self._close_direct()
                    elif self._direct is not None:
                        break  # a working connection (other objects live on it) refused: use the bus
                    continue
                self._transport = TRANSPORT_DIRECT
                return obj
        obj = self._create_on(self._live(), BUS_NAME, None)
        self._transport = TRANSPORT_BUS
        return obj

    def CurrentTransport(self):
        """'direct' or 'bus': where the latest object was created (before
        the first one: where the next one will be tried)."""
        return self._transport

    def UniqueName(self):
        """This client's unique name on the bus."""
        return self._live().unique_name

    def SetCallTimeout(self, seconds):
        """The longest a call waits for its reply (default 120 s)."""
        self.call_timeout = float(seconds)

    # For GUI main loops ----------------------------------------------
    def Fd(self):
        """The descriptor to watch for reading: the direct connection's
        while it is open, else the bus's. See Fds()."""
        return (self._direct or self._live()).sock.fileno()

    def Fds(self):
        """Every descriptor to watch for reading (the bus and, when open,
        the direct connection); Process() serves them all."""
        return [c.sock.fileno() for c in self._connections()]

    def TimeoutMs(self):
        """The longest wait before Process should run anyway (-1: none)."""
        # With descriptor passing on, jeepney reads at most up to the end of
        # the next message, so no whole message ever waits in its buffer:
        # readiness of Fd() is the only signal needed.
        return -1

    def Process(self):
        """Handles every message that has arrived, without blocking."""
        while True:
            got = self._receive(0)
            if got is None:
                return
            self._dispatch(*got)

    def RunUntil(self, done, timeout):
        """Serves events until done() holds or `timeout` seconds pass; returns done()."""
        deadline = time.monotonic() + timeout
        while not done():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            got = self._receive(remaining)
            if got is not None:
                self._dispatch(*got)
        return bool(done())

    # Lifetime -----------------------------------------------------------
    def Close(self):
        for reply in self._replies.values():
            close_fds(reply.body)
        self._replies.clear()
        self._close_direct()
        conn, self._conn = self._conn, None
        self._forget(conn)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.Close()
        return False

    # For ComboDB ----------------------------------------------------------
    def bus(self):
        """The bus connection (raises when closed)."""
        return self._live()

    def call(self, message, timeout=None, connection=None):
        """Sends a method call on `connection` (default: the bus) and serves
        every connection until its reply.

        Returns the reply message; an error reply raises AutomationError.
        """
        conn = connection if connection is not None else self._live()
        if conn is not self._conn and conn is not self._direct:
            raise _disconnected("the direct connection was closed")
        serial = next(conn.outgoing_serial)
        try:
            conn.send(message, serial=serial)
        except OSError as e:
            self._lost(conn)
            raise _disconnected(e.strerror or e) from None
        key = (conn, serial)
        self._waiting.add(key)
        deadline = time.monotonic() + (self.call_timeout if timeout is None else timeout)
        try:
            while key not in self._replies:
                if conn is not self._conn and conn is not self._direct:
                    raise _disconnected("the connection to the server was lost")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AutomationError(ERROR_TIMEOUT, _BUS_SOURCE,
                                          "The server did not answer %s within %g seconds." %
                                          (message.header.fields.get(HeaderFields.member, "the call"),
                                           self.call_timeout if timeout is None else timeout))
                got = self._receive(remaining)
                if got is not None:
                    self._dispatch(*got)
        finally:
            self._waiting.discard(key)
        reply = self._replies.pop(key)
        if reply.header.message_type == MessageType.error:
            close_fds(reply.body)
            raise error_from_reply(reply.header.fields.get(HeaderFields.error_name, ""),
                                   reply.header.fields.get(HeaderFields.signature, ""), reply.body)
        return reply

    def send_no_reply(self, message, connection=None):
        """Sends a call whose answer nobody waits for (best effort)."""
        conn = connection if connection is not None else self._conn
        if conn is None or (conn is not self._conn and conn is not self._direct):
            return
        message.header.flags |= MessageFlag.no_reply_expected
        try:
            conn.send(message)
        except OSError:
            pass

    def add_sink(self, server, handler, connection=None):
        """Exports a sink object on `connection` (default: the bus); on the
        bus only `server` may call it. Returns its path."""
        conn = connection if connection is not None else self._live()
        path = "%s%d" % (SINK_PATH_PREFIX, self._next_sink)
        self._next_sink += 1
        self._sinks[path] = (conn, server, handler)
        return path

    def remove_sink(self, path):
        self._sinks.pop(path, None)

    # Inside -----------------------------------------------------------
    def _live(self):
        if self._conn is None:
            raise _disconnected("the session was closed")
        return self._conn

    def _connections(self):
        return [c for c in (self._conn, self._direct) if c is not None]

    def _create_direct(self):
        if self._direct is None:
            # The bus starts the server when none runs and names the process
            # that answers; the address is that process's private socket.
            reply = self.call(method_call(FACTORY_PATH, BUS_NAME, FACTORY_INTERFACE, "DirectAddress"))
            server = reply.header.fields.get(HeaderFields.sender, BUS_NAME)
            if reply.header.fields.get(HeaderFields.signature) != "s":
                raise AutomationError(E_FAIL, _BUS_SOURCE, "DirectAddress answered without an address.")
            # Refuses any other form of address and a server of another user.
            self._direct = open_peer(reply.body[0])
            self._direct_server = server
        return self._create_on(self._direct, None, self._direct_server)

    def _create_on(self, conn, destination, server):
        from .combo_db import ComboDB
        reply = self.call(method_call(FACTORY_PATH, destination, FACTORY_INTERFACE, "CreateInstance"),
                          connection=conn)
        if conn is self._conn:
            # Later calls go to the process that created the object, by its
            # unique name: the well-known name may pass to a new process.
            server = reply.header.fields.get(HeaderFields.sender, BUS_NAME)
        return ComboDB(self, server, reply.body[0], connection=conn)

    def _close_direct(self):
        conn, self._direct = self._direct, None
        self._forget(conn)

    def _lost(self, conn):
        """Drops a connection that failed; the other one stays usable."""
        if conn is self._direct:
            self._close_direct()
        elif conn is self._conn:
            self._conn = None
            self._forget(conn)

    def _forget(self, conn):
        if conn is None:
            return
        for key in [k for k in self._replies if k[0] is conn]:
            close_fds(self._replies.pop(key).body)
        for path in [p for p, sink in self._sinks.items() if sink[0] is conn]:
            del self._sinks[path]
        conn.close()

    def _receive(self, timeout):
        """(connection, message) of the next message on any connection, or
        None when none arrives within `timeout` seconds."""
        conns = self._connections()
        if not conns:
            raise _disconnected("the session was closed")
        if len(conns) == 1:
            ready = conns
        else:
            # jeepney reads no further than the end of the next message, so
            # no whole message waits in a buffer: readiness tells it all.
            by_fd = {c.sock.fileno(): c for c in conns}
            readable = select.select(list(by_fd), [], [], max(timeout, 0))[0]
            ready = [by_fd[fd] for fd in readable]
            timeout = 0
        for conn in ready:
            try:
                return conn, conn.receive(timeout=timeout)
            except TimeoutError:
                continue  # nothing, or a partial message whose rest comes later
            except (ConnectionError, OSError, RuntimeError) as e:
                self._lost(conn)
                if not self._connections():
                    raise _disconnected(e) from None
        return None

    def _dispatch(self, conn, msg):
        kind = msg.header.message_type
        if kind in (MessageType.method_return, MessageType.error):
            key = (conn, msg.header.fields.get(HeaderFields.reply_serial))
            if key in self._waiting:
                self._replies[key] = msg
            else:
                close_fds(msg.body)
        elif kind == MessageType.method_call:
            self._serve_call(conn, msg)
        else:
            close_fds(msg.body)  # signals: none subscribed

    def _serve_call(self, conn, msg):
        fields = msg.header.fields
        path = fields.get(HeaderFields.path)
        wants_reply = not msg.header.flags & MessageFlag.no_reply_expected
        sink = self._sinks.get(path)
        if sink is None or sink[0] is not conn:
            close_fds(msg.body)
            if wants_reply:
                self._reply(conn, new_error(msg, "org.freedesktop.DBus.Error.UnknownObject", "s",
                                            ("No object at %s." % path,)))
            return
        _, server, handler = sink
        # On the direct connection the only peer is the server; on the bus
        # only the server's unique name may call.
        if conn is not self._direct and fields.get(HeaderFields.sender) != server:
            close_fds(msg.body)
            if wants_reply:
                self._reply(conn, new_error(msg, "org.freedesktop.DBus.Error.AccessDenied", "s",
                                            ("Only the server that owns this sink may call it.",)))
            return
        try:
            answered = handler(msg)
        except Exception as exc:  # the handler's failure goes back to the server
            if wants_reply:
                self._reply(conn, _error_reply(msg, exc))
            self.handler_error(exc)
            return
        if not wants_reply:
            return
        if answered:
            self._reply(conn, new_method_return(msg))
        else:
            self._reply(conn, new_error(msg, "org.freedesktop.DBus.Error.UnknownMethod", "s",
                                        ("No method %s.%s here." % (fields.get(HeaderFields.interface),
                                                                     fields.get(HeaderFields.member)),)))

    def _reply(self, conn, message):
        if conn is not self._conn and conn is not self._direct:
            return
        try:
            conn.send(message)
        except OSError:
            pass  # the peer's loss shows at the next call


def _error_reply(msg, exc):
    if isinstance(exc, AutomationError):
        body = (exc.description, exc.number, exc.source, exc.help_file, exc.help_context)
    else:
        body = ("%s: %s" % (type(exc).__name__, exc), E_FAIL, "Python", "", 0)
    return new_error(msg, AUTOMATION_ERROR_NAME, "sissu", body)
