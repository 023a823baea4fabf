"""The constants the Python module exports for late binding (DISPIDs and
Invoke's flags) held to the contract the server writes as its interface
files (--write-registration). The calls themselves are the C++ library's,
which takes its names from the one protocol definition (platform/protocol).
"""

import os
import subprocess
import xml.etree.ElementTree as ET

import pytest
import tarnwick.combo_db as combo_db
from conftest import find_server

COMBO_INTERFACE = "Tarnwick._ADComboDB"


def _interfaces(root):
    """{interface: {member: (in signatures, out signature, annotations, optional flags)}}"""
    result = {}
    for iface in root.iter("interface"):
        members = {}
        for method in iface.findall("method"):
            ins = [a for a in method.findall("arg") if a.get("direction", "in") == "in"]
            outs = [a for a in method.findall("arg") if a.get("direction") == "out"]
            notes = {n.get("name"): n.get("value") for n in method.findall("annotation")}
            optional = [any(n.get("name") == "Tarnwick.Optional" and n.get("value") == "true"
                            for n in a.findall("annotation")) for a in ins]
            members[method.get("name")] = ([a.get("type") for a in ins], "".join(a.get("type") for a in outs),
                                           notes, optional)
        notes = {n.get("name"): n.get("value") for n in iface.findall("annotation")}
        result[iface.get("name")] = (members, notes)
    return result


@pytest.fixture(scope="module")
def contract(tmp_path_factory):
    """Every interface the server defines, from the files it installs."""
    home = tmp_path_factory.mktemp("registration")
    subprocess.run([find_server(), "--write-registration", str(home), "/usr/bin/tarnwick-server"], check=True,
                   timeout=60)
    folder = home / "dbus-1" / "interfaces"
    found = {}
    for name in sorted(os.listdir(folder)):
        found.update(_interfaces(ET.parse(folder / name).getroot()))
    assert COMBO_INTERFACE in found  # an empty contract would pass everything below
    return found


def test_the_dispids_and_flags_are_the_contracts(contract):
    members, notes = contract[COMBO_INTERFACE]
    with_ids = {name: int(m[2]["Tarnwick.DispId"], 0) for name, m in members.items() if "Tarnwick.DispId" in m[2]}
    constants = {name[len("DISPID_"):]: value for name, value in vars(combo_db).items() if name.startswith("DISPID_")}
    assert {name.upper(): value for name, value in with_ids.items()} == constants
    kinds = {name: m[2].get("Tarnwick.PropertyGet") == "true" for name, m in members.items()}
    assert kinds == {name: name == "ComboList" for name in members}  # the one property get Invoke needs flag 2 for
    assert (combo_db.METHOD, combo_db.PROPERTY_GET) == (1, 2)
