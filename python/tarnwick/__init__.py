"""tarnwick: the Python client of the Tarnwick lookup-list server.

    import tarnwick
    with tarnwick.Session.Connect() as session:
        with session.CreateObject() as db:
            db.OnDataSourceReady(lambda name: print("loaded", name))
            db.Init(0)
            db.AddComboList("Provider=SQLite;Data Source=demo.db", "Articles", "Name", "ID")
            for name, item_data in db.ComboList("Articles"):
                print(name, item_data)

A binding of the C++ client library (libtarnwick-client): the transport,
the direct connection, event serving, the record-set checks and the list
cache are the library's. The bus starts the server; the objects then live
on a direct connection to it (TARNWICK_NO_DIRECT=1 or
Session.Connect(direct=False) keeps them on the bus). Record sets are read
in place from the sealed memory files the server sends; their rows become
tuples in C.
"""

from ._tarnwick import __version__
from .combo_db import (ComboDB, DISPID_ADDCOMBOLIST, DISPID_COMBOLIST, DISPID_INIT, DISPID_REFRESH, METHOD,
                       PROPERTY_GET)
from .errors import COMBOLIST_TIMEOUT, AutomationError, hex_number
from .recordset import Field, Recordset, type_name
from .session import TRANSPORT_BUS, TRANSPORT_DIRECT, Session

__all__ = [
    "AutomationError", "ComboDB", "Field", "Recordset", "Session", "type_name", "hex_number",
    "COMBOLIST_TIMEOUT", "DISPID_INIT", "DISPID_ADDCOMBOLIST", "DISPID_REFRESH", "DISPID_COMBOLIST",
    "METHOD", "PROPERTY_GET", "TRANSPORT_BUS", "TRANSPORT_DIRECT", "__version__",
]
