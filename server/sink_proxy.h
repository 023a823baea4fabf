// SinkProxy: one advised event sink, as the ADComboDB core sees it. Raising
// an event calls the sink object on its client's connection
// (Tarnwick.__ADComboDB) and waits for the answer inside the loop, so the
// server goes on serving other calls meanwhile (nested). A sink that fails
// or does not answer within 25 seconds is skipped; a sink whose client has
// left the bus, or whose apartment is ending (the server stops), is skipped
// at once and from then on, and asks to be unadvised.
//
// The sink is on the owner's side of the apartment's connection: a direct
// connection, or the link over which the router passes the call on to the
// owner's unique name (no destination either way).
//
// Ownership: held by the ADComboDB it is advised to; shares the connection,
// so a direct connection closed meanwhile stays valid (and reports itself
// closed) until the last proxy goes. Runs on its apartment's thread;
// `peer_gone` is set from the router's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "combo/ADComboDB.h"
#include "platform/bus/connection.h"

namespace tarnwick::server {

class SinkProxy final : public ADComboDBEvents {
 public:
  static constexpr std::chrono::seconds kDeliveryTimeout{25};

  // `peer_gone` turns true when the client leaves the bus; `on_gone` is
  // called once, when the proxy finds its client gone.
  SinkProxy(std::shared_ptr<bus::BusConnection> bus, std::string peer, std::string path, std::shared_ptr<const std::atomic<bool>> peer_gone,
            std::function<void()> on_gone);

  void DataSourceReady(const std::string& name) override;
  void Ready() override;

 private:
  void Deliver(const char* member, const std::string* argument);
  void Gone();

  std::shared_ptr<bus::BusConnection> bus_;
  std::string peer_;
  std::string path_;
  std::shared_ptr<const std::atomic<bool>> peer_gone_;
  std::function<void()> on_gone_;
  bool gone_ = false;
};

}  // namespace tarnwick::server
