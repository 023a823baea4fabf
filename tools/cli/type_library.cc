/*
 * Turns installed D-Bus introspection XML into TypeInterface values and these into readable text.
 * FindTypeLibrary picks the folder, ReadTypeLibrary loads its files and hands each to
 * ParseIntrospection, and DescribeTypeLibrary renders the sorted result. Parsing is event driven:
 * expat calls a Builder, which keeps a stack of open elements and attaches each new item to the
 * interface, member or argument added last.
 */
#include "tools/cli/type_library.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace tarnwick::cli {
namespace {

// 1,048,576 bytes. The limit also keeps the size well within the int that XML_Parse takes;
// ParseIntrospection does not check this itself.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;

// Lets the parser be freed on each way out of ParseIntrospection, including the throw for
// malformed XML.
struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// Builds the interfaces while expat walks the document. Elements are taken
// by their place: an <annotation> belongs to the innermost <arg>, <method>
// or <interface> that is open.
struct Builder {
  std::vector<TypeInterface> interfaces;
  // Unknown elements are pushed too, so that each end tag pops exactly its own entry.
  std::vector<std::string> open;  // element names, outermost first

  // expat passes names and values alternating in one array that ends with a null pointer, hence
  // the step of 2.
  static const char* Attr(const XML_Char** attrs, std::string_view name) {
    for (int i = 0; attrs[i]; i += 2)
      if (name == attrs[i]) return attrs[i + 1];
    return nullptr;
  }

  // The parent is read before the new element is pushed. It is a view into the last string of the
  // stack, so the push has to stay the final step: growing the vector could leave the view
  // dangling.
  void Start(std::string_view el, const XML_Char** attrs) {
    const std::string_view parent = open.empty() ? std::string_view() : std::string_view(open.back());
    const char* name = Attr(attrs, "name");
    if (el == "interface" && parent == "node" && name) {
      interfaces.push_back(TypeInterface{name, {}, {}});
    } else if ((el == "method" || el == "signal") && parent == "interface" && name && !interfaces.empty()) {
      interfaces.back().members.push_back(TypeMember{name, std::nullopt, false, {}});
    } else if (el == "arg" && (parent == "method" || parent == "signal") && !interfaces.empty() &&
               !interfaces.back().members.empty()) {
      const char* type = Attr(attrs, "type");
      const char* dir = Attr(attrs, "direction");
      // A missing direction means "in" for a method and "out" for a signal, as D-Bus defines it. A
      // missing type is shown as "?" so the argument still appears.
      interfaces.back().members.back().args.push_back(
          TypeArg{name ? name : "", type ? type : "?", dir ? dir : (parent == "signal" ? "out" : "in"), false});
    } else if (el == "annotation" && !interfaces.empty()) {
      const char* value = Attr(attrs, "value");
      if (name && value) Annotate(parent, name, value);
    }
    open.emplace_back(el);
  }

  // The parent's element name selects the target, and back() is then the innermost one still being
  // built. Annotations on an interface are all kept, the last value winning for a repeated name;
  // on methods and arguments just the names tested are used, and those on signals are ignored.
  void Annotate(std::string_view parent, std::string_view name, std::string_view value) {
    TypeInterface& i = interfaces.back();
    if (parent == "interface") {
      i.annotations[std::string(name)] = std::string(value);
    } else if (parent == "method" && !i.members.empty()) {
      TypeMember& m = i.members.back();
      if (name == "Tarnwick.DispId") m.dispid = ParseDispId(value);
      if (name == "Tarnwick.PropertyGet") m.property_get = value == "true";
    } else if (parent == "arg" && !i.members.empty() && !i.members.back().args.empty()) {
      if (name == "Tarnwick.Optional") i.members.back().args.back().optional = value == "true";
    }
  }

  // "0x60030001" or "1"; nullopt for anything else.
  static std::optional<std::uint32_t> ParseDispId(std::string_view v) {
    // from_chars does not accept a "0x" prefix, so it is cut off and the base switched.
    // "0x60030001" is read as "60030001" in base 16; a bare "0x" is too short for that, stays
    // decimal and fails at the x.
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
      v.remove_prefix(2);
      base = 16;
    }
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
    // The whole text must be consumed: "12a" stops at the a and gives nullopt, as does a number
    // beyond 32 bits.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  }
};

std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// An absent annotation gives an empty string, which the callers treat the same as an empty value.
std::string Annotation(const TypeInterface& i, const std::string& name) {
  auto it = i.annotations.find(name);
  return it == i.annotations.end() ? std::string() : it->second;
}

}  // namespace

