"""tarnwick: the Python client of the Tarnwick lookup-list server.

    import tarnwick
    with tarnwick.Session.Connect() as session:
        with session.CreateObject() as db:
            db.OnDataSourceReady(lambda name: print("loaded", name))
            db.Init(0)
            db.AddComboList("Provider=SQLite;Data Source=demo.db", "Articles", "Name", "ID")
            for name, item_data in db.ComboList("Articles"):
                print(name, item_data)

The bus starts the server; the objects then live on a direct connection to
it (TARNWICK_NO_DIRECT=1 or Session.Connect(direct=False) keeps them on the
bus). Pure Python on jeepney; the record sets are read in place from the sealed
memory files the server sends.
"""

from .block import Field, RecordBlock, type_name
from .combo_db import (ComboDB, DISPID_ADDCOMBOLIST, DISPID_COMBOLIST, DISPID_INIT, DISPID_REFRESH, METHOD,
                       PROPERTY_GET)
from .errors import COMBOLIST_TIMEOUT, AutomationError, hex_number
from .recordset import Recordset
from .session import TRANSPORT_BUS, TRANSPORT_DIRECT, Session

__all__ = [
    "AutomationError", "ComboDB", "Field", "RecordBlock", "Recordset", "Session", "type_name", "hex_number",
    "COMBOLIST_TIMEOUT", "DISPID_INIT", "DISPID_ADDCOMBOLIST", "DISPID_REFRESH", "DISPID_COMBOLIST",
    "METHOD", "PROPERTY_GET", "TRANSPORT_BUS", "TRANSPORT_DIRECT",
]
