"""The direct connection: a peer-to-peer D-Bus connection to the private
Unix socket of a running tarnwick-server, whose address the server gives
over the bus (Tarnwick.ClassFactory.DirectAddress).

Before a byte is sent, open_peer() checks that the address has the one form
the server uses (unix:path=/absolute/path, nothing else) and that the
process at the other end runs under this user (SO_PEERCRED); only then does
it authenticate with EXTERNAL and negotiate descriptor passing. A peer has
no bus daemon, so there is no Hello and no unique name; messages carry no
sender or destination.

Ownership: open_peer() returns a PeerConnection that owns its socket (a
failed open closes it). Not thread-safe.
"""

import os
import socket
import struct

from jeepney.auth import BEGIN, Authenticator
from jeepney.io.blocking import DBusConnection, DBusConnectionBase, _Future, unwrap_read
from jeepney.io.common import MessageFilters
from jeepney.routing import Router

from .errors import AutomationError, E_ACCESSDENIED, E_INVALIDARG, RPC_S_SERVER_UNAVAILABLE

_SOURCE = "Tarnwick.Direct"
_PREFIX = "unix:path="
# sun_path holds 108 bytes including the terminating NUL.
_MAX_PATH = 107
_UCRED = struct.Struct("iII")  # pid, uid, gid


def socket_path(address):
    """The socket path of a direct address; refuses every other form.

    Only unix:path= with an absolute path is accepted: no other transport,
    no further key, no abstract socket, nothing a server (or whoever speaks
    in its name) could use to send this client elsewhere.
    """
    if not isinstance(address, str) or not address.startswith(_PREFIX):
        raise AutomationError(E_INVALIDARG, _SOURCE, "Not a direct address of this server.")
    path = address[len(_PREFIX):]
    if (not path.startswith("/") or any(c in path for c in ",;\0") or
            len(os.fsencode(path)) > _MAX_PATH):
        raise AutomationError(E_INVALIDARG, _SOURCE, "Not a direct address of this server.")
    return path


def peer_uid(sock):
    """The user id of the process at the other end of a Unix socket."""
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _UCRED.size)
    return _UCRED.unpack(creds)[1]


def check_peer(sock, uid):
    """Refuses a peer that runs under another user than `uid`."""
    if peer_uid(sock) != uid:
        raise AutomationError(E_ACCESSDENIED, _SOURCE, "The server runs under another user.")


def authenticate(sock, timeout):
    """EXTERNAL authentication with descriptor passing, as a bus client does."""
    sock.settimeout(timeout)
    auth = Authenticator(enable_fds=True)
    for line in auth:
        sock.sendall(line)
        auth.feed(unwrap_read(sock.recv(1024)))
    sock.sendall(BEGIN)
    sock.settimeout(None)


class PeerConnection(DBusConnection):
    """jeepney's blocking connection on an authenticated peer socket.

    DBusConnection's constructor says Hello to a bus daemon; a peer has
    none, so this one sets up the same state without it. send() and
    receive() are jeepney's own.
    """

    def __init__(self, sock):  # pylint: disable=super-init-not-called
        DBusConnectionBase.__init__(self, sock, enable_fds=True)
        # What DBusConnection's other members expect, minus the Hello.
        self._router = Router(_Future)
        self._filters = MessageFilters()
        self.unique_name = None


def open_peer(address, timeout=5.0, uid=None):
    """A PeerConnection to the server at `address`, checked and authenticated."""
    path = socket_path(address)
    expected = os.geteuid() if uid is None else uid
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    try:
        sock.settimeout(timeout)
        try:
            sock.connect(path)
        except OSError as e:
            raise AutomationError(RPC_S_SERVER_UNAVAILABLE, _SOURCE,
                                  "Connecting to the server: %s." % (e.strerror or e)) from None
        check_peer(sock, expected)
        try:
            authenticate(sock, timeout)
        except (OSError, ValueError) as e:  # AuthenticationError is a ValueError
            raise AutomationError(RPC_S_SERVER_UNAVAILABLE, _SOURCE,
                                  "The server refused the handshake: %s." % (e,)) from None
        return PeerConnection(sock)
    except BaseException:
        sock.close()
        raise