std::vector<TypeInterface> ParseIntrospection(const std::string& xml) {
  ParserPtr parser(XML_ParserCreate("UTF-8"));
  if (!parser) throw std::runtime_error("out of memory");
  Builder builder;
  // The handlers get this pointer back as their data argument. It refers to a local, which is fine
  // as parsing ends before the function returns.
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* el, const XML_Char** attrs) { static_cast<Builder*>(data)->Start(el, attrs); },
      [](void* data, const XML_Char*) { static_cast<Builder*>(data)->open.pop_back(); });
  // The final 1 marks the text as complete, so a document cut off in the middle is an error, and
  // so is an empty one.
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK) {
    throw std::runtime_error(std::string("malformed XML at line ") +
                             std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                             XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
  return std::move(builder.interfaces);
}

std::optional<std::filesystem::path> FindTypeLibrary(const std::function<const char*(const char*)>& getenv) {
  for (const auto& root : DataDirs(getenv)) {
    const auto dir = root / "dbus-1" / "interfaces";
    std::error_code ec;
    // The error code form does not throw: a root that is missing or cannot be examined is passed
    // over and the search goes on.
    if (std::filesystem::is_regular_file(dir / "Tarnwick._ADComboDB.xml", ec)) return dir;
  }
  return std::nullopt;
}

std::vector<TypeInterface> ReadTypeLibrary(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Tarnwick.", 0) == 0 && entry.path().extension() == ".xml" && entry.is_regular_file(ec))
      files.push_back(entry.path());
  }
  if (ec) throw std::runtime_error("cannot read " + dir.string() + ": " + ec.message());
  std::vector<TypeInterface> all;
  for (const auto& file : files) {
    // The size is checked before the content is read, so an oversized file is never loaded into
    // memory.
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxFileSize) throw std::runtime_error(file.string() + ": missing or larger than 1 MiB");
    std::ifstream in(file, std::ios::binary);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + file.string());
    try {
      // Each file also carries the standard Introspectable interface: not ours.
      for (auto& i : ParseIntrospection(xml))
        if (i.name.rfind("Tarnwick.", 0) == 0) all.push_back(std::move(i));
    } catch (const std::runtime_error& e) {
      // The parser knows only a line number, so the file's name is added at this level.
      throw std::runtime_error(file.string() + ": " + e.what());
    }
  }
  // Directory order is unspecified; sorting makes the output the same from run to run.
  std::sort(all.begin(), all.end(), [](const TypeInterface& a, const TypeInterface& b) { return a.name < b.name; });
  return all;
}

std::string DescribeTypeLibrary(const std::vector<TypeInterface>& interfaces) {
  std::string out;
  for (const TypeInterface& i : interfaces) {
    const std::string lib = Annotation(i, "Tarnwick.Library.Name");
    if (!lib.empty()) {
      out += "library " + lib + " " + Annotation(i, "Tarnwick.Library.Version") + " " +
             Annotation(i, "Tarnwick.Library.Guid") + "\n\n";
      // The first interface that carries a library name supplies the heading, so it is printed
      // once at most.
      break;
    }
  }
  for (const TypeInterface& i : interfaces) {
    out += "interface " + i.name;
    std::string guid = Annotation(i, "Tarnwick.Guid");
    if (guid.empty()) guid = Annotation(i, "Tarnwick.ClassGuid");
    if (!guid.empty()) out += " " + guid;
    const std::string kind = Annotation(i, "Tarnwick.Kind");
    if (!kind.empty()) out += " (" + kind + ")";
    out += "\n";
    if (const std::string progid = Annotation(i, "Tarnwick.ProgId"); !progid.empty())
      out += "  class object of " + progid + "; default interface " + Annotation(i, "Tarnwick.DefaultInterface") +
             ", events " + Annotation(i, "Tarnwick.DefaultSource") + "\n";
    if (const std::string source = Annotation(i, "Tarnwick.SourceInterface"); !source.empty())
      out += "  connection point for " + source + "\n";
    for (const TypeMember& m : i.members) {
      // Up to 65535 an id is shown in decimal, above that in hex: 1 gives "1", 0x60030001 gives
      // "0x60030001", and a member without an id "-".
      std::string dispid = m.dispid ? (*m.dispid > 0xFFFF ? Hex(*m.dispid) : std::to_string(*m.dispid)) : "-";
      // Ten is the width of a hex id, which makes the names line up. The max keeps resize from
      // ever cutting an id short.
      dispid.resize(std::max<std::size_t>(dispid.size(), 10), ' ');
      out += "  " + dispid + "  " + m.name + "(";
      std::string outs;
      bool first = true;
      // Splits the arguments by direction: outputs are gathered for the part after "->", the
      // others go between the parentheses. An optional input s filter appears as "[s filter]".
      for (const TypeArg& a : m.args) {
        if (a.direction == "out") {
          outs += (outs.empty() ? "" : ", ") + a.type + " " + a.name;
          continue;
        }
        out += (first ? "" : ", ") + std::string(a.optional ? "[" : "") + a.type + " " + a.name + (a.optional ? "]" : "");
        // Tracks the first input argument, not the first argument, so a leading output causes no
        // stray comma.
        first = false;
      }
      out += ")";
      if (!outs.empty()) out += " -> " + outs;
      if (m.property_get) out += "  [property get]";
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace tarnwick::cli
