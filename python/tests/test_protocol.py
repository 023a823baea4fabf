"""The Python client keeps its own copy of the contract's names; these tests
hold it to the server's. The server's side is what it writes as its
interface files (--write-registration) and what Introspect answers; the
client's side is what its calls actually carry on the wire, recorded while
each of them runs against the server, and the constants it exports.
"""

import os
import subprocess
import xml.etree.ElementTree as ET

import pytest
from jeepney import new_method_call, DBusAddress

import tarnwick.combo_db as combo_db
import tarnwick.session as session_module
from conftest import find_server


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
    assert combo_db.COMBO_INTERFACE in found  # an empty contract would pass everything below
    return found


def _accepts(contract, interface, member, signature):
    ins, _, _, optional = contract[interface][0][member]
    signature = signature or ""
    for kept in range(len(ins), -1, -1):
        if "".join(ins[:kept]) == signature and all(optional[kept:]):
            return True
    return False


def test_every_call_the_client_sends_is_a_member_with_an_accepted_signature(contract, session, sample, monkeypatch):
    sent = []
    real = session_module.method_call

    def recording(path, destination, interface, member, signature=None, body=()):
        sent.append((interface, member, signature or ""))
        return real(path, destination, interface, member, signature, body)

    monkeypatch.setattr(combo_db, "method_call", recording)
    monkeypatch.setattr(session_module, "method_call", recording)
    db = session.CreateObject()
    db.Init(0)
    db.AddComboList(sample, "Units", "Label", "Code")
    db.Refresh()
    db.ComboList("Units")
    ids = db.GetIDsOfNames(["Refresh"])
    db.Invoke(ids[0], combo_db.METHOD, [])
    db.OnReady(lambda: None)
    db.Unadvise()
    db.Release()

    members = {(i, m) for i, m, _ in sent}
    for wanted in ("Init", "AddComboList", "Refresh", "ComboList", "GetIDsOfNames", "Invoke", "Advise", "Unadvise",
                   "Release", "CreateInstance"):
        assert wanted in {m for _, m in members}, wanted
    for interface, member, signature in sent:
        assert interface in contract, interface
        assert member in contract[interface][0], (interface, member)
        assert _accepts(contract, interface, member, signature), (interface, member, signature)


def test_the_dispids_and_flags_are_the_contracts(contract):
    members, notes = contract[combo_db.COMBO_INTERFACE]
    with_ids = {name: int(m[2]["Tarnwick.DispId"], 0) for name, m in members.items() if "Tarnwick.DispId" in m[2]}
    constants = {name[len("DISPID_"):]: value for name, value in vars(combo_db).items() if name.startswith("DISPID_")}
    assert {name.upper(): value for name, value in with_ids.items()} == constants
    kinds = {name: m[2].get("Tarnwick.PropertyGet") == "true" for name, m in members.items()}
    assert kinds == {name: name == "ComboList" for name in members}  # the one property get Invoke needs flag 2 for
    assert (combo_db.METHOD, combo_db.PROPERTY_GET) == (1, 2)


def test_the_names_are_the_contracts(contract, session):
    factory_members, factory_notes = contract[session_module.FACTORY_INTERFACE]
    assert factory_notes["Tarnwick.ProgId"] == session_module.BUS_NAME
    assert factory_notes["Tarnwick.DefaultSource"] == combo_db.EVENTS_INTERFACE
    for name in (combo_db.COMBO_INTERFACE, combo_db.DISPATCH_INTERFACE, combo_db.CONNECTION_POINT_INTERFACE,
                 combo_db.UNKNOWN_INTERFACE, combo_db.EVENTS_INTERFACE):
        assert name in contract, name
    # The class object answers at the client's factory path under its bus name.
    reply = session.call(new_method_call(DBusAddress(session_module.FACTORY_PATH, session_module.BUS_NAME,
                                                     "org.freedesktop.DBus.Introspectable"), "Introspect"))
    served = _interfaces(ET.fromstring(reply.body[0]))
    assert set(served[session_module.FACTORY_INTERFACE][0]) == set(factory_members)


class _Event:
    def __init__(self, interface, member, signature, body):
        from jeepney import HeaderFields
        self.header = type("H", (), {"fields": {HeaderFields.interface: interface, HeaderFields.member: member,
                                                HeaderFields.signature: signature}})()
        self.body = body


def test_the_client_serves_every_event_of_the_contract(contract, db):
    events, _ = contract[combo_db.EVENTS_INTERFACE]
    assert events
    samples = {"s": "Units"}
    for member, (ins, _, _, _) in events.items():
        body = tuple(samples[t] for t in ins)
        assert db._serve_event(_Event(combo_db.EVENTS_INTERFACE, member, "".join(ins), body)), member
