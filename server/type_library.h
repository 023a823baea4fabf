// The server's names and its "type library": the bus name, object paths,
// interface names, the four GUIDs (chosen once, never changed) and the
// introspection XML of every interface, annotated with DISPIDs, GUIDs and
// the library's name and version. The XML is what Introspect answers and
// what --regserver installs under dbus-1/interfaces/.
//
// Constants and pure functions only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server {

inline constexpr const char* kBusName = "Tarnwick.ADComboDB";  // the ProgID
inline constexpr const char* kFactoryPath = "/Tarnwick/ADComboDB";
inline constexpr const char* kObjectPathPrefix = "/Tarnwick/ADComboDB/";

inline constexpr const char* kFactoryInterface = "Tarnwick.ClassFactory";
inline constexpr const char* kComboInterface = "Tarnwick._ADComboDB";
inline constexpr const char* kDispatchInterface = "Tarnwick.Dispatch";
inline constexpr const char* kConnectionPointInterface = "Tarnwick.ConnectionPoint";
inline constexpr const char* kUnknownInterface = "Tarnwick.Unknown";
inline constexpr const char* kStateInterface = "Tarnwick.State";
inline constexpr const char* kEventsInterface = "Tarnwick.__ADComboDB";
inline constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";

inline constexpr const char* kLibraryName = "Tarnwick";
inline constexpr const char* kLibraryVersion = "2.0";
inline constexpr const char* kLibraryGuid = "{C5C37632-BEC2-4FE3-8877-04F0BEEA11B7}";
inline constexpr const char* kClassGuid = "{CC588B4C-76A2-49ED-8F63-910567A96B2C}";
inline constexpr const char* kComboInterfaceGuid = "{9842894C-FA49-42C5-9843-14613A4FA0DF}";
inline constexpr const char* kEventsInterfaceGuid = "{6D652FDB-5FB1-42DD-9815-C47164910B79}";

inline constexpr const char* kVersionText = "Tarnwick 1.00";

// Every interface the server defines, in a fixed order.
std::vector<std::string> InterfaceNames();
// The <interface> element of one of them (annotated); empty for others.
std::string InterfaceXml(std::string_view name);
// A whole introspection document holding the given interfaces.
std::string IntrospectionDocument(const std::vector<std::string>& interfaces);

// The interfaces of the class object and of each ADComboDB object.
std::vector<std::string> FactoryInterfaces();
std::vector<std::string> ObjectInterfaces();

}  // namespace tarnwick::server
