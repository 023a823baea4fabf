// Every call passes the one check of the server's dispatch table before it
// runs, on either transport (the router answers the bus, a client's
// apartment its direct connection): a member called with arguments it does
// not take is refused and does nothing (the class factory's members and
// Release too); names the contract does not have get the standard D-Bus
// errors; introspection from "/" down announces only what is served.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "platform/protocol/protocol.h"
#include "raw_client.h"
#include "tests/support/private_bus.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// What an answer was: a method return, an automation error's number, or a
// standard error's name.
struct Outcome {
  bool returned = false;
  std::optional<std::int32_t> number;
  std::string error_name;
};

class ContractChecksTest : public ::testing::TestWithParam<bool> {
 protected:
  bool direct() const { return GetParam(); }

  Outcome Send(RawClient& client, const bus::Message& m) {
    const bus::Message reply = client.connection().CallAndWait(m, 20s);
    Outcome out;
    if (!reply) return out;
    if (!sd_bus_message_is_method_error(reply.get(), nullptr)) {
      out.returned = true;
      return out;
    }
    const sd_bus_error* e = sd_bus_message_get_error(reply.get());
    out.error_name = e && e->name ? e->name : "";
    if (out.error_name == protocol::kAutomationErrorName) out.number = bus::ErrorFromReply(reply.get()).number();
    return out;
  }

  bus::Message Call(RawClient& client, const std::string& path, const char* interface, const char* member) {
    return bus::NewMethodCall(client.connection().get(), direct() ? nullptr : protocol::kBusName, path.c_str(),
                              interface, member);
  }

  std::string Introspect(RawClient& client, const std::string& path) {
    const bus::Message reply = client.Call(Call(client, path, protocol::kIntrospectableInterface, "Introspect"));
    const char* xml = nullptr;
    bus::Check(sd_bus_message_read(reply.get(), "s", &xml), "reading the document");
    return xml;
  }

  PrivateBus bus_;
};

