/*
 * Builds D-Bus introspection XML as one string: IntrospectionDocument writes the node,
 * InterfaceXml each interface in it, and the Append helpers the methods, signals and arguments.
 * DISPIDs, property getters and library details become annotations. Names and values are copied in
 * unescaped, so they must already be valid inside an XML attribute.
 */
#include "platform/protocol/interface_xml.h"

#include <cstdio>

namespace tarnwick::protocol {
namespace {

// The dual interface's DISPIDs carry flag bits and read best in hex; the
// events' small ones are written as plain numbers.
std::string DispId(std::int32_t v) {
  // 65535 stays decimal and 65536 becomes 0x00010000. Negative values take the hex branch as well:
  // -4 gives 0xFFFFFFFC.
  if (v >= 0 && v <= 0xFFFF) return std::to_string(v);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

std::string AnnotationXml(std::string_view indent, std::string_view name, std::string_view value) {
  return std::string(indent) + "<annotation name=\"" + std::string(name) + "\" value=\"" + std::string(value) +
         "\"/>\n";
}

void AppendArg(std::string& x, const Arg& a, std::string_view direction) {
  x += "      <arg name=\"" + std::string(a.name) + "\" type=\"" + std::string(a.type) + "\"";
  if (!direction.empty()) x += " direction=\"" + std::string(direction) + "\"";
  // A note is a child element, so only an argument that has one needs a separate closing tag.
  if (a.note.name.empty()) {
    x += "/>\n";
    return;
  }
  x += ">\n" + AnnotationXml("        ", a.note.name, a.note.value) + "      </arg>\n";
}

void AppendMember(std::string& x, const Member& m) {
  // Must name each case that writes a child below, since an empty member returns before any of
  // them. A getter without arguments is not empty: its PropertyGet annotation is a child.
  const bool empty = m.dispid == 0 && m.kind != Kind::kPropertyGet && m.in.empty() && m.out.empty();
  const std::string element = m.kind == Kind::kSignal ? "signal" : "method";
  x += "    <" + element + " name=\"" + std::string(m.name) + "\"" + (empty ? "/>\n" : ">\n");
  if (empty) return;
  // 0 stands for no DISPID, so a member with that value gets no annotation.
  if (m.dispid != 0) x += AnnotationXml("      ", "Tarnwick.DispId", DispId(m.dispid));
  if (m.kind == Kind::kPropertyGet) x += AnnotationXml("      ", "Tarnwick.PropertyGet", "true");
  for (const Arg& a : m.in) AppendArg(x, a, "in");
  // A signal's arguments carry no direction: they only go out.
  for (const Arg& a : m.out) AppendArg(x, a, m.kind == Kind::kSignal ? "" : "out");
  x += "    </" + element + ">\n";
}

}  // namespace

std::string InterfaceXml(const Interface& interface) {
  std::string x = "  <interface name=\"" + std::string(interface.name) + "\">\n";
  for (const Annotation& a : interface.annotations) x += AnnotationXml("    ", a.name, a.value);
  if (interface.in_library) {
    x += AnnotationXml("    ", "Tarnwick.Library.Name", kLibraryName);
    x += AnnotationXml("    ", "Tarnwick.Library.Version", kLibraryVersion);
    x += AnnotationXml("    ", "Tarnwick.Library.Guid", kLibraryGuid);
  }
  for (const Member* m : interface.members) AppendMember(x, *m);
  x += "  </interface>\n";
  return x;
}

std::string IntrospectionDocument(std::span<const Interface* const> interfaces, std::string_view child) {
  std::string x =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
  for (const Interface* i : interfaces) x += InterfaceXml(*i);
  if (!child.empty()) x += "  <node name=\"" + std::string(child) + "\"/>\n";
  x += "</node>\n";
  return x;
}

}  // namespace tarnwick::protocol
