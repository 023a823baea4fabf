#include "client/session.h"

#include <time.h>

#include <limits>

#include "client/combo_db.h"
#include "platform/bus/errors.h"

namespace tarnwick::client {
namespace {

constexpr const char* kBusName = "Tarnwick.ADComboDB";
constexpr const char* kFactoryPath = "/Tarnwick/ADComboDB";
constexpr const char* kFactoryInterface = "Tarnwick.ClassFactory";

}  // namespace

Session Session::Connect() {
  auto core = std::make_shared<SessionCore>();
  core->bus = bus::BusConnection::OpenSession(core->loop);
  return Session(std::move(core));
}

Session Session::ConnectTo(const std::string& address) {
  auto core = std::make_shared<SessionCore>();
  core->bus = bus::BusConnection::OpenAddress(core->loop, address);
  return Session(std::move(core));
}

std::unique_ptr<ComboDB> Session::CreateObject() {
  bus::Message call = bus::NewMethodCall(core_->bus->get(), kBusName, kFactoryPath, kFactoryInterface, "CreateInstance");
  bus::Message reply = core_->bus->Call(call, core_->call_timeout);
  const char* path = nullptr;
  bus::Check(sd_bus_message_read(reply.get(), "o", &path), "reading CreateInstance's reply");
  // Later calls go to the process that created the object, by its unique
  // name: the well-known name may pass to a new process meanwhile.
  const char* sender = sd_bus_message_get_sender(reply.get());
  return std::make_unique<ComboDB>(core_, sender ? sender : kBusName, path);
}

int Session::Fd() const { return core_->bus->Fd(); }

int Session::TimeoutMs() const {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(core_->bus->get(), &until) < 0 || until == std::numeric_limits<std::uint64_t>::max())
    return -1;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
  return until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
}

void Session::Process() {
  core_->bus->Process();
  core_->loop.RunOnce(std::chrono::milliseconds(0));
}

bool Session::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return core_->loop.RunUntil(done, timeout);
}

}  // namespace tarnwick::client