TEST_P(ContractChecksTest, WrongArgumentsAndUnknownNamesAreRefusedAndChangeNothing) {
  RawClient client(bus_.address(), direct());
  const std::string object = client.CreateWithList(bus_.ConnectionString());
  const std::string factory = protocol::kFactoryPath;
  const auto none = [](sd_bus_message*) {};
  const auto one_string = [](sd_bus_message* m) { sd_bus_message_append(m, "s", "x"); };

  struct Case {
    const char* label;
    std::string path;
    const char* interface;
    const char* member;
    std::function<void(sd_bus_message*)> append;
    std::optional<std::int32_t> number;  // an automation error's
    const char* error_name;              // else a standard error's
  };
  const Case cases[] = {
      {"CreateInstance with an argument", factory, protocol::kFactoryInterface, "CreateInstance", one_string,
       hresult::kInvalidArg, nullptr},
      {"ServerInfo with an argument", factory, protocol::kFactoryInterface, "ServerInfo",
       [](sd_bus_message* m) { sd_bus_message_append(m, "u", 7u); }, hresult::kInvalidArg, nullptr},
      {"DirectAddress with an argument", factory, protocol::kFactoryInterface, "DirectAddress", one_string,
       hresult::kInvalidArg, nullptr},
      {"Release with an argument", object, protocol::kUnknownInterface, "Release", one_string, hresult::kInvalidArg,
       nullptr},
      {"Init without its argument", object, protocol::kComboInterface, "Init", none, hresult::kInvalidArg, nullptr},
      {"Unadvise with a string", object, protocol::kConnectionPointInterface, "Unadvise", one_string,
       hresult::kInvalidArg, nullptr},
      {"unknown member of the factory", factory, protocol::kFactoryInterface, "Destroy", none, std::nullopt,
       protocol::kUnknownMethodError},
      {"unknown member of an object", object, protocol::kComboInterface, "Drop", none, std::nullopt,
       protocol::kUnknownMethodError},
      {"a signal called as a method", object, protocol::kLoadStatusInterface, "LoadFailed", none, std::nullopt,
       protocol::kUnknownMethodError},
      {"an object's member on the factory", factory, protocol::kComboInterface, "Init", none, std::nullopt,
       protocol::kUnknownInterfaceError},
      {"the factory's member on an object", object, protocol::kFactoryInterface, "CreateInstance", none,
       std::nullopt, protocol::kUnknownInterfaceError},
      {"properties of an object", object, "org.freedesktop.DBus.Properties", "GetAll", one_string, std::nullopt,
       protocol::kUnknownInterfaceError},
      {"properties of the root", "/", "org.freedesktop.DBus.Properties", "GetAll", one_string, std::nullopt,
       protocol::kUnknownInterfaceError},
      {"a path that names nothing", "/Elsewhere", protocol::kIntrospectableInterface, "Introspect", none,
       std::nullopt, protocol::kUnknownObjectError},
      // Not a name the contract lacks: an object it once had.
      {"an object never made", std::string(protocol::kObjectPathPrefix) + "999", protocol::kComboInterface, "Init",
       [](sd_bus_message* m) { sd_bus_message_append(m, "i", 0); }, hresult::kDisconnected, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bus::Message m = Call(client, c.path, c.interface, c.member);
    c.append(m.get());
    const Outcome got = Send(client, m);
    EXPECT_FALSE(got.returned) << "accepted";
    if (c.number) {
      EXPECT_EQ(got.error_name, protocol::kAutomationErrorName);
      EXPECT_EQ(got.number, c.number);
    } else {
      EXPECT_EQ(got.error_name, c.error_name);
    }
  }

  // Nothing was done: the refused Release left the object, the refused
  // CreateInstance made none.
  const bus::Message rs = client.ComboList(object);
  EXPECT_FALSE(ErrorIn(rs)) << ErrorIn(rs)->description();
  const bus::Message info = client.Call(client.Factory("ServerInfo"));
  const char* version = nullptr;
  std::uint32_t objects = 0;
  const char* address = nullptr;
  bus::Check(sd_bus_message_read(info.get(), "sus", &version, &objects, &address), "reading ServerInfo");
  EXPECT_EQ(objects, 1u);
  // And the same members with the right arguments still work.
  EXPECT_TRUE(Send(client, Call(client, object, protocol::kUnknownInterface, "Release")).returned);
  EXPECT_EQ(ErrorIn(client.ComboList(object)).value_or(AutomationError(0, "", "")).number(),
            hresult::kDisconnected);
}

TEST_P(ContractChecksTest, IntrospectionFromTheRootDownAnnouncesOnlyWhatIsServed) {
  RawClient client(bus_.address(), direct());
  const std::string object = client.CreateWithList(bus_.ConnectionString());
  struct Case {
    std::string path;
    const char* child;  // the node named below it, if any
  };
  const Case cases[] = {
      {"/", "Tarnwick"},
      {"/Tarnwick", "ADComboDB"},
      {protocol::kFactoryPath, nullptr},
      {object, nullptr},
  };
  const std::regex interface_element(R"re(<interface name="([^"]+)")re");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string xml = Introspect(client, c.path);
    std::set<std::string> announced;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), interface_element); it != std::sregex_iterator();
         ++it)
      announced.insert((*it)[1]);
    EXPECT_TRUE(announced.count(protocol::kIntrospectableInterface));
    EXPECT_FALSE(announced.count("org.freedesktop.DBus.Properties")) << xml;
    if (c.child) {
      EXPECT_NE(xml.find(std::string("<node name=\"") + c.child + "\"/>"), std::string::npos) << xml;
      EXPECT_EQ(announced.size(), 1u) << xml;
    }
    // Every interface announced is served: a name it lacks is an unknown
    // method there, not an unknown interface.
    for (const std::string& interface : announced) {
      SCOPED_TRACE(interface);
      EXPECT_EQ(Send(client, Call(client, c.path, interface.c_str(), "NoSuchMember")).error_name,
                protocol::kUnknownMethodError);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ContractChecksTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Direct" : "Bus"; });

}  // namespace
}  // namespace tarnwick::testing
