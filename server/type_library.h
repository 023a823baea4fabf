// The server's view of the contract (platform/protocol/protocol.h): its
// names under the server's namespace, and the "type library", the
// introspection XML of every interface, which Introspect answers and
// --write-registration installs under dbus-1/interfaces/.
//
// Declarations only; everything is defined in the protocol layer.
#pragma once

#include <string>
#include <vector>

#include "platform/protocol/interface_xml.h"
#include "platform/protocol/protocol.h"
#include "tarnwick/version.h"

namespace tarnwick::server {

using protocol::kBusName;
using protocol::kFactoryPath;
using protocol::kObjectPathPrefix;

using protocol::kComboInterface;
using protocol::kConnectionPointInterface;
using protocol::kDispatchInterface;
using protocol::kEventsInterface;
using protocol::kFactoryInterface;
using protocol::kIntrospectableInterface;
using protocol::kStateInterface;
using protocol::kUnknownInterface;

using protocol::kClassGuid;
using protocol::kComboInterfaceGuid;
using protocol::kEventsInterfaceGuid;
using protocol::kLibraryGuid;
using protocol::kLibraryName;
using protocol::kLibraryVersion;

inline constexpr const char* kVersionText = TARNWICK_VERSION_TEXT;

// Every interface the server defines, in a fixed order.
std::vector<std::string> InterfaceNames();
// The installed file of one of them: a document holding it and
// org.freedesktop.DBus.Introspectable; empty for names it does not define.
std::string InterfaceFileXml(std::string_view name);

}  // namespace tarnwick::server
