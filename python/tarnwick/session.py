"""Session: a client's connection to the server, shared by its ComboDB objects.

The session is the C++ library's (tarnwick::client::Session). It uses the
bus to start the server and read its private address, then creates every
object on a direct connection to it; TARNWICK_NO_DIRECT=1 or
Connect(direct=False) keeps every object on the bus. CurrentTransport()
says which ("direct" or "bus").

Calls wait inside the library's loop with the GIL released; the server's
events are served meanwhile and their handlers run on the calling thread
(a handler may call the server again). Between calls, a GUI main loop
watches Fd() (or every descriptor of Fds()) for reading and calls
Process(); RunUntil(done, seconds) serves events until done() holds.

When the server goes away (killed, or ended with this session's objects,
or the bus closed), the session runs its disconnection handlers
(OnDisconnected / AddDisconnectedHandler) once, inside Process() or a
call's wait; Connected() turns False, the closed direct socket leaves
Fds(), and every later call of an object of that server raises
AutomationError 0x80010108 (errors.RPC_E_DISCONNECTED). CreateObject
starts a new server.

An exception raised by a handler goes back to the server as an error and
to session.handler_error (None: sys.unraisablehook, which prints it on
stderr).

Ownership: Close() (or leaving a `with` block) drops the session's handle;
the connection lives on while any of its ComboDB objects lives. Not
thread-safe: use one thread.
"""

from typing import Final

from ._tarnwick import Session

TRANSPORT_DIRECT: Final = "direct"
TRANSPORT_BUS: Final = "bus"

__all__ = ["Session", "TRANSPORT_BUS", "TRANSPORT_DIRECT"]
