#include "server/type_library.h"

namespace tarnwick::server {

std::vector<std::string> InterfaceNames() {
  std::vector<std::string> names;
  for (const protocol::Interface* i : protocol::kDefinedInterfaces) names.emplace_back(i->name);
  return names;
}

std::string InterfaceFileXml(std::string_view name) {
  const protocol::Interface* i = protocol::FindInterface(name);
  if (!i) return {};
  const protocol::Interface* document[] = {i, &protocol::kIntrospectable};
  return protocol::IntrospectionDocument(document);
}

}  // namespace tarnwick::server
