#include "server/type_library.h"

#include <cstdio>

#include "server/dispatch_table.h"

namespace tarnwick::server {
namespace {

std::string Hex(std::int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

std::string Annotation(const std::string& indent, std::string_view name, std::string_view value) {
  return indent + "<annotation name=\"" + std::string(name) + "\" value=\"" + std::string(value) + "\"/>\n";
}

std::string LibraryAnnotations() {
  return Annotation("    ", "Tarnwick.Library.Name", kLibraryName) +
         Annotation("    ", "Tarnwick.Library.Version", kLibraryVersion) +
         Annotation("    ", "Tarnwick.Library.Guid", kLibraryGuid);
}

std::string ComboInterface() {
  std::string x = std::string("  <interface name=\"") + kComboInterface + "\">\n";
  x += Annotation("    ", "Tarnwick.Guid", kComboInterfaceGuid);
  x += Annotation("    ", "Tarnwick.Kind", "dual");
  x += LibraryAnnotations();
  for (const MemberInfo& m : Members()) {
    x += "    <method name=\"" + std::string(m.name) + "\">\n";
    x += Annotation("      ", "Tarnwick.DispId", Hex(m.dispid));
    if (m.is_property_get) x += Annotation("      ", "Tarnwick.PropertyGet", "true");
    for (const ParamInfo& p : m.params) {
      x += "      <arg name=\"" + std::string(p.name) + "\" type=\"" + (p.type == ParamType::kInt32 ? "i" : "s") +
           "\" direction=\"in\">\n";
      if (p.optional) x += Annotation("        ", "Tarnwick.Optional", "true");
      x += "      </arg>\n";
    }
    if (m.is_property_get)
      x += "      <arg name=\"recordset\" type=\"ah\" direction=\"out\">\n" +
           Annotation("        ", "Tarnwick.RecordsetFile", "sealed memfd; empty array is the null reference") +
           "      </arg>\n";
    x += "    </method>\n";
  }
  x += "  </interface>\n";
  return x;
}

std::string EventsInterface() {
  std::string x = std::string("  <interface name=\"") + kEventsInterface + "\">\n";
  x += Annotation("    ", "Tarnwick.Guid", kEventsInterfaceGuid);
  x += Annotation("    ", "Tarnwick.Kind", "source");
  x += LibraryAnnotations();
  x += "    <method name=\"DataSourceReady\">\n" + Annotation("      ", "Tarnwick.DispId", "1") +
       "      <arg name=\"name\" type=\"s\" direction=\"in\"/>\n    </method>\n";
  x += "    <method name=\"Ready\">\n" + Annotation("      ", "Tarnwick.DispId", "2") + "    </method>\n";
  x += "  </interface>\n";
  return x;
}

}  // namespace

std::vector<std::string> InterfaceNames() {
  return {kFactoryInterface, kComboInterface,  kDispatchInterface,
          kConnectionPointInterface, kUnknownInterface, kStateInterface, kEventsInterface};
}

std::vector<std::string> FactoryInterfaces() { return {kFactoryInterface}; }
std::vector<std::string> ObjectInterfaces() {
  return {kComboInterface, kDispatchInterface, kConnectionPointInterface, kUnknownInterface, kStateInterface};
}

std::string InterfaceXml(std::string_view name) {
  if (name == kComboInterface) return ComboInterface();
  if (name == kEventsInterface) return EventsInterface();
  if (name == kFactoryInterface)
    return std::string("  <interface name=\"") + kFactoryInterface + "\">\n" +
           Annotation("    ", "Tarnwick.ClassGuid", kClassGuid) + Annotation("    ", "Tarnwick.ProgId", kBusName) +
           Annotation("    ", "Tarnwick.DefaultInterface", kComboInterface) +
           Annotation("    ", "Tarnwick.DefaultSource", kEventsInterface) + LibraryAnnotations() +
           "    <method name=\"CreateInstance\">\n      <arg name=\"object\" type=\"o\" direction=\"out\"/>\n"
           "    </method>\n"
           "    <method name=\"DirectAddress\">\n      <arg name=\"address\" type=\"s\" direction=\"out\"/>\n"
           "    </method>\n  </interface>\n";
  if (name == kDispatchInterface)
    return std::string("  <interface name=\"") + kDispatchInterface + "\">\n" + LibraryAnnotations() +
           "    <method name=\"GetIDsOfNames\">\n      <arg name=\"names\" type=\"as\" direction=\"in\"/>\n"
           "      <arg name=\"dispids\" type=\"ai\" direction=\"out\"/>\n    </method>\n"
           "    <method name=\"Invoke\">\n      <arg name=\"dispid\" type=\"i\" direction=\"in\"/>\n"
           "      <arg name=\"flags\" type=\"q\" direction=\"in\"/>\n"
           "      <arg name=\"args\" type=\"av\" direction=\"in\"/>\n"
           "      <arg name=\"namedArgs\" type=\"ai\" direction=\"in\"/>\n"
           "      <arg name=\"result\" type=\"av\" direction=\"out\"/>\n    </method>\n  </interface>\n";
  if (name == kConnectionPointInterface)
    return std::string("  <interface name=\"") + kConnectionPointInterface + "\">\n" +
           Annotation("    ", "Tarnwick.SourceInterface", kEventsInterface) +
           Annotation("    ", "Tarnwick.SourceGuid", kEventsInterfaceGuid) + LibraryAnnotations() +
           "    <method name=\"Advise\">\n      <arg name=\"sink\" type=\"o\" direction=\"in\"/>\n"
           "      <arg name=\"cookie\" type=\"u\" direction=\"out\"/>\n    </method>\n"
           "    <method name=\"Unadvise\">\n      <arg name=\"cookie\" type=\"u\" direction=\"in\"/>\n"
           "    </method>\n  </interface>\n";
  if (name == kUnknownInterface)
    return std::string("  <interface name=\"") + kUnknownInterface + "\">\n" + LibraryAnnotations() +
           "    <method name=\"Release\"/>\n  </interface>\n";
  if (name == kStateInterface)
    return std::string("  <interface name=\"") + kStateInterface + "\">\n" + LibraryAnnotations() +
           "    <method name=\"StateFile\">\n      <arg name=\"state\" type=\"h\" direction=\"out\"/>\n"
           "    </method>\n  </interface>\n";
  return {};
}

std::string IntrospectionDocument(const std::vector<std::string>& interfaces) {
  std::string x =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
  for (const std::string& i : interfaces) x += InterfaceXml(i);
  x += "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
       "    <method name=\"Introspect\">\n      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
       "    </method>\n  </interface>\n</node>\n";
  return x;
}

}  // namespace tarnwick::server
