// The introspection XML of the contract in protocol.h: what Introspect
// answers and what --write-registration installs under dbus-1/interfaces/.
// Every interface is annotated with the library's name, version and GUID,
// every member of an automation interface with its DISPID, property gets and
// optional arguments as such.
//
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/protocol/protocol.h"

namespace tarnwick::protocol {

// The <interface> element of one interface.
std::string InterfaceXml(const Interface& interface);
// A whole introspection document holding the given interfaces, and a
// <node name="..."/> for `child` when it is not empty.
std::string IntrospectionDocument(std::span<const Interface* const> interfaces, std::string_view child = {});

}  // namespace tarnwick::protocol
