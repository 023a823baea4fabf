// SilentClient: a raw bus client whose sinks keep every event call
// unanswered, for tests of what one such client can do to a server (each
// of its objects' passes waits on it until the delivery timeout, or until
// the client leaves). One thread only, like its connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/bus/connection.h"
#include "platform/bus/errors.h"
#include "platform/protocol/protocol.h"
#include "raw_client.h"

namespace tarnwick::testing {

class SilentClient {
 public:
  static constexpr std::chrono::seconds kCallLimit{20};

  // On the bus at `address`; with `direct`, over a direct connection to the
  // server that owns the name there.
  explicit SilentClient(const std::string& address, bool direct = false)
      : raw_(address, direct), bus_(&raw_.connection()) {
    slot_ = bus_->AddFallback("/silent", [this](sd_bus_message* m) {
      held_.push_back(bus::Message::Ref(m));
      return true;  // handled, and never answered
    });
  }

  // A new object with Init done, a silent sink advised and one list
  // registered (which arms its load timer). Returns its path.
  std::string CreateWithList(const std::string& connection_string) {
    const std::string path = raw_.Create();
    bus::Message advise = Method(path, protocol::kConnectionPointInterface, "Advise");
    const std::string sink = "/silent/" + std::to_string(objects_++);
    sd_bus_message_append(advise.get(), "o", sink.c_str());
    Call(advise);
    raw_.AddList(path, connection_string, "Countries");
    return path;
  }

  // Sends ComboList without waiting for its answer.
  void SendComboList(const std::string& path) {
    bus::Message m = Method(path, protocol::kComboInterface, "ComboList");
    sd_bus_message_append(m.get(), "s", "Countries");
    pending_.push_back(bus_->CallAsync(m, std::chrono::duration_cast<std::chrono::microseconds>(kCallLimit)));
  }

  // A round trip: everything the server sent before its answer has been
  // received (and held, for event calls) when this returns.
  void Sync() { Call(Factory("Introspect", protocol::kIntrospectableInterface)); }

  std::size_t events() const { return held_.size(); }
  const std::vector<bus::PendingCall>& pending() const { return pending_; }

 private:
  bus::Message Factory(const char* member, const char* interface = protocol::kFactoryInterface) {
    return raw_.Factory(member, interface);
  }
  bus::Message Method(const std::string& path, const char* interface, const char* member) {
    return raw_.Method(path, member, interface);
  }
  bus::Message Call(const bus::Message& m) { return raw_.Call(m); }

  RawClient raw_;
  bus::BusConnection* bus_;  // the connection the objects live on: the bus or the direct one
  bus::ObjectSlot slot_;
  std::vector<bus::Message> held_;
  std::vector<bus::PendingCall> pending_;
  int objects_ = 0;
};

}  // namespace tarnwick::testing
