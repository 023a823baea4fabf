// RawClient: a bus or direct client made of bare messages, for tests of
// what a careless or hostile program can do to the server: calls sent
// without reading their answers, calls carrying descriptors, objects made
// by the hundred. One thread only, like its connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/connection.h"
#include "platform/bus/direct_socket.h"
#include "platform/bus/errors.h"
#include "platform/loop/event_loop.h"
#include "platform/protocol/protocol.h"

namespace tarnwick::testing {

// The error of an answer (nullopt for a method return; an unanswered call,
// an empty Message, is no error either: check it first where it matters).
inline std::optional<AutomationError> ErrorIn(const bus::Message& reply) {
  if (!reply || !sd_bus_message_is_method_error(reply.get(), nullptr)) return std::nullopt;
  return bus::ErrorFromReply(reply.get());
}

class RawClient {
 public:
  static constexpr std::chrono::seconds kCallLimit{20};

  // On the bus at `address`; with `direct`, over a direct connection to the
  // server that owns the name there.
  explicit RawClient(const std::string& address, bool direct = false)
      : daemon_(bus::BusConnection::OpenAddress(loop_, address)), bus_(daemon_.get()) {
    if (direct) {
      bus::Message reply = Call(Factory("DirectAddress"));
      const char* raw = nullptr;
      bus::Check(sd_bus_message_read(reply.get(), "s", &raw), "reading the direct address");
      direct_ = bus::BusConnection::OpenPeer(loop_, bus::ConnectDirect(raw));
      bus_ = direct_.get();
      destination_ = nullptr;  // the peer itself
    }
  }

  bus::BusConnection& connection() { return *bus_; }
  EventLoop& loop() { return loop_; }

  // A new object with Init done and `table` registered with its first two
  // columns named `display` and `value`; throws the call's error.
  std::string CreateWithList(const std::string& connection_string, const std::string& table = "Countries",
                             const std::string& display = "name", const std::string& value = "code") {
    const std::string path = Create();
    AddList(path, connection_string, table, display, value);
    return path;
  }
  std::string Create() {
    bus::Message reply = Call(Factory("CreateInstance"));
    const char* raw = nullptr;
    bus::Check(sd_bus_message_read(reply.get(), "o", &raw), "reading the object path");
    const std::string path = raw;
    bus::Message init = Method(path, "Init");
    sd_bus_message_append(init.get(), "i", 0);
    Call(init);
    return path;
  }
  void AddList(const std::string& path, const std::string& connection_string, const std::string& table,
               const std::string& display = "name", const std::string& value = "code") {
    bus::Message add = Method(path, "AddComboList");
    sd_bus_message_append(add.get(), "sssss", connection_string.c_str(), table.c_str(), display.c_str(),
                          value.c_str(), "");
    Call(add);
  }
  // Has the server fail a load (a list whose table does not exist, on an
  // object of its own, released after) and answer the error: returns it.
  // Another object must be alive (the last release ends the server). For
  // tests that then fill the
  // server's descriptor table on purpose. The sanitizer build's vptr check
  // looks at an object of a dynamic type it has not met before by writing
  // its memory into a pipe; with no descriptor left for the pipe it takes
  // any such object for a bad one ("invalid vptr", "memory cannot be
  // printed"), and the first error the server raises at its limit would be
  // one. Met once here, with room, the type is known from then on.
  // The same holds for the end of a loaded list's rows (its file's and
  // mapping's owners), which a release at the limit would meet first: one
  // list is loaded and released here too.
  std::optional<AutomationError> FailALoad(const std::string& connection_string) {
    const std::string path = CreateWithList(connection_string, "NoSuchTable");
    std::optional<AutomationError> error = ErrorIn(ComboList(path, "NoSuchTable"));
    Call(Method(path, "Release", protocol::kUnknownInterface));
    const std::string loaded = CreateWithList(connection_string);
    ComboList(loaded);
    Call(Method(loaded, "Release", protocol::kUnknownInterface));
    return error;
  }
  // Has the server hold one more descriptor for as long as the object it
  // makes lives: a new object's state page, whose file the server keeps.
  // Lists no longer do (the server packs them into a few files), so tests
  // that fill the server's descriptor table on purpose fill it with these.
  // Throws AutomationError when the server cannot make the page.
  std::string HoldADescriptor() {
    const std::string path = Create();
    Call(Method(path, "StateFile", protocol::kStateInterface));
    return path;
  }
  // ComboList, answered: its reply (a method return or an error).
  bus::Message ComboList(const std::string& path, const std::string& table = "Countries") {
    return bus_->CallAndWait(ComboListCall(path, table), std::chrono::duration_cast<std::chrono::microseconds>(kCallLimit));
  }
  // ComboList sent without reading anything: the call is written to the
  // socket (blocking until it is), nothing that arrives is read.
  void SendComboListUnread(const std::string& path, const std::string& table = "Countries") {
    unread_.push_back(bus_->CallAsync(ComboListCall(path, table), std::chrono::minutes(2)));
    sd_bus_flush(bus_->get());
  }
  // Reads until every call sent with SendComboListUnread has its answer
  // (bounded); returns the answers in order (an empty Message for none).
  std::vector<bus::Message> ReadUnread() {
    loop_.RunUntil(
        [this] {
          for (const auto& p : unread_)
            if (!p.done()) return false;
          return true;
        },
        std::chrono::seconds(60));
    std::vector<bus::Message> out;
    for (const auto& p : unread_) out.push_back(p.done() ? p.reply() : bus::Message());
    unread_.clear();
    return out;
  }

  bus::Message Method(const std::string& path, const char* member, const char* interface = protocol::kComboInterface) {
    return bus::NewMethodCall(bus_->get(), destination_, path.c_str(), interface, member);
  }
  bus::Message Factory(const char* member, const char* interface = protocol::kFactoryInterface) {
    return bus::NewMethodCall(bus_->get(), destination_, protocol::kFactoryPath, interface, member);
  }
  // A call answered (or timed out); throws its error as AutomationError.
  bus::Message Call(const bus::Message& m) {
    return bus_->Call(m, std::chrono::duration_cast<std::chrono::microseconds>(kCallLimit));
  }

 private:
  bus::Message ComboListCall(const std::string& path, const std::string& table) {
    bus::Message m = Method(path, "ComboList");
    sd_bus_message_append(m.get(), "s", table.c_str());
    return m;
  }

  EventLoop loop_;
  std::unique_ptr<bus::BusConnection> daemon_;
  std::unique_ptr<bus::BusConnection> direct_;
  bus::BusConnection* bus_;
  const char* destination_ = protocol::kBusName;
  std::vector<bus::PendingCall> unread_;
};

}  // namespace tarnwick::testing
