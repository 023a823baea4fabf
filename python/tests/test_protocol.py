"""The constants the Python module exports for late binding (DISPIDs and
Invoke's flags) held to the contract the server writes as its interface
files (--write-registration). The calls themselves are the C++ library's,
which takes its names from the one protocol definition (platform/protocol).
"""

import os
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest
import tarnwick
import tarnwick.combo_db as combo_db
import tarnwick.errors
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


def _error_list():
    """{C++ name without the k: value} and {name: source text}, read from the list the C++ code uses."""
    path = os.path.join(os.path.dirname(__file__), "..", "..", "platform", "base", "error_numbers.h")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    numbers = {m.group(1): tarnwick.errors.to_signed32(int(m.group(2), 16))
               for m in re.finditer(r"\bk(\w+)\s*=\s*detail::Number\(\s*(0x[0-9A-Fa-f]+)\s*\)", text)}
    sources = {m.group(1): m.group(2) for m in re.finditer(r'const\s+char\s*\*\s*k(\w+)\s*=\s*"([^"]*)"', text)}
    return numbers, sources


def test_error_constants_are_the_lists_numbers_and_sources():
    numbers, sources = _error_list()
    assert len(numbers) > 20 and len(sources) > 5
    assert {n: v for n, v in tarnwick._tarnwick.error_numbers} == numbers
    assert {n: v for n, v in tarnwick._tarnwick.error_sources} == sources
    for name, value in numbers.items():
        constant = re.sub(r"(?<=[a-z0-9])(?=[A-Z][a-z])", "_", name).upper()
        assert getattr(tarnwick.errors, constant) == value, constant
    for name, text in sources.items():
        constant = "SOURCE_" + re.sub(r"(?<=[a-z0-9])(?=[A-Z][a-z])", "_", name).upper()
        assert getattr(tarnwick.errors, constant) == text, constant
    # The names applications have used stay, with the list's values.
    assert tarnwick.errors.COMBO_LIST_TIMEOUT == tarnwick.COMBOLIST_TIMEOUT == numbers["ComboListTimeout"]
    assert tarnwick.errors.RPC_E_DISCONNECTED == numbers["Disconnected"]
    assert tarnwick.errors.SOURCE_RECORDSET == "Tarnwick.Recordset"
    # Declared for type checkers: exactly the list's names, numbers as int, sources as str.
    declared = tarnwick.errors.__annotations__
    assert {n for n, t in declared.items() if t in (int, "int")} == set(tarnwick.errors.NUMBERS)
    assert {n for n, t in declared.items() if t in (str, "str")} == {"SOURCE_" + n for n in tarnwick.errors.SOURCES}
