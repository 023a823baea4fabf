"""ComboDB: one ADComboDB object in tarnwick-server (the C++ library's
tarnwick::client::ComboDB).

The members keep their usual names -- Init, AddComboList, Refresh, ComboList
-- with late binding (GetIDsOfNames, Invoke) and the events DataSourceReady
and Ready (OnDataSourceReady/OnReady set the one handler of an event;
AddDataSourceReadyHandler/AddReadyHandler/RemoveHandler manage several).
Every failure raises AutomationError with the five fields the server sent.

A repeated ComboList of a list that has not changed is answered from the
record set already held, without a call (see docs/client-library.md).

Ownership: Release() (or leaving a `with` block) ends the object in the
server; an object that is garbage-collected unreleased sends Release
without waiting. Not thread-safe.
"""

from typing import Final

from ._tarnwick import ComboDB

# DISPIDs of the members, as GetIDsOfNames answers them.
DISPID_INIT: Final = 0x60030001
DISPID_ADDCOMBOLIST: Final = 0x60030003
DISPID_REFRESH: Final = 0x60030005
DISPID_COMBOLIST: Final = 0x68030000

# Invoke's flags.
METHOD: Final = 1
PROPERTY_GET: Final = 2

__all__ = ["ComboDB", "DISPID_INIT", "DISPID_ADDCOMBOLIST", "DISPID_REFRESH", "DISPID_COMBOLIST", "METHOD",
           "PROPERTY_GET"]
