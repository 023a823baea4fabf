"""ComboDB: one ADComboDB object in tarnwick-server.

The members keep their usual names -- Init, AddComboList, Refresh, ComboList
-- with late binding (GetIDsOfNames, Invoke) and the events DataSourceReady
and Ready. Every failure raises AutomationError with the five fields the
server sent.

Transport: an object lives on the connection it was created on -- the
direct connection to the server (calls without destination) or the bus
(calls to the server's unique name); Direct() tells which.

Events: setting a handler exports a sink object on the object's connection
and advises it (once). The server calls the sink while raising; the handler
runs on the caller's thread during any call's wait, Session.Process() or
Session.RunUntil(), and may call the server again.

Ownership: a ComboDB belongs to its Session. Release() (or leaving a `with`
block) ends the object in the server; an object that is garbage-collected
unreleased sends Release without waiting. Not thread-safe.
"""

from jeepney import HeaderFields

from .errors import AutomationError, E_UNEXPECTED
from .recordset import Recordset
from .session import close_fds, method_call

COMBO_INTERFACE = "Tarnwick._ADComboDB"
DISPATCH_INTERFACE = "Tarnwick.Dispatch"
CONNECTION_POINT_INTERFACE = "Tarnwick.ConnectionPoint"
UNKNOWN_INTERFACE = "Tarnwick.Unknown"
EVENTS_INTERFACE = "Tarnwick.__ADComboDB"

# DISPIDs of the members, as GetIDsOfNames answers them.
DISPID_INIT = 0x60030001
DISPID_ADDCOMBOLIST = 0x60030003
DISPID_REFRESH = 0x60030005
DISPID_COMBOLIST = 0x68030000

METHOD = 1
PROPERTY_GET = 2


def _recordset_from(fds):
    """The Recordset for an `ah` answer: empty is the null reference."""
    try:
        if not fds:
            return None
        if len(fds) != 1:
            raise AutomationError(E_UNEXPECTED, "Tarnwick.Bus", "The server sent %d files for one record set." % len(fds))
        return Recordset.FromFile(fds[0].fileno())
    finally:
        close_fds(fds)  # the mapping keeps its own descriptor


def _variant(value):
    if isinstance(value, bool):
        raise TypeError("Invoke takes str, int, float or a list of str, not bool")
    if isinstance(value, str):
        return ("s", value)
    if isinstance(value, int):
        return ("i", value)
    if isinstance(value, float):
        return ("d", value)
    if isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value):
        return ("as", list(value))
    raise TypeError("Invoke takes str, int, float or a list of str, not %s" % type(value).__name__)


class ComboDB:
    """A proxy for one ADComboDB object; made by Session.CreateObject()."""

    def __init__(self, session, server, path, connection=None):
        self._session = session
        self.Server = server  # the server's unique name on the bus
        self.Path = path
        # None: the session's bus. Any other connection is the direct one.
        self._connection = connection if connection is not None else session.bus()
        self._direct = self._connection is not session.bus()
        self._released = False
        self._on_data_source_ready = None
        self._on_ready = None
        self._sink_path = None
        self._cookie = None

    # The typed members --------------------------------------------------
    def Init(self, pDmy=0):
        self._call(COMBO_INTERFACE, "Init", "i", (pDmy,))

    def AddComboList(self, connectstring, tableorquery, columnvisible, columnItemData, wherepart=""):
        self._call(COMBO_INTERFACE, "AddComboList", "sssss",
                   (connectstring, tableorquery, columnvisible, columnItemData, wherepart))

    def Refresh(self, tableorquery=""):
        self._call(COMBO_INTERFACE, "Refresh", "s", (tableorquery,))

    def ComboList(self, tableorquery):
        """The list's Recordset, or None when no list of that name is registered."""
        reply = self._call(COMBO_INTERFACE, "ComboList", "s", (tableorquery,))
        return _recordset_from(reply.body[0] if reply.body else [])

    # Late binding -------------------------------------------------------
    def GetIDsOfNames(self, names):
        return list(self._call(DISPATCH_INTERFACE, "GetIDsOfNames", "as", (list(names),)).body[0])

    def Invoke(self, dispid, flags, args=(), named_positions=()):
        """Calls a member by DISPID. Returns the result list: [] for methods,
        [Recordset or None] for ComboList."""
        body = (dispid, flags, [_variant(a) for a in args], list(named_positions))
        reply = self._call(DISPATCH_INTERFACE, "Invoke", "iqavai", body)
        results = []
        for signature, value in reply.body[0]:
            if signature == "ah":
                results.append(_recordset_from(value))
            else:
                close_fds(value)
                results.append(value)
        return results

    def Direct(self):
        """True when the object lives on the direct connection."""
        return self._direct

    # Events -------------------------------------------------------------
    def OnDataSourceReady(self, handler):
        """handler(name) runs when a list has loaded."""
        self._on_data_source_ready = handler
        self._ensure_sink()

    def OnReady(self, handler):
        """handler() runs when a load pass has ended."""
        self._on_ready = handler
        self._ensure_sink()

    def Unadvise(self):
        """Detaches the sink; handlers are kept but no longer called."""
        if self._cookie is None:
            return
        cookie, self._cookie = self._cookie, None
        self._session.remove_sink(self._sink_path)
        self._sink_path = None
        self._call(CONNECTION_POINT_INTERFACE, "Unadvise", "u", (cookie,))

    # Lifetime -----------------------------------------------------------
    def Release(self):
        """Ends the object in the server. Later calls fail."""
        if self._released:
            return
        self._released = True
        if self._sink_path:
            self._session.remove_sink(self._sink_path)
        self._session.call(self._message(UNKNOWN_INTERFACE, "Release"), connection=self._connection)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.Release()
        return False

    def __del__(self):
        session = getattr(self, "_session", None)
        if session is None or self._released:
            return
        self._released = True
        try:
            if self._sink_path:
                session.remove_sink(self._sink_path)
            session.send_no_reply(self._message(UNKNOWN_INTERFACE, "Release"), connection=self._connection)
        except Exception:
            pass

    # Inside -------------------------------------------------------------
    def _message(self, interface, member, signature=None, body=()):
        # A peer connection has no bus daemon: calls carry no destination.
        destination = None if self._direct else self.Server
        return method_call(self.Path, destination, interface, member, signature, body)

    def _call(self, interface, member, signature=None, body=()):
        if self._released:
            raise AutomationError(E_UNEXPECTED, "Tarnwick.Client", "The object was released.")
        return self._session.call(self._message(interface, member, signature, body), connection=self._connection)

    def _ensure_sink(self):
        if self._cookie is not None:
            return
        path = self._session.add_sink(self.Server, self._serve_event, self._connection)
        try:
            reply = self._call(CONNECTION_POINT_INTERFACE, "Advise", "o", (path,))
        except BaseException:
            self._session.remove_sink(path)
            raise
        self._sink_path = path
        self._cookie = reply.body[0]

    def _serve_event(self, msg):
        fields = msg.header.fields
        if fields.get(HeaderFields.interface) not in (None, EVENTS_INTERFACE):
            return False
        member = fields.get(HeaderFields.member)
        if member == "DataSourceReady" and fields.get(HeaderFields.signature) == "s":
            if self._on_data_source_ready:
                self._on_data_source_ready(msg.body[0])
            return True
        if member == "Ready" and not msg.body:
            if self._on_ready:
                self._on_ready()
            return True
        return False
